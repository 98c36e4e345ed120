// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import * as grouping from '../../lib/grouping';
import type { DevelopmentCacheCategory, FullDiskAccessStatusResponse } from '../../lib/types';
import { reclaimStore } from '../../stores/reclaimStore';
import { scanStore, type ScanFields } from '../../stores/scanStore';
import { finding, held, reportOf, resetStores, scriptedClock, settle, type ScriptedClock } from './testing';
import { useWorkspaceController, type WorkspaceController, type WorkspaceControllerOptions } from './useWorkspaceController';

vi.mock('../../lib/grouping', async (importOriginal) => {
  const actual = await importOriginal<typeof import('../../lib/grouping')>();
  return { ...actual, buildEnvironmentGroups: vi.fn(actual.buildEnvironmentGroups) };
});

const START = 1_000_000;
let container: HTMLDivElement;
let root: Root | null;
let time: ScriptedClock;
let spies: ReturnType<typeof resetStores>;
let seen: WorkspaceController;
const onOpenSettings = vi.fn();

function Probe(props: Partial<WorkspaceControllerOptions>) {
  seen = useWorkspaceController({
    configLoaded: true,
    autoUpdateEnabled: false,
    onOpenSettings,
    onOpenSystemSettings: () => undefined,
    clock: time.clock,
    ...props,
  });
  return null;
}

async function mount(props: Partial<WorkspaceControllerOptions> = {}) {
  root ??= createRoot(container);
  const r = root;
  act(() => r.render(<Probe {...props} />));
  await settle();
}

function unmount() {
  const r = root;
  root = null;
  if (r) act(() => r.unmount());
}

const setScan = (fields: Partial<ScanFields> & { roots?: string[]; enabledDevelopmentCategories?: DevelopmentCacheCategory[] }) =>
  act(() => scanStore.setState(fields));

const report = reportOf([
  finding('a', 'NodeFrontend', 'node_modules', 300),
  finding('b', 'NodeFrontend', 'node_modules', 100, 'Caution'),
  finding('c', 'Rust', 'target', 200),
  finding('d', 'Docker', 'images', 50),
]);

/** A finished scan whose 1,800 ms are long over. */
const finished = (extra: Partial<ScanFields> = {}) =>
  setScan({ status: 'done', report, scanStartedAt: START - 60_000, ...extra });

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = null;
  time = scriptedClock(START);
  spies = resetStores();
  scanStore.setState({ roots: ['~/code'] });
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true });
  vi.spyOn(api, 'diskOverview').mockResolvedValue({ total_bytes: 10, available_bytes: 4, used_bytes: 6, used_percent: 60 });
  vi.spyOn(api, 'scheduledScanHistory').mockResolvedValue({ entries: [] });
  vi.mocked(grouping.buildEnvironmentGroups).mockClear();
  onOpenSettings.mockClear();
});

afterEach(() => {
  unmount();
  container.remove();
});

