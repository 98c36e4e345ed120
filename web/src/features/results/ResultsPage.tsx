import { ArchiveRestore } from 'lucide-react';
import { useIsPresent } from 'motion/react';
import { useCallback, useId, useLayoutEffect, useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { formatBytes } from '../../lib/format';
import { listOrder, sidebarOrder, type EnvironmentGroup } from '../../lib/grouping';
import type { DevelopmentCacheCategory, DevelopmentCacheScanFailure, ScheduledScanHistoryEntry } from '../../lib/types';
import { flowStore } from '../../stores/flowStore';
import { cleanupDialogOf, reclaimStore, type CleanupDialog } from '../../stores/reclaimStore';
import { selectionOf } from '../../stores/resultSelection';
import { scanStore } from '../../stores/scanStore';
import { selectAiToolRules, selectEnabledDevelopmentCategories, settingsStore } from '../../stores/settingsStore';
import { Button } from '../../ui/Button';
import { CategoryList } from './CategoryList';
import { HEADER_TIP_DELAY_MS, TipProvider } from './HoverTip';
import { Inspector } from './Inspector';
import { ReleaseDialog } from './ReleaseDialog';
import { ResultsHeader } from './ResultsHeader';
import { footerCount, inspectedFinding, releaseEnabled, safetySums, wholeSeconds } from './resultsModel';
import { SourceSidebar } from './SourceSidebar';
import './results.css';

export interface ResultsPageProps {
  environmentGroups: readonly EnvironmentGroup[];
  selectedFindingSet: ReadonlySet<string>;
  totalBytes: number;
  selectedBytes: number;
  scannedPathCount: number;
  failedPathCount: number;
  skippedPathCount: number;
  scanDurationSeconds: number;
  scanFailures: readonly DevelopmentCacheScanFailure[];
  scanHistory: readonly ScheduledScanHistoryEntry[];
  scanHistoryLoading: boolean;
  scanHistoryErrorMessage: string;
  cleanupDialog: CleanupDialog;
  onCancelCleanup(): void;
  onImmediateRelease(): void;
  onOpenCleanupRestore(): void;
  onOpenSystemSettings(): void;
  onReturnHomeAfterCleanup(): void;
  /** The toggle rule over the given finding ids. */
  onToggleGroup(ids: readonly string[]): void;
  onRestartScan(): void;
  onBack(): void;
}

const toggled = <T,>(current: T | null, key: T): T | null => (current === key ? null : key);

const noFailures: DevelopmentCacheScanFailure[] = [];

// Counts from outside are shown as given when they are usable numbers, else as 0.
const count = (value: number | undefined) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);

/** The view's inputs from the stores. */
function useResultsProps(): ResultsPageProps {
  const report = useStore(scanStore, (s) => s.report);
  const categories = useStore(settingsStore, selectEnabledDevelopmentCategories);
  const selectedIds = useStore(scanStore, (s) => s.selectedFindingIds);
  const scanHistory = useStore(flowStore, (s) => s.scanHistory);
  const scanHistoryLoading = useStore(flowStore, (s) => s.scanHistoryLoading);
  const scanHistoryErrorMessage = useStore(flowStore, (s) => s.scanHistoryErrorMessage);
  const applyStatus = useStore(reclaimStore, (s) => s.applyStatus);
  const applyProgress = useStore(reclaimStore, (s) => s.applyProgress);
  const result = useStore(reclaimStore, (s) => s.result);
  const applyErrorMessage = useStore(reclaimStore, (s) => s.applyErrorMessage);
  const applyInFlight = useStore(reclaimStore, (s) => s.applyInFlight);

  const selection = useMemo(() => selectionOf(report, categories, selectedIds), [report, categories, selectedIds]);
  const cleanupDialog = useMemo(
    () => cleanupDialogOf({ applyStatus, applyProgress, result, applyErrorMessage, applyInFlight }),
    [applyStatus, applyProgress, result, applyErrorMessage, applyInFlight],
  );
  return useMemo(() => {
    const flow = flowStore.getState();
    return {
      environmentGroups: selection.environmentGroups,
      selectedFindingSet: selection.selectedFindingSet,
      totalBytes: selection.visibleBytes,
      selectedBytes: selection.selectedBytes,
      scannedPathCount: count(report?.scanned_path_count),
      failedPathCount: count(report?.failed_path_count),
      skippedPathCount: count(report?.skipped_path_count),
      scanDurationSeconds: wholeSeconds(report?.duration_ms ?? 0),
      scanFailures: report?.failures ?? noFailures,
      scanHistory,
      scanHistoryLoading,
      scanHistoryErrorMessage,
      cleanupDialog,
      onCancelCleanup: flow.cancelRelease,
      onImmediateRelease: flow.release,
      onOpenCleanupRestore: flow.openRestoreAfterRelease,
      onOpenSystemSettings: flow.openSystemSettings,
      onReturnHomeAfterCleanup: flow.returnHomeAfterRelease,
      onToggleGroup: flow.toggleFindings,
      onRestartScan: flow.restartScan,
      onBack: flow.returnToHome,
    };
  }, [selection, report, scanHistory, scanHistoryLoading, scanHistoryErrorMessage, cleanupDialog]);
}

