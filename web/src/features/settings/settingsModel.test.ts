import { describe, expect, it } from 'vitest';
import type { AiToolRuleConfig, AppSettings } from '../../lib/types';
import {
  applyRootsRule,
  listSummary,
  resolveSettingsTab,
  toConfigUpdateRequest,
  withAiToolEnabled,
  withCategoryEnabled,
  withoutEntry,
} from './settingsModel';

// Values off the defaults, so a key that is rebuilt instead of copied shows.
const stored: AppSettings = {
  theme_mode: 'dark',
  locale_mode: 'en-US',
  macos_menu_bar_enabled: false,
  project_roots: ['~/code'],
  exclude_paths: [],
  exclude_patterns: ['*.iso'],
  allowed_privacy_scoped_dirs: ['desktop'],
  enabled_development_categories: ['Rust'],
  ai_tool_rules: [],
  scan_parallelism: 7,
  custom_rules_file: '/etc/rules.toml',
  disk_monitor_enabled: false,
  disk_monitor_interval_seconds: 0,
  disk_monitor_threshold_percent: 101,
  auto_update_enabled: true,
  scheduled_scan_enabled: true,
  scheduled_scan_interval_seconds: 42,
  scheduled_scan_notify_on_result: false,
  default_select_caution_items: true,
};

const recordOrder = [
  'theme_mode',
  'locale_mode',
  'macos_menu_bar_enabled',
  'project_roots',
  'exclude_paths',
  'exclude_patterns',
  'allowed_privacy_scoped_dirs',
  'enabled_development_categories',
  'ai_tool_rules',
  'scan_parallelism',
  'custom_rules_file',
  'disk_monitor_enabled',
  'disk_monitor_interval_seconds',
  'disk_monitor_threshold_percent',
  'auto_update_enabled',
  'scheduled_scan_enabled',
  'scheduled_scan_interval_seconds',
  'scheduled_scan_notify_on_result',
  'default_select_caution_items',
];

describe('toConfigUpdateRequest', () => {
  it('sends the 19 keys in the record order, each as the copy holds it', () => {
    // A copy read with its keys shuffled and one stray key the request must not carry.
    const shuffled = Object.fromEntries([...Object.entries(stored)].reverse().concat([['stray', 1]])) as unknown as AppSettings;
    const request = toConfigUpdateRequest(shuffled);
    expect(Object.keys(request)).toEqual(recordOrder);
    expect(request).toEqual(stored);
  });
});

describe('tabs and the roots rule', () => {
  it.each([
    ['rules', 'rules'],
    ['updates', 'updates'],
    ['exclude', 'exclude'],
    ['access', 'rules'],
    ['', 'rules'],
    [undefined, 'rules'],
  ])('tab id %j opens %s', (id, tab) => expect(resolveSettingsTab(id)).toBe(tab));

  it.each([
    ['rules', [], ['~/']],
    ['rules', ['/a'], ['/a']],
    ['rules-ai', [], []],
    ['rules-system', [], []],
    ['appearance', [], []],
  ] as const)('in %s, roots %j are held as %j', (mode, roots, held) => {
    expect(applyRootsRule({ ...stored, project_roots: [...roots] }, mode).project_roots).toEqual(held);
  });
});

describe('category list', () => {
  it.each([
    ['adds in the fixed order', ['Ide', 'NodeFrontend'], 'Rust', true, ['NodeFrontend', 'Rust', 'Ide']],
    ['reorders what was read', ['SystemCache', 'Xcode', 'Ide', 'Go'], 'Go', true, ['Go', 'Xcode', 'Ide', 'SystemCache']],
    ['removes', ['Go', 'Rust'], 'Go', false, ['Rust']],
    ['drops duplicates and unknown names', ['Rust', 'Rust', 'Cobol', 'AiTools'], 'Docker', true, ['Rust', 'Docker', 'AiTools']],
    ['keeps AiTools as read', ['AiTools'], 'Ide', false, ['AiTools']],
  ] as const)('%s', (_name, current, category, enabled, expected) => {
    expect(withCategoryEnabled(current, category, enabled)).toEqual(expected);
  });
});

describe('AI-tool map', () => {
  const rule = (key: string, scan: boolean, cleanup: boolean): AiToolRuleConfig => ({ key, scan_enabled: scan, cleanup_enabled: cleanup });
  it.each([
    [
      'sets both flags in place',
      [rule('codex', true, false), rule('claude', true, true)],
      'codex',
      true,
      [rule('codex', true, true), rule('claude', true, true)],
    ],
    [
      'appends a tool without an entry',
      [rule('codex', true, true)],
      'aider',
      false,
      [rule('codex', true, true), rule('aider', false, false)],
    ],
    [
      'keeps the first position of a key listed twice with its last entry',
      [rule('gemini', false, false), rule('codex', true, true), rule('gemini', true, false)],
      'codex',
      false,
      [rule('gemini', true, false), rule('codex', false, false)],
    ],
    ['keeps keys of other tools', [rule('other', false, true)], 'claude', true, [rule('other', false, true), rule('claude', true, true)]],
  ])('%s', (_name, rules, key, enabled, expected) => {
    expect(withAiToolEnabled(rules, key, enabled)).toEqual(expected);
  });
});

describe('list helpers', () => {
  it('removes every equal entry', () => expect(withoutEntry(['/a', '/b', '/a'], '/a')).toEqual(['/b']));

  const t = (key: string, options?: Record<string, unknown>) => `${key}${options ? JSON.stringify(options) : ''}`;
  it.each([
    [[], 'settings.rules.scanSettingsSummary.empty'],
    [['~/'], '~/'],
    [['/a', '/b', '/c'], 'settings.rules.scanSettingsSummary.firstWithCount{"first":"/a","count":3}'],
  ])('a chip shows %j as %s', (list, text) => expect(listSummary(list, t)).toBe(text));
});
