import { describe, expect, it } from 'vitest';
import { defaultEnabledDevelopmentCategories, categoryOrder, needsFullDiskAccess } from './developmentCategories';
import { worseSafetyLevel } from './categoryMeta';
import {
  buildEnvironmentGroups,
  checkState,
  isAiToolCleanupAllowed,
  listOrder,
  selectableFindingIds,
  sidebarOrder,
  toggleSelection,
} from './grouping';
import type { DevelopmentCacheScanItem } from './types';

function item(over: Partial<DevelopmentCacheScanItem> & Pick<DevelopmentCacheScanItem, 'id'>): DevelopmentCacheScanItem {
  return {
    category: 'NodeFrontend',
    ai_tool_key: null,
    name: 'node_modules',
    path: `/p/${over.id}`,
    reclaim_paths: [over.path ?? `/p/${over.id}`],
    size_bytes: 100,
    file_count: 1,
    dir_count: 1,
    safety_level: 'Safe',
    last_modified: null,
    ...over,
  };
}

const rules = [
  { key: 'codex', scan_enabled: true, cleanup_enabled: false },
  { key: 'claude', scan_enabled: true, cleanup_enabled: true },
];

describe('categories', () => {
  it('keep the fixed order, the default list and the Full Disk Access set', () => {
    expect(categoryOrder).toEqual([
      'NodeFrontend',
      'Rust',
      'Go',
      'Python',
      'JavaJvm',
      'Homebrew',
      'Docker',
      'AiTools',
      'Xcode',
      'Ide',
      'SystemCache',
    ]);
    expect(defaultEnabledDevelopmentCategories).toEqual(categoryOrder.filter((c) => c !== 'Docker' && c !== 'SystemCache'));
    expect(categoryOrder.filter(needsFullDiskAccess)).toEqual(['Docker', 'SystemCache']);
  });

  it.each([
    ['Safe', 'Caution', 'Caution'],
    ['Danger', 'Caution', 'Danger'],
    ['Caution', 'Caution', 'Caution'],
  ] as const)('worse of %s and %s is %s', (a, b, w) => expect(worseSafetyLevel(a, b)).toBe(w));
});

describe('buildEnvironmentGroups', () => {
  it('gives eleven groups summed from findings when the report has no summaries', () => {
    const report = {
      items: [
        item({ id: 'a', size_bytes: 10, file_count: 2, dir_count: 3 }),
        item({ id: 'b', category: 'Rust', name: 'target', size_bytes: 50 }),
        item({ id: 'c', size_bytes: 30, file_count: 5, dir_count: 1 }),
        item({ id: 'x', category: 'Unknown' as never }),
      ],
      categories: [],
    };
    const groups = buildEnvironmentGroups(report, ['NodeFrontend']);
    expect(groups.map((g) => g.category)).toEqual(categoryOrder);
    const node = groups[0]!;
    expect(node).toMatchObject({ enabled: true, totalBytes: 40, fileCount: 7, dirCount: 4, findingCount: 2 });
    expect(node.findings.map((f) => f.id)).toEqual(['c', 'a']);
    expect(groups[1]).toMatchObject({ enabled: false, totalBytes: 50, findingCount: 1 });
    expect(groups[2]).toMatchObject({ totalBytes: 0, findingCount: 0, findings: [], scanItems: [] });
  });

  it('takes a category summary over the findings', () => {
    const report = {
      items: [item({ id: 'a' })],
      categories: [{ category: 'NodeFrontend' as const, title: 'x', item_count: 9, file_count: 8, dir_count: 7, total_size_bytes: 6 }],
    };
    expect(buildEnvironmentGroups(report, [])[0]).toMatchObject({ totalBytes: 6, fileCount: 8, dirCount: 7, findingCount: 9 });
  });

  it('joins node_modules of different projects into one scan item with the worst level', () => {
    const report = {
      items: [
        item({ id: 'a', size_bytes: 300, safety_level: 'Safe' }),
        item({ id: 'n', name: '.next cache', size_bytes: 350 }),
        item({ id: 'b', size_bytes: 200, safety_level: 'Caution', file_count: 4 }),
      ],
      categories: [],
    };
    const items = buildEnvironmentGroups(report, ['NodeFrontend'])[0]!.scanItems;
    expect(items.map((s) => s.key)).toEqual(['NodeFrontend::node_modules', 'NodeFrontend::.next cache']);
    expect(items[0]).toMatchObject({ label: 'node_modules', totalBytes: 500, fileCount: 5, findingCount: 2, safetyLevel: 'Caution' });
    expect(items[0]!.findings.map((f) => f.id)).toEqual(['a', 'b']);
  });

  it('orders the middle list and the sidebar', () => {
    const report = {
      items: [
        item({ id: 'r', category: 'Rust', size_bytes: 100 }),
        item({ id: 'g', category: 'Go', size_bytes: 100 }),
        item({ id: 'n', category: 'NodeFrontend', size_bytes: 50 }),
        item({ id: 'd', category: 'Docker', size_bytes: 999 }),
      ],
      categories: [],
    };
    const groups = buildEnvironmentGroups(report, ['NodeFrontend', 'Rust', 'Go', 'Python', 'AiTools']);
    expect(listOrder(groups).map((g) => g.category)).toEqual(['Rust', 'Go', 'NodeFrontend']);
    expect(sidebarOrder(groups).map((g) => g.category)).toEqual([
      'Rust',
      'Go',
      'NodeFrontend',
      'Python',
      'AiTools',
      'Docker',
      'JavaJvm',
      'Homebrew',
      'Xcode',
      'Ide',
      'SystemCache',
    ]);
  });
});

