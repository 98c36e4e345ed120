import { useEffect, useRef, type HTMLAttributes } from 'react';
import { mergeClasses } from './mergeClasses';

/**
 * A view's one level-one heading. It takes the focus when its view is shown,
 * so that a keyboard or screen-reader user goes on from the new view instead
 * of from the top of the page, where the browser leaves the focus when the
 * control that changed the view is gone. It draws no focus ring: it is only
 * a starting point.
 */
export function ViewHeading({ className, ...props }: HTMLAttributes<HTMLHeadingElement>) {
  const ref = useRef<HTMLHeadingElement>(null);
  useEffect(() => {
    ref.current?.focus({ preventScroll: true });
  }, []);
  return <h1 ref={ref} tabIndex={-1} className={mergeClasses('outline-none', className)} {...props} />;
}
