// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { detachBackend, scriptedBackend, settle, type ScriptedBackend } from '../../stores/storeTestKit';
import { useTestRoot } from '../../testing/testRoot';
import { UpdateButton } from './UpdateButton';

const root = useTestRoot();
let backend: ScriptedBackend;

beforeEach(() => {
  backend = scriptedBackend();
  changeLanguage('en-US');
});

afterEach(() => detachBackend());

const button = () => root.container.querySelector<HTMLButtonElement>('button');
const version = () => root.container.querySelector('[data-testid="update-current-version"]')?.textContent ?? null;
const look = () => {
  const b = button();
  return (
    b && {
      label: b.textContent,
      tooltip: b.title,
      disabled: b.disabled,
      spinning: b.querySelector('svg')?.classList.contains('animate-spin'),
    }
  );
};

async function answer(cmd: string, value: unknown) {
  backend.answer(cmd, value);
  await act(settle);
}

async function press() {
  await act(async () => button()?.click());
}

describe('UpdateButton in the settings', () => {
  it('never checks by itself; shows the version and follows a check and an install', async () => {
    await root.renderSettled(<UpdateButton placement="settings" autoCheckEnabled={false} />);
    await act(settle);
    expect(version()).toBe('v0.1.19');
    expect(look()).toEqual({
      label: 'Check for updates',
      tooltip: 'Check whether an update is available',
      disabled: false,
      spinning: false,
    });
    expect(backend.commands()).toEqual([]);

    await press();
    await press();
    expect(look()).toMatchObject({ label: 'Checking for updates', disabled: true, spinning: true });
    await answer('update_check', { current_version: 'v0.1.20', available: true, target_version: 'v0.2.0', restriction_reason: null });
    expect(version()).toBe('v0.1.20');
    expect(look()).toMatchObject({ label: 'Update to 0.2.0', tooltip: 'Version 0.2.0 is available. Click to install.', disabled: false });

    await press();
    expect(look()).toMatchObject({ label: 'Downloading update', disabled: true });
    await act(async () =>
      backend.emit('update:download-progress', { target_version: '0.2.0', downloaded_bytes: 1, total_bytes: 2, progress_percent: 37.2 }),
    );
    expect(look()?.label).toBe('Updating 37%');
    await answer('update_install', { installed: true, target_version: 'v0.2.0' });
    // The installed version shows before any restart.
    expect(version()).toBe('v0.2.0');
    expect(look()).toMatchObject({ label: 'Restart to update', disabled: false, spinning: false });
    expect(button()?.className).toContain('text-success');
    expect(backend.commands()).toEqual(['update_check', 'update_install']);
  });

  it('hides the version while the backend reports none and shows a restriction as a failure', async () => {
    await root.renderSettled(<UpdateButton placement="settings" />);
    await press();
    await answer('update_check', {
      current_version: '',
      available: false,
      target_version: null,
      restriction_reason: 'update service is unavailable: updater plugin is disabled',
    });
    expect(version()).toBeNull();
    expect(look()).toMatchObject({
      label: 'Update failed',
      tooltip: 'Update failed: update service is unavailable: updater plugin is disabled',
    });
    expect(button()?.className).toContain('text-destructive');
  });
});

describe('UpdateButton in the toolbar', () => {
  it('is absent until there is something to act on', async () => {
    await root.renderSettled(<UpdateButton autoCheckEnabled />);
    await act(settle);
    expect(backend.commands()).toEqual(['update_check']);
    expect(button()).toBeNull();
    await answer('update_check', { current_version: '0.1.19', available: true, target_version: '0.2.0', restriction_reason: null });
    expect(button()).toBeNull();
    await answer('update_install', { installed: true, target_version: '0.2.0' });
    expect(look()).toMatchObject({ label: 'Restart to update', tooltip: 'Update installed. Restart the app to apply it.' });
    expect(version()).toBeNull();
  });

  it('checks again each time the flag turns true, and not when it turns false', async () => {
    await root.renderSettled(<UpdateButton autoCheckEnabled={false} />);
    await root.renderSettled(<UpdateButton autoCheckEnabled />);
    await root.renderSettled(<UpdateButton autoCheckEnabled />);
    await root.renderSettled(<UpdateButton autoCheckEnabled={false} />);
    expect(backend.commands()).toEqual(['update_check']);
    await root.renderSettled(<UpdateButton autoCheckEnabled />);
    expect(backend.commands()).toEqual(['update_check', 'update_check']);
  });

  it('ends its subscriptions when it goes', async () => {
    await root.renderSettled(<UpdateButton />);
    await act(settle);
    expect(backend.active('update:download-progress') + backend.active('update:install-started')).toBe(2);
    root.unmount();
    expect(backend.active('update:download-progress') + backend.active('update:install-started')).toBe(0);
  });
});
