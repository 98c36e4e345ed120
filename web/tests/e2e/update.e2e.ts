import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { PageOptions } from './support/browser';
import type { FakeAnswer, FakeCall } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

type FakeWindow = Window & {
  __fake: {
    calls: FakeCall[];
    answer(cmd: string, plan: FakeAnswer): void;
    release(cmd: string): number;
    emit(event: string, payload: unknown): void;
  };
  __fakeConfig: { settings: Record<string, unknown> };
};

const RESTRICTED = 'update service is unavailable: updater plugin is disabled';
const offer = { current_version: 'v0.1.19', available: true, target_version: 'v0.2.0', restriction_reason: null };
const installed = { installed: true, target_version: 'v0.2.0' };

const soon = <T>(read: () => Promise<T> | T) => expect.poll(read, { interval: 10, timeout: 5_000 });

async function open(options: PageOptions): Promise<Page> {
  const { page } = await suite.open(options);
  await page.goto(suite.server.origin);
  await page.waitForSelector('[data-testid="window-toolbar"]');
  return page;
}

const callsOf = (page: Page, cmd: string) =>
  page.evaluate((c) => (window as unknown as FakeWindow).__fake.calls.filter((call) => call.cmd === c).map((call) => call.args), cmd);
const count = async (page: Page, cmd: string) => (await callsOf(page, cmd)).length;
const answer = (page: Page, cmd: string, plan: FakeAnswer) =>
  page.evaluate(([c, p]) => (window as unknown as FakeWindow).__fake.answer(c as string, p as FakeAnswer), [cmd, plan] as const);
const release = (page: Page, cmd: string) => page.evaluate((c) => (window as unknown as FakeWindow).__fake.release(c), cmd);
const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as FakeWindow).__fake.emit(e as string, p), [event, payload] as const);
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const control = (page: Page) => page.locator('[data-testid="window-toolbar"] [data-testid="update-control-topbar"] button');

/** The toolbar's control after the page has drawn what it was told: absent, or its label, tooltip and busy look. */
async function shown(page: Page) {
  await frames(page);
  if ((await control(page).count()) === 0) return null;
  return control(page).evaluate((b: HTMLButtonElement) => ({
    label: b.textContent,
    tooltip: b.title,
    busy: b.disabled && !!b.querySelector('svg.animate-spin'),
  }));
}

/** Closes and reopens the workspace, which shows the toolbar afresh. */
async function showToolbarAgain(page: Page) {
  await page.keyboard.press('Control+Comma');
  await page.waitForSelector('[data-testid="window-toolbar"]', { state: 'detached' });
  await page.keyboard.press('Escape');
  await page.waitForSelector('[data-testid="window-toolbar"]');
}

type Texts = Record<'completed' | 'restarting' | 'failed' | 'available', [string, string]>;

const english: Texts = {
  completed: ['Restart to update', 'Update installed. Restart the app to apply it.'],
  restarting: ['Restarting', 'Restarting the app'],
  failed: ['Update failed', 'Update failed: restart refused'],
  available: ['Update to 0.2.0', 'Version 0.2.0 is available. Click to install.'],
};

const chinese: Texts = {
  completed: ['重启更新', '更新已安装，重启应用后生效'],
  restarting: ['正在重启', '正在重启应用'],
  failed: ['更新失败', '更新失败：restart refused'],
  available: ['更新到 0.2.0', '发现版本 0.2.0，点击安装'],
};

