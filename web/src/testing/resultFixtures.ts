// Report records for the results view's unit and browser tests.
import type { DevelopmentCacheScanItem, ScheduledScanHistoryEntry } from '../lib/types';

export const MiB = 1024 * 1024;
export const GiB = 1024 * MiB;

/** A Safe node_modules folder of 1 MiB under the user's work folder, unless told otherwise. */
export function finding(id: string, over: Partial<DevelopmentCacheScanItem> = {}): DevelopmentCacheScanItem {
  const path = over.path ?? `/Users/me/work/${id}/node_modules`;
  return {
    id,
    category: 'NodeFrontend',
    ai_tool_key: null,
    name: 'node_modules',
    path,
    // A plain item moves its own path.
    reclaim_paths: [path],
    size_bytes: MiB,
    file_count: 2,
    dir_count: 1,
    safety_level: 'Safe',
    last_modified: 1_700_000_000,
    ...over,
  };
}

export function historyEntry(
  startedAtUnix: number,
  trigger: string,
  over: Partial<ScheduledScanHistoryEntry> = {},
): ScheduledScanHistoryEntry {
  return {
    started_at_unix: startedAtUnix,
    duration_seconds: 3,
    trigger,
    status: 'Completed',
    roots: ['~/'],
    finding_count: 42,
    total_bytes: 0,
    error_message: null,
    comparison_to_previous: null,
    cleanup_snapshot: null,
    ...over,
  };
}
