import { describe, expect, it } from 'vitest';
import { finding, reportOf } from '../testing/scanReport';
import type { DevelopmentCacheCategory } from '../lib/types';
import { selectionOf } from './resultSelection';

const report = reportOf([
  finding('a', 'NodeFrontend', 'node_modules', 300),
  finding('b', 'NodeFrontend', 'node_modules', 100, 'Caution'),
  finding('c', 'Rust', 'target', 200),
  finding('d', 'Docker', 'images', 50),
]);
const categories: DevelopmentCacheCategory[] = ['NodeFrontend', 'Rust', 'Go'];

describe('selectionOf', () => {
  it('keeps the store order of visible selected findings and sums only those', () => {
    // Docker is not enabled: its selected finding stays in the store but counts nowhere.
    const s = selectionOf(report, categories, ['c', 'd', 'a', 'gone']);
    expect([s.activeSelectedFindingIds, [...s.selectedFindingSet], s.selectedBytes, s.visibleBytes]).toEqual([
      ['c', 'a'],
      ['c', 'a'],
      500,
      600,
    ]);
  });

  it('builds the groups again only for a new report or new categories, not for a new selection', () => {
    const groups = (r: typeof report, c: DevelopmentCacheCategory[], ids: string[]) => selectionOf(r, c, ids).environmentGroups;
    const first = groups(report, categories, []);
    expect(first).toHaveLength(11);
    expect(groups(report, categories, ['a'])).toBe(first);
    const fewer = ['NodeFrontend'] as DevelopmentCacheCategory[];
    const other = groups(report, fewer, ['a']);
    expect(other).not.toBe(first);
    expect(groups(report, fewer, [])).toBe(other);
    expect(groups({ ...report }, fewer, [])).not.toBe(other);
  });

  it('holds nothing without a report', () => {
    const s = selectionOf(null, categories, ['a']);
    expect([s.environmentGroups, s.activeSelectedFindingIds, s.selectedBytes, s.visibleBytes]).toEqual([[], [], 0, 0]);
  });
});
