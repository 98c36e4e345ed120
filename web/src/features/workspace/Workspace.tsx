import { ErrorBoundary } from '../../app/ErrorBoundary';
import { StageErrorPanel } from '../../app/StageErrorPanel';
import { StageRenderer } from '../../app/StageRenderer';
import { ScanErrorBanner, scanErrorBannerInputs } from '../scan/ScanErrorBanner';
import { useWorkspaceController, type WorkspaceModel } from './useWorkspaceController';
import { WindowToolbar } from './WindowToolbar';

export interface WorkspaceProps {
  configLoaded: boolean;
  autoUpdateEnabled: boolean;
  onOpenSettings(tab?: string): void;
  onOpenSystemSettings(): void;
}

/** The workspace the shell mounts; its flow starts at home each time. */
export function Workspace(props: WorkspaceProps) {
  return <WorkspaceView {...useWorkspaceController(props)} />;
}

/** Toolbar, scan error banner and the one visible stage, top to bottom. */
export function WorkspaceView({
  stage,
  stageProps,
  showWindowToolbar,
  autoUpdateEnabled,
  hasBlockingScanError,
  scanErrorMessage,
  onOpenRestore,
  onOpenSettings,
  onOpenSystemSettings,
  onStageErrorBack,
}: WorkspaceModel) {
  return (
    <div className="orlo-command-ui relative flex h-full w-full min-w-[900px] flex-col overflow-hidden" data-testid="workspace">
      {showWindowToolbar && (
        <WindowToolbar autoUpdateEnabled={autoUpdateEnabled} onOpenRestore={onOpenRestore} onOpenSettings={onOpenSettings} />
      )}
      {hasBlockingScanError && (
        <ScanErrorBanner {...scanErrorBannerInputs(scanErrorMessage)} onOpenSystemSettings={onOpenSystemSettings} />
      )}
      <div className="relative min-h-0 flex-1">
        {/* The stage is the reset key as a prop: a React key would cut the leaving stage's exit. */}
        <ErrorBoundary
          resetKey={stage}
          fallback={(error, reset) => <StageErrorPanel error={error} reset={reset} onBack={onStageErrorBack} />}
        >
          <StageRenderer stage={stage} {...stageProps} />
        </ErrorBoundary>
      </div>
    </div>
  );
}
