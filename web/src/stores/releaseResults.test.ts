// The results after a release: what it moved leaves the report and the
// selection, without a new scan.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { finding } from '../testing/resultFixtures';
import { buildEnvironmentGroups } from '../lib/grouping';
import type { DevelopmentCacheScanReport, ReclaimResult, ReclaimResultEntry, RestoreEntry } from '../lib/types';
import { reclaimStore } from './reclaimStore';
import { scanStore } from './scanStore';
import { type ScriptedBackend, detachBackend, scriptedBackend, settle } from './storeTestKit';

const START = 1_700_000_000_000;
const START_S = START / 1000;

const items = [
  finding('a', { size_bytes: 100, file_count: 1 }),
  finding('b', { size_bytes: 200, file_count: 2 }),
  finding('c', { size_bytes: 50, file_count: 3 }),
  finding('m', {
    category: 'AiTools',
    ai_tool_key: 'claude',
    name: 'claude temporary',
    path: '/tmp/claude-*',
    reclaim_paths: ['/tmp/claude-1', '/tmp/claude-2'],
    size_bytes: 300,
    file_count: 6,
    dir_count: 3,
  }),
];
const report: DevelopmentCacheScanReport = {
  items,
  categories: [
    { category: 'NodeFrontend', title: 'Node', item_count: 3, file_count: 6, dir_count: 3, total_size_bytes: 350 },
    { category: 'AiTools', title: 'AI', item_count: 1, file_count: 6, dir_count: 3, total_size_bytes: 300 },
  ],
  total_size_bytes: 650,
  total_file_count: 12,
  scanned_path_count: 4,
  failed_path_count: 0,
  skipped_path_count: 0,
  failures_truncated: false,
  started_at: START_S - 60,
  duration_ms: 1000,
  cancelled: false,
  timed_out: false,
  statistics_complete: true,
  failures: [],
};

const entry = (finding_id: string, status: ReclaimResultEntry['status'], message: string | null = null): ReclaimResultEntry => ({
  finding_id,
  status,
  path: items.find((i) => i.id === finding_id)!.path,
  bytes: status === 'Succeeded' ? items.find((i) => i.id === finding_id)!.size_bytes : 0,
  message,
});
const answerOf = (...entries: ReclaimResultEntry[]): { result: ReclaimResult } => ({
  result: {
    success_count: entries.filter((e) => e.status === 'Succeeded').length,
    failed_count: entries.filter((e) => e.status === 'Failed').length,
    reclaimed_bytes: entries.reduce((n, e) => n + e.bytes, 0),
    entries,
  },
});
const held = (original_path: string, size_bytes: number, file_count: number, deleted_at: number): RestoreEntry => ({
  id: `t-${original_path}`,
  original_path,
  payload_path: 'payload',
  rule_id: 'development_cache_ai_tools',
  title: 'x',
  size_bytes,
  file_count,
  deleted_at,
  expires_at: deleted_at + 86_400,
  risk_level: 'Safe',
  safety_level: 'Safe',
});

let backend: ScriptedBackend;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
  vi.setSystemTime(START);
  backend = scriptedBackend();
  scanStore.setState({ status: 'done', report, selectedFindingIds: ['a', 'b', 'c', 'm'] });
});

afterEach(() => {
  reclaimStore.getState().reset();
  reclaimStore.setState({ applyInFlight: false });
  scanStore.getState().clearResults();
  detachBackend();
  vi.useRealTimers();
});

interface Shown {
  ids: string[];
  selected: string[];
  /** Group totals as the sidebar and the list show them. */
  node: number;
  ai: number;
  m?: { reclaim_paths?: string[]; size_bytes: number; file_count: number };
}

function shown(): Shown {
  const { report: now, selectedFindingIds } = scanStore.getState();
  const groups = buildEnvironmentGroups(now, ['NodeFrontend', 'AiTools']);
  const m = now?.items.find((i) => i.id === 'm');
  return {
    ids: now?.items.map((i) => i.id) ?? [],
    selected: selectedFindingIds,
    node: groups.find((g) => g.category === 'NodeFrontend')!.totalBytes,
    ai: groups.find((g) => g.category === 'AiTools')!.totalBytes,
    ...(m ? { m: { reclaim_paths: m.reclaim_paths, size_bytes: m.size_bytes, file_count: m.file_count } } : {}),
  };
}