/** `value` while the view is shown; while it leaves, what it showed last, so its exit shows no emptied state. */
function useHeldWhileLeaving<T>(value: T): T {
  const present = useIsPresent();
  const [held, setHeld] = useState(value);
  if (present && held !== value) setHeld(value);
  return present ? value : held;
}

/** The results view over the stores. */
export default function ResultsPage() {
  return <ResultsPageView {...useHeldWhileLeaving(useResultsProps())} />;
}

export function ResultsPageView(props: ResultsPageProps) {
  const { t } = useTranslation();
  const { environmentGroups: groups, selectedFindingSet: selected, cleanupDialog } = props;
  // The one expanded group is also the sidebar's current entry.
  const [expandedGroupKey, setExpandedGroupKey] = useState<DevelopmentCacheCategory | null>(null);
  const [expandedScanItemKey, setExpandedScanItemKey] = useState<string | null>(null);
  const findingCheckboxIdPrefix = useId();
  const aiToolRules = useStore(settingsStore, selectAiToolRules);

  const listed = useMemo(() => listOrder(groups), [groups]);
  const sidebar = useMemo(() => sidebarOrder(groups), [groups]);
  const sums = useMemo(() => safetySums(groups), [groups]);
  const selectedCount = useMemo(() => footerCount(listed, selected), [listed, selected]);
  const inspected = useMemo(() => inspectedFinding(listed, expandedGroupKey, selected), [listed, expandedGroupKey, selected]);

  const toggleGroup = useCallback((category: DevelopmentCacheCategory) => setExpandedGroupKey((k) => toggled(k, category)), []);
  const toggleScanItem = useCallback((key: string) => setExpandedScanItemKey((k) => toggled(k, key)), []);
  // The toggle is made anew with every selection; the rows get one that stays
  // the same and calls the latest, so only rows whose own state moved redraw.
  const latestToggle = useRef(props.onToggleGroup);
  useLayoutEffect(() => {
    latestToggle.current = props.onToggleGroup;
  });
  const toggleFindings = useCallback((ids: readonly string[]) => latestToggle.current(ids), []);

  return (
    // Every header tooltip waits for its own rest, also right after another one closed.
    <TipProvider delayDuration={HEADER_TIP_DELAY_MS} skipDelayDuration={0}>
      <div className="orlo-results-stage-page h-full w-full" data-testid="results-page">
        <SourceSidebar
          groups={sidebar}
          activeCategory={expandedGroupKey}
          totalBytes={props.totalBytes}
          sums={sums}
          onSelect={toggleGroup}
        />
        <main className="flex h-full min-w-0 flex-1 flex-col gap-3 px-4 pb-4 pt-8">
          <ResultsHeader {...props} />
          <CategoryList
            groups={listed}
            selected={selected}
            aiToolRules={aiToolRules}
            expandedGroupKey={expandedGroupKey}
            expandedScanItemKey={expandedScanItemKey}
            checkboxPrefix={findingCheckboxIdPrefix}
            onExpandGroup={toggleGroup}
            onExpandScanItem={toggleScanItem}
            onToggleGroup={toggleFindings}
          />
          <footer className="flex shrink-0 items-center gap-3 border-t border-border pt-3" data-testid="results-footer">
            <span className="min-w-0 flex-1 truncate text-xs text-muted-foreground">
              {t('workspace.results.selectedItems', { count: selectedCount })}
            </span>
            <span className="shrink-0 text-xs font-medium text-success">
              {t('workspace.results.selectedWillFree', { size: formatBytes(props.selectedBytes) })}
            </span>
            <Button size="sm" disabled={!releaseEnabled(props.selectedBytes, cleanupDialog)} onClick={props.onImmediateRelease}>
              <ArchiveRestore />
              {t('workspace.results.immediateRelease')}
            </Button>
          </footer>
        </main>
        <Inspector finding={inspected} />
        <ReleaseDialog
          dialog={cleanupDialog}
          onCancelCleanup={props.onCancelCleanup}
          onReturnHome={props.onReturnHomeAfterCleanup}
          onOpenRestore={props.onOpenCleanupRestore}
        />
      </div>
    </TipProvider>
  );
}
