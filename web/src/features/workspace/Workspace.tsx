import { useState } from 'react';
import { useStore } from 'zustand';
import { ErrorBoundary } from '../../app/ErrorBoundary';
import { StageErrorPanel } from '../../app/StageErrorPanel';
import { StageRenderer, type Stage } from '../../app/StageRenderer';
import { initialApplyProgress } from '../../stores/reclaimStore';
import { scanStore } from '../../stores/scanStore';

const ignore = () => undefined;
const idleStandIn = {
  diskInfo: null,
  diskErrorMessage: '',
  diskInfoLoading: false,
  hasConfiguredRoots: false,
  scanRunning: false,
  onStartScan: ignore,
};
const resultsStandIn = {
  environmentGroups: [],
  selectedFindingSet: new Set<string>(),
  totalBytes: 0,
  selectedBytes: 0,
  scannedPathCount: 0,
  failedPathCount: 0,
  skippedPathCount: 0,
  scanDurationSeconds: 0,
  scanFailures: [],
  scanHistory: [],
  scanHistoryLoading: false,
  scanHistoryErrorMessage: '',
  cleanupDialog: {
    status: 'idle' as const,
    progress: initialApplyProgress(),
    reclaimedBytes: 0,
    failedCount: 0,
    errorMessage: '',
    applyInFlight: false,
  },
  onCancelCleanup: ignore,
  onImmediateRelease: ignore,
  onOpenCleanupRestore: ignore,
  onOpenSystemSettings: ignore,
  onReturnHomeAfterCleanup: ignore,
  onToggleGroup: ignore,
};

export interface WorkspaceProps {
  configLoaded: boolean;
  autoUpdateEnabled: boolean;
  onOpenSettings(tab?: string): void;
  onOpenSystemSettings(): void;
}

// Stands in for the workspace controller until the stage views exist; its
// flow starts at home each time it mounts.
export function Workspace({ configLoaded, autoUpdateEnabled }: WorkspaceProps) {
  const [stage, setStage] = useState<Stage>('idle');
  const home = () => setStage('idle');
  // Until the views read them, what the shell handed over shows on this element.
  const roots = useStore(scanStore, (s) => s.roots);
  const categories = useStore(scanStore, (s) => s.enabledDevelopmentCategories);
  const aiToolRules = useStore(scanStore, (s) => s.aiToolRules);
  const cautionSelected = useStore(scanStore, (s) => s.defaultSelectCautionItems);
  const handedOver = JSON.stringify({ roots, categories, aiToolRules, cautionSelected, autoUpdateEnabled });
  return (
    <div
      className="orlo-command-ui relative h-full w-full"
      data-testid="workspace"
      data-config-loaded={configLoaded}
      data-settings={handedOver}
    >
      <ErrorBoundary
        resetKey={stage}
        fallback={(error, reset) => <StageErrorPanel error={error} reset={reset} onBack={home} />}
      >
        <StageRenderer
          stage={stage}
          idleProps={idleStandIn}
          scanningProps={{ statusLabel: '', selectedCategories: [], scanStartedAt: null, onBack: home, onCancel: home }}
          resultsProps={{ ...resultsStandIn, onBack: home, onRestartScan: home }}
          restoreProps={{ onBack: home }}
        />
      </ErrorBoundary>
    </div>
  );
}
