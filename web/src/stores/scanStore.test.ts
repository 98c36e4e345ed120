import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { i18n } from '../i18n/i18n';
import type {
  AiToolRuleConfig,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanProgressPayload,
  DevelopmentCacheScanReport,
} from '../lib/types';
import {
  SCAN_COMPLETE_EVENT,
  SCAN_PROGRESS_EVENT,
  appendRecentPath,
  createScanProgressBatcher,
  defaultSelectedFindingIds,
  initialScanFields,
  scanStore,
  setScanFrameScheduler,
  shouldAcceptScanProgress,
} from './scanStore';
import { type ScriptedBackend, type ScriptedFrames, detachBackend, scriptedBackend, scriptedFrames, settle } from './storeTestKit';
import { resetSettingsStore } from './settingsStore';

const SCAN = 'development_cache_scan';
const CANCEL = 'cancel_development_cache_scan';

function item(id: string, safety: DevelopmentCacheScanItem['safety_level'], extra: Partial<DevelopmentCacheScanItem> = {}) {
  return {
    id,
    category: 'NodeFrontend',
    ai_tool_key: null,
    name: 'node_modules',
    path: `/home/u/${id}/node_modules`,
    reclaim_paths: [`/home/u/${id}/node_modules`],
    size_bytes: 100,
    file_count: 3,
    dir_count: 1,
    safety_level: safety,
    last_modified: null,
    ...extra,
  } satisfies DevelopmentCacheScanItem;
}

function report(extra: Partial<DevelopmentCacheScanReport> = {}): DevelopmentCacheScanReport {
  return {
    items: [item('safe', 'Safe'), item('caution', 'Caution'), item('danger', 'Danger')],
    categories: [],
    total_size_bytes: 300,
    total_file_count: 9,
    scanned_path_count: 4,
    failed_path_count: 0,
    skipped_path_count: 0,
    failures_truncated: false,
    started_at: 1,
    duration_ms: 5,
    cancelled: false,
    timed_out: false,
    statistics_complete: true,
    failures: [],
    ...extra,
  };
}

function progress(percent: number, files: number, path = '/home/u/p'): DevelopmentCacheScanProgressPayload {
  return {
    current_path: path,
    progress_percent: percent,
    scanned_file_count: files,
    scanned_bytes: 0,
    scanned_path_count: 0,
    failed_path_count: 0,
    total_path_count: 0,
  };
}

const state = () => scanStore.getState();
const scanFields = () => {
  const { status, errorMessage, report, selectedFindingIds, progressPercent, scannedFileCount, recentPaths, scanStartedAt } = state();
  return { status, errorMessage, report, selectedFindingIds, progressPercent, scannedFileCount, recentPaths, scanStartedAt };
};

// Counts store writes that touch the progress fields.
function countProgressWrites(): () => number {
  let writes = 0;
  const stop = scanStore.subscribe((next, prev) => {
    if (
      next.progressPercent !== prev.progressPercent ||
      next.scannedFileCount !== prev.scannedFileCount ||
      next.recentPaths !== prev.recentPaths
    )
      writes += 1;
  });
  cleanups.push(stop);
  return () => writes;
}

let backend: ScriptedBackend;
let frames: ScriptedFrames;
const cleanups: (() => void)[] = [];

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setTimeout', 'clearTimeout'] });
  vi.setSystemTime(1_000_000);
  backend = scriptedBackend();
  frames = scriptedFrames();
  setScanFrameScheduler(frames);
  resetSettingsStore();
});

afterEach(async () => {
  state().clearResults();
  for (const stop of cleanups.splice(0)) stop();
  setScanFrameScheduler(null);
  detachBackend();
  vi.useRealTimers();
  await i18n.changeLanguage('zh-CN');
});

// Starts a scan and waits until the command is out.
async function startScan(roots = ['~/code']): Promise<void> {
  void state().runScan(roots, ['Rust']);
  await settle();
}

