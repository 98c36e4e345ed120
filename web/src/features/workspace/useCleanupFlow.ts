import { useCallback, useMemo } from 'react';
import { useStore } from 'zustand';
import { cleanupDialogOf, reclaimStore, type CleanupDialog } from '../../stores/reclaimStore';

/** Puts the release store back to its start: before a scan, a restart, or leaving a finished release. */
export function resetCleanupFlow(): void {
  reclaimStore.getState().reset();
}

export interface CleanupFlow {
  cleanupDialog: CleanupDialog;
  handleImmediateRelease(): void;
  handleCancelCleanup(): void;
  resetCleanupFlow(): void;
}

/** The results view's release buttons as store actions, and the dialog's input record. */
export function useCleanupFlow(activeSelectedFindingIds: readonly string[]): CleanupFlow {
  const status = useStore(reclaimStore, (s) => s.applyStatus);
  const progress = useStore(reclaimStore, (s) => s.applyProgress);
  const result = useStore(reclaimStore, (s) => s.result);
  const errorMessage = useStore(reclaimStore, (s) => s.applyErrorMessage);
  const applyInFlight = useStore(reclaimStore, (s) => s.applyInFlight);

  const cleanupDialog = useMemo<CleanupDialog>(
    () =>
      cleanupDialogOf({
        applyStatus: status,
        applyProgress: progress,
        result,
        applyErrorMessage: errorMessage,
        applyInFlight,
      }),
    [status, progress, result, errorMessage, applyInFlight],
  );

  const handleImmediateRelease = useCallback(() => {
    if (activeSelectedFindingIds.length === 0) return;
    const store = reclaimStore.getState();
    store.reset();
    void store.runApply([...activeSelectedFindingIds], 'MoveToTrash');
  }, [activeSelectedFindingIds]);

  const handleCancelCleanup = useCallback(() => {
    void reclaimStore.getState().cancelApply();
  }, []);

  return { cleanupDialog, handleImmediateRelease, handleCancelCleanup, resetCleanupFlow };
}
