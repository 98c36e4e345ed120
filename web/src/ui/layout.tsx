import type { HTMLAttributes } from 'react';
import { pageColumnClass, panelClass, scrollAreaClass } from './guiClasses';
import { mergeClasses } from './mergeClasses';

export type Gap = 'none' | 'xs' | 'sm' | 'md' | 'lg' | 'xl';

const gaps: Record<Gap, string> = { none: 'gap-0', xs: 'gap-1', sm: 'gap-2', md: 'gap-3', lg: 'gap-4', xl: 'gap-6' };
const aligns = { start: 'items-start', center: 'items-center', end: 'items-end' } as const;
const justifies = { start: 'justify-start', center: 'justify-center', between: 'justify-between', end: 'justify-end' } as const;
const paddings = { none: 'p-0', sm: 'p-3', md: 'p-4', lg: 'p-5' } as const;

type BoxProps = HTMLAttributes<HTMLDivElement>;

export function Stack({ gap = 'md', className, ...props }: BoxProps & { gap?: Gap }) {
  return <div className={mergeClasses('flex min-w-0 max-w-full flex-col', gaps[gap], className)} {...props} />;
}

export function Inline({
  gap = 'sm',
  align = 'center',
  justify = 'start',
  className,
  ...props
}: BoxProps & { gap?: Gap; align?: keyof typeof aligns; justify?: keyof typeof justifies }) {
  return (
    <div className={mergeClasses('flex min-w-0 max-w-full flex-row', aligns[align], justifies[justify], gaps[gap], className)} {...props} />
  );
}

export function ContentColumn({ className, ...props }: BoxProps) {
  return <div className={mergeClasses(pageColumnClass, className)} {...props} />;
}

export function ScrollRegion({ className, ...props }: BoxProps) {
  return <div className={mergeClasses(scrollAreaClass, className)} {...props} />;
}

export function PanelSection({ padding = 'md', className, ...props }: HTMLAttributes<HTMLElement> & { padding?: keyof typeof paddings }) {
  return <section className={mergeClasses(panelClass, paddings[padding], className)} {...props} />;
}
