import type { Stage } from '../../app/StageRenderer';

/** Where the user has asked to be; the visible stage follows from it and the stores. */
export type FlowStage = 'home' | 'scanning' | 'results' | 'restore';

export interface StageInputs {
  flowStage: FlowStage;
  shouldShowScanningStage: boolean;
  hasReport: boolean;
}

/** The visible stage; the first rule that matches wins. */
export function resolveStage({ flowStage, shouldShowScanningStage, hasReport }: StageInputs): Stage {
  if (flowStage === 'restore') return 'restore';
  if (shouldShowScanningStage) return 'scanning';
  if (flowStage === 'home') return 'idle';
  return hasReport ? 'results' : 'idle';
}

/** The toolbar belongs to the home and scanning stages only. */
export function showsWindowToolbar(stage: Stage): boolean {
  return stage === 'idle' || stage === 'scanning';
}
