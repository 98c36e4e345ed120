import { describe, expect, it } from 'vitest';
import { buildEnvironmentGroups, listOrder } from '../../lib/grouping';
import type { ScheduledScanHistoryEntry } from '../../lib/types';
import {
  dialogFigures,
  findingCheckboxId,
  footerCount,
  historyFigures,
  inspectedFinding,
  latestHistoryEntry,
  releaseEnabled,
  renderedFindings,
  safetySums,
  wholeSeconds,
} from './resultsModel';
import { finding, historyEntry, MiB } from '../../testing/resultFixtures';

// Rust is the larger listed group, so it is listed first; Go is disabled.
const items = [
  finding('n-big', { size_bytes: 30 * MiB }),
  finding('n-small', { size_bytes: 10 * MiB, safety_level: 'Caution' }),
  finding('r-big', { category: 'Rust', name: 'target', size_bytes: 50 * MiB, safety_level: 'Danger' }),
  finding('r-small', { category: 'Rust', name: 'target', size_bytes: 20 * MiB }),
  finding('g-off', { category: 'Go', name: 'pkg', size_bytes: 7 * MiB, safety_level: 'Caution' }),
];
const groups = buildEnvironmentGroups({ items, categories: [] }, ['NodeFrontend', 'Rust']);
const listed = listOrder(groups);

describe('inspected finding', () => {
  it.each<[string, 'NodeFrontend' | 'Rust' | 'Go' | 'Python' | null, string[], string | null]>([
    ['nothing expanded: the first listed group, its largest finding', null, [], 'r-big'],
    ['nothing expanded: the first listed group, its first selected finding', null, ['n-big', 'r-small'], 'r-small'],
    ['the expanded group, its largest finding', 'NodeFrontend', [], 'n-big'],
    ['the expanded group, its first selected finding, not the last clicked', 'NodeFrontend', ['r-big', 'n-small'], 'n-small'],
    ['an expanded group that is not listed falls back to the first listed', 'Go', ['g-off'], 'r-big'],
    ['an expanded group at zero bytes falls back to the first listed', 'Python', [], 'r-big'],
  ])('%s', (_name, expanded, selection, expected) => {
    expect(inspectedFinding(listed, expanded, new Set(selection))?.id ?? null).toBe(expected);
  });

  it('is none when nothing is listed', () => {
    expect(inspectedFinding([], 'Rust', new Set(['r-big']))).toBeNull();
  });
});

describe('footer count and safety sums', () => {
  it.each<[string, string[], number]>([
    ['selected findings of listed groups count', ['n-big', 'r-big'], 2],
    ['a selected finding of a disabled group does not count', ['n-big', 'g-off'], 1],
    ['ids of no finding do not count', ['gone'], 0],
  ])('%s', (_name, selection, expected) => {
    expect(footerCount(listed, new Set(selection))).toBe(expected);
  });

  it('sums every level over all groups, enabled or not, and skips unknown levels', () => {
    const odd = buildEnvironmentGroups(
      { items: [...items, finding('odd', { size_bytes: 99 * MiB, safety_level: 'Unknown' as never })], categories: [] },
      ['NodeFrontend', 'Rust'],
    );
    expect(safetySums(odd)).toEqual({ Safe: 50 * MiB, Caution: 17 * MiB, Danger: 50 * MiB });
  });
});

describe('latest history entry', () => {
  it.each<[string, ScheduledScanHistoryEntry[], string | null]>([
    ['none without entries', [], null],
    ['the largest start wins wherever it stands', [historyEntry(10, 'a'), historyEntry(30, 'b'), historyEntry(20, 'c')], 'b'],
    ['a tie goes to the earlier entry', [historyEntry(5, 'a'), historyEntry(30, 'first'), historyEntry(30, 'second')], 'first'],
  ])('%s', (_name, entries, expected) => {
    expect(latestHistoryEntry(entries)?.trigger ?? null).toBe(expected);
  });

  const snapshot = (reclaimed: number) => ({
    before_finding_count: 0,
    after_finding_count: 0,
    finding_count_delta: 0,
    before_total_bytes: 0,
    after_total_bytes: 0,
    reclaimed_bytes: reclaimed,
  });
  it.each<[string, Partial<ScheduledScanHistoryEntry>, ReturnType<typeof historyFigures>]>([
    ['no snapshot, no comparison', {}, { reclaimedBytes: null, deltaBytes: 0 }],
    [
      'a cleanup that reclaimed nothing shows the finding count',
      { cleanup_snapshot: snapshot(0) },
      { reclaimedBytes: null, deltaBytes: 0 },
    ],
    ['a cleanup that reclaimed bytes', { cleanup_snapshot: snapshot(5 * MiB) }, { reclaimedBytes: 5 * MiB, deltaBytes: 0 }],
    [
      'the change is its size, not its direction',
      { comparison_to_previous: { finding_count_delta: -1, total_bytes_delta: -3 * MiB } },
      { reclaimedBytes: null, deltaBytes: 3 * MiB },
    ],
  ])('%s', (_name, over, expected) => {
    expect(historyFigures(historyEntry(1, 't', over))).toEqual(expected);
  });
});

