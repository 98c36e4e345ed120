import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../lib/api';
import { defaultEnabledDevelopmentCategories } from '../lib/developmentCategories';
import type { AppSettings } from '../lib/types';
import {
  resetSettingsStore,
  selectAiToolRules,
  selectAutoUpdateEnabled,
  selectDefaultSelectCautionItems,
  selectEnabledDevelopmentCategories,
  selectLocaleMode,
  selectProjectRoots,
  selectThemeMode,
  settingsStore,
} from './settingsStore';

const stored = {
  theme_mode: 'dark',
  locale_mode: 'en-US',
  project_roots: ['~/code'],
  enabled_development_categories: ['Rust'],
  ai_tool_rules: [{ key: 'codex', scan_enabled: true, cleanup_enabled: false }],
  default_select_caution_items: true,
  auto_update_enabled: true,
} as AppSettings;

interface Call {
  resolve(value: AppSettings): void;
  reject(error: unknown): void;
}

/** config_read and config_update calls in order, each answered when the test says. */
let calls: { cmd: string; request?: AppSettings; answer: Call }[];
const state = () => settingsStore.getState();
const settle = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve();
};
const answerNext = async (value: AppSettings) => {
  calls.shift()!.answer.resolve(value);
  await settle();
};
const failNext = async (error: unknown) => {
  calls.shift()!.answer.reject(error);
  await settle();
};

/** Everything the page takes from the settings. */
const seen = () => {
  const s = state();
  return {
    theme: selectThemeMode(s),
    locale: selectLocaleMode(s),
    auto: selectAutoUpdateEnabled(s),
    roots: selectProjectRoots(s),
    categories: selectEnabledDevelopmentCategories(s),
    rules: selectAiToolRules(s),
    caution: selectDefaultSelectCautionItems(s),
  };
};
const startValues = { theme: 'system', locale: 'zh-CN', auto: false, roots: [], rules: [], caution: false };
const storedValues = {
  theme: 'dark',
  locale: 'en-US',
  auto: true,
  roots: ['~/code'],
  categories: ['Rust'],
  rules: stored.ai_tool_rules,
  caution: true,
};

beforeEach(() => {
  resetSettingsStore();
  calls = [];
  const pending = (cmd: string) => (request?: AppSettings) =>
    new Promise<AppSettings>((resolve, reject) => calls.push({ cmd, request, answer: { resolve, reject } }));
  vi.spyOn(api, 'configRead').mockImplementation(pending('config_read'));
  vi.spyOn(api, 'configUpdate').mockImplementation(pending('config_update'));
  vi.spyOn(console, 'error').mockImplementation(() => undefined);
});
afterEach(() => vi.restoreAllMocks());

describe('the settings store at start', () => {
  it('sends one read however often the start asks, and gives the defaults until it answers', async () => {
    const first = state().load();
    expect(state().load()).toBe(first);
    expect(calls.map((c) => c.cmd)).toEqual(['config_read']);
    expect(seen()).toEqual({ ...startValues, categories: defaultEnabledDevelopmentCategories });
    expect(state().loaded).toBe(false);

    await answerNext(stored);
    await first;
    expect([seen(), state().loaded]).toEqual([storedValues, true]);
    void state().load();
    expect(calls).toEqual([]);
  });

  it('after a failed read keeps "system" and Chinese, gives the scan nothing and still counts as loaded', async () => {
    const loading = state().load();
    await failNext('failed to lock service: poisoned');
    await loading;
    expect([seen(), state().loaded]).toEqual([{ ...startValues, categories: [] }, true]);
    expect(console.error).toHaveBeenCalledWith('failed to read theme config', 'failed to lock service: poisoned');
  });
});

describe('the settings store later', () => {
  beforeEach(async () => {
    const loading = state().load();
    await answerNext(stored);
    await loading;
  });

  it('holds the automatic update back while a read or a save is unanswered', async () => {
    const reading = state().read();
    expect(seen().auto).toBe(false);
    await answerNext(stored);
    expect(await reading).toBe(stored);
    expect(seen().auto).toBe(true);

    const saving = state().save({ ...stored, auto_update_enabled: false });
    expect(calls[0]!.request).toEqual({ ...stored, auto_update_enabled: false });
    expect(seen()).toEqual({ ...storedValues, auto: false });
    await answerNext(calls[0]!.request!);
    await saving;
    expect(seen()).toEqual({ ...storedValues, auto: false });
    expect(state().settings).toEqual({ ...stored, auto_update_enabled: false });
  });

  it('takes the answer of a save, not its request, and keeps the settings when a save fails', async () => {
    const saving = state().save({ ...stored, theme_mode: 'light' });
    // Unanswered: the page still shows what is stored.
    expect(seen().theme).toBe('dark');
    await answerNext({ ...stored, theme_mode: 'light', project_roots: ['~/x'] });
    await saving;
    expect([seen().theme, seen().roots]).toEqual(['light', ['~/x']]);

    const failing = state().save({ ...stored, locale_mode: 'zh-CN' });
    await failNext('failed to write config: disk full');
    await expect(failing).rejects.toBe('failed to write config: disk full');
    expect([seen().locale, seen().auto, state().inFlight]).toEqual(['en-US', true, 0]);
  });

  it('after a failed later read keeps theme and language, empties the scan settings until an answer', async () => {
    const reading = state().read();
    await failNext('');
    await expect(reading).rejects.toBe('');
    expect(seen()).toEqual({ ...startValues, theme: 'dark', locale: 'en-US', categories: [] });

    void state().save(stored);
    await answerNext(stored);
    expect(seen()).toEqual(storedValues);
  });
});
