// The page-wide settings: read once when the page starts, read again where the
// views ask for it, and changed only through `save`. The theme, the language,
// the automatic-update flag and the scan's settings are selectors of it.
import { create } from 'zustand';
import { api } from '../lib/api';
import { defaultEnabledDevelopmentCategories } from '../lib/developmentCategories';
import type { AiToolRuleConfig, AppSettings, DevelopmentCacheCategory } from '../lib/types';

export interface SettingsFields {
  /** The settings the backend last answered, by a read or a save; null until a read answers. */
  settings: AppSettings | null;
  /** True once the start's read has ended, either way. */
  loaded: boolean;
  /** True from a failed read until a later read or save answers. */
  readFailed: boolean;
  /** Reads and saves sent and not answered yet. */
  inFlight: number;
}

export interface SettingsState extends SettingsFields {
  /** The start's read; every later call gives the same promise, so a start sends one. */
  load(): Promise<void>;
  /** Reads the settings again; resolves with the answer, rejects with the failure. */
  read(): Promise<AppSettings>;
  /** Stores a whole settings object; the answer becomes the settings. Rejects with the failure. */
  save(next: AppSettings): Promise<AppSettings>;
}

export const initialSettingsFields = (): SettingsFields => ({
  settings: null,
  loaded: false,
  readFailed: false,
  inFlight: 0,
});

let startRead: Promise<void> | null = null;

/** Forgets the start's read (tests only), so the next `load` reads again. */
export function resetSettingsStore(): void {
  startRead = null;
  settingsStore.setState(initialSettingsFields());
}

export const settingsStore = create<SettingsState>()((set, get) => {
  const begin = () => set({ inFlight: get().inFlight + 1 });
  const answered = (settings: AppSettings) => set({ settings, readFailed: false, inFlight: get().inFlight - 1 });

  const read = async (): Promise<AppSettings> => {
    begin();
    let settings: AppSettings;
    try {
      settings = await api.configRead();
    } catch (error) {
      // The theme and the language keep what they had; the scan's settings empty.
      set({ readFailed: true, inFlight: get().inFlight - 1 });
      throw error;
    }
    answered(settings);
    return settings;
  };

  return {
    ...initialSettingsFields(),

    load() {
      startRead ??= read().then(
        () => set({ loaded: true }),
        (error: unknown) => {
          // The page then starts in the "system" theme: the console says why.
          console.error('failed to read theme config', error);
          set({ loaded: true });
        },
      );
      return startRead;
    },

    read,

    async save(next) {
      begin();
      let settings: AppSettings;
      try {
        settings = await api.configUpdate(next);
      } catch (error) {
        set({ inFlight: get().inFlight - 1 });
        throw error;
      }
      answered(settings);
      return settings;
    },
  };
});

const noRoots: string[] = [];
const noCategories: DevelopmentCacheCategory[] = [];
const noRules: AiToolRuleConfig[] = [];
const startCategories: DevelopmentCacheCategory[] = [...defaultEnabledDevelopmentCategories];

// Until the first read answers, theme "system" and Chinese; a value outside
// the known modes (a settings file edited by hand) is passed on as it is.
export const selectThemeMode = (s: SettingsState): string => s.settings?.theme_mode ?? 'system';
export const selectLocaleMode = (s: SettingsState): string => s.settings?.locale_mode ?? 'zh-CN';

/**
 * Whether the toolbar may run the silent update: only on settings that are
 * known and settled, so closing the settings view that turned the flag off
 * starts no run before the read on closing answers.
 */
export const selectAutoUpdateEnabled = (s: SettingsState): boolean =>
  s.loaded && s.inFlight === 0 && !s.readFailed && s.settings?.auto_update_enabled === true;

// The scan's settings: empty after a failed read, the default categories before the first answer.
const scanSettings = (s: SettingsState): AppSettings | null => (s.readFailed ? null : s.settings);

export const selectProjectRoots = (s: SettingsState): string[] => scanSettings(s)?.project_roots ?? noRoots;
export const selectEnabledDevelopmentCategories = (s: SettingsState): DevelopmentCacheCategory[] =>
  scanSettings(s)?.enabled_development_categories ?? (s.loaded || s.readFailed ? noCategories : startCategories);
export const selectAiToolRules = (s: SettingsState): AiToolRuleConfig[] => scanSettings(s)?.ai_tool_rules ?? noRules;
export const selectDefaultSelectCautionItems = (s: SettingsState): boolean => scanSettings(s)?.default_select_caution_items ?? false;
