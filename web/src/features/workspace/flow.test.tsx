// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useStore } from 'zustand';
import { api } from '../../lib/api';
import type {
  DevelopmentCacheCategory,
  DiskOverviewResponse,
  FullDiskAccessStatusResponse,
  ScheduledScanHistoryEntry,
  ScheduledScanHistoryResponse,
} from '../../lib/types';
import { canStartScan, flowStore, showsScanningStage, showsWindowToolbar, type Stage } from '../../stores/flowStore';
import { scanStore, type ScanFields } from '../../stores/scanStore';
import { giveSettings } from '../../stores/storeTestKit';
import { finding, held, reportOf, resetStores, scriptedClock, settle, type ScriptedClock } from './testing';
import { useFlowSession, useStage } from './useFlowSession';

const START = 1_000_000;
let container: HTMLDivElement;
let root: Root | null;
let time: ScriptedClock;
let spies: ReturnType<typeof resetStores>;
let stage: Stage;
const onOpenSettings = vi.fn();

function Probe({ configLoaded = true }: { configLoaded?: boolean }) {
  useFlowSession({ configLoaded, openSettings: onOpenSettings, openSystemSettings: () => undefined }, time.clock);
  stage = useStage();
  useStore(flowStore);
  return null;
}

async function mount(props: { configLoaded?: boolean } = {}) {
  root ??= createRoot(container);
  const r = root;
  act(() => r.render(<Probe {...props} />));
  // The first answers (access, disk, history) land in act too.
  await settle();
  await settle();
}

function unmount() {
  const r = root;
  root = null;
  if (r) act(() => r.unmount());
}

const flow = () => flowStore.getState();
/** Calls a flow action as a view would. */
const press = (action: (f: ReturnType<typeof flow>) => void) => act(() => action(flow()));
const scanView = () => {
  const { status, report } = scanStore.getState();
  return { status, hasReport: report !== null };
};

const setScan = ({
  roots,
  enabledDevelopmentCategories,
  ...fields
}: Partial<ScanFields> & { roots?: string[]; enabledDevelopmentCategories?: DevelopmentCacheCategory[] }) =>
  act(() => {
    scanStore.setState(fields);
    if (roots) giveSettings({ project_roots: roots });
    if (enabledDevelopmentCategories) giveSettings({ enabled_development_categories: enabledDevelopmentCategories });
  });

const report = reportOf([
  finding('a', 'NodeFrontend', 'node_modules', 300),
  finding('b', 'NodeFrontend', 'node_modules', 100, 'Caution'),
  finding('c', 'Rust', 'target', 200),
  finding('d', 'Docker', 'images', 50),
]);

/** A finished scan whose 1,800 ms are long over. */
const finished = (extra: Partial<ScanFields> = {}) => setScan({ status: 'done', report, scanStartedAt: START - 60_000, ...extra });

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = null;
  time = scriptedClock(START);
  spies = resetStores();
  giveSettings({ project_roots: ['~/code'] });
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true, platform: 'linux' });
  vi.spyOn(api, 'diskOverview').mockResolvedValue({ total_bytes: 10, available_bytes: 4, used_bytes: 6, used_percent: 60 });
  vi.spyOn(api, 'scheduledScanHistory').mockResolvedValue({ entries: [] });
  onOpenSettings.mockClear();
});

afterEach(() => {
  unmount();
  container.remove();
  vi.restoreAllMocks();
});

