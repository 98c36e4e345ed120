import type { HTMLAttributes } from 'react';
import { mergeClasses } from './mergeClasses';

export function Badge({ className, ...props }: HTMLAttributes<HTMLSpanElement>) {
  return (
    <span
      data-slot="badge"
      className={mergeClasses(
        'inline-flex w-fit shrink-0 items-center justify-center gap-1 whitespace-nowrap rounded-[10px] border border-border bg-transparent px-2 py-0.5 text-[11px] font-medium text-foreground tabular-nums transition-colors duration-150 [&_svg]:size-3',
        className,
      )}
      {...props}
    />
  );
}
