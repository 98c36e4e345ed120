import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { api } from '../../lib/api';
import { errorText } from '../../lib/errors';
import { Run } from '../../lib/run';
import type { AppSettings } from '../../lib/types';
import { settingsStore } from '../../stores/settingsStore';
import { applyRootsRule, toConfigUpdateRequest, type SettingsTabId } from './settingsModel';

type Translate = (key: string) => string;

/**
 * One tab's draft of the settings store and the only ways its panels change
 * it. The draft lives as long as the tab is shown; the store takes every
 * answer, but whatever answers after the tab went changes nothing on screen.
 */
export interface SettingsConfig {
  /** The working copy the controls show; null until the first read answers. */
  config: AppSettings | null;
  /** Replaces the working copy without saving (the list editors save with `persistConfig` right after). */
  setConfig(next: AppSettings): void;
  /** The store's settings as this tab holds them: the last copy the backend answered, by a read or a save. */
  persistedConfig: AppSettings | null;
  loading: boolean;
  /** True while any save of this tab is unanswered. */
  saving: boolean;
  /** The success text of the last save, in the language the page had when it was sent. */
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

// Before the first showing begins nothing is shown.
const notShown = new Run();
notShown.end();

export function useSettingsConfig(mode: SettingsTabId, t: Translate): SettingsConfig {
  const [config, setConfigState] = useState<AppSettings | null>(null);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [message, setMessage] = useState('');
  const [errorMessage, setErrorMessage] = useState('');

  // Refs hold what the next action builds on, so two changes made before a
  // render both land in the copy the second one sends.
  const configRef = useRef<AppSettings | null>(null);
  const pendingSaves = useRef(0);
  // The tab's showing; its answers count only while it lasts.
  const shown = useRef(notShown);
  const tRef = useRef(t);
  tRef.current = t;

  const setConfig = useCallback((next: AppSettings) => {
    configRef.current = next;
    setConfigState(next);
  }, []);

  const stored = useStore(settingsStore, (s) => s.settings);
  const persistedConfig = useMemo(() => (stored ? applyRootsRule(stored, mode) : null), [stored, mode]);

  useEffect(() => {
    const showing = new Run();
    shown.current = showing;
    setLoading(true);
    setErrorMessage('');
    // Every visit reads anew, through the store.
    void showing.call(settingsStore.getState().read()).then((outcome) => {
      if (!outcome) return;
      if (outcome.ok) {
        setConfig(applyRootsRule(outcome.value, mode));
      } else {
        setErrorMessage(errorText(outcome.error));
      }
      setLoading(false);
    });
    return () => showing.end();
  }, [mode, setConfig]);

  const persistConfig = useCallback(
    async (next: AppSettings): Promise<boolean> => {
      const showing = shown.current;
      // Taken now: a new language stored by this save is applied with its
      // answer, before this tab hears of it, and the text stays in the old one.
      const savedText = tRef.current('settings.general.saved');
      pendingSaves.current += 1;
      setSaving(true);
      setMessage('');
      setErrorMessage('');
      const saved = settingsStore.getState().save(toConfigUpdateRequest(next));
      const outcome = await showing.call(saved);
      pendingSaves.current -= 1;
      // The store has taken it; the caller still learns whether it was stored.
      if (!outcome)
        return saved.then(
          () => true,
          () => false,
        );
      if (!outcome.ok) {
        const held = settingsStore.getState().settings;
        if (held) setConfig(applyRootsRule(held, mode));
        setErrorMessage(errorText(outcome.error));
        if (pendingSaves.current === 0) setSaving(false);
        return false;
      }
      const held = applyRootsRule(outcome.value, mode);
      // A later save still running was built on a copy that already holds
      // this change; taking the answer as the working copy would undo it.
      if (pendingSaves.current === 0) {
        setConfig(held);
        setSaving(false);
      }
      setMessage(savedText);
      return true;
    },
    [mode, setConfig],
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
      if (shown.current.active) setErrorMessage(errorText(error));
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
