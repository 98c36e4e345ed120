import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { CleanupProgressEvent, CleanupProgressStatus, ReclaimResult } from '../lib/types';
import {
  CLEANUP_PROGRESS_EVENT,
  type CleanupDialog,
  type ReclaimFields,
  blendedProgressPercent,
  cleanupDialogOf,
  computeApplyProgress,
  initialApplyProgress,
  progressFromResult,
  reclaimStore,
} from './reclaimStore';
import { type ScriptedBackend, detachBackend, scriptedBackend, settle } from './storeTestKit';

const APPLY = 'reclaim_apply';
const CANCEL = 'cancel_cleanup';
const START = 1_700_000_000_000;

function event(type: CleanupProgressStatus['type'], figures: Partial<CleanupProgressEvent> = {}, data?: string): CleanupProgressEvent {
  const status = (type === 'Failed' ? (data === undefined ? { type } : { type, data }) : { type }) as CleanupProgressStatus;
  return {
    progress_id: 'p1',
    total_items: 5,
    completed_items: 1,
    total_bytes: 100,
    completed_bytes: 40,
    current_item: '/home/u/a/node_modules',
    estimated_remaining_seconds: null,
    status,
    ...figures,
  };
}

const result: ReclaimResult = {
  success_count: 2,
  failed_count: 1,
  reclaimed_bytes: 300,
  entries: [
    { finding_id: 'a', status: 'Succeeded', path: '/a', bytes: 100, message: null },
    { finding_id: 'b', status: 'Succeeded', path: '/b', bytes: 200, message: null },
    { finding_id: 'c', status: 'Failed', path: '/c', bytes: 50, message: 'denied' },
    { finding_id: 'd', status: 'Skipped', path: null, bytes: 70, message: 'gone' },
  ],
};

const state = () => reclaimStore.getState();
const fields = (): ReclaimFields => {
  const { applyStatus, applyProgress, applyErrorMessage, result, applyInFlight } = state();
  return { applyStatus, applyProgress, applyErrorMessage, result, applyInFlight };
};

let backend: ScriptedBackend;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval', 'setTimeout', 'clearTimeout'] });
  vi.setSystemTime(START);
  backend = scriptedBackend();
});

afterEach(() => {
  state().reset();
  reclaimStore.setState({ applyInFlight: false });
  detachBackend();
  vi.useRealTimers();
});

// Starts a release and waits until the command is out.
async function startRelease(ids: readonly string[] = ['a', 'b', 'c', 'd', 'e']): Promise<void> {
  void state().runApply(ids);
  await settle();
}

describe('blendedProgressPercent', () => {
  it.each<[string, Partial<CleanupProgressEvent>, number]>([
    ['bytes weigh 0.7, items 0.3', {}, 34],
    ['without a byte total, the item fraction alone', { total_bytes: 0 }, 20],
    ['without an item total, the byte fraction alone', { total_items: 0 }, 40],
    ['with neither total, 0', { total_items: 0, total_bytes: 0 }, 0],
    ['more items done than total is held at 100', { completed_items: 9, total_items: 5, total_bytes: 0 }, 100],
    ['both over-complete is held at 100', { completed_items: 9, completed_bytes: 900 }, 100],
    ['a negative count is held at 0', { completed_items: -4, completed_bytes: -1 }, 0],
    ['a half rounds upwards', { total_items: 0, completed_bytes: 1, total_bytes: 200 }, 1],
    ['a blended half rounds upwards too', { completed_bytes: 0, total_bytes: 1, completed_items: 3, total_items: 4 }, 23],
    ['a non-finite count counts as 0', { completed_items: Number.NaN, completed_bytes: Number.NaN }, 0],
    ['an infinite total counts as 0', { total_items: 0, total_bytes: Number.POSITIVE_INFINITY }, 0],
  ])('%s', (_name, figures, percent) => {
    expect(blendedProgressPercent(event('Processing', figures))).toBe(percent);
  });
});

