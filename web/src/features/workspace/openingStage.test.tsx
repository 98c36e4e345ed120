// @vitest-environment jsdom
// The stage a freshly mounted workspace shows first. The stage view changes
// with a motion, so a first render on the wrong stage is seen as a view that
// fades out before the right one comes.
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import type { Stage } from '../../stores/flowStore';
import { scanStore, type ScanFields } from '../../stores/scanStore';
import { giveSettings } from '../../stores/storeTestKit';
import { finding, reportOf, resetStores, scriptedClock, settle, type ScriptedClock } from './testing';
import { useFlowSession, useStage } from './useFlowSession';

const START = 5_000_000;
const report = reportOf([finding('a', 'NodeFrontend', 'node_modules', 300)]);
let container: HTMLDivElement;
let root: Root;
let time: ScriptedClock;
let rendered: Stage[];

function Probe() {
  useFlowSession({ configLoaded: true, openSettings: () => undefined, openSystemSettings: () => undefined }, time.clock);
  const stage = useStage();
  if (rendered.at(-1) !== stage) rendered.push(stage);
  return null;
}

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  time = scriptedClock(START);
  rendered = [];
  resetStores();
  giveSettings({ project_roots: ['~/code'] });
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true, platform: 'linux' });
  vi.spyOn(api, 'diskOverview').mockResolvedValue({ total_bytes: 10, available_bytes: 4, used_bytes: 6, used_percent: 60 });
  vi.spyOn(api, 'scheduledScanHistory').mockResolvedValue({ entries: [] });
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
  vi.restoreAllMocks();
});

describe('a workspace mounted over the scan store', () => {
  it.each<[string, Partial<ScanFields>, Stage[], number]>([
    ['nothing held', {}, ['idle'], 0],
    ['a running scan', { status: 'running', scanStartedAt: START - 100 }, ['scanning'], 0],
    ['a report whose 1,800 ms are over', { status: 'done', report, scanStartedAt: START - 60_000 }, ['results'], 1],
    ['a report 1,000 ms into its wait', { status: 'done', report, scanStartedAt: START - 1_000 }, ['scanning'], 0],
  ])('with %s opens on its stage and reads the history as often as it shows results', async (_case, fields, first, reads) => {
    scanStore.setState(fields);
    act(() => root.render(<Probe />));
    await settle();
    await settle();
    expect([rendered, vi.mocked(api.scheduledScanHistory).mock.calls.length]).toEqual([first, reads]);
  });

  it('goes on from the scanning view to the results when the rest of the wait is over', async () => {
    scanStore.setState({ status: 'done', report, scanStartedAt: START - 1_000 });
    act(() => root.render(<Probe />));
    await settle();
    time.advance(799);
    expect(rendered).toEqual(['scanning']);
    time.advance(1);
    await settle();
    expect([rendered, vi.mocked(api.scheduledScanHistory).mock.calls.length]).toEqual([['scanning', 'results'], 1]);
  });
});
