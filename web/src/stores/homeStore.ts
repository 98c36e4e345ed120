// The user's home folder as the backend names it, read once when the page
// starts, so that paths can show it as "~" wherever it lies.
import { create } from 'zustand';
import { api } from '../lib/api';

export interface HomeState {
  /** Null until the backend has answered, and after a failed or unusable answer. */
  home: string | null;
  load(): Promise<void>;
}

export const homeStore = create<HomeState>()((set) => ({
  home: null,
  async load() {
    try {
      const home = await api.homeFolder();
      // Only an absolute path can stand for "~"; anything else leaves the home unknown.
      if (typeof home === 'string' && home.startsWith('/')) set({ home });
    } catch {
      // Unknown: paths are shown as if no home had been named.
    }
  },
}));
