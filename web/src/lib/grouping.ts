import { categoryOrder } from './developmentCategories';
import { worseSafetyLevel } from './categoryMeta';
import type {
  AiToolRuleConfig,
  DevelopmentCacheCategory,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanReport,
  SafetyLevel,
} from './types';

export interface ScanItemGroup {
  key: string;
  label: string;
  totalBytes: number;
  fileCount: number;
  dirCount: number;
  findingCount: number;
  safetyLevel: SafetyLevel;
  findings: DevelopmentCacheScanItem[];
}

export interface EnvironmentGroup {
  category: DevelopmentCacheCategory;
  enabled: boolean;
  totalBytes: number;
  fileCount: number;
  dirCount: number;
  findingCount: number;
  findings: DevelopmentCacheScanItem[];
  scanItems: ScanItemGroup[];
}

// Array.prototype.sort is stable, so equal sizes keep their earlier order.
const bySizeDesc = (a: DevelopmentCacheScanItem, b: DevelopmentCacheScanItem) => b.size_bytes - a.size_bytes;

function scanItemsOf(category: DevelopmentCacheCategory, findings: DevelopmentCacheScanItem[]): ScanItemGroup[] {
  const byName = new Map<string, ScanItemGroup>();
  for (const f of findings) {
    let group = byName.get(f.name);
    if (!group) {
      group = {
        key: `${category}::${f.name}`,
        label: f.name,
        totalBytes: 0,
        fileCount: 0,
        dirCount: 0,
        findingCount: 0,
        safetyLevel: f.safety_level,
        findings: [],
      };
      byName.set(f.name, group);
    }
    group.totalBytes += f.size_bytes;
    group.fileCount += f.file_count;
    group.dirCount += f.dir_count;
    group.findingCount += 1;
    group.findings.push(f);
    group.safetyLevel = worseSafetyLevel(group.safetyLevel, f.safety_level);
  }
  return [...byName.values()].sort((a, b) => b.totalBytes - a.totalBytes);
}

/** The eleven groups in category order, whether or not they have findings. */
export function buildEnvironmentGroups(
  report: Pick<DevelopmentCacheScanReport, 'items' | 'categories'> | null | undefined,
  enabledCategories: readonly DevelopmentCacheCategory[],
): EnvironmentGroup[] {
  const items = report?.items ?? [];
  const summaries = report?.categories ?? [];
  return categoryOrder.map((category) => {
    const findings = items.filter((i) => i.category === category).sort(bySizeDesc);
    const summary = summaries.find((s) => s.category === category);
    const sum = (field: 'size_bytes' | 'file_count' | 'dir_count') => findings.reduce((n, f) => n + f[field], 0);
    return {
      category,
      enabled: enabledCategories.includes(category),
      totalBytes: summary ? summary.total_size_bytes : sum('size_bytes'),
      fileCount: summary ? summary.file_count : sum('file_count'),
      dirCount: summary ? summary.dir_count : sum('dir_count'),
      findingCount: summary ? summary.item_count : findings.length,
      findings,
      scanItems: scanItemsOf(category, findings),
    };
  });
}

/** The middle list: enabled groups with something found, largest first, ties in category order. */
export function listOrder(groups: readonly EnvironmentGroup[]): EnvironmentGroup[] {
  return groups.filter((g) => g.enabled && g.totalBytes > 0).sort((a, b) => b.totalBytes - a.totalBytes);
}

/** The source sidebar: enabled before the rest; within each, non-empty before empty, larger first. */
export function sidebarOrder(groups: readonly EnvironmentGroup[]): EnvironmentGroup[] {
  const part = (enabled: boolean) => groups.filter((g) => g.enabled === enabled).sort((a, b) => b.totalBytes - a.totalBytes);
  return [...part(true), ...part(false)];
}

export function isAiToolCleanupAllowed(
  finding: Pick<DevelopmentCacheScanItem, 'category' | 'ai_tool_key'>,
  rules: readonly AiToolRuleConfig[],
): boolean {
  if (finding.category !== 'AiTools' || !finding.ai_tool_key) return true;
  const rule = rules.find((r) => r.key === finding.ai_tool_key);
  return rule ? rule.cleanup_enabled : true;
}

/** The ids a group's or scan item's check box acts on: never a Danger finding. */
export function selectableFindingIds(findings: readonly DevelopmentCacheScanItem[], rules: readonly AiToolRuleConfig[]): string[] {
  return findings.filter((f) => f.safety_level !== 'Danger' && isAiToolCleanupAllowed(f, rules)).map((f) => f.id);
}

export type CheckState = 'disabled' | 'checked' | 'indeterminate' | 'unchecked';

export function checkState(selectable: readonly string[], selected: ReadonlySet<string>): CheckState {
  if (selectable.length === 0) return 'disabled';
  const k = selectable.filter((id) => selected.has(id)).length;
  if (k === selectable.length) return 'checked';
  return k > 0 ? 'indeterminate' : 'unchecked';
}

/**
 * The selection after a click on a check box acting on `ids`: all selected
 * means they leave; otherwise the missing ones join at the end in list order.
 */
export function toggleSelection(current: readonly string[], selected: ReadonlySet<string>, ids: readonly string[]): string[] {
  if (ids.length > 0 && ids.every((id) => selected.has(id))) {
    const leaving = new Set(ids);
    return current.filter((id) => !leaving.has(id));
  }
  const held = new Set(current);
  const added: string[] = [];
  for (const id of ids) {
    if (!held.has(id)) {
      held.add(id);
      added.push(id);
    }
  }
  return [...current, ...added];
}
