// The results' selection model over the scan store: the environment groups of
// the report, and the store's selection kept to findings of enabled groups.
import { buildEnvironmentGroups, type EnvironmentGroup } from '../lib/grouping';
import type { DevelopmentCacheCategory, DevelopmentCacheScanItem, DevelopmentCacheScanReport } from '../lib/types';

export interface ResultSelection {
  environmentGroups: readonly EnvironmentGroup[];
  /** The store's selection, in its order, kept to findings of enabled groups. */
  activeSelectedFindingIds: readonly string[];
  selectedFindingSet: ReadonlySet<string>;
  selectedBytes: number;
  visibleBytes: number;
}

interface Grouped {
  report: DevelopmentCacheScanReport;
  categories: readonly DevelopmentCacheCategory[];
  groups: readonly EnvironmentGroup[];
  visibleFindings: readonly DevelopmentCacheScanItem[];
  visibleIds: ReadonlySet<string>;
  visibleBytes: number;
}

const noGroups: readonly EnvironmentGroup[] = [];

// The groups of the last report and categories asked for: a new selection,
// or leaving the results for the Restore Center and coming back, builds none.
let held: Grouped | null = null;

function grouped(report: DevelopmentCacheScanReport, categories: readonly DevelopmentCacheCategory[]): Grouped {
  if (held && held.report === report && held.categories === categories) return held;
  const groups = buildEnvironmentGroups(report, categories);
  const visibleFindings = groups.filter((g) => g.enabled).flatMap((g) => g.findings);
  held = {
    report,
    categories,
    groups,
    visibleFindings,
    visibleIds: new Set(visibleFindings.map((f) => f.id)),
    visibleBytes: groups.reduce((sum, g) => (g.enabled ? sum + g.totalBytes : sum), 0),
  };
  return held;
}

export function selectionOf(
  report: DevelopmentCacheScanReport | null,
  categories: readonly DevelopmentCacheCategory[],
  selectedFindingIds: readonly string[],
): ResultSelection {
  if (!report) {
    return { environmentGroups: noGroups, activeSelectedFindingIds: [], selectedFindingSet: new Set(), selectedBytes: 0, visibleBytes: 0 };
  }
  const g = grouped(report, categories);
  const activeSelectedFindingIds = selectedFindingIds.filter((id) => g.visibleIds.has(id));
  const selectedFindingSet = new Set(activeSelectedFindingIds);
  const selectedBytes = g.visibleFindings.reduce((sum, f) => (selectedFindingSet.has(f.id) ? sum + f.size_bytes : sum), 0);
  return { environmentGroups: g.groups, activeSelectedFindingIds, selectedFindingSet, selectedBytes, visibleBytes: g.visibleBytes };
}
