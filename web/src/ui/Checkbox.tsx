import * as CheckboxPrimitive from '@radix-ui/react-checkbox';
import { Check, Minus } from 'lucide-react';
import type { ComponentPropsWithoutRef } from 'react';
import { mergeClasses } from './mergeClasses';

export type CheckboxProps = ComponentPropsWithoutRef<typeof CheckboxPrimitive.Root>;

const switchClass = 'orlo-checkbox-switch';

/** A round check box; with the class "orlo-checkbox-switch" it is a switch and shows no mark. */
export function Checkbox({ className, checked, ...props }: CheckboxProps) {
  const isSwitch = typeof className === 'string' && className.split(/\s+/).includes(switchClass);
  return (
    <CheckboxPrimitive.Root
      data-slot="checkbox"
      role={isSwitch ? 'switch' : 'checkbox'}
      checked={checked}
      className={mergeClasses('orlo-checkbox peer', className)}
      {...props}
    >
      <CheckboxPrimitive.Indicator data-slot="checkbox-indicator" className="orlo-checkbox-indicator">
        {checked === 'indeterminate' ? (
          <Minus className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />
        ) : (
          <Check className="orlo-checkbox-icon" strokeWidth={2.6} aria-hidden />
        )}
      </CheckboxPrimitive.Indicator>
    </CheckboxPrimitive.Root>
  );
}