describe('computeApplyProgress and progressFromResult', () => {
  it("takes the event's figures and whole seconds since the start", () => {
    const current = { ...initialApplyProgress(), startTime: START, totalItems: 3 };
    expect(computeApplyProgress(event('Processing', { current_item: null }), current, START + 2_999)).toEqual({
      totalItems: 5,
      completedItems: 1,
      completedBytes: 40,
      currentItem: undefined,
      progressPercent: 34,
      elapsedTime: 2,
      startTime: START,
    });
  });

  it('counts succeeded and failed entries but not skipped ones, bytes of succeeded ones only', () => {
    expect(progressFromResult(result, ['a', 'b', 'c', 'd', 'e'], START, START + 4_500)).toEqual({
      ...initialApplyProgress(),
      totalItems: 5,
      completedItems: 3,
      completedBytes: 300,
      progressPercent: 100,
      elapsedTime: 4,
      startTime: START,
    });
  });

  it('never reports negative elapsed time', () => {
    expect(progressFromResult(result, ['a'], START, START - 5_000).elapsedTime).toBe(0);
  });
});

describe('cleanupDialogOf', () => {
  const base: ReclaimFields = {
    applyStatus: 'done',
    applyProgress: { ...initialApplyProgress(), completedBytes: 777 },
    applyErrorMessage: '',
    result: null,
    applyInFlight: true,
  };
  const unnamed: ReclaimResult = {
    ...result,
    failed_count: 1,
    entries: [{ finding_id: 'node-frontend-1', status: 'Failed', path: null, bytes: 0, message: null }],
  };
  it.each<[string, ReclaimFields, Pick<CleanupDialog, 'reclaimedBytes' | 'failedCount' | 'failures'>]>([
    [
      'with a result: its figures and each failed entry with its path and message',
      { ...base, result },
      { reclaimedBytes: 300, failedCount: 1, failures: [{ findingId: 'c', path: '/c', message: 'denied' }] },
    ],
    ['before the answer: the bytes the last event moved', base, { reclaimedBytes: 777, failedCount: 0, failures: [] }],
    [
      'a failed entry without a path or message: named by its id, with no text',
      { ...base, result: unnamed },
      { reclaimedBytes: 300, failedCount: 1, failures: [{ findingId: 'node-frontend-1', path: 'node-frontend-1', message: '' }] },
    ],
  ])('%s', (_name, input, expected) => {
    expect(cleanupDialogOf(input)).toEqual({
      status: 'done',
      progress: input.applyProgress,
      errorMessage: '',
      applyInFlight: true,
      ...expected,
    });
  });
});

