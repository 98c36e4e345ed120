// Small scan reports for unit tests: findings with a path under a fixed home, and a report around them.
import type { DevelopmentCacheCategory, DevelopmentCacheScanItem, DevelopmentCacheScanReport, SafetyLevel } from '../lib/types';

export function finding(
  id: string,
  category: DevelopmentCacheCategory,
  name: string,
  size: number,
  safety: SafetyLevel = 'Safe',
): DevelopmentCacheScanItem {
  return {
    id,
    category,
    ai_tool_key: null,
    name,
    path: `/home/dev/${id}/${name}`,
    reclaim_paths: [`/home/dev/${id}/${name}`],
    size_bytes: size,
    file_count: 1,
    dir_count: 1,
    safety_level: safety,
    last_modified: null,
  };
}

export function reportOf(items: DevelopmentCacheScanItem[], extra: Partial<DevelopmentCacheScanReport> = {}): DevelopmentCacheScanReport {
  return {
    items,
    categories: [],
    total_size_bytes: items.reduce((n, i) => n + i.size_bytes, 0),
    total_file_count: items.length,
    scanned_path_count: 0,
    failed_path_count: 0,
    skipped_path_count: 0,
    failures_truncated: false,
    started_at: 0,
    duration_ms: 0,
    cancelled: false,
    timed_out: false,
    statistics_complete: true,
    failures: [],
    ...extra,
  };
}
