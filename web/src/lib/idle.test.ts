import { afterEach, describe, expect, it, vi } from 'vitest';
import { afterPaintWhenIdle } from './idle';

/** Frames and idle callbacks that run only when the test says so. */
function fakeLoop(withIdle: boolean) {
  const frames: (() => void)[] = [];
  const idle: { run: () => void; timeout?: number }[] = [];
  vi.stubGlobal('requestAnimationFrame', (run: () => void) => frames.push(run));
  vi.stubGlobal('requestIdleCallback', withIdle ? (run: () => void, options?: { timeout?: number }) => idle.push({ run, timeout: options?.timeout }) : undefined);
  return {
    idle,
    frame: () => frames.splice(0).forEach((run) => run()),
    idleMoment: () => idle.splice(0).forEach(({ run }) => run()),
  };
}

afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

describe('afterPaintWhenIdle', () => {
  it('waits for a frame and then for an idle moment, with a timeout', () => {
    const loop = fakeLoop(true);
    const run = vi.fn();
    afterPaintWhenIdle(run);
    loop.idleMoment();
    expect(run).not.toHaveBeenCalled();
    loop.frame();
    expect(run).not.toHaveBeenCalled();
    expect(loop.idle.map((i) => i.timeout)).toEqual([2000]);
    loop.idleMoment();
    expect(run).toHaveBeenCalledTimes(1);
  });

  it('runs nothing once called off, before or after the frame', () => {
    const loop = fakeLoop(true);
    const early = vi.fn();
    const late = vi.fn();
    afterPaintWhenIdle(early)();
    const offLate = afterPaintWhenIdle(late);
    loop.frame();
    offLate();
    loop.idleMoment();
    expect(early).not.toHaveBeenCalled();
    expect(late).not.toHaveBeenCalled();
  });

  it('runs a moment after the frame where the browser has no idle callbacks', () => {
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    const loop = fakeLoop(false);
    const run = vi.fn();
    afterPaintWhenIdle(run);
    vi.advanceTimersByTime(1000);
    expect(run).not.toHaveBeenCalled();
    loop.frame();
    vi.advanceTimersByTime(99);
    expect(run).not.toHaveBeenCalled();
    vi.advanceTimersByTime(1);
    expect(run).toHaveBeenCalledTimes(1);
  });
});
