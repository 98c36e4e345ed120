import { Check, Minus } from 'lucide-react';

export type RowCheckValue = boolean | 'indeterminate';

// Checkbox markup of the shared control, without its presence animation: that
// one reads computed styles for every box whose state changes, which forces a
// style pass per row when a whole group is ticked.
const checkIcon = <Check className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />;
const mixedIcon = <Minus className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />;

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
      className="orlo-checkbox peer"
      onKeyDown={keepEnter}
      onClick={onToggle}
    >
      {state !== 'unchecked' && (
        <span data-state={state} data-disabled={flag} className="orlo-checkbox-indicator pointer-events-none">
          {state === 'checked' ? checkIcon : mixedIcon}
        </span>
      )}
    </button>
  );
}
