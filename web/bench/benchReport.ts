// Development-cache reports of a chosen size for the page bench, shaped as the
// backend writes them (with the fields the page does not read), the same
// bytes for the same arguments.
import { categoryOrder, defaultEnabledDevelopmentCategories } from '../src/lib/developmentCategories';
import type {
  DevelopmentCacheCategory,
  DevelopmentCacheCategorySummary,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanReport,
  SafetyLevel,
} from '../src/lib/types';

export interface ReportShape {
  findings: number;
  scanItems: number;
  /** Findings of the first scan item, the largest; the rest share what is left evenly. */
  largestItemFindings: number;
}

/** The scan item with the most findings: its category (the largest group) and its name. */
export const largestItem = { category: 'NodeFrontend' as DevelopmentCacheCategory, name: 'node_modules' };

// What the backend writes beside the fields the page reads.
type WireItem = DevelopmentCacheScanItem & { reclaim_paths: string[]; description: string; recommendation: string };

const levels: SafetyLevel[] = ['Safe', 'Safe', 'Caution', 'Safe', 'Caution', 'Safe', 'Safe', 'Danger', 'Safe', 'Caution'];

export function benchReport(shape: ReportShape): DevelopmentCacheScanReport {
  const categories = defaultEnabledDevelopmentCategories;
  const rest = shape.findings - shape.largestItemFindings;
  const others = shape.scanItems - 1;
  let seed = 0x2545f491;
  const next = () => {
    seed = (Math.imul(seed, 1103515245) + 12345) >>> 0;
    return seed;
  };
  const items: WireItem[] = [];
  for (let s = 0; s < shape.scanItems; s++) {
    const category = s === 0 ? largestItem.category : categories[s % categories.length]!;
    const name = s === 0 ? largestItem.name : `${category.toLowerCase()}-cache-${s}`;
    const count = s === 0 ? shape.largestItemFindings : Math.floor(rest / others) + (s <= rest % others ? 1 : 0);
    const level = s === 0 ? 'Caution' : levels[s % levels.length]!;
    for (let f = 0; f < count; f++) {
      const path = `/home/bench/workspace/project-${(s * 7919 + f) % 997}/packages/module-${f % 31}/${name}/${f}`;
      // The largest group is also the largest by bytes.
      const size = 4096 + (next() % (48 << 20)) * (category === largestItem.category ? 3 : 1);
      items.push({
        id: `${category.toLowerCase()}-${s.toString(16)}-${f.toString(16).padStart(4, '0')}`,
        category,
        ai_tool_key: category === 'AiTools' ? 'codex' : null,
        name,
        path,
        reclaim_paths: [path],
        size_bytes: size,
        file_count: 1 + (next() % 5000),
        dir_count: 1 + (next() % 400),
        safety_level: level,
        description: `${category} 缓存目录，可由工具重新生成。`,
        recommendation: `${level}：按安全等级处理；删除后可在恢复中心找回。`,
        last_modified: 1_760_000_000 + (next() % 10_000_000),
      });
    }
  }
  // Largest first, equal sizes by path, as the backend lists them.
  items.sort((a, b) => b.size_bytes - a.size_bytes || (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  const summaries: DevelopmentCacheCategorySummary[] = categoryOrder.map((category) => {
    const mine = items.filter((i) => i.category === category);
    return {
      category,
      title: category,
      item_count: mine.length,
      file_count: mine.reduce((n, i) => n + i.file_count, 0),
      dir_count: mine.reduce((n, i) => n + i.dir_count, 0),
      total_size_bytes: mine.reduce((n, i) => n + i.size_bytes, 0),
    };
  });
  return {
    items,
    categories: summaries,
    total_size_bytes: items.reduce((n, i) => n + i.size_bytes, 0),
    total_file_count: items.reduce((n, i) => n + i.file_count, 0),
    scanned_path_count: shape.scanItems,
    failed_path_count: 0,
    skipped_path_count: 0,
    failures_truncated: false,
    started_at: 1_770_000_000,
    duration_ms: 2000,
    cancelled: false,
    timed_out: false,
    statistics_complete: true,
    failures: [],
  };
}
