// @vitest-environment jsdom
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../lib/api';
import type { AppSettings } from '../lib/types';
import { scanStore } from '../stores/scanStore';
import { useTestRoot } from '../testing/testRoot';
import { AppShell } from './AppShell';

const view = useTestRoot();

beforeEach(() => {
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true });
  vi.spyOn(api, 'diskOverview').mockRejectedValue('no disk');
});

const handedOver = () => {
  const s = scanStore.getState();
  return {
    roots: s.roots,
    categories: s.enabledDevelopmentCategories,
    rules: s.aiToolRules,
    caution: s.defaultSelectCautionItems,
  };
};

describe('AppShell settings hand-over', () => {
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
  ])('writes what %s gives into the scan store', async (_case, read, expected) => {
    scanStore.setState({ roots: ['stale'], defaultSelectCautionItems: true });
    vi.spyOn(api, 'configRead').mockImplementation(read);
    await view.renderSettled(<AppShell />);
    expect(handedOver()).toEqual(expected);
  });
});
