// The Restore Center's store: its initial state and `reset`, which the
// workspace calls when it leaves the Restore Center or starts afresh. The
// listing and the restore actions come with the Restore Center view.
import { create } from 'zustand';
import type { RestoreEntry } from '../lib/types';

export type RestoreStatus = 'idle' | 'loading' | 'done' | 'error';

export interface RestoreFields {
  listStatus: RestoreStatus;
  applyStatus: RestoreStatus;
  errorMessage: string;
  result: { restoredCount: number; deletedCount: number; failedCount: number } | null;
  entries: RestoreEntry[];
  selectedIds: string[];
}

export interface RestoreState extends RestoreFields {
  reset(): void;
}

const initialFields = (): RestoreFields => ({
  listStatus: 'idle',
  applyStatus: 'idle',
  errorMessage: '',
  result: null,
  entries: [],
  selectedIds: [],
});

export const restoreStore = create<RestoreState>()((set) => ({
  ...initialFields(),
  reset: () => set(initialFields()),
}));
