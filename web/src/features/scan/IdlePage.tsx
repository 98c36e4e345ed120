import { Placeholder } from '../Placeholder';

export interface IdlePageProps {
  /** Until the home view exists: lets the placeholder workspace reach the other stages. */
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
