// Values the results view derives from its inputs. Pure, so the view only
// binds them and the tables in the tests pin them.
import { safetyLevels, type SafetyLevelInfo } from '../../lib/categoryMeta';
import { developmentCategories, type DevelopmentCategoryInfo } from '../../lib/developmentCategories';
import type { EnvironmentGroup } from '../../lib/grouping';
import type { DevelopmentCacheCategory, DevelopmentCacheScanItem, SafetyLevel, ScheduledScanHistoryEntry } from '../../lib/types';
import type { ApplyProgress, CleanupDialog } from '../../stores/reclaimStore';

/** An expanded scan item draws at most this many finding rows, and a finding at most this many paths. */
export const FINDING_ROW_LIMIT = 120;

/** A count or a number of seconds as a whole number of at least 0; anything not finite is 0. */
export function wholeNonNegative(value: number): number {
  return Number.isFinite(value) && value > 0 ? Math.floor(value) : 0;
}

/** A duration in milliseconds as whole seconds, never below 0; one that cannot be read is 0. */
export function wholeSeconds(durationMs: number): number {
  return Number.isFinite(durationMs) ? Math.max(0, Math.round(durationMs / 1000)) : 0;
}

const categoryInfoByValue = new Map(developmentCategories.map((c) => [c.value, c]));

export function categoryInfo(category: DevelopmentCacheCategory): DevelopmentCategoryInfo | undefined {
  return categoryInfoByValue.get(category);
}

/** A level the page does not know is shown with care rather than as safe. */
export function safetyInfo(level: SafetyLevel): SafetyLevelInfo {
  return safetyLevels[level] ?? safetyLevels.Caution;
}

export type SafetySums = Record<SafetyLevel, number>;

/** Summed sizes per safety level over every finding of every group, enabled or not. */
export function safetySums(groups: readonly EnvironmentGroup[]): SafetySums {
  const sums: SafetySums = { Safe: 0, Caution: 0, Danger: 0 };
  for (const group of groups) {
    for (const f of group.findings) {
      if (Object.hasOwn(sums, f.safety_level)) sums[f.safety_level] += f.size_bytes;
    }
  }
  return sums;
}

/** The entry with the largest start; on a tie the earlier one in the list. */
export function latestHistoryEntry(entries: readonly ScheduledScanHistoryEntry[]): ScheduledScanHistoryEntry | null {
  let latest: ScheduledScanHistoryEntry | null = null;
  for (const entry of entries) {
    if (latest === null || entry.started_at_unix > latest.started_at_unix) latest = entry;
  }
  return latest;
}

/** What the history tooltip's last two lines need of an entry. */
export function historyFigures(entry: ScheduledScanHistoryEntry): {
  reclaimedBytes: number | null;
  deltaBytes: number;
} {
  const reclaimed = entry.cleanup_snapshot?.reclaimed_bytes ?? 0;
  const delta = entry.comparison_to_previous?.total_bytes_delta ?? 0;
  return {
    reclaimedBytes: reclaimed !== 0 && Number.isFinite(reclaimed) ? reclaimed : null,
    deltaBytes: Number.isFinite(delta) ? Math.abs(delta) : 0,
  };
}

/**
 * The finding the inspector shows: in the expanded listed group, or else the
 * first listed group, its first selected finding, else its largest one.
 */
export function inspectedFinding(
  listed: readonly EnvironmentGroup[],
  expandedGroupKey: DevelopmentCacheCategory | null,
  selected: ReadonlySet<string>,
): DevelopmentCacheScanItem | null {
  const group = listed.find((g) => g.category === expandedGroupKey) ?? listed[0];
  if (!group) return null;
  return group.findings.find((f) => selected.has(f.id)) ?? group.findings[0] ?? null;
}

/** Selected findings among the listed groups. */
export function footerCount(listed: readonly EnvironmentGroup[], selected: ReadonlySet<string>): number {
  let count = 0;
  for (const group of listed) for (const f of group.findings) if (selected.has(f.id)) count += 1;
  return count;
}

/** "Release Now" waits for a selection with bytes, and for any release still running or unanswered. */
export function releaseEnabled(selectedBytes: number, dialog: Pick<CleanupDialog, 'status' | 'applyInFlight'>): boolean {
  return selectedBytes > 0 && dialog.status !== 'running' && !dialog.applyInFlight;
}

/** The rows an expanded scan item draws (or the paths a finding draws) and how many are left out. */
export function renderedFindings<T>(findings: readonly T[]): { rows: readonly T[]; hiddenCount: number } {
  if (findings.length <= FINDING_ROW_LIMIT) return { rows: findings, hiddenCount: 0 };
  return { rows: findings.slice(0, FINDING_ROW_LIMIT), hiddenCount: findings.length - FINDING_ROW_LIMIT };
}

/**
 * The paths the results show for a finding: those a release moves, each on
 * its own. An item made by listing a folder carries a pattern as its `path`,
 * which is no folder at all; a report that names no reclaim path gives the
 * path itself.
 */
export function releasedPaths(finding: Pick<DevelopmentCacheScanItem, 'path' | 'reclaim_paths'>): readonly string[] {
  const paths = finding.reclaim_paths;
  return Array.isArray(paths) && paths.length > 0 ? paths : [finding.path];
}

/** The element id of a finding's check box, which its path and size labels point at. */
export function findingCheckboxId(prefix: string, findingId: string): string {
  return `${prefix}-${findingId.replace(/[^A-Za-z0-9_-]/g, '-')}`;
}

/** Whole minutes and the remaining seconds. */
export function minutesAndSeconds(totalSeconds: number): { minutes: number; seconds: number } {
  const s = wholeNonNegative(totalSeconds);
  return { minutes: Math.floor(s / 60), seconds: s % 60 };
}

/** mm:ss with at least two digits each: 65 reads 01:05, 6,000 reads 100:00. */
export function formatElapsed(totalSeconds: number): string {
  const { minutes, seconds } = minutesAndSeconds(totalSeconds);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${two(minutes)}:${two(seconds)}`;
}

/** A percentage rounded (halves up) and held to 0..100; anything not finite is 0. */
export function displayPercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.min(100, Math.max(0, Math.round(value)));
}

export interface DialogFigures {
  percent: number;
  remaining: number;
  elapsed: string;
}

export function dialogFigures(
  progress: Pick<ApplyProgress, 'progressPercent' | 'totalItems' | 'completedItems' | 'elapsedTime'>,
): DialogFigures {
  return {
    percent: displayPercent(progress.progressPercent),
    remaining: Math.max(0, wholeNonNegative(progress.totalItems) - wholeNonNegative(progress.completedItems)),
    elapsed: formatElapsed(progress.elapsedTime),
  };
}