describe.each([
  ['en-US', english],
  ['zh-CN', chinese],
])('the toolbar update control in %s', (language, texts) => {
  const look = (state: keyof Texts, busy = false) => ({ label: texts[state][0], tooltip: texts[state][1], busy });

  it('checks once the settings answer, stays hidden through a silent install and shows only what can be acted on', async () => {
    const page = await open({
      settings: { locale_mode: language, auto_update_enabled: true },
      answers: {
        config_read: { held: true },
        update_check: { value: offer },
        update_install: { held: true, value: installed },
        update_restart: { held: true, error: 'restart refused' },
      },
    });
    await soon(() => count(page, 'config_read')).toBe(1);
    await frames(page);
    expect(await count(page, 'update_check')).toBe(0);

    await answer(page, 'config_read', {});
    // Settings calls are answered one at a time: each held read is released
    // once its turn has come.
    const reads = await count(page, 'config_read');
    for (let released = 0; released < reads;) released += await release(page, 'config_read');
    await soon(() => count(page, 'update_install')).toBe(1);
    expect(await callsOf(page, 'update_check')).toEqual([{ request: {} }]);
    expect(await callsOf(page, 'update_install')).toEqual([{ request: {} }]);
    // The silent run: its events move nothing.
    await emit(page, 'update:download-progress', { target_version: 'v0.2.0', downloaded_bytes: 5, total_bytes: 10, progress_percent: 50 });
    await emit(page, 'update:install-started', { target_version: 'v0.2.0' });
    expect(await shown(page)).toBeNull();
    await release(page, 'update_install');
    await soon(() => shown(page)).toEqual(look('completed'));
    expect(await count(page, 'update_check')).toBe(1);

    // Shown again, the control starts over, and the automatic run with it.
    await showToolbarAgain(page);
    expect(await shown(page)).toBeNull();
    await soon(() => count(page, 'update_install')).toBe(2);
    expect(await count(page, 'update_check')).toBe(2);
    await release(page, 'update_install');
    await soon(() => shown(page)).toEqual(look('completed'));

    // First in the toolbar's row, 32 px high, 10 px before the Restore Center button.
    const [update, restore] = await Promise.all([
      control(page).boundingBox(),
      page.locator('[data-testid="window-toolbar"] > button').first().boundingBox(),
    ]);
    expect([update!.height, update!.y, restore!.x - update!.x - update!.width]).toEqual([32, 16, 10]);

    await control(page).click();
    await soon(() => shown(page)).toEqual(look('restarting', true));
    expect(await callsOf(page, 'update_restart')).toEqual([{ request: {} }]);
    expect(await count(page, 'plugin:window|start_dragging')).toBe(0);
    await release(page, 'update_restart');
    await soon(() => shown(page)).toEqual(look('failed'));

    // A press after a failed restart checks again; checking is not shown.
    await answer(page, 'update_check', { held: true, value: offer });
    await control(page).click();
    await soon(() => count(page, 'update_check')).toBe(3);
    expect(await shown(page)).toBeNull();
    await release(page, 'update_check');
    await soon(() => shown(page)).toEqual(look('available'));

    await answer(page, 'update_install', { held: true, value: { installed: false, target_version: null } });
    await control(page).click();
    await soon(() => count(page, 'update_install')).toBe(3);
    await emit(page, 'update:download-progress', {
      target_version: 'v0.2.0',
      downloaded_bytes: 14,
      total_bytes: 10,
      progress_percent: 140,
    });
    expect(await shown(page)).toBeNull();
    await release(page, 'update_install');
    await frames(page);
    expect(await shown(page)).toBeNull();
    expect(await count(page, 'update_restart')).toBe(1);
  });
});

describe('the automatic check', () => {
  it('runs only while automatic updates are on, once per showing, and a restriction keeps the toolbar clear', async () => {
    const page = await open({
      answers: { update_check: { value: { ...offer, available: false, target_version: null, restriction_reason: RESTRICTED } } },
    });
    await soon(() => count(page, 'config_read')).toBe(1);
    await frames(page);
    await showToolbarAgain(page);
    await frames(page);
    expect(await count(page, 'update_check')).toBe(0);

    await page.evaluate(() => {
      const fake = window as unknown as FakeWindow;
      fake.__fake.answer('config_read', { value: { ...fake.__fakeConfig.settings, auto_update_enabled: true } });
    });
    // Shown with the flag still off, then turned on by the read on closing the settings.
    await showToolbarAgain(page);
    await soon(() => count(page, 'update_check')).toBe(1);
    await showToolbarAgain(page);
    await soon(() => count(page, 'update_check')).toBe(2);
    await frames(page);
    expect(await count(page, 'update_check')).toBe(2);
    expect(await shown(page)).toBeNull();
    expect(await count(page, 'update_install')).toBe(0);
  });

  it('starts no silent run on closing the settings that turned automatic updates off', async () => {
    const page = await open({ answers: { update_check: { value: { ...offer, available: false, target_version: null } } } });
    const readAnswers = (auto: boolean, held: boolean) =>
      page.evaluate(
        ([on, hold]) => {
          const fake = window as unknown as FakeWindow;
          fake.__fake.answer('config_read', { value: { ...fake.__fakeConfig.settings, auto_update_enabled: on }, held: hold });
        },
        [auto, held] as const,
      );
    await readAnswers(true, false);
    await showToolbarAgain(page);
    await soon(() => count(page, 'update_check')).toBe(1);

    // Turned off while the settings are open; the read on closing them is held.
    await page.keyboard.press('Control+Comma');
    await page.waitForSelector('[data-testid="window-toolbar"]', { state: 'detached' });
    await readAnswers(false, true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="window-toolbar"]');
    await frames(page);
    expect(await count(page, 'update_check')).toBe(1);
    await soon(() => release(page, 'config_read')).toBeGreaterThan(0);
    await frames(page);
    expect(await count(page, 'update_check')).toBe(1);
  });
});
