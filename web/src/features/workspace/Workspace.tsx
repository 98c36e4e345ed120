import { useStore } from 'zustand';
import { flowStore, showsWindowToolbar, type FlowClock } from '../../stores/flowStore';
import { platformStore, selectIsMacos } from '../../stores/platformStore';
import { scanStore } from '../../stores/scanStore';
import type { UpdateControl } from '../../ui/updateControl';
import { ErrorBoundary } from './ErrorBoundary';
import { ScanErrorBanner, scanErrorBannerInputs } from './ScanErrorBanner';
import { StageErrorPanel } from './StageErrorPanel';
import { StageRenderer, type StageViews } from './StageRenderer';
import { useFlowSession, useStage } from './useFlowSession';
import { WindowToolbar } from './WindowToolbar';

export interface WorkspaceProps {
  configLoaded: boolean;
  autoUpdateEnabled: boolean;
  updateControl: UpdateControl;
  onOpenSettings(tab?: string): void;
  onOpenSystemSettings(): void;
  /** The view of each stage. */
  views: StageViews;
  /** The reveal's time; tests hand in a scripted one. */
  clock?: FlowClock | undefined;
}

/** Toolbar, scan error banner and the one visible stage, top to bottom; its flow starts afresh with each mount. */
export function Workspace({
  configLoaded,
  autoUpdateEnabled,
  updateControl,
  onOpenSettings,
  onOpenSystemSettings,
  views,
  clock,
}: WorkspaceProps) {
  useFlowSession({ configLoaded, openSettings: onOpenSettings, openSystemSettings: onOpenSystemSettings }, clock);
  const stage = useStage();
  const hasBlockingScanError = useStore(scanStore, (s) => s.status === 'error' && s.report === null);
  const scanErrorMessage = useStore(scanStore, (s) => s.errorMessage);
  const macos = useStore(platformStore, selectIsMacos);
  const { openRestore, openSettings, openSystemSettings, returnToReportOrHome } = flowStore.getState();
  return (
    <div className="orlo-command-ui relative flex h-full w-full min-w-[900px] flex-col overflow-hidden" data-testid="workspace">
      {showsWindowToolbar(stage) && (
        <WindowToolbar
          autoUpdateEnabled={autoUpdateEnabled}
          updateControl={updateControl}
          onOpenRestore={openRestore}
          onOpenSettings={openSettings}
        />
      )}
      {hasBlockingScanError && (
        <ScanErrorBanner {...scanErrorBannerInputs(scanErrorMessage, macos)} onOpenSystemSettings={openSystemSettings} />
      )}
      <div className="relative min-h-0 flex-1">
        {/* The stage is the reset key as a prop: a React key would cut the leaving stage's exit. */}
        <ErrorBoundary
          resetKey={stage}
          fallback={(error, reset) => <StageErrorPanel error={error} reset={reset} onBack={returnToReportOrHome} />}
        >
          <StageRenderer stage={stage} views={views} />
        </ErrorBoundary>
      </div>
    </div>
  );
}
