import { cva, type VariantProps } from 'class-variance-authority';
import type { ButtonHTMLAttributes } from 'react';
import { mergeClasses } from './mergeClasses';

export const buttonVariants = cva(
  'inline-flex min-w-16 shrink-0 items-center justify-center gap-2 whitespace-nowrap rounded-[10px] text-sm font-medium outline-none transition-[background-color,border-color,color,box-shadow,transform,opacity] duration-150 ease-[cubic-bezier(0,0,.2,1)] focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-ring/35 active:translate-y-px disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0',
  {
    variants: {
      variant: {
        default:
          'border border-primary/20 bg-primary text-primary-foreground shadow-[0_6px_16px_hsl(var(--primary)/0.18)] hover:bg-primary/92',
        destructive:
          'border border-destructive/30 bg-destructive text-destructive-foreground shadow-[0_6px_16px_hsl(var(--destructive)/0.16)] hover:bg-destructive/92',
        outline:
          'border border-border bg-background/60 text-foreground shadow-sm hover:border-primary/30 hover:bg-primary/10 hover:text-primary',
        ghost: 'border-0 bg-transparent text-muted-foreground shadow-none hover:bg-primary/12 hover:text-primary',
        command:
          'border border-border/80 bg-card/82 text-card-foreground shadow-[0_8px_22px_hsl(var(--shadow-color)/0.12)] hover:border-primary/30 hover:bg-card',
      },
      size: {
        default: 'h-9 rounded-[10px] px-3.5 py-1.5 text-[13px]',
        sm: 'h-8 rounded-[10px] px-2.5 text-xs leading-4',
        icon: 'size-8 min-w-0 rounded-[10px] p-0 text-sm',
      },
    },
    defaultVariants: { variant: 'default', size: 'default' },
  },
);

export type ButtonProps = ButtonHTMLAttributes<HTMLButtonElement> & VariantProps<typeof buttonVariants>;

export function buttonClasses(options: VariantProps<typeof buttonVariants> & { className?: string | undefined }): string {
  const { className, ...variants } = options;
  return mergeClasses(buttonVariants(variants), className);
}

export function Button({ variant, size, className, type = 'button', ...props }: ButtonProps) {
  return <button data-slot="button" type={type} className={buttonClasses({ variant, size, className })} {...props} />;
}
