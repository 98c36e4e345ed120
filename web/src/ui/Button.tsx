import type { ButtonHTMLAttributes } from 'react';
import { mergeClasses } from './mergeClasses';

// Looked up directly: a variant library for two small tables was a share of
// the first view's bytes.
const base =
  'inline-flex min-w-16 shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-[10px] text-sm font-medium outline-none transition-[background-color,border-color,color,box-shadow,transform,opacity] duration-150 ease-[cubic-bezier(0,0,.2,1)] focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/35 active:translate-y-px disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0';

const variants = {
  default:
    'border border-primary/20 bg-primary text-primary-foreground shadow-[0_6px_16px_hsl(var(--primary)/0.18)] hover:bg-primary/92',
  destructive:
    'border border-destructive/30 bg-destructive text-destructive-foreground shadow-[0_6px_16px_hsl(var(--destructive)/0.16)] hover:bg-destructive/92',
  outline:
    'border border-border bg-background/60 text-foreground shadow-sm hover:border-primary/30 hover:bg-primary/10 hover:text-primary',
  ghost: 'border-0 bg-transparent text-muted-foreground shadow-none hover:bg-primary/12 hover:text-primary',
  command:
    'border border-border/80 bg-card/82 text-card-foreground shadow-[0_8px_22px_hsl(var(--shadow-color)/0.12)] hover:border-primary/30 hover:bg-card',
} as const;

const sizes = {
  default: 'h-9 rounded-[10px] px-3.5 py-1.5 text-[13px]',
  sm: 'h-8 rounded-[10px] px-2.5 text-xs leading-4',
  icon: 'size-8 min-w-0 rounded-[10px] p-0 text-sm',
} as const;

export interface ButtonLook {
  variant?: keyof typeof variants | null | undefined;
  size?: keyof typeof sizes | null | undefined;
}

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & ButtonLook;

/** The base, the variant's, the size's and the extra classes, the extra ones winning. */
export function buttonClasses({ variant, size, className }: ButtonLook & { className?: string | undefined }): string {
  return mergeClasses(base, variants[variant ?? 'default'], sizes[size ?? 'default'], className);
}

export function Button({ variant, size, className, type = 'button', ...props }: ButtonProps) {
  return <button data-slot="button" type={type} className={buttonClasses({ variant, size, className })} {...props} />;
}
