import type { ButtonHTMLAttributes } from 'react';

// The looks of `Button`, apart from the class merger, which the first view
// then neither loads nor runs. Looked up directly: a variant library for two
// small tables was a share of the first view's bytes. No two of the base, a
// variant and a size set the same property (a unit test holds them to it), so
// their merge is their join.
const base =
  'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap font-medium outline-none transition-[background-color,border-color,color,box-shadow,transform,opacity] duration-150 ease-[cubic-bezier(0,0,.2,1)] focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-focus-ring active:translate-y-px disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0';

const variants = {
  default: 'border border-primary/20 bg-primary text-primary-foreground shadow-[0_6px_16px_hsl(var(--primary)/0.18)] hover:bg-primary/92',
  destructive:
    'border border-destructive/30 bg-destructive text-destructive-foreground shadow-[0_6px_16px_hsl(var(--destructive)/0.16)] hover:bg-destructive/92',
  outline: 'border border-border bg-background/60 text-foreground shadow-sm hover:border-primary/30 hover:bg-primary/10 hover:text-primary',
  ghost: 'border-0 bg-transparent text-muted-foreground shadow-none hover:bg-primary/12 hover:text-primary',
  command:
    'border border-border/80 bg-card/82 text-card-foreground shadow-[0_8px_22px_hsl(var(--shadow-color)/0.12)] hover:border-primary/30 hover:bg-card',
} as const;

// The base's smallest width (64 px) and 10 px corners sit in each size.
const sizes = {
  default: 'h-9 min-w-16 rounded-[10px] px-3.5 py-1.5 text-[13px]',
  sm: 'h-8 min-w-16 rounded-[10px] px-2.5 text-xs leading-4',
  icon: 'size-8 min-w-0 rounded-[10px] p-0 text-sm',
} as const;

export const buttonVariants = Object.keys(variants) as (keyof typeof variants)[];
export const buttonSizes = Object.keys(sizes) as (keyof typeof sizes)[];

export interface ButtonLook {
  variant?: keyof typeof variants | null | undefined;
  size?: keyof typeof sizes | null | undefined;
}

/** The base, the variant's and the size's classes. */
export function buttonLook({ variant, size }: ButtonLook): string {
  return `${base} ${variants[variant ?? 'default']} ${sizes[size ?? 'default']}`;
}

export type LookButtonProps = Omit<ButtonHTMLAttributes<HTMLButtonElement>, 'className'> &
  ButtonLook & { className?: `orlo-${string}` | undefined };

/**
 * `Button` for the views of the first frame: its extra classes can only be our
 * own, which no merge ever drops, so none is needed.
 */
export function LookButton({ variant, size, className, type = 'button', ...props }: LookButtonProps) {
  const look = buttonLook({ variant, size });
  return <button data-slot="button" type={type} className={className ? `${look} ${className}` : look} {...props} />;
}
