// Pure rules of the Restore Center: the source group of an entry, the groups'
// sidebar order, the safety badge, and the date and countdown texts.
import type { RestoreEntry } from '../../lib/types';

const SOURCE = 'workspace.restore.source.';

export const UNKNOWN_SOURCE = `${SOURCE}unknown`;

const sourceByRule = new Map<string, string>(
  Object.entries({
    app_residue_scan: 'appResidue',
    brew_cache: 'brewCache',
    browser_cache: 'browserCache',
    docker_desktop_data: 'dockerDesktopData',
    downloads_scan: 'downloads',
    duplicate_files_scan: 'duplicateFiles',
    font_cache: 'fontCache',
    go_binaries: 'go',
    go_build_cache: 'go',
    go_pkg_mod: 'go',
    java_gradle_cache: 'java',
    java_maven_cache: 'java',
    localization_resources: 'localizationResources',
    mail_cache: 'mailCache',
    node_node_modules_project: 'nodePnpm',
    node_pnpm_store: 'nodePnpm',
    old_files_scan: 'oldFiles',
    python_pip_cache: 'pythonPip',
    python_pycache_dir: 'pythonPip',
    rust_target_dir: 'rust',
    spotlight_index_cache: 'spotlightIndex',
    system_cache: 'systemCacheLogs',
    system_user_logs: 'systemCacheLogs',
    time_machine_snapshots: 'timeMachineSnapshots',
    trash_empty: 'trash',
    xcode_derived_data: 'xcode',
  }).map(([rule, name]) => [rule, SOURCE + name]),
);

/** The label key of the entry's source group; development-cache items and unknown rules are "Unknown source". */
export function sourceKeyOf(ruleId: string): string {
  return sourceByRule.get(ruleId) ?? UNKNOWN_SOURCE;
}

export interface SourceGroup {
  key: string;
  count: number;
  bytes: number;
}

/** A size that cannot be summed counts as nothing. */
export function entryBytes(entry: Pick<RestoreEntry, 'size_bytes'>): number {
  const n = entry.size_bytes;
  return typeof n === 'number' && Number.isFinite(n) && n > 0 ? n : 0;
}

/**
 * The groups that hold at least one entry: largest total first, then the
 * larger count, then the label in the language's alphabetical order.
 */
export function sourceGroups(entries: readonly RestoreEntry[], label: (key: string) => string, language: string): SourceGroup[] {
  const byKey = new Map<string, SourceGroup>();
  for (const entry of entries) {
    const key = sourceKeyOf(entry.rule_id);
    const group = byKey.get(key) ?? { key, count: 0, bytes: 0 };
    group.count += 1;
    group.bytes += entryBytes(entry);
    byKey.set(key, group);
  }
  return [...byKey.values()].sort(
    (a, b) => b.bytes - a.bytes || b.count - a.count || collatorOf(language).compare(label(a.key), label(b.key)),
  );
}

export type Tone = 'success' | 'warning' | 'danger';

/** The badge's label key and colour; any level but Safe and Danger is Caution. */
export function safetyBadge(level: unknown): { key: string; tone: Tone } {
  if (level === 'Safe') return { key: 'workspace.restore.safety.safe', tone: 'success' };
  if (level === 'Danger') return { key: 'workspace.restore.safety.danger', tone: 'danger' };
  return { key: 'workspace.restore.safety.caution', tone: 'warning' };
}

// One collator per language for the page's life, made only when two groups tie.
const collators = new Map<string, Intl.Collator>();

function collatorOf(language: string): Intl.Collator {
  let collator = collators.get(language);
  if (!collator) {
    collator = new Intl.Collator(language);
    collators.set(language, collator);
  }
  return collator;
}

type Translate = (key: string, values?: Record<string, number>) => string;

/** The time left before the entry is purged, in whole minutes rounded up. */
export function formatPurgeCountdown(entry: Pick<RestoreEntry, 'expires_at'>, now: number, t: Translate): string {
  const left = entry.expires_at - now;
  if (!(left > 0)) return t('workspace.restore.countdown.expired');
  const minutes = Math.ceil(left / 60);
  const days = Math.floor(minutes / 1440);
  const hours = Math.floor(minutes / 60) % 24;
  const rest = minutes % 60;
  if (days > 0) return t('workspace.restore.countdown.daysHours', { days, hours });
  if (hours > 0) return t('workspace.restore.countdown.hoursMinutes', { hours, minutes: rest });
  return t('workspace.restore.countdown.minutes', { minutes: rest });
}
