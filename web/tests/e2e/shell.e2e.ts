import type { Browser, Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { launch, openPage, type BrowserRun, type OpenPage, type PageOptions } from './support/browser';
import { serveDist, type StaticServer } from './support/server';

const dist = process.env.VANTOR_WEB_DIST_DIR ?? '';
let run: BrowserRun;
let server: StaticServer;
let browser: Browser;
let opened: OpenPage | null = null;

beforeAll(async () => {
  if (!dist) throw new Error('VANTOR_WEB_DIST_DIR is not set');
  server = await serveDist(dist);
  run = await launch();
  browser = run.browser;
});

afterAll(async () => {
  await run?.close();
  await server?.close();
});

afterEach(async () => {
  if (!opened) return;
  const violations = await opened.violations();
  await opened.context.close();
  opened = null;
  expect(violations).toEqual([]);
});

async function start(options: PageOptions = {}): Promise<Page> {
  opened = await openPage(browser, options);
  await opened.page.goto(server.origin);
  // The shell's key listener is attached right after the first commit.
  await opened.page.waitForSelector('[data-testid="workspace"]');
  await opened.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return opened.page;
}

const marks = (page: Page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return `${root.dataset.theme} ${root.style.colorScheme} ${root.classList.contains('dark')}`;
  });

type Call = { cmd: string; args?: unknown };
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls);
const windowCalls = async (page: Page) =>
  (await calls(page)).filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd.slice('plugin:window|'.length), c.args]);

describe('boot theme', () => {
  it('paints dark before any page module runs when nothing is stored and the system is dark', async () => {
    const release = server.holdBack('/assets/');
    opened = await openPage(browser, { colorScheme: 'dark' });
    await opened.page.goto(server.origin, { waitUntil: 'commit' });
    await opened.page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    expect(await marks(opened.page)).toBe('dark dark true');
    expect(await opened.page.evaluate(() => (window as unknown as { __fake: { calls: unknown[] } }).__fake.calls.length)).toBe(0);
    release();
  });

  it.each([
    ['dark', 'light', 'dark dark true'],
    ['light', 'dark', 'light light false'],
    ['system', 'dark', 'dark dark true'],
    ['Dark', 'light', 'light light false'],
    ['', 'dark', 'dark dark true'],
  ])('stored %j on a %s system gives %s', async (stored, colorScheme, expected) => {
    const release = server.holdBack('/assets/');
    opened = await openPage(browser, { colorScheme: colorScheme as 'light' | 'dark', storage: { 'van-tor-theme-mode': stored } });
    await opened.page.goto(server.origin, { waitUntil: 'commit' });
    await opened.page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    expect(await marks(opened.page)).toBe(expected);
    release();
  });

  it('turns dark when the saved "dark" arrives on a light system', async () => {
    const page = await start({ settings: { theme_mode: 'dark' }, answers: {} });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(await marks(page)).toBe('dark dark true');
  });

  it('follows the system in "system" mode and not in "light"', async () => {
    const page = await start({ settings: { theme_mode: 'system' } });
    await page.emulateMedia({ colorScheme: 'dark' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await opened?.context.close();

    const fixed = await start({ settings: { theme_mode: 'light' } });
    await fixed.waitForFunction(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls.length >= 3);
    await fixed.emulateMedia({ colorScheme: 'dark' });
    await fixed.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(null))));
    expect(await marks(fixed)).toBe('light light false');
  });
});

describe('shell', () => {
  it.each([
    ['en-GB', 'Back'],
    ['fr-FR', '返回'],
  ])('language "system" with browser language %s shows %s', async (locale, back) => {
    const page = await start({ locale, settings: { locale_mode: 'system' } });
    await page.keyboard.press('Control+Comma');
    await expect.poll(() => page.textContent('[data-testid="placeholder-SettingsPage"] button')).toBe(back);
  });

  it('falls back to the system theme and Chinese when the settings cannot be read', async () => {
    const page = await start({ colorScheme: 'dark', answers: { config_read: { error: 'failed to lock service: poisoned' } } });
    await page.keyboard.press('Control+Comma');
    await expect.poll(() => page.textContent('[data-testid="placeholder-SettingsPage"] button')).toBe('返回');
    expect(await marks(page)).toBe('dark dark true');
  });

  it.each(['Meta+Comma', 'Control+Comma'])('%s opens the settings, which stay open; Escape brings a fresh workspace', async (keys) => {
    const page = await start();
    await page.locator('[data-testid="show-restore"]').dispatchEvent('click');
    await page.waitForSelector('[data-testid="placeholder-RestorePage"]');
    await page.keyboard.press(keys);
    await page.waitForSelector('[data-testid="placeholder-SettingsPage"]');
    await page.keyboard.press(keys);
    expect(await page.isVisible('[data-testid="placeholder-SettingsPage"]')).toBe(true);
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="placeholder-IdlePage"]');
    expect(await page.isVisible('[data-testid="placeholder-SettingsPage"]')).toBe(false);
  });

  it('drags on a primary press only and resets the layout on a double click', async () => {
    const page = await start({
      maximized: true,
      answers: { 'plugin:window|set_fullscreen': { value: null, delayMs: 40 }, 'plugin:window|set_size': { value: null, delayMs: 40 } },
    });
    const strip = page.locator('[data-testid="window-drag-region"]');
    await strip.click({ button: 'right', position: { x: 400, y: 10 } });
    expect(await windowCalls(page)).toEqual([]);
    await strip.click({ position: { x: 400, y: 10 } });
    await expect.poll(() => windowCalls(page)).toEqual([['start_dragging', { label: 'main' }]]);
    await strip.dblclick({ position: { x: 400, y: 10 } });
    await expect
      .poll(() => windowCalls(page))
      .toEqual([
        ['start_dragging', { label: 'main' }],
        ['start_dragging', { label: 'main' }],
        ['set_fullscreen', { label: 'main', value: false }],
        ['is_maximized', { label: 'main' }],
        ['unmaximize', { label: 'main' }],
        ['set_size', { label: 'main', width: 960, height: 680 }],
        ['center', { label: 'main' }],
      ]);
  });
});