describe('appendRecentPath', () => {
  const many = Array.from({ length: 240 }, (_, i) => `/p${i}`);
  it.each<[string, string[], unknown, string[]]>([
    ['the preparing text becomes the first line', [], '准备扫描开发环境缓存', ['准备扫描开发环境缓存']],
    ['surrounding white space is trimmed', ['/a'], '  /b\t', ['/a', '/b']],
    ['a blank path adds nothing', ['/a'], '   ', ['/a']],
    ['"scan complete" adds nothing', ['/a'], 'scan complete', ['/a']],
    ['"scan cancelled" adds nothing, trimmed too', ['/a'], ' scan cancelled ', ['/a']],
    ['a path that is not text adds nothing', ['/a'], null, ['/a']],
    ['a repeat moves to the end', ['/a', '/b', '/c'], '/a', ['/b', '/c', '/a']],
    ['the 241st path drops the oldest', many, '/new', [...many.slice(1), '/new']],
  ])('%s', (_name, list, path, expected) => {
    expect(appendRecentPath(list, path)).toEqual(expected);
  });

  it('keeps at most 240 distinct paths, repeats included', () => {
    let list: string[] = [];
    for (let i = 0; i < 500; i++) list = appendRecentPath(list, `/p${i % 300}`);
    expect(list).toHaveLength(240);
    expect(new Set(list).size).toBe(240);
    expect(list.at(-1)).toBe('/p199');
  });
});

describe('shouldAcceptScanProgress', () => {
  it.each<[string, number, number, number, boolean]>([
    ['same percentage soon after', 40, 40, 10, false],
    ['same percentage at 599 ms', 40, 40, 599, false],
    ['same percentage 600 ms later', 40, 40, 600, true],
    ['a changed percentage at once', 40, 41, 0, true],
    ['100 at once, even repeated', 100, 100, 0, true],
    ['a percentage above 100', 100, 250, 0, true],
    ['a non-finite percentage counts as 0', 0, Number.NaN, 0, false],
  ])('%s', (_name, last, percent, elapsed, accepted) => {
    expect(shouldAcceptScanProgress({ progressPercent: last }, { progress_percent: percent }, elapsed)).toBe(accepted);
  });
});

describe('defaultSelectedFindingIds', () => {
  const rules: AiToolRuleConfig[] = [
    { key: 'codex', scan_enabled: true, cleanup_enabled: false },
    { key: 'claude', scan_enabled: true, cleanup_enabled: true },
  ];
  const ai = (id: string, key: string | null, safety: DevelopmentCacheScanItem['safety_level'] = 'Safe') =>
    item(id, safety, { category: 'AiTools', ai_tool_key: key });

  it.each<[string, DevelopmentCacheScanItem[], boolean, string[]]>([
    ['all Danger gives nothing', [item('d1', 'Danger'), item('d2', 'Danger')], true, []],
    ['Safe only without the flag', [item('c', 'Caution'), item('s', 'Safe')], false, ['s']],
    ['Caution too with the flag, in report order', [item('c', 'Caution'), item('d', 'Danger'), item('s', 'Safe')], true, ['c', 's']],
    ['an AI tool whose cleanup is off never', [ai('codex-cache', 'codex'), ai('codex-caution', 'codex', 'Caution')], true, []],
    ['an AI tool with cleanup on, or without a rule', [ai('a', 'claude'), ai('b', 'aider'), ai('c', null)], false, ['a', 'b', 'c']],
    ['a tool key outside AiTools does not count', [item('x', 'Safe', { ai_tool_key: 'codex' })], false, ['x']],
  ])('%s', (_name, items, flag, expected) => {
    expect(defaultSelectedFindingIds(items, flag, rules)).toEqual(expected);
  });
});

describe('createScanProgressBatcher', () => {
  const patch = (percent: number) => ({ progressPercent: percent, scannedFileCount: percent, recentPaths: [`/p${percent}`] });

  it('writes the newest update once per frame, and only while running', () => {
    scanStore.setState({ status: 'running' });
    const writes = countProgressWrites();
    const batcher = createScanProgressBatcher(frames);
    batcher.queue(patch(1));
    batcher.queue(patch(2));
    batcher.queue(patch(3));
    expect(frames.pending()).toBe(1);
    expect(batcher.getPendingPatch()).toEqual(patch(3));
    expect(writes()).toBe(0);
    frames.run();
    expect(writes()).toBe(1);
    expect(state().progressPercent).toBe(3);
    expect(batcher.getPendingPatch()).toBeNull();

    batcher.queue(patch(4));
    scanStore.setState({ status: 'done' });
    frames.run();
    expect(writes()).toBe(1);
    expect(state().progressPercent).toBe(3);
  });

  it('clear cancels the frame and drops the waiting update', () => {
    scanStore.setState({ status: 'running' });
    const batcher = createScanProgressBatcher(frames);
    batcher.queue(patch(7));
    batcher.clear();
    expect(frames.pending()).toBe(0);
    expect(batcher.getPendingPatch()).toBeNull();
    batcher.queue(patch(8));
    frames.run();
    expect(state().progressPercent).toBe(8);
  });
});

