// The page-wide release store: one release into the restore area at a time,
// its smoothed progress, and its result or failure text.
import { create } from 'zustand';
import type { CleanupProgressEvent, ReclaimResult } from '../lib/types';

export type ApplyStatus = 'idle' | 'running' | 'done' | 'error';

export interface ApplyProgress {
  totalItems: number;
  completedItems: number;
  completedBytes: number;
  currentItem?: string | undefined;
  progressPercent: number;
  elapsedTime: number;
  startTime: number;
}

export const initialApplyProgress = (): ApplyProgress => ({
  totalItems: 0,
  completedItems: 0,
  completedBytes: 0,
  currentItem: undefined,
  progressPercent: 0,
  elapsedTime: 0,
  startTime: 0,
});

export interface ReclaimFields {
  applyStatus: ApplyStatus;
  applyProgress: ApplyProgress;
  applyErrorMessage: string;
  result: ReclaimResult | null;
  /** From sending `reclaim_apply` until its answer or failure; `reset` leaves it. */
  applyInFlight: boolean;
}

export interface ReclaimState extends ReclaimFields {
  handleProgressEvent(event: CleanupProgressEvent): void;
  runApply(ids: readonly string[], mode?: 'MoveToTrash'): Promise<void>;
  cancelApply(): Promise<void>;
  reset(): void;
}

/** What the release dialog of the results view is given. */
export interface CleanupDialog {
  status: ApplyStatus;
  progress: ApplyProgress;
  reclaimedBytes: number;
  failedCount: number;
  errorMessage: string;
  applyInFlight: boolean;
}

// Stand-in until the release flow is built: the fields and no-op actions.
export const reclaimStore = create<ReclaimState>()((set) => ({
  applyStatus: 'idle',
  applyProgress: initialApplyProgress(),
  applyErrorMessage: '',
  result: null,
  applyInFlight: false,
  handleProgressEvent: () => undefined,
  runApply: async () => undefined,
  cancelApply: async () => undefined,
  reset: () => set({ applyStatus: 'idle', applyProgress: initialApplyProgress(), applyErrorMessage: '', result: null }),
}));