describe('derived values', () => {
  type Case = [
    string,
    Partial<ScanFields> & { roots?: string[]; enabledDevelopmentCategories?: DevelopmentCacheCategory[] },
    { configLoaded?: boolean },
    boolean,
  ];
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
    expect(canStartScan()).toBe(expected);
  });

  it.each<[string, () => void, boolean]>([
    [
      'not granted',
      () => vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'denied', granted: false, platform: 'linux' }),
      true,
    ],
    ['a failed question', () => vi.mocked(api.fullDiskAccessStatus).mockRejectedValue('probe failed'), true],
    [
      'an answer without the flag',
      () => vi.mocked(api.fullDiskAccessStatus).mockResolvedValue(null as unknown as FullDiskAccessStatusResponse),
      true,
    ],
  ])('Full Disk Access %s blocks a scan of SystemCache', async (_case, answer, blocked) => {
    answer();
    setScan({ enabledDevelopmentCategories: ['Rust', 'SystemCache'] });
    await mount();
    expect([!flow().fullDiskAccessGranted, canStartScan()]).toEqual([blocked, !blocked]);
  });

  it('blocks a Docker scan until the first answer, then follows each focus of the window', async () => {
    const first = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus)
      .mockReturnValueOnce(first.promise)
      .mockResolvedValue({ status: 'denied', granted: false, platform: 'linux' });
    setScan({ enabledDevelopmentCategories: ['Docker'] });
    await mount();
    expect(canStartScan()).toBe(false);
    first.resolve({ status: 'granted', granted: true, platform: 'linux' });
    await settle();
    expect(canStartScan()).toBe(true);

    act(() => window.dispatchEvent(new Event('focus')));
    await settle();
    expect(canStartScan()).toBe(false);
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'granted', granted: true, platform: 'linux' });
    act(() => window.dispatchEvent(new Event('focus')));
    await settle();
    expect(canStartScan()).toBe(true);
    expect(api.fullDiskAccessStatus).toHaveBeenCalledTimes(3);
  });

  it('takes only the newest answer when two questions cross', async () => {
    const older = held<FullDiskAccessStatusResponse>();
    const newer = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus).mockReturnValueOnce(older.promise).mockReturnValueOnce(newer.promise);
    await mount();
    act(() => window.dispatchEvent(new Event('focus')));
    newer.resolve({ status: 'granted', granted: true, platform: 'linux' });
    await settle();
    older.resolve({ status: 'denied', granted: false, platform: 'linux' });
    await settle();
    expect(flow().fullDiskAccessGranted).toBe(true);
  });

  it('stops asking once unmounted and drops a late answer', async () => {
    const late = held<FullDiskAccessStatusResponse>();
    vi.mocked(api.fullDiskAccessStatus).mockReturnValueOnce(late.promise);
    const errors = vi.spyOn(console, 'error');
    await mount();
    unmount();
    window.dispatchEvent(new Event('focus'));
    late.resolve({ status: 'granted', granted: true, platform: 'linux' });
    await settle();
    expect(api.fullDiskAccessStatus).toHaveBeenCalledTimes(1);
    expect(errors).not.toHaveBeenCalled();
  });

  type Seen = [stage: string, scanning: boolean, toolbar: boolean, blockingError: boolean];
  it.each<[string, () => void, Seen]>([
    ['nothing scanned', () => undefined, ['idle', false, true, false]],
    ['a scan running', () => setScan({ status: 'running', scanStartedAt: START }), ['scanning', true, true, false]],
    [
      'a running scan left for home',
      () => {
        setScan({ status: 'running', scanStartedAt: START });
        press((f) => f.hideScan());
      },
      ['idle', false, true, false],
    ],
    ['a finished scan', () => finished(), ['results', false, false, false]],
    [
      'a finished scan while its wait runs',
      () => setScan({ status: 'done', report, scanStartedAt: START - 300 }),
      ['scanning', true, true, false],
    ],
    ['the Restore Center over a report', () => (finished(), press((f) => f.openRestore())), ['restore', false, false, false]],
    ['a report taken home', () => (finished(), press((f) => f.returnToHome())), ['idle', false, true, false]],
    [
      'a scan failed without a report',
      () => {
        press((f) => f.startScan());
        setScan({ status: 'error', errorMessage: 'Scan timed out.' });
      },
      ['idle', false, true, true],
    ],
    // No banner while a report is held; the flow stays where it was.
    ['a failure beside a report', () => finished({ status: 'error', errorMessage: 'late' }), ['idle', false, true, false]],
  ])('%s', async (_case, arrange, expected) => {
    await mount();
    arrange();
    await settle();
    const { status, report } = scanStore.getState();
    expect([stage, showsScanningStage(flow(), scanView()), showsWindowToolbar(stage), status === 'error' && !report]).toEqual(expected);
  });

  it.each<ScanFields['status']>(['idle', 'done', 'error'])('clears hideRunningScan when the status turns %s', async (status) => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    press((f) => f.hideScan());
    expect(flow().hideRunningScan).toBe(true);
    setScan({ status, report: status === 'done' ? report : null });
    expect(flow().hideRunningScan).toBe(false);
    // A later scan shows again without being asked.
    setScan({ status: 'running', report: null });
    expect(stage).toBe('scanning');
  });
});

