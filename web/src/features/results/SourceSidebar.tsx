import { memo } from 'react';
import { useTranslation } from 'react-i18next';
import { formatBytes } from '../../lib/format';
import type { EnvironmentGroup } from '../../lib/grouping';
import type { DevelopmentCacheCategory, SafetyLevel } from '../../lib/types';
import { navItemClass } from '../../ui/interactionClasses';
import { mergeClasses } from '../../ui/mergeClasses';
import { CategoryIcon } from './CategoryIcon';
import { categoryInfo, type SafetySums } from './resultsModel';

const levelTones: readonly { level: SafetyLevel; text: string; dot: string }[] = [
  { level: 'Safe', text: 'text-success', dot: 'bg-(--success)' },
  { level: 'Caution', text: 'text-warning', dot: 'bg-(--warning)' },
  { level: 'Danger', text: 'text-destructive', dot: 'bg-destructive' },
];

function SummaryRow({ label, value, text, dot }: { label: string; value: string; text: string; dot: string }) {
  return (
    <div className="flex items-center gap-2 text-xs">
      <span className={mergeClasses('size-1.5 shrink-0 rounded-full', dot)} aria-hidden />
      <span className="min-w-0 flex-1 truncate text-muted-foreground">{label}</span>
      <span className={mergeClasses('shrink-0 font-medium tabular-nums', text)}>{value}</span>
    </div>
  );
}

export const SourceSidebar = memo(function SourceSidebar({
  groups,
  activeCategory,
  totalBytes,
  sums,
  onSelect,
}: {
  /** All eleven groups, in sidebar order. */
  groups: readonly EnvironmentGroup[];
  activeCategory: DevelopmentCacheCategory | null;
  totalBytes: number;
  sums: SafetySums;
  onSelect(category: DevelopmentCacheCategory): void;
}) {
  const { t } = useTranslation();
  // Wide enough for the longest title beside a size of four digits.
  return (
    <aside
      className="flex h-full w-60 shrink-0 flex-col border-r border-border pt-8"
      aria-label={t('workspace.results.sectionTitle')}
      data-testid="results-sidebar"
    >
      <nav className="orlo-results-scroll min-h-0 flex-1 px-2 py-2">
        <ul className="flex flex-col gap-0.5">
          {groups.map((group) => {
            const title = t(categoryInfo(group.category)?.titleKey ?? group.category);
            const size = formatBytes(group.totalBytes);
            const active = group.category === activeCategory;
            return (
              <li key={group.category}>
                <button
                  type="button"
                  disabled={!group.enabled}
                  aria-current={active ? 'true' : undefined}
                  // Named by what it shows, so that speaking the visible text reaches it.
                  aria-description={t('workspace.results.sourceFilterLabel', { label: title, size })}
                  className={mergeClasses(
                    'flex h-9 w-full items-center gap-2 rounded-[8px] px-2 text-left text-[13px] disabled:cursor-not-allowed disabled:opacity-35',
                    navItemClass(active),
                    !group.enabled && 'hover:bg-transparent hover:text-muted-foreground',
                  )}
                  onClick={() => onSelect(group.category)}
                >
                  <CategoryIcon category={group.category} className="size-4 shrink-0" />
                  <span className="min-w-0 flex-1 truncate">{title}</span>{' '}
                  <span className="shrink-0 text-[11px] tabular-nums opacity-80">{size}</span>
                </button>
              </li>
            );
          })}
        </ul>
      </nav>
      <div className="flex shrink-0 flex-col gap-1.5 border-t border-border px-4 py-3" data-testid="results-safety-sums">
        <SummaryRow label={t('workspace.results.totalFound')} value={formatBytes(totalBytes)} text="text-foreground" dot="bg-foreground" />
        {levelTones.map(({ level, text, dot }) => (
          <SummaryRow key={level} label={t(`workspace.safety.${level}`)} value={formatBytes(sums[level])} text={text} dot={dot} />
        ))}
      </div>
    </aside>
  );
});
