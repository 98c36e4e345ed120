// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../lib/api';
import type { AppSettings } from '../lib/types';
import {
  resetSettingsStore,
  selectAiToolRules,
  selectAutoUpdateEnabled,
  selectDefaultSelectCautionItems,
  selectEnabledDevelopmentCategories,
  selectProjectRoots,
  settingsStore,
} from '../stores/settingsStore';
import { testSettings } from '../stores/storeTestKit';
import { useTestRoot } from '../testing/testRoot';
import { AppRoot } from './AppRoot';

const view = useTestRoot();

beforeEach(() => {
  resetSettingsStore();
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true });
  vi.spyOn(api, 'diskOverview').mockRejectedValue('no disk');
});

const handedOver = () => {
  const s = settingsStore.getState();
  return {
    roots: selectProjectRoots(s),
    categories: selectEnabledDevelopmentCategories(s),
    rules: selectAiToolRules(s),
    caution: selectDefaultSelectCautionItems(s),
  };
};

describe('the settings at start', () => {
  it.each<[string, () => Promise<AppSettings>, ReturnType<typeof handedOver>]>([
    [
      'a read',
      () =>
        Promise.resolve({
          project_roots: ['~/code'],
          enabled_development_categories: ['Rust', 'Docker'],
          ai_tool_rules: [{ key: 'codex', scan_enabled: true, cleanup_enabled: false }],
          default_select_caution_items: true,
          auto_update_enabled: true,
        } as AppSettings),
      {
        roots: ['~/code'],
        categories: ['Rust', 'Docker'],
        rules: [{ key: 'codex', scan_enabled: true, cleanup_enabled: false }],
        caution: true,
      },
    ],
    ['a failed read', () => Promise.reject('failed to lock service: poisoned'), { roots: [], categories: [], rules: [], caution: false }],
  ])('gives the scan what %s gives, from the one read of the start', async (_case, read, expected) => {
    const reads = vi.spyOn(api, 'configRead').mockImplementation(read);
    await view.renderSettled(<AppRoot />);
    expect(handedOver()).toEqual(expected);
    expect(settingsStore.getState().loaded).toBe(true);
    expect(reads).toHaveBeenCalledTimes(1);
  });
});

describe('the settings reads after start', () => {
  const press = (init: KeyboardEventInit) => act(() => void window.dispatchEvent(new KeyboardEvent('keydown', init)));

  it('reads once more on closing the settings view, holding the automatic update until it answers, and not on an Escape while closed', async () => {
    const answers: ((value: AppSettings) => void)[] = [];
    const reads = vi.spyOn(api, 'configRead').mockImplementation(() => new Promise<AppSettings>((resolve) => answers.push(resolve)));
    const stored = { ...testSettings, auto_update_enabled: true };
    const checks = vi.spyOn(api, 'updateCheck').mockResolvedValue({
      current_version: '0.1.19',
      available: false,
      target_version: null,
      restriction_reason: null,
    });
    await view.renderSettled(<AppRoot />);
    await act(async () => answers.shift()!(stored));
    await vi.waitFor(() => expect(checks).toHaveBeenCalledTimes(1));

    press({ key: ',', ctrlKey: true });
    // The settings view's code loads first; its tab reads on showing.
    await vi.waitFor(() => expect(reads).toHaveBeenCalledTimes(2), { timeout: 10_000 });
    await act(async () => answers.shift()!(stored));
    // The toolbar that mounts starts no silent run before that read answers.
    press({ key: 'Escape' });
    await act(async () => undefined);
    expect([reads.mock.calls.length, checks.mock.calls.length]).toEqual([3, 1]);
    await act(async () => answers.shift()!({ ...stored, auto_update_enabled: false }));
    expect([selectAutoUpdateEnabled(settingsStore.getState()), checks.mock.calls.length]).toEqual([false, 1]);

    press({ key: 'Escape' });
    await act(async () => undefined);
    expect(reads).toHaveBeenCalledTimes(3);
  });
});
