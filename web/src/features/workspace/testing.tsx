// Shared by the workspace's jsdom tests: a scripted clock, a small report,
// answers held until a test lets them go, and the stores put back between tests.
import { act } from 'react';
import { vi } from 'vitest';
import { reclaimStore } from '../../stores/reclaimStore';
import { restoreStore } from '../../stores/restoreStore';
import { scanStore } from '../../stores/scanStore';
import { flowStore, type FlowClock } from '../../stores/flowStore';
import { resetSettingsStore } from '../../stores/settingsStore';

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

export interface ScriptedClock {
  clock: FlowClock;
  /** Tasks waiting to run. */
  pending(): number;
  /** Moves time on, running inside `act` every task that falls due. */
  advance(ms: number): void;
}

export function scriptedClock(start: number): ScriptedClock {
  let now = start;
  let tasks: { at: number; run: () => void }[] = [];
  return {
    clock: {
      now: () => now,
      after(ms, run) {
        const task = { at: now + ms, run };
        tasks.push(task);
        return () => {
          tasks = tasks.filter((t) => t !== task);
        };
      },
    },
    pending: () => tasks.length,
    advance(ms) {
      now += ms;
      const due = tasks.filter((t) => t.at <= now);
      tasks = tasks.filter((t) => t.at > now);
      act(() => due.forEach((t) => t.run()));
    },
  };
}

export interface Held<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  reject(reason: unknown): void;
}

export function held<T>(): Held<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((res, rej) => {
    resolve = res;
    reject = rej;
  });
  return { promise, resolve, reject };
}

/** Lets pending answers and the renders they cause settle. */
export async function settle(): Promise<void> {
  await act(async () => {
    await Promise.resolve();
  });
}

export { finding, reportOf } from '../../testing/scanReport';

const pristine = {
  scan: scanStore.getState(),
  reclaim: reclaimStore.getState(),
  restore: restoreStore.getState(),
  flow: flowStore.getState(),
};

/**
 * Puts the stores back as the page starts them, with the actions that would
 * reach the backend replaced by spies; `reset` and `clearResults` keep working.
 */
export function resetStores() {
  resetSettingsStore();
  scanStore.setState(pristine.scan, true);
  reclaimStore.setState(pristine.reclaim, true);
  restoreStore.setState(pristine.restore, true);
  flowStore.setState(pristine.flow, true);
  const spies = {
    runScan: vi.fn(async () => undefined),
    cancelScan: vi.fn(),
    clearResults: vi.fn(pristine.scan.clearResults),
    runApply: vi.fn(async () => undefined),
    cancelApply: vi.fn(async () => undefined),
    reclaimReset: vi.fn(pristine.reclaim.reset),
    restoreReset: vi.fn(pristine.restore.reset),
    fetchRestoreList: vi.fn(async () => undefined),
  };
  scanStore.setState({ runScan: spies.runScan, cancelScan: spies.cancelScan, clearResults: spies.clearResults });
  reclaimStore.setState({ runApply: spies.runApply, cancelApply: spies.cancelApply, reset: spies.reclaimReset });
  restoreStore.setState({ reset: spies.restoreReset, fetchList: spies.fetchRestoreList });
  return spies;
}
