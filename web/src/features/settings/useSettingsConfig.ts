import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../lib/api';
import { errorText } from '../../lib/errors';
import type { AppSettings } from '../../lib/types';
import { applyRootsRule, toConfigUpdateRequest, type SettingsTabId } from './settingsModel';

type Translate = (key: string) => string;

/**
 * One tab's copy of the settings and the only ways its panels change them.
 * The copy lives as long as the tab is shown; whatever answers after that
 * changes nothing on screen.
 */
export interface SettingsConfig {
  /** The working copy the controls show; null until the first read answers. */
  config: AppSettings | null;
  /** Replaces the working copy without saving (the list editors save with `persistConfig` right after). */
  setConfig(next: AppSettings): void;
  /** The last copy the backend answered, by a read or a save. */
  persistedConfig: AppSettings | null;
  loading: boolean;
  /** True while any save of this tab is unanswered. */
  saving: boolean;
  /** The success text of the last save, in the language of the moment it answered. */
  message: string;
  /** The text of the last failed read, save or folder pick. */
  errorMessage: string;
  /** Saves a whole copy; resolves true when the backend stored it. */
  persistConfig(next: AppSettings): Promise<boolean>;
  /** Shows `patch` over the working copy at once and saves the result; false without a copy. */
  persistConfigPatch(patch: Partial<AppSettings>): Promise<boolean>;
  /** Asks for a folder; null when cancelled or failed (the failure text goes to `errorMessage`). */
  selectPath(kind: 'directory'): Promise<string | null>;
}

export function useSettingsConfig(mode: SettingsTabId, t: Translate): SettingsConfig {
  const [config, setConfigState] = useState<AppSettings | null>(null);
  const [persistedConfig, setPersistedState] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState('');
  const [errorMessage, setErrorMessage] = useState('');

  // Refs hold what the next action builds on, so two changes made before a
  // render both land in the copy the second one sends.
  const configRef = useRef<AppSettings | null>(null);
  const persistedRef = useRef<AppSettings | null>(null);
  const pendingSaves = useRef(0);
  const shown = useRef(true);
  const tRef = useRef(t);
  tRef.current = t;

  const setConfig = useCallback((next: AppSettings) => {
    configRef.current = next;
    setConfigState(next);
  }, []);

  const setPersisted = useCallback((next: AppSettings) => {
    persistedRef.current = next;
    setPersistedState(next);
  }, []);

  useEffect(() => {
    shown.current = true;
    setLoading(true);
    setErrorMessage('');
    api.configRead().then(
      (answer) => {
        if (!shown.current) return;
        const held = applyRootsRule(answer, mode);
        setConfig(held);
        setPersisted(held);
        setLoading(false);
      },
      (error: unknown) => {
        if (!shown.current) return;
        setErrorMessage(errorText(error));
        setLoading(false);
      },
    );
    return () => {
      shown.current = false;
    };
  }, [mode, setConfig, setPersisted]);

  const persistConfig = useCallback(
    async (next: AppSettings): Promise<boolean> => {
      pendingSaves.current += 1;
      setSaving(true);
      setMessage('');
      setErrorMessage('');
      let answer: AppSettings;
      try {
        answer = await api.configUpdate(toConfigUpdateRequest(next));
      } catch (error) {
        pendingSaves.current -= 1;
        if (!shown.current) return false;
        if (persistedRef.current) setConfig(persistedRef.current);
        setErrorMessage(errorText(error));
        if (pendingSaves.current === 0) setSaving(false);
        return false;
      }
      pendingSaves.current -= 1;
      if (!shown.current) return true;
      const held = applyRootsRule(answer, mode);
      setPersisted(held);
      // A later save still running was built on a copy that already holds
      // this change; taking the answer as the working copy would undo it.
      if (pendingSaves.current === 0) {
        setConfig(held);
        setSaving(false);
      }
      setMessage(tRef.current('settings.general.saved'));
      return true;
    },
    [mode, setConfig, setPersisted],
  );

  const persistConfigPatch = useCallback(
    (patch: Partial<AppSettings>): Promise<boolean> => {
      const current = configRef.current;
      if (!current) return Promise.resolve(false);
      const next = { ...current, ...patch };
      setConfig(next);
      return persistConfig(next);
    },
    [persistConfig, setConfig],
  );

  const selectPath = useCallback(async (kind: 'directory'): Promise<string | null> => {
    setMessage('');
    setErrorMessage('');
    try {
      return await api.pickPath(kind);
    } catch (error) {
      if (shown.current) setErrorMessage(errorText(error));
      return null;
    }
  }, []);

  return {
    config,
    setConfig,
    persistedConfig,
    loading,
    saving,
    message,
    errorMessage,
    persistConfig,
    persistConfigPatch,
    selectPath,
  };
}