const APPLY = 'reclaim_apply';
const LIST = 'restore_list';

describe('the results after a release', () => {
  it.each<[string, string[], (b: ScriptedBackend) => Promise<void>, Shown, string[]]>([
    [
      'succeeded: the moved items leave the report, the selection and the totals',
      ['a', 'b'],
      async (b) => b.answer(APPLY, answerOf(entry('a', 'Succeeded'), entry('b', 'Succeeded'))),
      {
        ids: ['c', 'm'],
        selected: ['c', 'm'],
        node: 50,
        ai: 300,
        m: { reclaim_paths: ['/tmp/claude-1', '/tmp/claude-2'], size_bytes: 300, file_count: 6 },
      },
      [APPLY],
    ],
    [
      'failed: the item that could not move stays, ticked',
      ['a', 'c'],
      async (b) => b.answer(APPLY, answerOf(entry('a', 'Succeeded'), entry('c', 'Failed', 'Operation not permitted (os error 1)'))),
      {
        ids: ['b', 'c', 'm'],
        selected: ['b', 'c', 'm'],
        node: 250,
        ai: 300,
        m: { reclaim_paths: ['/tmp/claude-1', '/tmp/claude-2'], size_bytes: 300, file_count: 6 },
      },
      [APPLY],
    ],
    [
      'partly moved: the failed item keeps the paths still there, less what the restore area took',
      ['m'],
      async (b) => {
        b.answer(APPLY, answerOf(entry('m', 'Failed', 'Operation not permitted (os error 1)')));
        await settle();
        // An entry of an earlier release of the same path is not this release's.
        b.answer(LIST, { entries: [held('/tmp/claude-1', 120, 2, START_S + 1), held('/tmp/claude-2', 999, 9, START_S - 5)] });
      },
      {
        ids: ['a', 'b', 'c', 'm'],
        selected: ['a', 'b', 'c', 'm'],
        node: 350,
        ai: 180,
        m: { reclaim_paths: ['/tmp/claude-2'], size_bytes: 180, file_count: 4 },
      },
      [APPLY, LIST],
    ],
    [
      'stopped: what moved before the stop leaves, the rest stays selected',
      ['a', 'b', 'm'],
      async (b) => {
        void reclaimStore.getState().cancelApply();
        b.answer('cancel_cleanup', null);
        await settle();
        expect(reclaimStore.getState().applyStatus).toBe('idle');
        b.fail(APPLY, 'cleanup cancelled');
        await settle();
        b.answer(LIST, { entries: [held('/home/u/old', 5, 1, START_S - 100), held('/Users/me/work/a/node_modules/', 100, 1, START_S)] });
      },
      {
        ids: ['b', 'c', 'm'],
        selected: ['b', 'c', 'm'],
        node: 250,
        ai: 300,
        m: { reclaim_paths: ['/tmp/claude-1', '/tmp/claude-2'], size_bytes: 300, file_count: 6 },
      },
      [APPLY, 'cancel_cleanup', LIST],
    ],
  ])('%s', async (_name, ids, answer, expected, commands) => {
    void reclaimStore.getState().runApply(ids);
    await settle();
    await answer(backend);
    await settle();
    expect(shown()).toEqual(expected);
    expect(backend.commands()).toEqual(commands);
    expect(reclaimStore.getState().applyInFlight).toBe(false);
  });

  it('leaves a report that a new scan replaced alone, and follows releases made from that one', async () => {
    void reclaimStore.getState().runApply(['a']);
    await settle();
    const next = { ...report, items: [...items] };
    scanStore.setState({ report: next });
    backend.answer(APPLY, answerOf(entry('a', 'Succeeded')));
    await settle();
    expect(scanStore.getState().report).toBe(next);
    expect(scanStore.getState().selectedFindingIds).toEqual(['a', 'b', 'c', 'm']);

    reclaimStore.getState().reset();
    void reclaimStore.getState().runApply(['b']);
    await settle();
    backend.answer(APPLY, answerOf(entry('b', 'Succeeded')));
    await settle();
    expect(shown()).toMatchObject({ ids: ['a', 'c', 'm'], selected: ['a', 'c', 'm'], node: 150 });
  });
});
