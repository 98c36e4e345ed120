// @vitest-environment jsdom
import { Suspense } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { useTestRoot } from '../../testing/testRoot';
import { preloadable, whenIdle } from './preload';

const view = useTestRoot();

afterEach(() => {
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

function Shown({ word }: { word: string }) {
  return <p data-testid="shown">{word}</p>;
}

const drawn = () => view.container.querySelector('[data-testid="shown"]')?.textContent ?? view.container.textContent;
const inSuspense = (node: React.ReactNode) => <Suspense fallback={<p>waiting</p>}>{node}</Suspense>;

describe('preloadable', () => {
  it('suspends on a first showing that has to load, and loads once however often it is asked', async () => {
    const load = vi.fn(() => Promise.resolve({ default: Shown }));
    const { View, preload } = preloadable(load);
    view.render(inSuspense(<View word="late" />));
    expect(drawn()).toBe('waiting');
    await view.renderSettled(inSuspense(<View word="late" />));
    expect(drawn()).toBe('late');
    await preload();
    expect(load).toHaveBeenCalledTimes(1);
  });

  it('draws a view loaded ahead at once, without its fallback', async () => {
    const { View, preload } = preloadable(() => Promise.resolve({ default: Shown }));
    await preload();
    view.render(inSuspense(<View word="ahead" />));
    expect(drawn()).toBe('ahead');
  });

  it('leaves a failed load ahead to the showing', async () => {
    const load = vi.fn(() => Promise.reject(new Error('chunk gone')));
    const { preload } = preloadable(load);
    await expect(preload()).resolves.toBeUndefined();
    expect(load).toHaveBeenCalledTimes(1);
  });
});

describe('whenIdle', () => {
  it.each<[string, boolean]>([
    ['an idle callback', true],
    ['a timer where there is no idle callback', false],
  ])('runs its task after the next frame, through %s', (_case, hasIdle) => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] });
    const idle = vi.fn((callback: () => void) => setTimeout(callback, 5));
    vi.stubGlobal('requestIdleCallback', hasIdle ? idle : undefined);
    const task = vi.fn();
    whenIdle(task);
    expect(task).not.toHaveBeenCalled();
    vi.advanceTimersToNextFrame();
    vi.advanceTimersByTime(60);
    expect([task.mock.calls.length, idle.mock.calls.length]).toEqual([1, hasIdle ? 1 : 0]);
  });

  it('runs nothing once cancelled, before or after its frame', () => {
    vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'setTimeout'] });
    vi.stubGlobal('requestIdleCallback', undefined);
    const early = vi.fn();
    const late = vi.fn();
    whenIdle(early)();
    const cancelLate = whenIdle(late);
    vi.advanceTimersToNextFrame();
    cancelLate();
    vi.advanceTimersByTime(60);
    expect([early.mock.calls.length, late.mock.calls.length]).toEqual([0, 0]);
  });
});
