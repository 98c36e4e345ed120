import * as CheckboxPrimitive from '@radix-ui/react-checkbox';
import { Check, Minus } from 'lucide-react';
import { useState, type ComponentPropsWithoutRef } from 'react';
import { mergeClasses } from './mergeClasses';

export type CheckboxProps = ComponentPropsWithoutRef<typeof CheckboxPrimitive.Root>;
type CheckedState = CheckboxPrimitive.CheckedState;

const switchClass = 'orlo-checkbox-switch';

/**
 * A round check box; with the class "orlo-checkbox-switch" it is a switch and
 * shows no mark. The mark is drawn here, not by the library's indicator: that
 * one reads the computed style of each box that gains or loses its mark, which
 * forces a style pass inside the commit when a whole table is ticked at once.
 */
export function Checkbox({ className, checked, defaultChecked, onCheckedChange, ...props }: CheckboxProps) {
  const isSwitch = typeof className === 'string' && className.split(/\s+/).includes(switchClass);
  // An uncontrolled box keeps its own state, so that its mark can follow it.
  const [own, setOwn] = useState<CheckedState>(defaultChecked ?? false);
  const state = checked ?? own;
  const change = (next: CheckedState) => {
    if (checked === undefined) setOwn(next);
    onCheckedChange?.(next);
  };
  const marked = state === true || state === 'indeterminate';
  return (
    <CheckboxPrimitive.Root
      data-slot="checkbox"
      role={isSwitch ? 'switch' : 'checkbox'}
      checked={state}
      className={mergeClasses('orlo-checkbox peer', className)}
      onCheckedChange={change}
      {...props}
    >
      {marked && (
        <span
          data-slot="checkbox-indicator"
          data-state={state === true ? 'checked' : 'indeterminate'}
          data-disabled={props.disabled ? '' : undefined}
          className="orlo-checkbox-indicator"
          style={{ pointerEvents: 'none' }}
        >
          {state === 'indeterminate' ? (
            <Minus className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />
          ) : (
            <Check className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />
          )}
        </span>
      )}
    </CheckboxPrimitive.Root>
  );
}
