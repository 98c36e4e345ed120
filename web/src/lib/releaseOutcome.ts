// What a release leaves of the report the user released from: the page does
// not scan again, so it takes out what the release moved itself.
import type { DevelopmentCacheScanItem, DevelopmentCacheScanReport, ReclaimResult, RestoreEntry } from './types';

/** How a release ended, as far as the page can tell. */
export interface ReleaseEnd {
  /** The ids sent with `reclaim_apply`. */
  sentIds: readonly string[];
  /** The answer's result; null for a stopped or failed release. */
  result: ReclaimResult | null;
  /** Restore-area entries this release moved in, when the answer alone cannot tell. */
  moved: readonly RestoreEntry[];
}

export interface ReportAfterRelease {
  report: DevelopmentCacheScanReport;
  selectedFindingIds: string[];
}

/** The paths a release of the item moves. */
export function releasePathsOf(item: Pick<DevelopmentCacheScanItem, 'path' | 'reclaim_paths'>): string[] {
  return item.reclaim_paths && item.reclaim_paths.length > 0 ? item.reclaim_paths : [item.path];
}

// The restore area records a path in its normal form: "/a/b/" comes back as "/a/b".
const samePath = (path: string) => (path.length > 1 ? path.replace(/\/+$/, '') : path);

/**
 * Whether the answer alone tells what moved: not after a stop or a failure,
 * and not when a finding of several paths failed, some of which may have moved.
 */
export function answerTellsAll(result: ReclaimResult | null, report: DevelopmentCacheScanReport): boolean {
  if (!result) return false;
  const failed = new Set(
    (Array.isArray(result.entries) ? result.entries : []).filter((e) => e.status === 'Failed').map((e) => e.finding_id),
  );
  if (failed.size === 0) return true;
  return !report.items.some((item) => failed.has(item.id) && releasePathsOf(item).length > 1);
}

const minus = (a: number, b: number) => Math.max(0, a - b);

/**
 * The report and selection after a release: items whose paths all moved are
 * gone and leave the selection; an item of which some paths moved keeps the
 * others, less the size and files the restore area holds of the moved ones.
 * A failed item stays as it was, selected or not. Null when nothing moved.
 */
export function reportAfterRelease(
  report: DevelopmentCacheScanReport,
  selectedFindingIds: readonly string[],
  end: ReleaseEnd,
): ReportAfterRelease | null {
  const sent = new Set(end.sentIds);
  const statusOf = new Map(
    (end.result && Array.isArray(end.result.entries) ? end.result.entries : []).map((e) => [e.finding_id, e.status]),
  );
  const moved = new Map<string, RestoreEntry>();
  for (const entry of end.moved) moved.set(samePath(entry.original_path), entry);

  const gone = new Set<string>();
  const changed = new Map<string, DevelopmentCacheScanItem>();
  for (const item of report.items) {
    if (!sent.has(item.id)) continue;
    if (statusOf.get(item.id) === 'Succeeded') {
      gone.add(item.id);
      continue;
    }
    const paths = releasePathsOf(item);
    const left = paths.filter((p) => !moved.has(samePath(p)));
    if (left.length === paths.length) continue;
    if (left.length === 0) {
      gone.add(item.id);
      continue;
    }
    let bytes = 0;
    let files = 0;
    for (const p of paths) {
      const entry = moved.get(samePath(p));
      if (!entry) continue;
      bytes += entry.size_bytes;
      files += entry.file_count;
    }
    changed.set(item.id, {
      ...item,
      reclaim_paths: left,
      size_bytes: minus(item.size_bytes, bytes),
      file_count: minus(item.file_count, files),
    });
  }
  if (gone.size === 0 && changed.size === 0) return null;

  // The category summaries and the report's totals lose what left the items.
  const loss = new Map<string, { items: number; bytes: number; files: number; dirs: number }>();
  const lose = (category: string, items: number, bytes: number, files: number, dirs: number) => {
    const held = loss.get(category) ?? { items: 0, bytes: 0, files: 0, dirs: 0 };
    loss.set(category, { items: held.items + items, bytes: held.bytes + bytes, files: held.files + files, dirs: held.dirs + dirs });
  };
  const items: DevelopmentCacheScanItem[] = [];
  for (const item of report.items) {
    if (gone.has(item.id)) {
      lose(item.category, 1, item.size_bytes, item.file_count, item.dir_count);
      continue;
    }
    const after = changed.get(item.id);
    if (after) lose(item.category, 0, item.size_bytes - after.size_bytes, item.file_count - after.file_count, 0);
    items.push(after ?? item);
  }
  let bytes = 0;
  let files = 0;
  for (const l of loss.values()) {
    bytes += l.bytes;
    files += l.files;
  }
  const categories = report.categories.map((summary) => {
    const l = loss.get(summary.category);
    if (!l) return summary;
    return {
      ...summary,
      item_count: minus(summary.item_count, l.items),
      total_size_bytes: minus(summary.total_size_bytes, l.bytes),
      file_count: minus(summary.file_count, l.files),
      dir_count: minus(summary.dir_count, l.dirs),
    };
  });
  return {
    report: {
      ...report,
      items,
      categories,
      total_size_bytes: minus(report.total_size_bytes, bytes),
      total_file_count: minus(report.total_file_count, files),
    },
    selectedFindingIds: selectedFindingIds.filter((id) => !gone.has(id)),
  };
}