describe('progress during a scan', () => {
  it('accepts the first report, thins repeats and writes at most once per frame', async () => {
    await startScan();
    const writes = countProgressWrites();
    // The first report carries the store's own 0 % and is still accepted.
    backend.emit(SCAN_PROGRESS_EVENT, progress(0, 1, '准备扫描开发环境缓存'));
    for (let i = 0; i < 9; i++) {
      vi.advanceTimersByTime(50);
      backend.emit(SCAN_PROGRESS_EVENT, progress(0, 10 + i, `/same/${i}`));
    }
    frames.run();
    expect(writes()).toBe(1);
    expect(state().recentPaths).toEqual(['准备扫描开发环境缓存']);
    expect(state().scannedFileCount).toBe(1);

    backend.emit(SCAN_PROGRESS_EVENT, progress(100, 40, 'scan complete'));
    frames.run();
    expect(state().progressPercent).toBe(100);
    expect(state().recentPaths).toEqual(['准备扫描开发环境缓存']);
    expect(writes()).toBe(2);
  });

  it('takes a same-percentage report once 600 ms have passed', async () => {
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(5, 1, '/a'));
    vi.advanceTimersByTime(599);
    backend.emit(SCAN_PROGRESS_EVENT, progress(5, 2, '/b'));
    vi.advanceTimersByTime(1);
    backend.emit(SCAN_PROGRESS_EVENT, progress(5, 3, '/c'));
    frames.run();
    expect(state().recentPaths).toEqual(['/a', '/c']);
  });

  it('never lowers scannedFileCount, within a frame or across frames', async () => {
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(10, 50));
    backend.emit(SCAN_PROGRESS_EVENT, progress(11, 20));
    frames.run();
    expect(state().scannedFileCount).toBe(50);
    backend.emit(SCAN_PROGRESS_EVENT, progress(12, 30));
    frames.run();
    expect(state().scannedFileCount).toBe(50);
    backend.emit(SCAN_PROGRESS_EVENT, progress(13, Number.POSITIVE_INFINITY));
    backend.emit(SCAN_PROGRESS_EVENT, progress(14, 70));
    frames.run();
    expect(state().scannedFileCount).toBe(70);
  });

  it('holds odd percentages to 0..100', async () => {
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(250, 1));
    frames.run();
    expect(state().progressPercent).toBe(100);
    backend.emit(SCAN_PROGRESS_EVENT, progress(-3, 1));
    frames.run();
    expect(state().progressPercent).toBe(0);
  });

  it('writes 5,000 accepted reports at most once per frame', async () => {
    await startScan();
    const writes = countProgressWrites();
    let framesRun = 0;
    for (let i = 1; i <= 5000; i++) {
      vi.advanceTimersByTime(600);
      backend.emit(SCAN_PROGRESS_EVENT, progress(i % 100, i, `/p${i}`));
      if (i % 7 === 0) {
        frames.run();
        framesRun += 1;
        expect(writes()).toBeLessThanOrEqual(framesRun);
      }
    }
    frames.run();
    framesRun += 1;
    expect(writes()).toBe(framesRun);
    expect(state().scannedFileCount).toBe(5000);
    expect(state().recentPaths).toHaveLength(240);
    expect(state().recentPaths.at(-1)).toBe('/p5000');
  });
});

