import { useId } from 'react';
import { useTranslation } from 'react-i18next';
import { formatBytes, formatDate } from '../../lib/format';
import type { DevelopmentCacheScanItem } from '../../lib/types';
import { mergeClasses } from '../../ui/mergeClasses';
import { releasedPaths, renderedFindings, safetyInfo } from './resultsModel';

function Figure({ label, value }: { label: string; value: string }) {
  return (
    <div className="flex items-center justify-between gap-3 text-xs">
      <span className="text-muted-foreground">{label}</span>
      <span className="font-medium tabular-nums">{value}</span>
    </div>
  );
}

const pathClass = 'truncate font-mono text-[11px] text-muted-foreground';

/** The paths a release of the finding moves, unshortened, each on its own line. */
function InspectedPaths({ finding }: { finding: DevelopmentCacheScanItem | null }) {
  const { t } = useTranslation();
  if (!finding) {
    return (
      <p className={pathClass} data-testid="results-inspector-path">
        {t('workspace.results.inspector.emptyPath')}
      </p>
    );
  }
  const all = releasedPaths(finding);
  if (all.length === 1) {
    return (
      <p className={pathClass} data-testid="results-inspector-path" title={all[0]}>
        {all[0]}
      </p>
    );
  }
  const { rows: paths, hiddenCount } = renderedFindings(all);
  return (
    <>
      <ul className="orlo-results-scroll max-h-32" data-testid="results-inspector-path">
        {paths.map((path, i) => (
          <li key={`${i}:${path}`} className={pathClass} title={path}>
            {path}
          </li>
        ))}
      </ul>
      {hiddenCount > 0 && (
        <p className="pt-1 text-[11px] text-muted-foreground" data-testid="results-inspector-paths-limit">
          {t('workspace.results.pathsRenderLimit', { count: hiddenCount })}
        </p>
      )}
    </>
  );
}

export function Inspector({ finding }: { finding: DevelopmentCacheScanItem | null }) {
  const { t } = useTranslation();
  const level = finding ? safetyInfo(finding.safety_level) : null;
  const titleId = useId();
  return (
    <aside
      className="hidden h-full w-72 shrink-0 flex-col border-l border-border lg:flex"
      aria-labelledby={titleId}
      data-testid="results-inspector"
    >
      <div
        className="mx-3 mt-8 shrink-0 rounded-[10px] border border-border/70 bg-card/60 px-3 py-2.5"
        data-testid="results-inspector-header"
      >
        <h2 id={titleId} className="text-[13px] font-semibold">
          {t('workspace.results.inspector.title')}
        </h2>
        <InspectedPaths finding={finding} />
      </div>
      <div className="orlo-results-scroll min-h-0 flex-1 px-3 py-3">
        {finding && level ? (
          <div className="flex flex-col gap-3">
            <div className={mergeClasses('rounded-[10px] border px-3 py-2 text-xs font-medium', level.toneClasses)}>
              {t('workspace.results.inspector.safety', { level: t(level.labelKey) })}
            </div>
            <Figure label={t('workspace.results.inspector.size')} value={formatBytes(finding.size_bytes)} />
            <Figure label={t('workspace.results.inspector.items')} value={String(finding.file_count + finding.dir_count)} />
            <Figure label={t('workspace.results.inspector.lastUsed')} value={formatDate(finding.last_modified)} />
          </div>
        ) : (
          <p className="text-xs leading-5 text-muted-foreground">{t('workspace.results.inspector.emptyDescription')}</p>
        )}
      </div>
    </aside>
  );
}
