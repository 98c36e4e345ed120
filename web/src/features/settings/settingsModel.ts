// Pure rules of the settings view: tab ids, the request it sends, and how the
// scan-rule controls turn into new settings values.
import { categoryOrder } from '../../lib/developmentCategories';
import type { AiToolKey, AiToolRuleConfig, AppSettings, DevelopmentCacheCategory } from '../../lib/types';

export type SettingsTabId = 'rules' | 'rules-ai' | 'rules-system' | 'appearance' | 'exclude' | 'updates';

export interface SettingsTabInfo {
  id: SettingsTabId;
  labelKey: string;
  group: 1 | 2;
}

/** The six tabs in sidebar order. */
export const SETTINGS_TABS: readonly SettingsTabInfo[] = [
  { id: 'rules', labelKey: 'settings.tabs.rulesDevelopment', group: 1 },
  { id: 'rules-ai', labelKey: 'settings.tabs.rulesAi', group: 1 },
  { id: 'rules-system', labelKey: 'settings.tabs.rulesSystem', group: 1 },
  { id: 'appearance', labelKey: 'settings.tabs.appearance', group: 2 },
  { id: 'exclude', labelKey: 'settings.tabs.access', group: 2 },
  { id: 'updates', labelKey: 'settings.tabs.updates', group: 2 },
];

/** A known tab id as it is; anything else is the Development tab. */
export function resolveSettingsTab(id: string | undefined): SettingsTabId {
  return SETTINGS_TABS.find((tab) => tab.id === id)?.id ?? 'rules';
}

/**
 * The `config_update` request: the 19 keys in the record's order, each copied
 * from `settings`, so keys without a control go back exactly as they were read.
 */
export function toConfigUpdateRequest(settings: AppSettings): AppSettings {
  return {
    theme_mode: settings.theme_mode,
    locale_mode: settings.locale_mode,
    macos_menu_bar_enabled: settings.macos_menu_bar_enabled,
    project_roots: settings.project_roots,
    exclude_paths: settings.exclude_paths,
    exclude_patterns: settings.exclude_patterns,
    allowed_privacy_scoped_dirs: settings.allowed_privacy_scoped_dirs,
    enabled_development_categories: settings.enabled_development_categories,
    ai_tool_rules: settings.ai_tool_rules,
    scan_parallelism: settings.scan_parallelism,
    custom_rules_file: settings.custom_rules_file,
    disk_monitor_enabled: settings.disk_monitor_enabled,
    disk_monitor_interval_seconds: settings.disk_monitor_interval_seconds,
    disk_monitor_threshold_percent: settings.disk_monitor_threshold_percent,
    auto_update_enabled: settings.auto_update_enabled,
    scheduled_scan_enabled: settings.scheduled_scan_enabled,
    scheduled_scan_interval_seconds: settings.scheduled_scan_interval_seconds,
    scheduled_scan_notify_on_result: settings.scheduled_scan_notify_on_result,
    default_select_caution_items: settings.default_select_caution_items,
  };
}

export const DEFAULT_PROJECT_ROOT = '~/';

/** The Development tab holds an empty scan-folder list as the home folder, so its next save stores one. */
export function applyRootsRule(settings: AppSettings, mode: SettingsTabId): AppSettings {
  if (mode !== 'rules' || settings.project_roots.length > 0) return settings;
  return { ...settings, project_roots: [DEFAULT_PROJECT_ROOT] };
}

export type RuleGroupId = 'development' | 'ai' | 'system';

export function ruleGroupOf(mode: SettingsTabId): RuleGroupId {
  if (mode === 'rules-ai') return 'ai';
  if (mode === 'rules-system') return 'system';
  return 'development';
}

/** Category rows per group in display order (Ide before Xcode on screen). */
export const RULE_GROUP_CATEGORIES: Record<Exclude<RuleGroupId, 'ai'>, readonly DevelopmentCacheCategory[]> = {
  development: ['NodeFrontend', 'Rust', 'Go', 'Python', 'JavaJvm', 'Homebrew', 'Ide', 'Xcode'],
  system: ['Docker', 'SystemCache'],
};

export interface AiToolRuleRow {
  key: AiToolKey;
  titleKey: string;
  paths: readonly string[];
}

export const AI_TOOL_RULE_ROWS: readonly AiToolRuleRow[] = [
  { key: 'aider', titleKey: 'settings.rules.aiTools.aider.title', paths: ['~/.aider'] },
  { key: 'codex', titleKey: 'settings.rules.aiTools.codex.title', paths: ['~/.codex', '/tmp/codex-*'] },
  { key: 'claude', titleKey: 'settings.rules.aiTools.claude.title', paths: ['~/.claude', '/tmp/claude-*'] },
  {
    key: 'openclaw',
    titleKey: 'settings.rules.aiTools.openclaw.title',
    paths: ['~/.openclaw', '~/Library/Logs/openclaw', '/tmp/openclaw-*'],
  },
  { key: 'gemini', titleKey: 'settings.rules.aiTools.gemini.title', paths: ['~/.gemini/tmp', '/tmp/gemini-*'] },
];

/** Both languages join the paths with the ideographic comma. */
export function joinRulePaths(paths: readonly string[]): string {
  return paths.join('、');
}

/**
 * The stored category list after switching `category`: always in the fixed
 * order of the eleven names, without duplicates; names outside them are dropped.
 */
export function withCategoryEnabled(
  current: readonly string[],
  category: DevelopmentCacheCategory,
  enabled: boolean,
): DevelopmentCacheCategory[] {
  const set = new Set(current);
  if (enabled) set.add(category);
  else set.delete(category);
  return categoryOrder.filter((name) => set.has(name));
}

/** A tool without an entry counts as both switched on. */
export function aiToolState(rules: readonly AiToolRuleConfig[], key: string): { scanEnabled: boolean; cleanupEnabled: boolean } {
  const entry = rules.find((rule) => rule.key === key);
  return { scanEnabled: entry?.scan_enabled ?? true, cleanupEnabled: entry?.cleanup_enabled ?? true };
}

/**
 * The AI-tool list with both flags of `key` set to `enabled`. Entries keep
 * their positions (a key listed twice keeps its first position and its last
 * entry); a tool without an entry gets one appended.
 */
export function withAiToolEnabled(rules: readonly AiToolRuleConfig[], key: string, enabled: boolean): AiToolRuleConfig[] {
  const byKey = new Map<string, AiToolRuleConfig>();
  for (const rule of rules) byKey.set(rule.key, rule);
  const entry = byKey.get(key) ?? { key, scan_enabled: true, cleanup_enabled: true };
  byKey.set(key, { ...entry, scan_enabled: enabled, cleanup_enabled: enabled });
  return [...byKey.values()];
}

/** The list without every entry equal to `item`. */
export function withoutEntry(list: readonly string[], item: string): string[] {
  return list.filter((entry) => entry !== item);
}

/** A chip's value: the empty text, the only entry, or the first entry with the count. */
export function listSummary(list: readonly string[], t: (key: string, options?: Record<string, unknown>) => string): string {
  if (list.length === 0) return t('settings.rules.scanSettingsSummary.empty');
  if (list.length === 1) return list[0] ?? '';
  return t('settings.rules.scanSettingsSummary.firstWithCount', { first: list[0], count: list.length });
}