describe('runApply', () => {
  it('subscribes before it sends the kept ids untrimmed, with the mode', async () => {
    backend.holdListens = true;
    void state().runApply([' a ', '', 'b', '   ']);
    await settle();
    expect(backend.story()).toEqual([`listen ${CLEANUP_PROGRESS_EVENT}`]);
    expect(fields()).toMatchObject({ applyStatus: 'running', applyInFlight: false });
    expect(state().applyProgress).toEqual({ ...initialApplyProgress(), totalItems: 2, startTime: START });
    backend.answerListen();
    await settle();
    expect(backend.story()).toEqual([`listen ${CLEANUP_PROGRESS_EVENT}`, APPLY]);
    expect(backend.requestOf(APPLY)).toEqual({ finding_ids: [' a ', 'b'], mode: 'MoveToTrash' });
    expect(state().applyInFlight).toBe(true);
  });

  it.each<[string, string[]]>([
    ['no ids', []],
    ['only blank ids', ['', '  ', '\t\n']],
  ])('does nothing with %s', async (_name, ids) => {
    await startRelease(ids);
    expect(backend.calls).toEqual([]);
    expect(state().applyStatus).toBe('idle');
  });

  it("ends done with the answer's result, and its ticker and subscription end", async () => {
    await startRelease();
    vi.advanceTimersByTime(2_000);
    backend.answer(APPLY, { result });
    await settle();
    expect(fields()).toEqual({
      applyStatus: 'done',
      applyProgress: progressFromResult(result, ['a', 'b', 'c', 'd', 'e'], START, START + 2_000),
      applyErrorMessage: '',
      result,
      applyInFlight: false,
    });
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('ends in error with the failure text', async () => {
    await startRelease();
    backend.fail(APPLY, 'Selected findings are no longer available. Rescan before cleanup: a, b');
    await settle();
    expect(fields()).toMatchObject({
      applyStatus: 'error',
      applyErrorMessage: 'Selected findings are no longer available. Rescan before cleanup: a, b',
      result: null,
      applyInFlight: false,
    });
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });

  it('does nothing while a release runs', async () => {
    await startRelease();
    await startRelease(['x']);
    expect(backend.commands()).toEqual([APPLY]);
    expect(state().applyProgress.totalItems).toBe(5);
  });

  it('advances the elapsed seconds every 1,000 ms while running', async () => {
    await startRelease();
    vi.advanceTimersByTime(999);
    expect(state().applyProgress.elapsedTime).toBe(0);
    vi.advanceTimersByTime(1);
    expect(state().applyProgress.elapsedTime).toBe(1);
    vi.advanceTimersByTime(2_500);
    expect(state().applyProgress.elapsedTime).toBe(3);
    state().reset();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('progress events', () => {
  it('accepts the first event and drops one 40 ms later; 100 ms later it is taken', async () => {
    await startRelease();
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Starting', { completed_items: 0, completed_bytes: 0 }));
    vi.advanceTimersByTime(40);
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Processing'));
    expect(state().applyProgress).toMatchObject({ completedItems: 0, progressPercent: 0 });
    vi.advanceTimersByTime(60);
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Processing'));
    expect(state().applyProgress).toMatchObject({ completedItems: 1, completedBytes: 40, progressPercent: 34 });
    expect(state().applyProgress.currentItem).toBe('/home/u/a/node_modules');
    expect(state().applyStatus).toBe('running');
  });

  it.each<[string, CleanupProgressEvent, object]>([
    ['Completed: done', event('Completed', { completed_items: 5, completed_bytes: 100 }), { applyStatus: 'done', applyErrorMessage: '' }],
    ['Failed: error with its text', event('Failed', {}, 'disk full'), { applyStatus: 'error', applyErrorMessage: 'disk full' }],
    ['Failed without a text: error, empty', event('Failed'), { applyStatus: 'error', applyErrorMessage: '' }],
    ['Cancelled: idle', event('Cancelled'), { applyStatus: 'idle' }],
    ['Paused: still running', event('Paused'), { applyStatus: 'running' }],
  ])('%s, even 40 ms after the last one when terminal', async (_name, last, expected) => {
    await startRelease();
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Processing', { completed_items: 0 }));
    vi.advanceTimersByTime(40);
    backend.emit(CLEANUP_PROGRESS_EVENT, last);
    const terminal = last.status.type !== 'Paused';
    expect(fields()).toMatchObject(expected);
    expect(state().applyProgress.completedItems).toBe(terminal ? last.completed_items : 0);
  });

  it("keeps the final event's bytes as reclaimed until the answer brings its own", async () => {
    await startRelease();
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Completed', { completed_items: 5, completed_bytes: 90 }));
    expect(cleanupDialogOf(state())).toMatchObject({ status: 'done', reclaimedBytes: 90, failedCount: 0 });
    backend.answer(APPLY, { result });
    await settle();
    expect(cleanupDialogOf(state())).toMatchObject({ status: 'done', reclaimedBytes: 300, failedCount: 1 });
  });

  it("lets the command's failure text replace the Failed event's", async () => {
    await startRelease();
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Failed', {}, 'first text'));
    expect(state().applyErrorMessage).toBe('first text');
    backend.fail(APPLY, 'failed to lock restore area');
    await settle();
    expect(fields()).toMatchObject({ applyStatus: 'error', applyErrorMessage: 'failed to lock restore area' });
  });

  it('ignores events while no release runs', () => {
    state().handleProgressEvent(event('Completed'));
    expect(fields()).toMatchObject({ applyStatus: 'idle', applyProgress: initialApplyProgress() });
  });
});

describe('cancelApply', () => {
  it('stops: idle, ticker and subscription ended, and the late answer changes nothing', async () => {
    await startRelease();
    void state().cancelApply();
    backend.answer(CANCEL, null);
    await settle();
    expect(state().applyStatus).toBe('idle');
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
    backend.answer(APPLY, { result: { ...result, entries: [] } });
    await settle();
    expect(fields()).toMatchObject({ applyStatus: 'idle', result: null, applyInFlight: false });
  });

  it('closes the dialog even when the release answered before the stop did', async () => {
    await startRelease();
    void state().cancelApply();
    backend.fail(APPLY, 'cleanup cancelled');
    await settle();
    expect(state().applyStatus).toBe('error');
    backend.answer(CANCEL, null);
    await settle();
    expect(state().applyStatus).toBe('idle');
  });

  it('leaves a release started after the stop was sent alone', async () => {
    await startRelease(['a']);
    void state().cancelApply();
    backend.answer(APPLY, { result });
    await settle();
    state().reset();
    await startRelease(['b']);
    backend.answer(CANCEL, null);
    await settle();
    expect(state().applyStatus).toBe('running');
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(1);
    vi.advanceTimersByTime(1_000);
    expect(state().applyProgress.elapsedTime).toBe(1);
  });

  it('writes one console line on failure and changes nothing', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => undefined);
    await startRelease();
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Processing'));
    const before = fields();
    void state().cancelApply();
    backend.fail(CANCEL, 'No cleanup in progress');
    await settle();
    expect(error).toHaveBeenCalledTimes(1);
    expect(error).toHaveBeenCalledWith('Failed to cancel cleanup:', 'No cleanup in progress');
    expect(fields()).toEqual(before);
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(1);
    vi.advanceTimersByTime(1_000);
    expect(state().applyProgress.elapsedTime).toBe(1);
  });
});

describe('a release whose answer is still outstanding', () => {
  it('keeps applyInFlight through reset and refuses a new release until the answer', async () => {
    await startRelease(['a']);
    state().reset();
    expect(fields()).toEqual({
      applyStatus: 'idle',
      applyProgress: initialApplyProgress(),
      applyErrorMessage: '',
      result: null,
      applyInFlight: true,
    });
    expect(cleanupDialogOf(state()).applyInFlight).toBe(true);
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(0);

    await startRelease(['b']);
    expect(backend.commands()).toEqual([APPLY]);
    expect(state().applyStatus).toBe('idle');
    // The stopped release's last event reaches no one.
    backend.emit(CLEANUP_PROGRESS_EVENT, event('Completed'));
    expect(state().applyStatus).toBe('idle');

    backend.answer(APPLY, { result });
    await settle();
    expect(fields()).toMatchObject({ applyStatus: 'idle', result: null, applyInFlight: false });

    await startRelease(['b']);
    expect(backend.commands()).toEqual([APPLY, APPLY]);
    expect(backend.calls.at(-1)?.args?.request).toEqual({ finding_ids: ['b'], mode: 'MoveToTrash' });
  });

  it('a reset while subscribing sends nothing and leaves no subscription', async () => {
    backend.holdListens = true;
    void state().runApply(['a']);
    await settle();
    state().reset();
    backend.answerListen();
    await settle();
    expect(backend.commands()).toEqual([]);
    expect(backend.active(CLEANUP_PROGRESS_EVENT)).toBe(0);
    expect(state().applyInFlight).toBe(false);
  });
});