describe('reveal of a finished scan', () => {
  it('keeps the scanning stage until 1,800 ms after the start for a report at 300 ms', async () => {
    await mount();
    press((f) => f.startScan());
    setScan({ status: 'running', scanStartedAt: START });
    time.advance(300);
    setScan({ status: 'done', report });
    expect(stage).toBe('scanning');
    time.advance(1_499);
    expect(stage).toBe('scanning');
    time.advance(1);
    expect([stage, flow().scanResultReady, time.pending()]).toEqual(['results', true, 0]);
    // The history read the results start lands in act.
    await settle();
  });

  it('shows the results at once for a scan that took 5 s, even after the user went home', async () => {
    await mount();
    press((f) => f.startScan());
    setScan({ status: 'running', scanStartedAt: START });
    press((f) => f.hideScan());
    time.advance(5_000);
    setScan({ status: 'done', report });
    expect([stage, time.pending()]).toEqual(['results', 0]);
    // The history read the results start lands in act.
    await settle();
  });

  it('shows a held report at once on each mount', async () => {
    setScan({ status: 'done', report, scanStartedAt: START - 1_000 });
    time.advance(1_000);
    await mount();
    expect(stage).toBe('results');
    unmount();
    await mount();
    expect([stage, time.pending()]).toEqual(['results', 0]);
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
    expect(stage).not.toBe('results');
  });
});

describe('scan actions', () => {
  it('starts a scan with the roots and the enabled categories, resetting the release first', async () => {
    setScan({ enabledDevelopmentCategories: ['Rust', 'Go'] });
    await mount();
    press((f) => f.startScan());
    expect(spies.reclaimReset).toHaveBeenCalledBefore(spies.runScan);
    expect(spies.runScan).toHaveBeenCalledWith(['~/code'], ['Rust', 'Go']);
    expect(flow().flowStage).toBe('scanning');
  });

  it('opens the settings on "rules" instead of scanning when no roots are configured', async () => {
    setScan({ roots: [] });
    await mount();
    press((f) => f.startScan());
    expect(onOpenSettings).toHaveBeenCalledWith('rules');
    expect(spies.runScan).not.toHaveBeenCalled();
  });

  it('does nothing when Full Disk Access is missing for an enabled category', async () => {
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: 'denied', granted: false, platform: 'linux' });
    setScan({ enabledDevelopmentCategories: ['Docker'] });
    await mount();
    press((f) => f.startScan());
    expect([spies.runScan.mock.calls.length, spies.reclaimReset.mock.calls.length, stage]).toEqual([0, 0, 'idle']);
  });

  it('shows the running scan again from home instead of starting a second one', async () => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    press((f) => f.hideScan());
    expect(stage).toBe('idle');
    press((f) => f.startScan());
    expect([stage, spies.runScan.mock.calls.length]).toEqual(['scanning', 0]);
  });

  it('cancels to home at once', async () => {
    setScan({ status: 'running', scanStartedAt: START });
    await mount();
    press((f) => f.cancelScan());
    expect(spies.cancelScan).toHaveBeenCalledTimes(1);
    // The store has not settled yet; the flow is home already.
    setScan({ status: 'idle' });
    expect(stage).toBe('idle');
  });

  it.each<[string, boolean, string]>([
    ['can start', true, 'scanning'],
    ['cannot start', false, 'idle'],
  ])('restarting when a scan %s clears the report, selection and history first', async (_case, granted, expectedStage) => {
    vi.mocked(api.fullDiskAccessStatus).mockResolvedValue({ status: granted ? 'granted' : 'denied', granted, platform: 'linux' });
    vi.mocked(api.scheduledScanHistory).mockResolvedValue({ entries: [{ trigger: 'CleanupApply' } as never] });
    setScan({ enabledDevelopmentCategories: ['Rust', 'SystemCache'] });
    finished({ selectedFindingIds: ['c'] });
    await mount();
    expect(flow().scanHistory).toHaveLength(1);
    press((f) => f.restartScan());
    if (granted) setScan({ status: 'running', scanStartedAt: START });
    expect(scanStore.getState().report).toBeNull();
    expect(scanStore.getState().selectedFindingIds).toEqual([]);
    expect(flow().scanHistory).toEqual([]);
    expect([spies.restoreReset.mock.calls.length, spies.reclaimReset.mock.calls.length, spies.runScan.mock.calls.length]).toEqual([
      1,
      1,
      granted ? 1 : 0,
    ]);
    expect(stage).toBe(expectedStage);
  });

  it('leaves the Restore Center for the results with a report and for home without', async () => {
    await mount();
    press((f) => f.openRestore());
    press((f) => f.closeRestore());
    expect([stage, spies.restoreReset.mock.calls.length]).toEqual(['idle', 1]);
    finished();
    press((f) => f.openRestore());
    press((f) => f.closeRestore());
    expect(stage).toBe('results');
    // The history read the results start lands in act.
    await settle();
  });

  it('asks for the restore listing as the Restore Center is opened, once for each opening', async () => {
    await mount();
    press((f) => f.openRestore());
    expect([stage, spies.fetchRestoreList.mock.calls.length]).toEqual(['restore', 1]);
    press((f) => f.closeRestore());
    finished();
    press((f) => f.openRestoreAfterRelease());
    expect(spies.fetchRestoreList).toHaveBeenCalledTimes(2);
    // The history read the results start lands in act.
    await settle();
  });

  it.each<[string, boolean, string]>([
    ['to the results with a report', true, 'results'],
    ['home without one', false, 'idle'],
  ])('returns from a stage error %s', async (_case, withReport, expectedStage) => {
    await mount();
    if (withReport) finished();
    press((f) => f.openRestore());
    press((f) => f.returnToReportOrHome());
    expect(stage).toBe(expectedStage);
    // The history read the results start lands in act.
    await settle();
  });

  it.each<[string, 'returnHomeAfterRelease' | 'openRestoreAfterRelease', string]>([
    ['home', 'returnHomeAfterRelease', 'idle'],
    ['to the Restore Center', 'openRestoreAfterRelease', 'restore'],
  ])('after a release goes %s, resets the release and reads the history again', async (_case, action, expectedStage) => {
    finished();
    await mount();
    expect(api.scheduledScanHistory).toHaveBeenCalledTimes(1);
    press((f) => f[action]());
    expect([stage, spies.reclaimReset.mock.calls.length]).toEqual([expectedStage, 1]);
    press((f) => f.openRestore());
    press((f) => f.closeRestore());
    await settle();
    expect(api.scheduledScanHistory).toHaveBeenCalledTimes(2);
  });
});

