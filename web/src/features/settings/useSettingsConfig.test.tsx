// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import type { AppSettings } from '../../lib/types';
import { resetSettingsStore, settingsStore } from '../../stores/settingsStore';
import { useTestRoot } from '../../testing/testRoot';
import type { SettingsTabId } from './settingsModel';
import { useSettingsConfig, type SettingsConfig } from './useSettingsConfig';

const settings = { project_roots: ['~/'], enabled_development_categories: ['Rust', 'Go'] } as unknown as AppSettings;

interface Pending<T> {
  resolve(value: T): void;
  reject(error: unknown): void;
}

/** config_update calls in order, each answered when the test says. */
let updates: { request: AppSettings; answer: Pending<AppSettings> }[];
let hook: SettingsConfig;
const testRoot = useTestRoot();

function Probe({ mode }: { mode: SettingsTabId }) {
  hook = useSettingsConfig(mode, (key) => key);
  return null;
}

const settle = () => act(async () => undefined);

async function mount(mode: SettingsTabId, read: AppSettings = settings) {
  vi.spyOn(api, 'configRead').mockResolvedValue(read);
  await testRoot.renderSettled(<Probe mode={mode} />);
  await settle();
}

const switchOff = (category: string) =>
  hook.persistConfigPatch({
    enabled_development_categories: hook.config!.enabled_development_categories.filter((c) => c !== category),
  });

beforeEach(() => {
  resetSettingsStore();
  updates = [];
  vi.spyOn(api, 'configUpdate').mockImplementation(
    (request) => new Promise<AppSettings>((resolve, reject) => updates.push({ request, answer: { resolve, reject } })),
  );
});
afterEach(() => vi.restoreAllMocks());

describe('useSettingsConfig saves', () => {
  it('keeps the working copy while a later save runs, so a change made between two answers survives', async () => {
    await mount('rules');
    act(() => void switchOff('Rust'));
    act(() => void switchOff('Go'));
    expect(updates.map((u) => u.request.enabled_development_categories)).toEqual([['Go'], []]);

    await act(async () => updates[0]!.answer.resolve(updates[0]!.request));
    expect(hook.config!.enabled_development_categories).toEqual([]);
    expect(hook.persistedConfig!.enabled_development_categories).toEqual(['Go']);
    expect([hook.saving, hook.message]).toEqual([true, 'settings.general.saved']);

    act(() => void hook.persistConfigPatch({ exclude_patterns: ['*.iso'] }));
    expect(updates[2]!.request).toMatchObject({ enabled_development_categories: [], exclude_patterns: ['*.iso'] });

    await act(async () => updates[1]!.answer.resolve(updates[1]!.request));
    expect(hook.config!.exclude_patterns).toEqual(['*.iso']);
    await act(async () => updates[2]!.answer.resolve(updates[2]!.request));
    expect(hook.config).toEqual(updates[2]!.request);
    expect(hook.saving).toBe(false);
  });

  it('a failure returns to the last answered copy and shows its text', async () => {
    await mount('rules');
    act(() => void switchOff('Rust'));
    await act(async () => updates[0]!.answer.reject('failed to write config: disk full'));
    expect(hook.config!.enabled_development_categories).toEqual(['Rust', 'Go']);
    expect([hook.saving, hook.message, hook.errorMessage]).toEqual([false, '', 'failed to write config: disk full']);
  });

  it.each([
    ['rules', ['~/']],
    ['rules-ai', []],
  ] as const)('in %s an answer with no scan folders is held as %j', async (mode, roots) => {
    await mount(mode, { ...settings, project_roots: [] });
    expect(hook.config!.project_roots).toEqual(roots);
    act(() => void switchOff('Go'));
    expect(updates[0]!.request.project_roots).toEqual(roots);
    await act(async () => updates[0]!.answer.resolve({ ...updates[0]!.request, project_roots: [] }));
    expect(hook.persistedConfig!.project_roots).toEqual(roots);
  });

  it('an answer after the tab was left changes nothing and is not an error', async () => {
    await mount('rules');
    act(() => void switchOff('Rust'));
    const last = hook;
    testRoot.unmount();
    await act(async () => updates[0]!.answer.resolve(updates[0]!.request));
    // No render happened after the tab went.
    expect(hook).toBe(last);
    expect(last.saving).toBe(true);
  });

  it("a save that answers after the tab went still becomes the store's settings, for the theme, the language and the scan", async () => {
    await mount('appearance');
    let stored: boolean | undefined;
    act(() => void hook.persistConfigPatch({ theme_mode: 'dark' }).then((saved) => (stored = saved)));
    testRoot.unmount();
    await act(async () => updates[0]!.answer.resolve(updates[0]!.request));
    expect(settingsStore.getState().settings).toEqual(updates[0]!.request);
    // The caller still learns that it was stored (the theme is remembered for the next start).
    expect(stored).toBe(true);
  });
});
