import type { MouseEvent } from 'react';
import { currentWindow, resetWindowLayout } from '../lib/shell';

// Window calls that fail (no shell, a refused label) change nothing visible.
const ignore = () => undefined;

/** The strip along the top edge that stands in for the hidden title bar. */
export function WindowDragRegion() {
  const onMouseDown = (event: MouseEvent) => {
    if (event.button === 0 && event.detail === 1) currentWindow.startDragging().catch(ignore);
  };
  const onDoubleClick = (event: MouseEvent) => {
    if (event.button !== 0) return;
    event.preventDefault();
    event.stopPropagation();
    resetWindowLayout().catch(ignore);
  };
  return (
    <div
      aria-hidden
      data-testid="window-drag-region"
      className="fixed inset-x-0 top-0 z-10 h-8"
      onMouseDown={onMouseDown}
      onDoubleClick={onDoubleClick}
    />
  );
}