describe('runScan', () => {
  it('subscribes to completion, then progress, before it sends the scan with the given roots and categories', async () => {
    backend.holdListens = true;
    void state().runScan(['~/code', '/srv/work'], ['Rust', 'Go']);
    await settle();
    expect(backend.story()).toEqual([`listen ${SCAN_COMPLETE_EVENT}`]);
    backend.answerListen();
    await settle();
    expect(backend.story()).toEqual([`listen ${SCAN_COMPLETE_EVENT}`, `listen ${SCAN_PROGRESS_EVENT}`]);
    backend.answerListen();
    await settle();
    expect(backend.story()).toEqual([`listen ${SCAN_COMPLETE_EVENT}`, `listen ${SCAN_PROGRESS_EVENT}`, SCAN]);
    expect(backend.requestOf(SCAN)).toEqual({ roots: ['~/code', '/srv/work'], categories: ['Rust', 'Go'] });
    expect(state()).toMatchObject({ status: 'running', scanStartedAt: 1_000_000 });
  });

  const normal = report();
  const cancelled = report({ cancelled: true, items: [] });
  const timedOut = report({ timed_out: true });
  const done = {
    status: 'done',
    errorMessage: '',
    report: normal,
    selectedFindingIds: ['safe'],
    progressPercent: 100,
    scannedFileCount: 9,
    recentPaths: ['/home/u/p'],
    scanStartedAt: 1_000_000,
  };
  const timedOutFields = { ...initialScanFields(), status: 'error', errorMessage: 'Scan timed out. No partial results were saved.' };

  // The path still waiting for its frame stays in the list of a finished scan.
  const doneWithLate = { ...done, recentPaths: ['/home/u/p', '/late'] };

  it.each<[string, 'answer' | 'event', DevelopmentCacheScanReport, object]>([
    ['a normal report by answer', 'answer', normal, doneWithLate],
    ['a normal report by event', 'event', normal, doneWithLate],
    ['a cancelled report by answer', 'answer', cancelled, initialScanFields()],
    ['a cancelled report by event', 'event', cancelled, initialScanFields()],
    ['a timed-out report by answer', 'answer', timedOut, timedOutFields],
    ['a timed-out report by event', 'event', timedOut, timedOutFields],
  ])('%s applies once; the later delivery changes nothing', async (_name, first, delivered, expected) => {
    await i18n.changeLanguage('en-US');
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(40, 5));
    frames.run();
    // Only its path outlives the result; its percentage and count never land.
    backend.emit(SCAN_PROGRESS_EVENT, progress(60, 7, '/late'));
    if (first === 'answer') backend.answer(SCAN, { report: delivered });
    else backend.emit(SCAN_COMPLETE_EVENT, delivered);
    await settle();
    frames.run();
    expect(scanFields()).toEqual(expected);
    expect(backend.active(SCAN_COMPLETE_EVENT)).toBe(0);
    expect(backend.active(SCAN_PROGRESS_EVENT)).toBe(0);

    const applied = scanFields();
    const other = report({ items: [item('other', 'Safe')], total_file_count: 1 });
    if (first === 'answer') backend.emit(SCAN_COMPLETE_EVENT, other);
    else backend.answer(SCAN, { report: other });
    backend.emit(SCAN_PROGRESS_EVENT, progress(99, 99));
    await settle();
    frames.run();
    expect(scanFields()).toEqual(applied);
  });

  it.each<['answer' | 'event']>([['event'], ['answer']])(
    'a scan whose reports and result come within one frame keeps every accepted path (result by %s)',
    async (via) => {
      await startScan();
      const writes = countProgressWrites();
      backend.emit(SCAN_PROGRESS_EVENT, progress(0, 0, '准备扫描开发环境缓存'));
      backend.emit(SCAN_PROGRESS_EVENT, progress(40, 3, '/home/u/a/node_modules'));
      // Same percentage, no 600 ms since: not accepted, so not listed.
      backend.emit(SCAN_PROGRESS_EVENT, progress(40, 4, '/home/u/thinned'));
      backend.emit(SCAN_PROGRESS_EVENT, progress(80, 6, '/home/u/b/target'));
      backend.emit(SCAN_PROGRESS_EVENT, progress(100, 9, 'scan complete'));
      if (via === 'answer') backend.answer(SCAN, { report: normal });
      else backend.emit(SCAN_COMPLETE_EVENT, normal);
      await settle();
      expect(frames.pending()).toBe(0);
      frames.run();
      expect(scanFields()).toEqual({
        ...done,
        recentPaths: ['准备扫描开发环境缓存', '/home/u/a/node_modules', '/home/u/b/target'],
      });
      // The paths land with the result, in one write.
      expect(writes()).toBe(1);
    },
  );

  it.each<['answer' | 'event', string[]]>([
    ['answer', ['safe']],
    ['event', ['caution']],
  ])('a normal report by %s leaves the selection %j when one was made meanwhile', async (via, selection) => {
    await startScan();
    state().setSelectedFindingIds(['caution']);
    if (via === 'answer') backend.answer(SCAN, { report: normal });
    else backend.emit(SCAN_COMPLETE_EVENT, normal);
    await settle();
    expect(state().selectedFindingIds).toEqual(selection);
  });

  it('makes the time-out text in the language of the moment it is applied, and keeps it as text', async () => {
    await startScan();
    await i18n.changeLanguage('en-US');
    backend.answer(SCAN, { report: report({ timed_out: true }) });
    await settle();
    await i18n.changeLanguage('zh-CN');
    expect(state().errorMessage).toBe('Scan timed out. No partial results were saved.');

    await startScan();
    backend.emit(SCAN_COMPLETE_EVENT, report({ timed_out: true }));
    await settle();
    expect(state().errorMessage).toBe('扫描超时，未保存部分结果。');
  });

  it('attaches on "Scan already in progress" and follows that scan to its end', async () => {
    await startScan(['~/a']);
    backend.fail(SCAN, 'Scan already in progress');
    await settle();
    expect(scanFields()).toMatchObject({ status: 'running', errorMessage: '', report: null, selectedFindingIds: [] });
    expect(backend.active(SCAN_COMPLETE_EVENT)).toBe(1);
    expect(backend.active(SCAN_PROGRESS_EVENT)).toBe(1);

    backend.emit(SCAN_PROGRESS_EVENT, progress(30, 3, '/x'));
    frames.run();
    expect(state()).toMatchObject({ progressPercent: 30, recentPaths: ['/x'] });

    // A selection made meanwhile survives the completion event.
    state().setSelectedFindingIds(['caution']);
    backend.emit(SCAN_COMPLETE_EVENT, normal);
    await settle();
    expect(state()).toMatchObject({ status: 'done', report: normal, selectedFindingIds: ['caution'] });
    expect(backend.active(SCAN_COMPLETE_EVENT)).toBe(0);
    expect(backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
  });

  it('stays running while attached to a scan that sends no events, until cancelled', async () => {
    await startScan();
    backend.fail(SCAN, 'Scan already in progress');
    await settle();
    vi.advanceTimersByTime(10 * 60_000);
    expect(state().status).toBe('running');
    state().cancelScan();
    expect(scanFields()).toEqual(initialScanFields());
    expect(backend.active(SCAN_COMPLETE_EVENT) + backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
  });

  it('attached, stopped and started again: one progress handler and one write per frame', async () => {
    await startScan();
    backend.fail(SCAN, 'Scan already in progress');
    await settle();
    state().cancelScan();
    await startScan();
    expect(backend.active(SCAN_PROGRESS_EVENT)).toBe(1);
    expect(backend.active(SCAN_COMPLETE_EVENT)).toBe(1);
    const writes = countProgressWrites();
    backend.emit(SCAN_PROGRESS_EVENT, progress(10, 1, '/a'));
    backend.emit(SCAN_PROGRESS_EVENT, progress(20, 2, '/b'));
    expect(frames.pending()).toBe(1);
    frames.run();
    expect(writes()).toBe(1);
    expect(state()).toMatchObject({ progressPercent: 20, recentPaths: ['/a', '/b'] });
  });

  it.each<[string, unknown, string]>([
    [
      'a failure text, unchanged',
      'Permission denied (os error 13) at /home/u/x: denied',
      'Permission denied (os error 13) at /home/u/x: denied',
    ],
    ['a text that only resembles the attach text', 'Scan already in progress.', 'Scan already in progress.'],
    ['a failure that is not text', { code: 5 }, '{"code":5}'],
  ])('ends in error on %s', async (_name, failure, text) => {
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(50, 5));
    frames.run();
    backend.fail(SCAN, failure);
    await settle();
    expect(scanFields()).toEqual({ ...initialScanFields(), status: 'error', errorMessage: text });
    expect(backend.active(SCAN_COMPLETE_EVENT) + backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
  });

  it('ends in error when a subscription fails, without sending the scan', async () => {
    backend.holdListens = true;
    await startScan();
    backend.fail('plugin:event|listen', 'connection to the backend was lost');
    await settle();
    expect(scanFields()).toMatchObject({ status: 'error', errorMessage: 'connection to the backend was lost' });
    expect(backend.commands()).toEqual([]);
  });

  it('waits for the completion event when the answer carries no report', async () => {
    await startScan();
    backend.answer(SCAN, null);
    await settle();
    expect(state().status).toBe('running');
    backend.emit(SCAN_COMPLETE_EVENT, normal);
    await settle();
    expect(state()).toMatchObject({ status: 'done', selectedFindingIds: ['safe'] });
    expect(backend.active(SCAN_COMPLETE_EVENT) + backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
  });

  it('does nothing while running; from done it starts with the previous report gone', async () => {
    await startScan();
    void state().runScan(['~/x'], ['Go']);
    await settle();
    expect(backend.commands()).toEqual([SCAN]);
    backend.answer(SCAN, { report: normal });
    await settle();
    state().setSelectedFindingIds(['safe', 'caution']);
    void state().runScan(['~/y'], ['Go']);
    expect(scanFields()).toMatchObject({ status: 'running', report: null, selectedFindingIds: [], progressPercent: 0, recentPaths: [] });
  });

  const lateAnswer = (b: ScriptedBackend) => b.answer(SCAN, { report: normal });
  const lateAttach = (b: ScriptedBackend) => b.fail(SCAN, 'Scan already in progress');
  it.each<[string, string, () => void, string[], (b: ScriptedBackend) => void]>([
    ['cancelScan', 'answer', () => state().cancelScan(), [SCAN, CANCEL], lateAnswer],
    ['cancelScan', '"Scan already in progress"', () => state().cancelScan(), [SCAN, CANCEL], lateAttach],
    ['clearResults', 'answer', () => state().clearResults(), [SCAN], lateAnswer],
    ['clearResults', '"Scan already in progress"', () => state().clearResults(), [SCAN], lateAttach],
  ])('%s ends both subscriptions; a late %s is ignored', async (_name, _late, stop, commands, late) => {
    await startScan();
    backend.emit(SCAN_PROGRESS_EVENT, progress(10, 1));
    stop();
    expect(scanFields()).toEqual(initialScanFields());
    expect(backend.commands()).toEqual(commands);
    expect(backend.active(SCAN_COMPLETE_EVENT) + backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
    expect(frames.pending()).toBe(0);
    if (backend.pending(CANCEL)) backend.fail(CANCEL, 'No scan in progress');
    late(backend);
    await settle();
    expect(scanFields()).toEqual(initialScanFields());
  });

  it('cancelScan does nothing unless a scan runs', () => {
    state().cancelScan();
    expect(backend.commands()).toEqual([]);
  });

  it('a cancel while subscribing sends no scan and leaves no subscription behind', async () => {
    backend.holdListens = true;
    await startScan();
    state().cancelScan();
    backend.answerListen();
    await settle();
    expect(backend.commands()).toEqual([CANCEL]);
    expect(backend.pending('plugin:event|listen')).toBe(0);
    expect(backend.active(SCAN_COMPLETE_EVENT) + backend.active(SCAN_PROGRESS_EVENT)).toBe(0);
  });

  it.each<[string, (b: ScriptedBackend) => void]>([
    ['answer', (b) => b.answer(SCAN, { report: report({ cancelled: true }) })],
    ['failure', (b) => b.fail(SCAN, 'Scan was cancelled')],
  ])("a stopped scan's late %s leaves the scan that followed it running", async (_name, late) => {
    await startScan(['~/old']);
    state().cancelScan();
    await startScan(['~/new']);
    late(backend);
    await settle();
    expect(state()).toMatchObject({ status: 'running' });
    expect(backend.active(SCAN_COMPLETE_EVENT)).toBe(1);
    expect(backend.active(SCAN_PROGRESS_EVENT)).toBe(1);
    backend.answer(SCAN, { report: normal });
    await settle();
    expect(state().status).toBe('done');
  });
});
