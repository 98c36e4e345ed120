// A React root in the test document for component tests: mounted before each
// test, unmounted after, with the language back to Chinese.
import { LazyMotion, domAnimation } from 'motion/react';
import { act, type ReactNode } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach } from 'vitest';
import { changeLanguage } from '../i18n/i18n';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface TestRoot {
  readonly container: HTMLDivElement;
  /** Renders inside the motion features the page itself loads. */
  render(node: ReactNode): void;
  /** Renders as `render` does and lets the promise work the render starts settle. */
  renderSettled(node: ReactNode): Promise<void>;
  /** Unmounts what is rendered now; the next render mounts afresh. */
  unmount(): void;
}

export function useTestRoot(): TestRoot {
  let container: HTMLDivElement | null = null;
  let root: Root | null = null;
  beforeEach(() => {
    container = document.createElement('div');
    document.body.append(container);
    root = createRoot(container);
  });
  afterEach(() => {
    act(() => root?.unmount());
    container?.remove();
    changeLanguage('zh-CN');
  });
  const withMotion = (node: ReactNode) => (
    <LazyMotion features={domAnimation} strict>
      {node}
    </LazyMotion>
  );
  return {
    get container() {
      if (!container) throw new Error('no test root outside a test');
      return container;
    },
    render(node) {
      act(() => root?.render(withMotion(node)));
    },
    async renderSettled(node) {
      await act(async () => root?.render(withMotion(node)));
    },
    unmount() {
      act(() => root?.unmount());
      if (container) root = createRoot(container);
    },
  };
}
