// The one way a long list draws only the rows in view: a virtualiser over
// the rows of a list inside a scrolling element, drawn in the document's flow
// between two spacers, so the scrollbar reflects the whole list.
import { useVirtualizer, type Range, type Virtualizer } from '@tanstack/react-virtual';
import { useCallback, useRef, type RefObject } from 'react';

export interface RowWindowOptions {
  count: number;
  /** Every row's height in px; with `measured`, the height assumed until a row is drawn. */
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
  /** Rows of their own heights: each drawn row is measured through `measureRow` (and its `data-index`). */
  measured?: boolean;
  /**
   * The list's element, when it is not the first thing in the scrolling
   * element: the view is then taken from where the list lies in it.
   */
  listRef?: RefObject<HTMLElement | null>;
  /** The space between two rows (a flex gap), which also follows a spacer. */
  gap?: number;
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
  /** For a measured list: the ref of each drawn row. */
  measureRow(element: Element | null): void;
}

type Rows = Virtualizer<HTMLElement, Element>;

export function useRowWindow({
  count,
  rowHeight,
  overscan,
  scrollRef,
  heightBeforeLayout,
  drawnRows,
  measured = false,
  listRef,
  gap = 0,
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
    gap,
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
    // The offset of the view from the list's top: below it, what lies above the list in the element is left out.
    observeElementOffset: (instance, report) => {
      const element = instance.scrollElement;
      if (!element) return;
      const offset = () => {
        const list = listRef?.current;
        if (!list) return element.scrollTop;
        return element.getBoundingClientRect().top + element.clientTop - list.getBoundingClientRect().top;
      };
      const read = (isScrolling: boolean) => report(offset(), isScrolling);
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

  const items = rows.getVirtualItems();
  const first = items[0];
  const last = items[items.length - 1];
  // Read off the rows' positions: the virtualiser's own total also steers its scroll anchoring,
  // which a height assumed before layout would mislead.
  const total = count > 0 ? (rows.measurementsCache[count - 1]?.end ?? count * (rowHeight + gap) - gap) : 0;
  // A spacer is followed (or preceded) by the gap too, which the rows' positions already hold.
  const before = first ? Math.max(0, first.start - (first.index > 0 ? gap : 0)) : 0;
  const after = last ? Math.max(0, total - last.end - (last.index < count - 1 ? gap : 0)) : total;
  return {
    indexes: items.map((item) => item.index),
    before,
    after,
    total,
    remeasure,
    measureRow: measured ? rows.measureElement : ignoreRow,
  };
}

const ignoreRow = () => undefined;