describe('selection', () => {
  it.each([
    [item({ id: '1' }), true],
    [item({ id: '2', category: 'AiTools', ai_tool_key: 'codex' }), false],
    [item({ id: '3', category: 'AiTools', ai_tool_key: 'claude' }), true],
    [item({ id: '4', category: 'AiTools', ai_tool_key: 'aider' }), true],
    [item({ id: '5', category: 'AiTools', ai_tool_key: null }), true],
    [item({ id: '6', category: 'Rust', ai_tool_key: 'codex' }), true],
  ])('cleanup allowed for %j is %s', (finding, allowed) => {
    expect(isAiToolCleanupAllowed(finding, rules)).toBe(allowed);
  });

  const findings = [
    item({ id: 's' }),
    item({ id: 'd', safety_level: 'Danger' }),
    item({ id: 'c', safety_level: 'Caution' }),
    item({ id: 'x', category: 'AiTools', ai_tool_key: 'codex' }),
  ];

  it('selects neither Danger nor disallowed AI findings through a group', () => {
    expect(selectableFindingIds(findings, rules)).toEqual(['s', 'c']);
    expect(selectableFindingIds([item({ id: 'd1', safety_level: 'Danger' })], rules)).toEqual([]);
  });

  it.each([
    [[], [], 'disabled'],
    [['s', 'c'], [], 'unchecked'],
    [['s', 'c'], ['c'], 'indeterminate'],
    [['s', 'c'], ['s', 'c', 'd'], 'checked'],
  ])('check box of %j with %j selected is %s', (selectable, selected, state) => {
    expect(checkState(selectable, new Set(selected))).toBe(state);
  });

  it.each([
    ['a ticked group loses only its selectable ids', ['d', 's', 'c', 'z'], ['s', 'c'], ['d', 'z']],
    ['an unticked group adds its ids in order', ['z'], ['s', 'c'], ['z', 's', 'c']],
    ['an indeterminate group adds the missing ones', ['c', 'z'], ['s', 'c'], ['c', 'z', 's']],
    ['a finding toggles alone', ['d'], ['d'], []],
    ['an empty list changes nothing', ['z'], [], ['z']],
  ])('%s', (_name, current, ids, next) => {
    expect(toggleSelection(current, new Set(current), ids)).toEqual(next);
  });
});
