import { ArrowLeft, History, RotateCw, ShieldAlert } from 'lucide-react';
import { useMemo } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { currentLanguage } from '../../i18n/i18n';
import { formatBytes, formatCalendarDate, permissionFailurePaths } from '../../lib/format';
import type { ScheduledScanHistoryEntry } from '../../lib/types';
import { platformStore, selectIsMacos } from '../../stores/platformStore';
import { Button } from '../../ui/Button';
import { ViewHeading } from '../../ui/ViewHeading';
import { HEADER_TIP_DELAY_MS, HoverTip } from './HoverTip';
import type { ResultsPageProps } from './ResultsPage';
import { historyFigures, latestHistoryEntry, minutesAndSeconds, wholeNonNegative } from './resultsModel';

/** The permission tooltip lists this many paths; its title counts all of them. */
const LISTED_PERMISSION_PATHS = 5;

const iconButtonClass = 'orlo-icon-action size-7 shrink-0 rounded-full [&_svg]:size-4';
const tipClass = 'flex max-w-[22.5rem] flex-col gap-1';

export type ResultsHeaderProps = Pick<
  ResultsPageProps,
  | 'scannedPathCount'
  | 'failedPathCount'
  | 'skippedPathCount'
  | 'scanDurationSeconds'
  | 'scanFailures'
  | 'scanHistory'
  | 'scanHistoryLoading'
  | 'scanHistoryErrorMessage'
  | 'onOpenSystemSettings'
  | 'onBack'
  | 'onRestartScan'
>;

function HistoryTip({
  entries,
  loading,
  errorMessage,
}: {
  entries: readonly ScheduledScanHistoryEntry[];
  loading: boolean;
  errorMessage: string;
}) {
  const { t } = useTranslation();
  const latest = useMemo(() => latestHistoryEntry(entries), [entries]);
  let body;
  if (loading) {
    body = <p className="text-muted-foreground">{t('workspace.results.history.loading')}</p>;
  } else if (errorMessage) {
    body = <p className="text-danger [overflow-wrap:anywhere]">{errorMessage}</p>;
  } else if (latest) {
    const { reclaimedBytes, deltaBytes } = historyFigures(latest);
    body = (
      <div className="flex flex-col text-muted-foreground [overflow-wrap:anywhere]">
        <p>{formatCalendarDate(latest.started_at_unix, currentLanguage())}</p>
        <p>{t('workspace.results.history.trigger', { trigger: latest.trigger })}</p>
        <p>{t('workspace.results.history.bytes', { bytes: formatBytes(latest.total_bytes) })}</p>
        <p>
          {reclaimedBytes !== null
            ? t('workspace.results.history.reclaimed', { size: formatBytes(reclaimedBytes) })
            : t('workspace.results.history.findingCount', { count: latest.finding_count })}
        </p>
        <p>{t('workspace.results.history.trendHint', { delta: formatBytes(deltaBytes) })}</p>
      </div>
    );
  }
  return (
    <div className={tipClass} data-testid="results-history-tip">
      <p className="font-semibold text-popover-foreground">{t('workspace.results.history.title')}</p>
      {body}
    </div>
  );
}

/** The notice's title: macOS withholds paths by its privacy settings, other systems by the files' own permissions. */
const permissionTitleKey = (macos: boolean) =>
  macos ? 'workspace.results.permissionNotice.title' : 'workspace.results.permissionNotice.unreadableTitle';

function PermissionTip({ paths, macos }: { paths: readonly string[]; macos: boolean }) {
  const { t } = useTranslation();
  return (
    <div className={tipClass} data-testid="results-permission-tip">
      <p className="font-semibold text-warning">{t(permissionTitleKey(macos), { count: paths.length })}</p>
      <p className="text-muted-foreground">{t('workspace.results.permissionNotice.description')}</p>
      <ul className="max-h-24 overflow-y-auto font-mono text-[11px]">
        {paths.slice(0, LISTED_PERMISSION_PATHS).map((path) => (
          <li key={path} className="truncate">
            {path}
          </li>
        ))}
      </ul>
      <p className="text-warning">
        {t(macos ? 'workspace.results.permissionNotice.openSettings' : 'workspace.results.permissionNotice.openPermissionsTab')}
      </p>
    </div>
  );
}

export function ResultsHeader(props: ResultsHeaderProps) {
  const { t } = useTranslation();
  const permissionPaths = useMemo(() => permissionFailurePaths(props.scanFailures), [props.scanFailures]);
  const showHistory = props.scanHistoryLoading || props.scanHistoryErrorMessage !== '' || props.scanHistory.length > 0;
  const { minutes, seconds } = minutesAndSeconds(props.scanDurationSeconds);
  const historyTitle = t('workspace.results.history.title');
  const macos = useStore(platformStore, selectIsMacos);
  const permissionTitle = t(permissionTitleKey(macos), { count: permissionPaths.length });

  return (
    <header className="flex h-8 min-w-0 shrink-0 items-center gap-2" data-testid="results-header">
      <ViewHeading className="glass-title shrink-0 text-base font-semibold">{t('workspace.results.sectionTitle')}</ViewHeading>
      {showHistory && (
        <HoverTip
          side="right"
          delayMs={HEADER_TIP_DELAY_MS}
          content={
            <HistoryTip entries={props.scanHistory} loading={props.scanHistoryLoading} errorMessage={props.scanHistoryErrorMessage} />
          }
        >
          <button type="button" className={iconButtonClass} aria-label={historyTitle} title={historyTitle}>
            <History />
          </button>
        </HoverTip>
      )}
      {permissionPaths.length > 0 && (
        <HoverTip side="right" delayMs={HEADER_TIP_DELAY_MS} content={<PermissionTip paths={permissionPaths} macos={macos} />}>
          <button
            type="button"
            className={iconButtonClass}
            data-tone="warning"
            aria-label={permissionTitle}
            title={permissionTitle}
            onClick={props.onOpenSystemSettings}
          >
            <ShieldAlert />
          </button>
        </HoverTip>
      )}
      <p className="min-w-0 flex-1 truncate text-xs text-muted-foreground" data-testid="results-summary">
        {t('workspace.results.scanSummaryCompact', {
          scanned: wholeNonNegative(props.scannedPathCount),
          failed: wholeNonNegative(props.failedPathCount),
          skipped: wholeNonNegative(props.skippedPathCount),
          duration: t('workspace.duration.minutesSeconds', { minutes, seconds }),
        })}
      </p>
      <Button variant="outline" size="sm" onClick={props.onBack}>
        <ArrowLeft />
        {t('workspace.common.back')}
      </Button>
      <Button variant="outline" size="sm" onClick={props.onRestartScan}>
        <RotateCw />
        {t('workspace.results.restartScan')}
      </Button>
    </header>
  );
}
