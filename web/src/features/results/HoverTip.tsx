import * as Tooltip from '@radix-ui/react-tooltip';
import type { ReactElement, ReactNode } from 'react';
import { mergeClasses } from '../../ui/mergeClasses';

/** Pointer rests before the header's tooltips open. */
export const HEADER_TIP_DELAY_MS = 120;

export const TipProvider = Tooltip.Provider;

/** A tooltip in a layer of its own, so scroll areas never clip it. */
export function HoverTip({
  content,
  side,
  delayMs,
  className,
  children,
}: {
  content: ReactNode;
  side: 'top' | 'right';
  delayMs: number;
  className?: string;
  children: ReactElement;
}) {
  return (
    <Tooltip.Root delayDuration={delayMs}>
      <Tooltip.Trigger asChild>{children}</Tooltip.Trigger>
      <Tooltip.Portal>
        <Tooltip.Content
          side={side}
          align="start"
          sideOffset={6}
          collisionPadding={8}
          className={mergeClasses(
            'orlo-results-tip z-50 rounded-[8px] border border-border bg-popover px-3 py-2 text-xs leading-5 text-popover-foreground shadow-[0_12px_32px_hsl(var(--shadow-color)/0.18)]',
            className,
          )}
        >
          {content}
        </Tooltip.Content>
      </Tooltip.Portal>
    </Tooltip.Root>
  );
}