describe('derived values', () => {
  type Case = [string, Partial<ScanFields> & { roots?: string[]; enabledDevelopmentCategories?: DevelopmentCacheCategory[] }, Partial<WorkspaceControllerOptions>, boolean];
  it.each<Case>([
    ['roots, categories and loaded settings', {}, {}, true],
    ['no roots', { roots: [] }, {}, false],
    ['no categories', { enabledDevelopmentCategories: [] }, {}, false],
    ['settings not read yet', {}, { configLoaded: false }, false],
    ['a scan running', { status: 'running' }, {}, false],
    ['Docker with access granted', { enabledDevelopmentCategories: ['Rust', 'Docker'] }, {}, true],
  ])('canScan with %s: %s', async (_case, fields, options, expected) => {
    setScan(fields);
    await mount(options);
    expect(seen.scan.canScan).toBe(expected);
  });

  it.each<[string, () => void, boolean]>([
    ['not granted', () => vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'denied', granted: false }), true],
    ['a failed question', () => vi.mocked(api.fullDiskAccessStatus).mockRejectedValue('probe failed'), true],
    ['an answer without the flag', () => vi.mocked(api.fullDiskAccessStatus).mockResolvedValue(null as unknown as FullDiskAccessStatusResponse), true],
  ])('Full Disk Access %s blocks a scan of SystemCache', async (_case, answer, blocked) => {
    answer();
    setScan({ enabledDevelopmentCategories: ['Rust', 'SystemCache'] });
    await mount();
    expect([seen.scan.needsFullDiskAccessAuthorization, seen.scan.canScan]).toEqual([blocked, !blocked]);
  });

  it('blocks a Docker scan until the first answer, then follows each focus of the window', async () => {
    const first = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus).mockReturnValueOnce(first.promise).mockResolvedValue({ status: 'denied', granted: false });
    setScan({ enabledDevelopmentCategories: ['Docker'] });
    await mount();
    expect(seen.scan.canScan).toBe(false);
    first.resolve({ status: 'granted', granted: true });
    await settle();
    expect(seen.scan.canScan).toBe(true);

    act(() => window.dispatchEvent(new Event('focus')));
    await settle();
    expect(seen.scan.canScan).toBe(false);
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'granted', granted: true });
    act(() => window.dispatchEvent(new Event('focus')));
    await settle();
    expect(seen.scan.canScan).toBe(true);
    expect(api.fullDiskAccessStatus).toHaveBeenCalledTimes(3);
  });

  it('takes only the newest answer when two questions cross', async () => {
    const older = held<FullDiskAccessStatusResponse>();
    const newer = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus).mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    await mount();
    act(() => window.dispatchEvent(new Event('focus')));
    newer.resolve({ status: 'granted', granted: true });
    await settle();
    older.resolve({ status: 'denied', granted: false });
    await settle();
    expect(seen.scan.fullDiskAccessGranted).toBe(true);
  });

  it('stops asking once unmounted and drops a late answer', async () => {
    const late = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus).mockReturnValueOnce(late.promise);
    const errors = vi.spyOn(console, 'error');
    await mount();
    unmount();
    window.dispatchEvent(new Event('focus'));
    late.resolve({ status: 'granted', granted: true });
    await settle();
    expect(api.fullDiskAccessStatus).toHaveBeenCalledTimes(1);
    expect(errors).not.toHaveBeenCalled();
  });

  type Seen = [stage: string, scanning: boolean, prepare: boolean, toolbar: boolean, blockingError: boolean];
  it.each<[string, () => void, Seen]>([
    ['nothing scanned', () => undefined, ['idle', false, false, true, false]],
    ['a scan running', () => setScan({ status: 'running', scanStartedAt: START }), ['scanning', true, false, true, false]],
    [
      'a running scan left for home',
      () => {
        setScan({ status: 'running', scanStartedAt: START });
        act(() => seen.scan.handleReturnFromScan());
      },
      ['idle', false, false, true, false],
    ],
    ['a finished scan', () => finished(), ['results', false, true, false, false]],
    [
      'a finished scan while its wait runs',
      () => setScan({ status: 'done', report, scanStartedAt: START - 300 }),
      ['scanning', true, false, true, false],
    ],
    ['the Restore Center over a report', () => (finished(), act(() => seen.scan.openRestore())), ['restore', false, false, false, false]],
    ['a report taken home', () => (finished(), act(() => seen.scan.handleReturnToHome())), ['idle', false, false, true, false]],
    [
      'a scan failed without a report',
      () => {
        act(() => seen.scan.handleStartScan());
        setScan({ status: 'error', errorMessage: 'Scan timed out.' });
      },
      ['idle', false, false, true, true],
    ],
    // No banner while a report is held; the flow stays where it was.
    ['a failure beside a report', () => finished({ status: 'error', errorMessage: 'late' }), ['idle', false, false, true, false]],
  ])('%s', async (_case, arrange, expected) => {
    await mount();
    arrange();
    await settle();
    const c = seen;
    expect([c.stage, c.scan.shouldShowScanningStage, c.scan.shouldPrepareResultData, c.showWindowToolbar, c.hasBlockingScanError]).toEqual(
      expected,
    );
  });

  it.each<ScanFields['status']>(['idle', 'done', 'error'])('clears hideRunningScan when the status turns %s', async (status) => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    act(() => seen.scan.handleReturnFromScan());
    expect(seen.scan.hideRunningScan).toBe(true);
    setScan({ status, report: status === 'done' ? report : null });
    expect(seen.scan.hideRunningScan).toBe(false);
    // A later scan shows again without being asked.
    setScan({ status: 'running', report: null });
    expect(seen.stage).toBe('scanning');
  });
});