describe('results selection through the flow', () => {
  it('toggles through the store, leaving hidden selections alone', async () => {
    // Docker is not enabled: its selected finding stays in the store but counts nowhere.
    finished({ selectedFindingIds: ['d', 'a', 'b'] });
    await mount();
    press((f) => f.toggleFindings(['a', 'b']));
    expect(scanStore.getState().selectedFindingIds).toEqual(['d']);
    press((f) => f.toggleFindings(['c', 'a']));
    expect(scanStore.getState().selectedFindingIds).toEqual(['d', 'c', 'a']);
  });

  it('releases only the visible selection, after a reset, and not with nothing selected', async () => {
    finished({ selectedFindingIds: ['d'] });
    await mount();
    press((f) => f.release());
    expect(spies.runApply).not.toHaveBeenCalled();
    setScan({ selectedFindingIds: ['d', 'c', 'a'] });
    press((f) => f.release());
    expect(spies.reclaimReset).toHaveBeenCalledBefore(spies.runApply);
    expect(spies.runApply).toHaveBeenCalledWith(['c', 'a'], 'MoveToTrash');
    press((f) => f.cancelRelease());
    expect(spies.cancelApply).toHaveBeenCalledTimes(1);
  });
});

describe('scan history', () => {
  const entry = (trigger: string) => ({ trigger, started_at_unix: 1 }) as ScheduledScanHistoryEntry;
  const reads = () => vi.mocked(api.scheduledScanHistory).mock.calls.length;
  /** A new report applied: the history is stale and the results show it. */
  const newReport = () => setScan({ status: 'done', report: { ...report }, scanStartedAt: START - 60_000 });

  beforeEach(() => {
    vi.mocked(api.scheduledScanHistory).mockResolvedValue({ entries: [entry('ManualDevelopmentCacheScan')] });
  });

  it.each<[string, () => void]>([
    ['home', () => press((f) => f.returnToHome())],
    ['the Restore Center', () => press((f) => f.openRestore())],
    ['a scan running', () => setScan({ status: 'running', report: null, scanStartedAt: START })],
  ])('is not read on %s', async (_case, go) => {
    await mount();
    go();
    await settle();
    expect(reads()).toBe(0);
  });

  it('is read once on entering the results, and again only for a new report', async () => {
    finished();
    await mount();
    expect(flow().scanHistory).toEqual([entry('ManualDevelopmentCacheScan')]);
    press((f) => f.returnToHome());
    press((f) => f.returnToReportOrHome());
    await settle();
    expect(reads()).toBe(1);
    newReport();
    await settle();
    expect(reads()).toBe(2);
  });

  it('shows loading while a read is out, and reads again when marked stale meanwhile', async () => {
    const first = held<ScheduledScanHistoryResponse>();
    vi.mocked(api.scheduledScanHistory).mockReturnValueOnce(first.promise);
    finished();
    await mount();
    expect(flow().scanHistoryLoading).toBe(true);
    newReport();
    await settle();
    expect(reads()).toBe(1);
    first.resolve({ entries: [entry('old')] });
    await settle();
    await settle();
    expect([reads(), flow().scanHistory, flow().scanHistoryLoading]).toEqual([2, [entry('ManualDevelopmentCacheScan')], false]);
  });

  it('keeps the list and shows the error text of a failed read until the next read', async () => {
    finished();
    await mount();
    vi.mocked(api.scheduledScanHistory).mockRejectedValueOnce('failed to read scan history');
    newReport();
    await settle();
    expect([flow().scanHistory.length, flow().scanHistoryErrorMessage, flow().scanHistoryLoading]).toEqual([
      1,
      'failed to read scan history',
      false,
    ]);
    // Not repeated by itself.
    press((f) => f.returnToHome());
    press((f) => f.returnToReportOrHome());
    await settle();
    expect(reads()).toBe(2);
    // A restart empties the list; the error text stays until the next read.
    press((f) => f.restartScan());
    expect([flow().scanHistory, flow().scanHistoryErrorMessage]).toEqual([[], 'failed to read scan history']);
    newReport();
    await settle();
    expect([reads(), flow().scanHistoryErrorMessage, flow().scanHistory.length]).toEqual([3, '', 1]);
  });

  it('takes an answer without a list as an empty history', async () => {
    vi.mocked(api.scheduledScanHistory).mockResolvedValue(null as unknown as ScheduledScanHistoryResponse);
    finished();
    await mount();
    expect([flow().scanHistory, flow().scanHistoryErrorMessage]).toEqual([[], '']);
  });

  it('drops an answer that arrives after the workspace closed', async () => {
    const late = held<ScheduledScanHistoryResponse>();
    vi.mocked(api.scheduledScanHistory).mockReturnValueOnce(late.promise);
    finished();
    await mount();
    unmount();
    late.resolve({ entries: [entry('late')] });
    await settle();
    expect([flow().scanHistory, flow().scanHistoryLoading]).toEqual([[], true]);
  });
});

