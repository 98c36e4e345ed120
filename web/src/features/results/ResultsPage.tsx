import type { EnvironmentGroup } from '../../lib/grouping';
import type { DevelopmentCacheScanFailure, ScheduledScanHistoryEntry } from '../../lib/types';
import type { CleanupDialog } from '../../stores/reclaimStore';
import { Placeholder } from '../Placeholder';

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

export default function ResultsPage({ onBack }: ResultsPageProps) {
  return <Placeholder name="ResultsPage" onBack={onBack} />;
}