describe('reveal of a finished scan', () => {
  it('keeps the scanning stage until 1,800 ms after the start for a report at 300 ms', async () => {
    await mount();
    act(() => seen.scan.handleStartScan());
    setScan({ status: 'running', scanStartedAt: START });
    time.advance(300);
    setScan({ status: 'done', report });
    expect(seen.stage).toBe('scanning');
    time.advance(1_499);
    expect(seen.stage).toBe('scanning');
    time.advance(1);
    expect([seen.stage, seen.scan.scanResultReady, time.pending()]).toEqual(['results', true, 0]);
  });

  it('shows the results at once for a scan that took 5 s, even after the user went home', async () => {
    await mount();
    act(() => seen.scan.handleStartScan());
    setScan({ status: 'running', scanStartedAt: START });
    act(() => seen.scan.handleReturnFromScan());
    time.advance(5_000);
    setScan({ status: 'done', report });
    expect([seen.stage, time.pending()]).toEqual(['results', 0]);
  });

  it('shows a held report at once on each mount', async () => {
    setScan({ status: 'done', report, scanStartedAt: START - 1_000 });
    time.advance(1_000);
    await mount();
    expect(seen.stage).toBe('results');
    unmount();
    await mount();
    expect([seen.stage, time.pending()]).toEqual(['results', 0]);
  });

  it('holds one wait and drops it on unmount', async () => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    setScan({ status: 'done', report });
    expect(time.pending()).toBe(1);
    unmount();
    expect(time.pending()).toBe(0);
  });

  it.each<[string, Partial<ScanFields>]>([
    ['the report is cleared', { status: 'idle', report: null }],
    ['a new scan starts', { status: 'running', report: null, scanStartedAt: START + 500 }],
  ])('drops the wait when %s', async (_case, next) => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    setScan({ status: 'done', report });
    setScan(next);
    expect(time.pending()).toBe(0);
    time.advance(5_000);
    expect(seen.stage).not.toBe('results');
  });

  it('rounds the duration to whole seconds, never below 0', async () => {
    await mount();
    const durations = [1_499, 1_500, -20, Number.NaN].map((duration_ms) => {
      finished({ report: { ...report, duration_ms } });
      return seen.scan.scanDurationSeconds;
    });
    expect(durations).toEqual([1, 2, 0, 0]);
  });
});

describe('scan actions', () => {
  it('starts a scan with the roots and the enabled categories, resetting the release first', async () => {
    setScan({ enabledDevelopmentCategories: ['Rust', 'Go'] });
    await mount();
    act(() => seen.scan.onStartScan());
    expect(spies.reclaimReset).toHaveBeenCalledBefore(spies.runScan);
    expect(spies.runScan).toHaveBeenCalledWith(['~/code'], ['Rust', 'Go']);
    expect(seen.scan.flowStage).toBe('scanning');
  });

  it('opens the settings on "rules" instead of scanning when no roots are configured', async () => {
    setScan({ roots: [] });
    await mount();
    act(() => seen.scan.onStartScan());
    expect(onOpenSettings).toHaveBeenCalledWith('rules');
    expect(spies.runScan).not.toHaveBeenCalled();
  });

  it('does nothing when Full Disk Access is missing for an enabled category', async () => {
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'denied', granted: false });
    setScan({ enabledDevelopmentCategories: ['Docker'] });
    await mount();
    act(() => seen.scan.onStartScan());
    expect([spies.runScan.mock.calls.length, spies.reclaimReset.mock.calls.length, seen.stage]).toEqual([0, 0, 'idle']);
  });

  it('shows the running scan again from home instead of starting a second one', async () => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    act(() => seen.scan.handleReturnFromScan());
    expect(seen.stage).toBe('idle');
    act(() => seen.scan.onStartScan());
    expect([seen.stage, spies.runScan.mock.calls.length]).toEqual(['scanning', 0]);
  });

  it('cancels to home at once', async () => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    act(() => seen.scan.handleCancelScan());
    expect(spies.cancelScan).toHaveBeenCalledTimes(1);
    // The store has not settled yet; the flow is home already.
    setScan({ status: 'idle' });
    expect(seen.stage).toBe('idle');
  });

  it.each<[string, boolean, string]>([
    ['can start', true, 'scanning'],
    ['cannot start', false, 'idle'],
  ])('restarting when a scan %s clears the report, selection and history first', async (_case, granted, stage) => {
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: granted ? 'granted' : 'denied', granted });
    vi.mocked(api.scheduledScanHistory).mockResolvedValue({ entries: [{ trigger: 'CleanupApply' } as never] });
    setScan({ enabledDevelopmentCategories: ['Rust', 'SystemCache'] });
    finished({ selectedFindingIds: ['c'] });
    await mount();
    expect(seen.scan.scanHistory).toHaveLength(1);
    act(() => seen.scan.handleRestartScan());
    if (granted) setScan({ status: 'running', scanStartedAt: START });
    expect(scanStore.getState().report).toBeNull();
    expect(scanStore.getState().selectedFindingIds).toEqual([]);
    expect(seen.scan.scanHistory).toEqual([]);
    expect([spies.restoreReset.mock.calls.length, spies.reclaimReset.mock.calls.length, spies.runScan.mock.calls.length]).toEqual([
      1,
      1,
      granted ? 1 : 0,
    ]);
    expect(seen.stage).toBe(stage);
  });

  it('leaves the Restore Center for the results with a report and for home without', async () => {
    await mount();
    act(() => seen.onOpenRestore());
    act(() => seen.stageProps.restoreProps.onBack());
    expect([seen.stage, spies.restoreReset.mock.calls.length]).toEqual(['idle', 1]);
    finished();
    act(() => seen.onOpenRestore());
    act(() => seen.stageProps.restoreProps.onBack());
    expect(seen.stage).toBe('results');
  });

  it.each<[string, boolean, string]>([
    ['to the results with a report', true, 'results'],
    ['home without one', false, 'idle'],
  ])('returns from a stage error %s', async (_case, withReport, stage) => {
    await mount();
    if (withReport) finished();
    act(() => seen.onOpenRestore());
    act(() => seen.onStageErrorBack());
    expect(seen.stage).toBe(stage);
  });

  it.each<[string, 'onReturnHomeAfterCleanup' | 'onOpenCleanupRestore', string]>([
    ['home', 'onReturnHomeAfterCleanup', 'idle'],
    ['to the Restore Center', 'onOpenCleanupRestore', 'restore'],
  ])('after a release goes %s, resets the release and reads the history again', async (_case, action, stage) => {
    finished();
    await mount();
    expect(api.scheduledScanHistory).toHaveBeenCalledTimes(1);
    act(() => seen.stageProps.resultsProps[action]());
    expect([seen.stage, spies.reclaimReset.mock.calls.length]).toEqual([stage, 1]);
    act(() => seen.onOpenRestore());
    act(() => seen.stageProps.restoreProps.onBack());
    await settle();
    expect(api.scheduledScanHistory).toHaveBeenCalledTimes(2);
  });
});

