import { useEffect, useLayoutEffect, useRef, useState, type PointerEvent, type ReactNode, type Ref } from 'react';
import { createPortal } from 'react-dom';

// One tooltip for every finding path of the list, moved to the path under the
// pointer: a tooltip primitive per row costs more to draw than the row itself.
// A path marks itself with the attribute below, whose value is the tip's text.
const PATH_TIP_ATTRIBUTE = 'data-path-tip';

const GAP_PX = 6;
const EDGE_PX = 8;

interface Shown {
  anchor: HTMLElement;
  text: string;
}

/** Above the anchor, start-aligned, kept inside the window; below it when there is no room above. */
export function placeTip(
  anchor: Pick<DOMRect, 'left' | 'top' | 'bottom'>,
  tip: { width: number; height: number },
  view: { width: number; height: number },
): { left: number; top: number; side: 'top' | 'bottom' } {
  const left = Math.max(EDGE_PX, Math.min(anchor.left, view.width - EDGE_PX - tip.width));
  const above = anchor.top - GAP_PX - tip.height;
  if (above >= EDGE_PX || anchor.bottom + GAP_PX + tip.height > view.height - EDGE_PX) {
    return { left, top: Math.max(EDGE_PX, above), side: 'top' };
  }
  return { left, top: anchor.bottom + GAP_PX, side: 'bottom' };
}

function Tip({ shown, className }: { shown: Shown; className: string }) {
  const ref = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    const place = placeTip(
      shown.anchor.getBoundingClientRect(),
      { width: el.offsetWidth, height: el.offsetHeight },
      { width: window.innerWidth, height: window.innerHeight },
    );
    el.style.left = `${place.left}px`;
    el.style.top = `${place.top}px`;
    el.dataset.side = place.side;
    el.style.visibility = 'visible';
  }, [shown]);
  return createPortal(
    <div ref={ref} role="tooltip" className={className} style={{ position: 'fixed', left: 0, top: 0, visibility: 'hidden' }}>
      {shown.text}
    </div>,
    document.body,
  );
}

const tipAnchor = (target: EventTarget | null): HTMLElement | null =>
  target instanceof Element ? target.closest<HTMLElement>(`[${PATH_TIP_ATTRIBUTE}]`) : null;

/**
 * The element around the rows, showing the shared tooltip for the marked path
 * under the pointer. A change of `resetKey` (another scan item opened) closes it,
 * as its anchor may be gone.
 */
export function PathTipArea({
  tipClassName,
  resetKey,
  className,
  children,
  scrollRef,
  ...rest
}: {
  tipClassName: string;
  resetKey: string | null;
  className: string;
  children: ReactNode;
  /** The area's own element, which scrolls. */
  scrollRef?: Ref<HTMLDivElement>;
  'data-testid'?: string;
}) {
  const [shown, setShown] = useState<Shown | null>(null);

  useEffect(() => setShown(null), [resetKey]);

  // A scroll, a press or Escape takes it away, as a moving anchor would leave it behind.
  useEffect(() => {
    if (!shown) return;
    const close = () => setShown(null);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('scroll', close, { capture: true, passive: true });
    window.addEventListener('pointerdown', close, true);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('scroll', close, { capture: true });
      window.removeEventListener('pointerdown', close, true);
      window.removeEventListener('keydown', onKey);
    };
  }, [shown]);

  const onPointerOver = (event: PointerEvent) => {
    if (event.pointerType === 'touch') return;
    const anchor = tipAnchor(event.target);
    if (!anchor) return;
    setShown((current) => (current?.anchor === anchor ? current : { anchor, text: anchor.getAttribute(PATH_TIP_ATTRIBUTE) ?? '' }));
  };
  const onPointerOut = (event: PointerEvent) => {
    const from = tipAnchor(event.target);
    if (from && from !== tipAnchor(event.relatedTarget)) setShown((current) => (current?.anchor === from ? null : current));
  };

  return (
    <div ref={scrollRef} className={className} onPointerOver={onPointerOver} onPointerOut={onPointerOut} {...rest}>
      {children}
      {shown && <Tip shown={shown} className={tipClassName} />}
    </div>
  );
}
