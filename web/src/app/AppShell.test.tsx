// @vitest-environment jsdom
import { act } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../lib/api';
import type { AppSettings, Platform } from '../lib/types';
import { platformStore, resetPlatformStore } from '../stores/platformStore';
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
import { FULL_DISK_ACCESS_PANE, openSystemSettings } from './AppShell';

const view = useTestRoot();

beforeEach(() => {
  resetSettingsStore();
  resetPlatformStore();
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true, platform: 'linux' });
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

describe('the system at start', () => {
  it.each<Platform>(['linux', 'macos'])('is learnt from the first Full Disk Access answer: %s', async (platform) => {
    vi.spyOn(api, 'configRead').mockResolvedValue(testSettings);
    const asked = vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true, platform });
    await view.renderSettled(<AppRoot />);
    expect(platformStore.getState().platform).toBe(platform);
    expect(asked).toHaveBeenCalledTimes(1);
  });

  it.each<[Platform | null, string[], string[]]>([
    ['macos', [FULL_DISK_ACCESS_PANE], []],
    ['linux', [], ['exclude']],
    // Unknown yet: never a macOS link.
    [null, [], ['exclude']],
  ])('on %s, a refused path leads to the links %j and the settings tabs %j', (platform, links, tabs) => {
    platformStore.setState({ platform });
    const open = vi.spyOn(api, 'openExternalUrl').mockResolvedValue(null);
    const openSettings = vi.fn();
    openSystemSettings(openSettings);
    expect(open.mock.calls.map(([url]) => url)).toEqual(links);
    expect(openSettings.mock.calls.map(([tab]) => tab as string)).toEqual(tabs);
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
