import {
  createContext,
  useContext,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
  type LabelHTMLAttributes,
  type ReactNode,
} from 'react';
import { createPortal } from 'react-dom';

// One tooltip for every finding path of the list, moved to the row under the
// pointer: a tooltip primitive per row costs more to draw than the row itself.

const GAP_PX = 6;
const EDGE_PX = 8;

interface Shown {
  anchor: HTMLElement;
  text: string;
}

export interface PathTipControl {
  show(anchor: HTMLElement, text: string): void;
  hide(anchor: HTMLElement): void;
}

const noTip: PathTipControl = { show: () => undefined, hide: () => undefined };
const PathTipContext = createContext<PathTipControl>(noTip);

export const usePathTip = () => useContext(PathTipContext);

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

/** Gives the rows inside it the shared path tooltip. */
export function PathTipLayer({ className, children }: { className: string; children: ReactNode }) {
  const [shown, setShown] = useState<Shown | null>(null);
  const control = useMemo<PathTipControl>(
    () => ({
      show: (anchor, text) => setShown({ anchor, text }),
      hide: (anchor) => setShown((current) => (current?.anchor === anchor ? null : current)),
    }),
    [],
  );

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

  return (
    <PathTipContext.Provider value={control}>
      {children}
      {shown && <Tip shown={shown} className={className} />}
    </PathTipContext.Provider>
  );
}

/** A label that shows `tip` in the shared tooltip while the pointer rests on it. */
export function TipLabel({ tip, ...props }: LabelHTMLAttributes<HTMLLabelElement> & { tip: string }) {
  const control = usePathTip();
  const ref = useRef<HTMLLabelElement>(null);
  // A row that goes away under the pointer (its scan item closed) takes its tip along.
  useEffect(() => {
    const el = ref.current;
    return () => {
      if (el) control.hide(el);
    };
  }, [control]);
  return (
    <label
      ref={ref}
      {...props}
      onPointerEnter={(event) => {
        if (event.pointerType !== 'touch') control.show(event.currentTarget, tip);
      }}
      onPointerLeave={(event) => control.hide(event.currentTarget)}
    />
  );
}