describe('release dialog figures', () => {
  const progress = { progressPercent: 0, totalItems: 0, completedItems: 0, elapsedTime: 0 };
  it.each<[string, Partial<typeof progress>, Partial<ReturnType<typeof dialogFigures>>]>([
    ['over 100 % is held at 100', { progressPercent: 103.4 }, { percent: 100 }],
    ['a negative percentage is 0', { progressPercent: -4 }, { percent: 0 }],
    ['NaN is 0', { progressPercent: Number.NaN }, { percent: 0 }],
    ['infinity is 0', { progressPercent: Number.POSITIVE_INFINITY }, { percent: 0 }],
    ['a half rounds up', { progressPercent: 33.5 }, { percent: 34 }],
    ['remaining is total minus completed', { totalItems: 5, completedItems: 2 }, { remaining: 3 }],
    ['remaining never goes below 0', { totalItems: 2, completedItems: 5 }, { remaining: 0 }],
    ['65 seconds read 01:05', { elapsedTime: 65 }, { elapsed: '01:05' }],
    ['6,000 seconds read 100:00', { elapsedTime: 6000 }, { elapsed: '100:00' }],
    ['nothing elapsed reads 00:00', {}, { elapsed: '00:00' }],
    ['a time that is not a number reads 00:00', { elapsedTime: Number.NaN }, { elapsed: '00:00' }],
  ])('%s', (_name, over, expected) => {
    expect(dialogFigures({ ...progress, ...over })).toMatchObject(expected);
  });
});

describe('release button', () => {
  it.each<[string, number, 'idle' | 'running' | 'done' | 'error', boolean, boolean]>([
    ['a selection with bytes and nothing running', 1, 'idle', false, true],
    ['after a finished release', 1, 'done', false, true],
    ['zero bytes selected', 0, 'idle', false, false],
    ['a release running', 1, 'running', false, false],
    ['a stopped release that has not answered yet', 1, 'idle', true, false],
  ])('%s', (_name, bytes, status, applyInFlight, expected) => {
    expect(releaseEnabled(bytes, { status, applyInFlight })).toBe(expected);
  });
});

describe('finding rows', () => {
  it.each<[number, number, number]>([
    [150, 120, 30],
    [121, 120, 1],
    [120, 120, 0],
    [3, 3, 0],
  ])('%i findings draw %i rows and leave out %i', (total, rows, hidden) => {
    const list = Array.from({ length: total }, (_, i) => i);
    const drawn = renderedFindings(list);
    expect(drawn.rows).toHaveLength(rows);
    expect(drawn.rows[0]).toBe(0);
    expect(drawn.hiddenCount).toBe(hidden);
  });

  it.each([
    ['abc123', 'p-abc123'],
    ['keep_under-score', 'p-keep_under-score'],
    ['a/b c:d.e', 'p-a-b-c-d-e'],
    ['"><img>', 'p----img-'],
    ['café', 'p-caf-'],
  ])('the check box id of %j is %j', (id, expected) => {
    expect(findingCheckboxId('p', id)).toBe(expected);
  });
});

describe('scan duration', () => {
  it.each<[number, number]>([
    [1_499, 1],
    [1_500, 2],
    [-20, 0],
    [Number.NaN, 0],
  ])('%d ms read as %d whole seconds, never below 0', (ms, seconds) => {
    expect(wholeSeconds(ms)).toBe(seconds);
  });
});
