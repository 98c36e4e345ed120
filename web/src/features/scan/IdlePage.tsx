import type { DiskOverviewResponse } from '../../lib/types';
import { Placeholder } from '../Placeholder';

export interface IdlePageProps {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
  hasConfiguredRoots: boolean;
  scanRunning: boolean;
  onStartScan(): void;
  /** Until the workspace controller exists: lets the placeholder workspace reach the other stages. */
  onShowStage?: (stage: 'scanning' | 'results' | 'restore') => void;
}

export function IdlePage({ onShowStage }: IdlePageProps) {
  return (
    <Placeholder name="IdlePage">
      <div className="flex gap-2">
        {(['scanning', 'results', 'restore'] as const).map((stage) => (
          <button key={stage} type="button" data-testid={`show-${stage}`} className="sr-only" onClick={() => onShowStage?.(stage)}>
            {stage}
          </button>
        ))}
      </div>
    </Placeholder>
  );
}
