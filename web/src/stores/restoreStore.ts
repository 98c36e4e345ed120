// The Restore Center's store: the restore area as last listed, the selection
// among its entries, and the outcome of the last listing, restore or delete.
// Answers are applied whenever they arrive, also after `reset`: the next
// showing of the view lists the area again, so nothing is lost either way.
import { create } from 'zustand';
import { api } from '../lib/api';
import { errorText } from '../lib/bridge';
import type { RestoreApplyResponse, RestoreEntry } from '../lib/types';

export type RestoreStatus = 'idle' | 'loading' | 'done' | 'error';

/** An entry the answer reports as failed, named as the listing named it. */
export interface RestoreFailure {
  id: string;
  /** The entry's title; its id when it is not listed. */
  title: string;
  /** Where it came from; empty when it is not listed. */
  originalPath: string;
  message: string;
}

export interface RestoreResult {
  restoredCount: number;
  deletedCount: number;
  failedCount: number;
  /** The failed pairs of the answer, in its order. */
  failures: RestoreFailure[];
}

export interface RestoreFields {
  listStatus: RestoreStatus;
  applyStatus: RestoreStatus;
  errorMessage: string;
  result: RestoreResult | null;
  entries: RestoreEntry[];
  selectedIds: string[];
}

export interface RestoreState extends RestoreFields {
  fetchList(): Promise<void>;
  toggleEntry(id: string): void;
  setSelectedIds(ids: readonly string[]): void;
  applyRestore(): Promise<void>;
  deleteSelected(): Promise<void>;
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

/** `ids` in their order, once each, only those naming an entry of `entries`. */
function keepListed(ids: readonly string[], entries: readonly RestoreEntry[]): string[] {
  if (ids.length === 0) return [];
  const listed = new Set(entries.map((e) => e.id));
  const kept = new Set<string>();
  for (const id of ids) if (listed.has(id)) kept.add(id);
  return [...kept];
}

const listOf = <T>(value: unknown): T[] => (Array.isArray(value) ? (value as T[]) : []);

type Action = 'restore' | 'delete';

export const restoreStore = create<RestoreState>()((set, get) => {
  async function runAction(action: Action): Promise<void> {
    const taken = [...get().selectedIds];
    if (taken.length === 0) return;
    set({ applyStatus: 'loading', errorMessage: '', result: null });
    let answer: RestoreApplyResponse | null;
    try {
      answer = await (action === 'restore' ? api.restoreApply(taken) : api.restoreDelete(taken));
    } catch (failure) {
      set({ applyStatus: 'error', errorMessage: errorText(failure) });
      return;
    }
    const succeededIds = listOf<string>(answer?.succeeded);
    const succeeded = new Set(succeededIds);
    const failed = listOf<unknown>(answer?.failed);
    const failedCount = failed.length;
    const listed = new Map(get().entries.map((e) => [e.id, e]));
    const failures = failed.map((pair): RestoreFailure => {
      const [id, message] = Array.isArray(pair) ? pair : [];
      const text = typeof id === 'string' ? id : String(id ?? '');
      const entry = listed.get(text);
      return {
        id: text,
        title: entry?.title || text,
        originalPath: entry?.original_path ?? '',
        message: typeof message === 'string' ? message : '',
      };
    });
    set({
      applyStatus: 'done',
      entries: get().entries.filter((e) => !succeeded.has(e.id)),
      selectedIds: taken.filter((id) => !succeeded.has(id)),
      result: {
        restoredCount: action === 'restore' ? succeededIds.length : 0,
        deletedCount: action === 'delete' ? succeededIds.length : 0,
        failedCount,
        failures,
      },
    });
  }

  return {
    ...initialFields(),

    async fetchList() {
      set({ listStatus: 'loading', errorMessage: '', result: null });
      try {
        const answer = await api.restoreList();
        const entries = listOf<RestoreEntry>(answer?.entries);
        set({ listStatus: 'done', entries, selectedIds: keepListed(get().selectedIds, entries) });
      } catch (failure) {
        set({ listStatus: 'error', entries: [], selectedIds: [], errorMessage: errorText(failure) });
      }
    },

    toggleEntry(id) {
      const { selectedIds } = get();
      set({ selectedIds: selectedIds.includes(id) ? selectedIds.filter((s) => s !== id) : [...selectedIds, id] });
    },

    setSelectedIds(ids) {
      set({ selectedIds: keepListed(ids, get().entries) });
    },

    applyRestore: () => runAction('restore'),
    deleteSelected: () => runAction('delete'),

    reset: () => set(initialFields()),
  };
});