describe('disk overview', () => {
  const overview: DiskOverviewResponse = { total_bytes: 500, available_bytes: 200, used_bytes: 300, used_percent: 60 };

  it('is loading until its one call answers', async () => {
    const answer = held<DiskOverviewResponse>();
    vi.mocked(api.diskOverview).mockReturnValue(answer.promise);
    await mount();
    expect(flow().disk).toEqual({ diskInfo: null, diskErrorMessage: '', diskInfoLoading: true });
    answer.resolve(overview);
    await settle();
    await mount();
    expect(flow().disk).toEqual({ diskInfo: overview, diskErrorMessage: '', diskInfoLoading: false });
    expect(api.diskOverview).toHaveBeenCalledTimes(1);
  });

  it('shows a failure and does not retry; a new mount reads again', async () => {
    vi.mocked(api.diskOverview).mockRejectedValueOnce('failed to read disk capacity').mockResolvedValue(overview);
    await mount();
    expect(flow().disk).toEqual({ diskInfo: null, diskErrorMessage: 'failed to read disk capacity', diskInfoLoading: false });
    await settle();
    expect(api.diskOverview).toHaveBeenCalledTimes(1);
    unmount();
    await mount();
    expect(flow().disk.diskInfo).toEqual(overview);
    expect(api.diskOverview).toHaveBeenCalledTimes(2);
  });

  it('drops an answer that arrives after unmount', async () => {
    const answer = held<DiskOverviewResponse>();
    vi.mocked(api.diskOverview).mockReturnValue(answer.promise);
    const errors = vi.spyOn(console, 'error');
    await mount();
    unmount();
    answer.resolve(overview);
    await settle();
    expect(flow().disk.diskInfoLoading).toBe(true);
    expect(errors).not.toHaveBeenCalled();
  });
});
