// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../lib/api';
import type { AppSettings } from '../lib/types';
import {
  resetSettingsStore,
  selectAiToolRules,
  selectDefaultSelectCautionItems,
  selectEnabledDevelopmentCategories,
  selectProjectRoots,
  settingsStore,
} from '../stores/settingsStore';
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
    [
      'a failed read',
      () => Promise.reject('failed to lock service: poisoned'),
      { roots: [], categories: [], rules: [], caution: false },
    ],
  ])('gives the scan what %s gives, from the one read of the start', async (_case, read, expected) => {
    const reads = vi.spyOn(api, 'configRead').mockImplementation(read);
    await view.renderSettled(<AppRoot />);
    expect(handedOver()).toEqual(expected);
    expect(settingsStore.getState().loaded).toBe(true);
    expect(reads).toHaveBeenCalledTimes(1);
  });
});
