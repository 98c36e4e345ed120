import type { ButtonHTMLAttributes } from 'react';
import { buttonLook, type ButtonLook } from './buttonLook';
import { mergeClasses } from './mergeClasses';

export { buttonSizes, buttonVariants, type ButtonLook } from './buttonLook';

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & ButtonLook;

/** The base, the variant's, the size's and the extra classes, the extra ones winning. */
export function buttonClasses({ variant, size, className }: ButtonLook & { className?: string | undefined }): string {
  const look = buttonLook({ variant, size });
  return className ? mergeClasses(look, className) : look;
}

export function Button({ variant, size, className, type = 'button', ...props }: ButtonProps) {
  return <button data-slot="button" type={type} className={buttonClasses({ variant, size, className })} {...props} />;
}
