// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import type { ScheduledScanHistoryEntry, ScheduledScanHistoryResponse } from '../../lib/types';
import type { FlowStage } from './resolveStage';
import { held, settle } from './testing';
import { useScanHistory, type ScanHistory } from './useScanHistory';

let root: Root;
let seen: ScanHistory;

function Probe({ flowStage, hasReport }: { flowStage: FlowStage; hasReport: boolean }) {
  seen = useScanHistory(flowStage, hasReport);
  return null;
}

async function show(flowStage: FlowStage, hasReport = true) {
  act(() => root.render(<Probe flowStage={flowStage} hasReport={hasReport} />));
  await settle();
}

const entry = (trigger: string) => ({ trigger, started_at_unix: 1 }) as ScheduledScanHistoryEntry;
const reads = () => vi.mocked(api.scheduledScanHistory).mock.calls.length;

beforeEach(() => {
  root = createRoot(document.createElement('div'));
  vi.spyOn(api, 'scheduledScanHistory').mockResolvedValue({ entries: [entry('ManualDevelopmentCacheScan')] });
});

afterEach(() => act(() => root.unmount()));

describe('useScanHistory', () => {
  it.each<[FlowStage, boolean]>([
    ['home', true],
    ['scanning', true],
    ['restore', true],
    ['results', false],
  ])('does not read on the %s stage (report %s)', async (flowStage, hasReport) => {
    await show(flowStage, hasReport);
    expect(reads()).toBe(0);
  });

  it('reads once on entering the results, and again only after being marked stale', async () => {
    await show('results');
    expect(seen.scanHistory).toEqual([entry('ManualDevelopmentCacheScan')]);
    await show('home');
    await show('results');
    expect(reads()).toBe(1);
    act(() => seen.markScanHistoryStale());
    await settle();
    expect(reads()).toBe(2);
  });

  it('shows loading while a read is out, and reads again when marked stale meanwhile', async () => {
    const first = held<ScheduledScanHistoryResponse>();
    vi.mocked(api.scheduledScanHistory).mockReturnValueOnce(first.promise);
    await show('results');
    expect(seen.scanHistoryLoading).toBe(true);
    act(() => seen.markScanHistoryStale());
    await settle();
    expect(reads()).toBe(1);
    first.resolve({ entries: [entry('old')] });
    await settle();
    expect(reads()).toBe(2);
    expect([seen.scanHistory, seen.scanHistoryLoading]).toEqual([[entry('ManualDevelopmentCacheScan')], false]);
  });

  it('keeps the list and shows the error text of a failed read until the next read', async () => {
    await show('results');
    vi.mocked(api.scheduledScanHistory).mockRejectedValueOnce('failed to read scan history');
    act(() => seen.markScanHistoryStale());
    await settle();
    expect([seen.scanHistory.length, seen.scanHistoryErrorMessage, seen.scanHistoryLoading]).toEqual([
      1,
      'failed to read scan history',
      false,
    ]);
    // Not repeated by itself.
    await show('results');
    expect(reads()).toBe(2);
    await show('home');
    act(() => seen.clearScanHistory());
    expect([seen.scanHistory, seen.scanHistoryErrorMessage]).toEqual([[], 'failed to read scan history']);
    await show('results');
    expect([reads(), seen.scanHistoryErrorMessage, seen.scanHistory.length]).toEqual([3, '', 1]);
  });

  it('takes an answer without a list as an empty history', async () => {
    vi.mocked(api.scheduledScanHistory).mockResolvedValue(null as unknown as ScheduledScanHistoryResponse);
    await show('results');
    expect([seen.scanHistory, seen.scanHistoryErrorMessage]).toEqual([[], '']);
  });
});
