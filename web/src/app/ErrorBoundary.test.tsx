// @vitest-environment jsdom
import { act, useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../i18n/i18n';
import { useTestRoot } from '../testing/testRoot';
import { ErrorBoundary } from '../features/workspace/ErrorBoundary';
import { StageErrorPanel } from '../features/workspace/StageErrorPanel';

const view = useTestRoot();

beforeEach(() => {
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});

function Thrower({ when, message = '<b>broken</b> & gone' }: { when: boolean; message?: string }) {
  if (when) throw new Error(message);
  return <p>content</p>;
}

const buttons = () => [...view.container.querySelectorAll('button')].map((b) => b.textContent);

describe('ErrorBoundary', () => {
  it('shows the default face with the message as text and logs the error', () => {
    changeLanguage('en-US');
    view.render(
      <ErrorBoundary>
        <Thrower when />
      </ErrorBoundary>,
    );
    const face = view.container.querySelector('[data-testid="error-boundary-default"]');
    expect(face?.querySelector('h1')?.textContent).toBe('Something went wrong');
    expect(face?.querySelector('pre')?.textContent).toBe('<b>broken</b> & gone');
    expect(face?.querySelector('b')).toBeNull();
    expect(buttons()).toEqual(['Reload']);
    expect(console.error).toHaveBeenCalledWith('[ErrorBoundary] Caught error:', expect.any(Error), expect.any(String));
  });

  it('shows the stage face and returns to its content when the reset key changes', () => {
    const onBack = vi.fn();
    function Harness() {
      const [stage, setStage] = useState('results');
      return (
        <>
          <button type="button" data-testid="next" onClick={() => setStage('idle')} />
          <ErrorBoundary resetKey={stage} fallback={(error, reset) => <StageErrorPanel error={error} reset={reset} onBack={onBack} />}>
            <Thrower when={stage === 'results'} />
          </ErrorBoundary>
        </>
      );
    }
    view.render(<Harness />);
    expect(view.container.querySelector('[data-testid="stage-error-panel"] h2')?.textContent).toBe('应用出现了错误');
    expect(buttons()).toEqual(['', '返回', '重新加载']);
    act(() => view.container.querySelector<HTMLButtonElement>('[data-testid="next"]')?.click());
    expect(view.container.querySelector('[data-testid="stage-error-panel"]')).toBeNull();
    expect(view.container.textContent).toContain('content');
  });
});
