import { describe, expect, it } from 'vitest';
import { i18n } from '../../i18n/i18n';
import type { RestoreEntry } from '../../lib/types';
import { formatPurgeCountdown, safetyBadge, sourceGroups, sourceKeyOf } from './restoreModel';

const NOW = 1_700_000_000;
const MiB = 1024 * 1024;

const entry = (id: string, rule_id: string, size_bytes: number): RestoreEntry => ({
  id,
  original_path: `/Users/me/${id}`,
  payload_path: 'payload',
  rule_id,
  title: id,
  size_bytes,
  file_count: 1,
  deleted_at: NOW,
  expires_at: NOW + 3600,
  risk_level: 'Safe',
  safety_level: 'Safe',
});

describe('formatPurgeCountdown', () => {
  const texts = { 'en-US': i18n.getFixedT('en-US'), 'zh-CN': i18n.getFixedT('zh-CN') };
  it.each<[string, number, string, string]>([
    ['30 seconds is one minute', 30, '1m left', '剩 1 分钟'],
    ['exactly one hour', 3600, '1h 0m left', '剩 1 小时 0 分钟'],
    ['59 min 30 s rounds up to the hour', 59 * 60 + 30, '1h 0m left', '剩 1 小时 0 分钟'],
    ['61 minutes', 61 * 60, '1h 1m left', '剩 1 小时 1 分钟'],
    ['25 h 30 min shows no minutes', 25 * 3600 + 30 * 60, '1d 1h left', '剩 1 天 1 小时'],
    ['exactly three days', 3 * 86400, '3d 0h left', '剩 3 天 0 小时'],
    ['at the moment of expiry', 0, 'Expired', '已到期'],
    ['after it', -5, 'Expired', '已到期'],
  ])('%s', (_name, left, en, zh) => {
    expect(formatPurgeCountdown({ expires_at: NOW + left }, NOW, texts['en-US'])).toBe(en);
    expect(formatPurgeCountdown({ expires_at: NOW + left }, NOW, texts['zh-CN'])).toBe(zh);
  });
});

describe('source groups', () => {
  it.each([
    ['go_pkg_mod', 'workspace.restore.source.go'],
    ['python_pycache_dir', 'workspace.restore.source.pythonPip'],
    ['system_user_logs', 'workspace.restore.source.systemCacheLogs'],
    ['development_cache_rust', 'workspace.restore.source.unknown'],
    ['toString', 'workspace.restore.source.unknown'],
    ['', 'workspace.restore.source.unknown'],
  ])('%s belongs to %s', (rule, key) => {
    expect(sourceKeyOf(rule)).toBe(key);
  });

  it('holds only groups with entries, by size, then count, then label in the language', () => {
    const en = i18n.getFixedT('en-US');
    const entries = [
      entry('a', 'rust_target_dir', 10 * MiB),
      entry('b', 'go_build_cache', 30 * MiB),
      entry('c', 'go_binaries', 0),
      entry('d', 'xcode_derived_data', 10 * MiB),
      entry('e', 'trash_empty', 5 * MiB),
      entry('f', 'trash_empty', 5 * MiB),
      entry('g', 'development_cache_node', 10 * MiB),
    ];
    const order = sourceGroups(entries, (k) => en(k), 'en-US').map((g) => [en(g.key), g.count, g.bytes / MiB]);
    expect(order).toEqual([
      ['Go', 2, 30],
      // Trash ties on size and leads by count; the rest by label.
      ['Trash', 2, 10],
      ['Rust', 1, 10],
      ['Unknown source', 1, 10],
      ['Xcode', 1, 10],
    ]);
  });
});

describe('safetyBadge', () => {
  it.each([
    ['Safe', 'success'],
    ['Danger', 'danger'],
    ['Caution', 'warning'],
    ['Dangerous', 'warning'],
    [undefined, 'warning'],
  ])('%s is %s', (level, tone) => {
    expect(safetyBadge(level).tone).toBe(tone);
  });
});
