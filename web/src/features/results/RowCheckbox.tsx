export type RowCheckValue = boolean | 'indeterminate';

// The shared control's look as a plain button, without the library's state
// per box. Its mark is a mask of the box's own pseudo-element (results.css)
// rather than an icon tree in each box: an expanded item mounts many rows.

const keepEnter = (event: { key: string; preventDefault(): void }) => {
  // A check box answers Space, as the shared control does; Enter would submit.
  if (event.key === 'Enter') event.preventDefault();
};

/** A round check box for the rows of the results list. */
export function RowCheckbox({
  id,
  checked,
  disabled,
  label,
  onToggle,
}: {
  id?: string | undefined;
  checked: RowCheckValue;
  disabled: boolean;
  label: string;
  onToggle(): void;
}) {
  const state = checked === 'indeterminate' ? 'indeterminate' : checked ? 'checked' : 'unchecked';
  const flag = disabled ? '' : undefined;
  return (
    <button
      type="button"
      role="checkbox"
      id={id}
      aria-checked={checked === 'indeterminate' ? 'mixed' : checked}
      aria-label={label}
      data-state={state}
      data-disabled={flag}
      disabled={disabled}
      value="on"
      className="orlo-checkbox orlo-results-check peer"
      onKeyDown={keepEnter}
      onClick={onToggle}
    />
  );
}
