import { useState } from 'react';
import { ErrorBoundary } from '../../app/ErrorBoundary';
import { StageErrorPanel } from '../../app/StageErrorPanel';
import { StageRenderer, type Stage } from '../../app/StageRenderer';

export interface WorkspaceProps {
  configLoaded: boolean;
  autoUpdateEnabled: boolean;
  onOpenSettings(tab?: string): void;
  onOpenSystemSettings(): void;
}

// Stands in for the workspace controller until the stage views exist; its
// flow starts at home each time it mounts.
export function Workspace(_props: WorkspaceProps) {
  const [stage, setStage] = useState<Stage>('idle');
  const home = () => setStage('idle');
  return (
    <div className="orlo-command-ui relative h-full w-full" data-testid="workspace">
      <ErrorBoundary
        resetKey={stage}
        fallback={(error, reset) => <StageErrorPanel error={error} reset={reset} onBack={home} />}
      >
        <StageRenderer
          stage={stage}
          idleProps={{ onShowStage: setStage }}
          scanningProps={{ onBack: home }}
          resultsProps={{ onBack: home }}
          restoreProps={{ onBack: home }}
        />
      </ErrorBoundary>
    </div>
  );
}
