// The one way a long list draws only the rows in view: a virtualiser over
// rows of one height inside a scrolling element, drawn in the document's flow
// between two spacers, so the scrollbar reflects the whole list.
import { useVirtualizer, type Range, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useRef, type RefObject } from 'react';

export interface RowWindowOptions {
  count: number;
  /** Every row's height in px. */
  rowHeight: number;
  /** Rows drawn beyond the view on either side. */
  overscan: number;
  scrollRef: RefObject<HTMLElement | null>;
  /** The view's height assumed until the element has been laid out; Infinity draws every row. */
  heightBeforeLayout: number;
  /**
   * A list's own rule for the rows to draw once laid out (`end` not included);
   * without one, the rows in view and the overscan on either side.
   */
  drawnRows?: (scrollTop: number, clientHeight: number, count: number) => { start: number; end: number };
}

export interface RowWindow {
  /** The rows to draw, first to last. */
  indexes: readonly number[];
  /** The spacers' heights above and below the drawn rows, and the whole list's. */
  before: number;
  after: number;
  total: number;
  /** Reads the element's height and scroll offset again, after the list moved it itself. */
  remeasure(): void;
}

type Rows = Virtualizer<HTMLElement, Element>;

export function useRowWindow({
  count,
  rowHeight,
  overscan,
  scrollRef,
  heightBeforeLayout,
  drawnRows,
}: RowWindowOptions): RowWindow {
  // What the virtualiser's observers read, kept so the list can ask for a reading of its own.
  const readRect = useRef<(() => void) | null>(null);
  const readOffset = useRef<((isScrolling: boolean) => void) | null>(null);

  const rangeExtractor = useCallback(
    (range: Range) => {
      const element = scrollRef.current;
      let start = Math.max(0, range.startIndex - range.overscan);
      let end = Math.min(range.count, range.endIndex + range.overscan + 1);
      if (drawnRows && element && element.clientHeight > 0) {
        ({ start, end } = drawnRows(element.scrollTop, element.clientHeight, range.count));
      }
      return Array.from({ length: Math.max(0, end - start) }, (_, i) => start + i);
    },
    [drawnRows, scrollRef],
  );

  const rows: Rows = useVirtualizer<HTMLElement, Element>({
    count,
    overscan,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => rowHeight,
    initialRect: { width: 0, height: heightBeforeLayout },
    rangeExtractor,
    // Rows are drawn by React in the commit that scrolled, not from inside it.
    useFlushSync: false,
    // The element's own client box; one that has no height yet has not been laid out.
    observeElementRect: (instance, report) => {
      const element = instance.scrollElement;
      if (!element) return;
      const read = () => {
        if (element.clientHeight > 0) report({ width: element.clientWidth, height: element.clientHeight });
      };
      readRect.current = read;
      read();
      if (typeof ResizeObserver === 'undefined') return () => (readRect.current = null);
      const observer = new ResizeObserver(read);
      observer.observe(element);
      return () => {
        readRect.current = null;
        observer.disconnect();
      };
    },
    observeElementOffset: (instance, report) => {
      const element = instance.scrollElement;
      if (!element) return;
      const read = (isScrolling: boolean) => report(element.scrollTop, isScrolling);
      readOffset.current = read;
      read(false);
      const onScroll = () => read(true);
      element.addEventListener('scroll', onScroll, { passive: true });
      return () => {
        readOffset.current = null;
        element.removeEventListener('scroll', onScroll);
      };
    },
  });

  const remeasure = useCallback(() => {
    readRect.current?.();
    readOffset.current?.(false);
  }, []);

  const indexes = rows.getVirtualItems().map((item) => item.index);
  const first = indexes[0] ?? 0;
  const drawnEnd = indexes.length > 0 ? indexes[indexes.length - 1]! + 1 : 0;
  return {
    indexes,
    before: first * rowHeight,
    after: Math.max(0, count - drawnEnd) * rowHeight,
    total: count * rowHeight,
    remeasure,
  };
}
