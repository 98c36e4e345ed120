import { useMemo, useRef } from 'react';
import { useStore } from 'zustand';
import { buildEnvironmentGroups, type EnvironmentGroup } from '../../lib/grouping';
import type { DevelopmentCacheCategory, DevelopmentCacheScanReport } from '../../lib/types';
import { scanStore } from '../../stores/scanStore';
import { selectEnabledDevelopmentCategories, settingsStore } from '../../stores/settingsStore';

export interface ResultSelection {
  environmentGroups: readonly EnvironmentGroup[];
  /** The store's selection, in its order, kept to findings of enabled groups. */
  activeSelectedFindingIds: readonly string[];
  selectedFindingSet: ReadonlySet<string>;
  selectedBytes: number;
  visibleBytes: number;
}

const noGroups: readonly EnvironmentGroup[] = [];

interface GroupCache {
  report: DevelopmentCacheScanReport;
  categories: readonly DevelopmentCacheCategory[];
  groups: readonly EnvironmentGroup[];
}

/**
 * The results selection model. Groups are built only while the results can
 * show (`prepare`), and only again when the report or the enabled categories
 * change, so leaving for the Restore Center and coming back costs nothing.
 */
export function useResultSelection(prepare: boolean): ResultSelection {
  const report = useStore(scanStore, (s) => s.report);
  const categories = useStore(settingsStore, selectEnabledDevelopmentCategories);
  const selectedFindingIds = useStore(scanStore, (s) => s.selectedFindingIds);
  const cache = useRef<GroupCache | null>(null);

  const environmentGroups = useMemo(() => {
    if (!prepare || !report) return noGroups;
    const held = cache.current;
    if (held && held.report === report && held.categories === categories) return held.groups;
    const groups = buildEnvironmentGroups(report, categories);
    cache.current = { report, categories, groups };
    return groups;
  }, [prepare, report, categories]);

  const visibleFindings = useMemo(() => environmentGroups.filter((g) => g.enabled).flatMap((g) => g.findings), [environmentGroups]);

  // Built with the groups, not with every change of the selection.
  const visibleIds = useMemo(() => new Set(visibleFindings.map((f) => f.id)), [visibleFindings]);

  const activeSelectedFindingIds = useMemo(
    () => selectedFindingIds.filter((id) => visibleIds.has(id)),
    [visibleIds, selectedFindingIds],
  );

  const selectedFindingSet = useMemo(() => new Set(activeSelectedFindingIds), [activeSelectedFindingIds]);

  const selectedBytes = useMemo(
    () => visibleFindings.reduce((sum, f) => (selectedFindingSet.has(f.id) ? sum + f.size_bytes : sum), 0),
    [visibleFindings, selectedFindingSet],
  );

  const visibleBytes = useMemo(
    () => environmentGroups.reduce((sum, g) => (g.enabled ? sum + g.totalBytes : sum), 0),
    [environmentGroups],
  );

  return { environmentGroups, activeSelectedFindingIds, selectedFindingSet, selectedBytes, visibleBytes };
}
