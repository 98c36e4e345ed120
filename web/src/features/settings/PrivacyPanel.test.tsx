// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { api } from '../../lib/api';
import type { Platform } from '../../lib/types';
import { platformStore, resetPlatformStore } from '../../stores/platformStore';
import { newSettingsFile } from '../../testing/newSettings';
import { useTestRoot } from '../../testing/testRoot';
import { PrivacyPanel } from './PrivacyPanel';
import type { SettingsPanelProps } from './panelProps';

const view = useTestRoot();
const pane = (name: string) => `x-apple.systempreferences:com.apple.preference.security?${name}`;

function show(platform: Platform | null) {
  changeLanguage('en-US');
  platformStore.setState({ platform });
  const open = vi.spyOn(api, 'openExternalUrl').mockResolvedValue(null);
  const props = { config: newSettingsFile, saving: false, persistConfigPatch: vi.fn() } as unknown as SettingsPanelProps;
  view.render(<PrivacyPanel {...props} />);
  const buttons = () => [...view.container.querySelectorAll('button')].filter((b) => b.getAttribute('role') !== 'switch');
  const switches = () => [...view.container.querySelectorAll<HTMLButtonElement>('[role="switch"]')];
  return { open, buttons, switches };
}

describe('Disk permissions', () => {
  afterEach(() => {
    act(() => resetPlatformStore());
    vi.restoreAllMocks();
  });

  it.each<[Platform | null, string[], string[]]>([
    [
      'macos',
      ['Open Full Disk Access settings'],
      [
        'Privacy_AllFiles',
        'Privacy_DesktopFolder',
        'Privacy_DocumentsFolder',
        'Privacy_DownloadsFolder',
        'Privacy_Photos',
        'Privacy_MediaLibrary',
      ],
    ],
    ['linux', [], []],
    // The system not told yet: no macOS pane either.
    [null, [], []],
  ])('on %s offers the buttons %j besides "Get access", and every press opens %j, each switch unlocked', (platform, extra, panes) => {
    const { open, buttons, switches } = show(platform);
    const getAccess = buttons().filter((b) => b.textContent === 'Get access');
    expect(getAccess).toHaveLength(5);
    expect(
      buttons()
        .filter((b) => !getAccess.includes(b))
        .map((b) => b.textContent),
    ).toEqual(extra);
    expect(switches().map((s) => s.disabled)).toEqual([true, true, true, true, true]);
    for (const b of buttons()) act(() => b.click());
    expect(switches().map((s) => s.disabled)).toEqual([false, false, false, false, false]);
    expect(open.mock.calls.map(([url]) => url)).toEqual(panes.map(pane));
  });
});