describe('results selection model', () => {
  const builds = () => vi.mocked(grouping.buildEnvironmentGroups).mock.calls.length;

  it('builds groups only while the results can show, and again only for a new report or categories', async () => {
    setScan({ status: 'running', scanStartedAt: START, report });
    await mount();
    expect([seen.stageProps.resultsProps.environmentGroups.length, builds()]).toEqual([0, 0]);
    finished();
    expect([seen.stageProps.resultsProps.environmentGroups.length, builds()]).toEqual([11, 1]);
    act(() => seen.onOpenRestore());
    expect(seen.stageProps.resultsProps.environmentGroups).toEqual([]);
    act(() => seen.stageProps.restoreProps.onBack());
    setScan({ selectedFindingIds: ['a'] });
    expect(builds()).toBe(1);
    setScan({ enabledDevelopmentCategories: ['NodeFrontend'] });
    expect(builds()).toBe(2);
  });

  it('keeps the store order of visible selected findings and sums only those', async () => {
    // Docker is not enabled: its selected finding stays in the store but counts nowhere.
    finished({ selectedFindingIds: ['c', 'd', 'a', 'gone'] });
    await mount();
    const props = seen.stageProps.resultsProps;
    expect([...props.selectedFindingSet]).toEqual(['c', 'a']);
    expect([props.selectedBytes, props.totalBytes]).toEqual([500, 600]);
  });

  it('toggles through the store, leaving hidden selections alone', async () => {
    finished({ selectedFindingIds: ['d', 'a', 'b'] });
    await mount();
    act(() => seen.stageProps.resultsProps.onToggleGroup(['a', 'b']));
    expect(scanStore.getState().selectedFindingIds).toEqual(['d']);
    act(() => seen.stageProps.resultsProps.onToggleGroup(['c', 'a']));
    expect(scanStore.getState().selectedFindingIds).toEqual(['d', 'c', 'a']);
    expect(seen.stageProps.resultsProps.selectedBytes).toBe(500);
  });

  it('releases only the visible selection, after a reset, and not with nothing selected', async () => {
    finished({ selectedFindingIds: ['d'] });
    await mount();
    act(() => seen.stageProps.resultsProps.onImmediateRelease());
    expect(spies.runApply).not.toHaveBeenCalled();
    setScan({ selectedFindingIds: ['d', 'c', 'a'] });
    act(() => seen.stageProps.resultsProps.onImmediateRelease());
    expect(spies.reclaimReset).toHaveBeenCalledBefore(spies.runApply);
    expect(spies.runApply).toHaveBeenCalledWith(['c', 'a'], 'MoveToTrash');
  });

  it('gives the release dialog the store state and the result figures', async () => {
    finished();
    await mount();
    expect(seen.stageProps.resultsProps.cleanupDialog).toMatchObject({ status: 'idle', reclaimedBytes: 0, failedCount: 0 });
    act(() =>
      reclaimStore.setState({
        applyStatus: 'done',
        result: { success_count: 2, failed_count: 1, reclaimed_bytes: 4096, entries: [] },
      }),
    );
    expect(seen.stageProps.resultsProps.cleanupDialog).toMatchObject({ status: 'done', reclaimedBytes: 4096, failedCount: 1, errorMessage: '' });
    act(() => seen.stageProps.resultsProps.onCancelCleanup());
    expect(spies.cancelApply).toHaveBeenCalledTimes(1);
  });
});
