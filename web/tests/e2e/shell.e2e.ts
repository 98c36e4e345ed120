import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { closeChecked, type OpenPage, type PageOptions } from './support/browser';
import type { FakeCall, FakeHandle } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

async function open(options: PageOptions = {}): Promise<OpenPage> {
  const opened = await suite.open(options);
  await opened.page.goto(suite.server.origin);
  // The shell's key listener is attached right after the first commit.
  await opened.page.waitForSelector('[data-testid="workspace"]');
  await opened.page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  return opened;
}

const start = async (options: PageOptions = {}): Promise<Page> => (await open(options)).page;

const marks = (page: Page) =>
  page.evaluate(() => {
    const root = document.documentElement;
    return `${root.dataset.theme} ${root.style.colorScheme} ${root.classList.contains('dark')}`;
  });

type Call = FakeCall;
const calls = (page: Page) => page.evaluate(() => (window as unknown as { __fake: { calls: Call[] } }).__fake.calls);
const windowCalls = async (page: Page) =>
  (await calls(page)).filter((c) => c.cmd.startsWith('plugin:window|')).map((c) => [c.cmd.slice('plugin:window|'.length), c.args]);

describe('boot theme', () => {
  it('paints dark before any page module runs when nothing is stored and the system is dark', async () => {
    const release = suite.server.holdBack('/assets/');
    const { page } = await suite.open({ colorScheme: 'dark' });
    await page.goto(suite.server.origin, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    expect(await marks(page)).toBe('dark dark true');
    expect(await page.evaluate(() => (window as unknown as { __fake: { calls: unknown[] } }).__fake.calls.length)).toBe(0);
    release();
  });

  it.each([
    ['dark', 'light', 'dark dark true'],
    ['light', 'dark', 'light light false'],
    ['system', 'dark', 'dark dark true'],
    ['Dark', 'light', 'light light false'],
    ['', 'dark', 'dark dark true'],
  ])('stored %j on a %s system gives %s', async (stored, colorScheme, expected) => {
    const release = suite.server.holdBack('/assets/');
    const { page } = await suite.open({ colorScheme: colorScheme as 'light' | 'dark', storage: { 'van-tor-theme-mode': stored } });
    await page.goto(suite.server.origin, { waitUntil: 'commit' });
    await page.waitForFunction(() => document.documentElement.dataset.theme !== undefined);
    expect(await marks(page)).toBe(expected);
    release();
  });

  it('turns dark when the saved "dark" arrives on a light system', async () => {
    const page = await start({ settings: { theme_mode: 'dark' }, answers: {} });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    expect(await marks(page)).toBe('dark dark true');
  });

  it('follows the system in "system" mode and not in "light"', async () => {
    const following = await open({ settings: { theme_mode: 'system' } });
    await following.page.emulateMedia({ colorScheme: 'dark' });
    await following.page.waitForFunction(() => document.documentElement.dataset.theme === 'dark');
    await closeChecked(following);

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
    await expect.poll(() => page.textContent('[data-testid="settings-page"] button')).toBe(back);
  });

  it('falls back to "system" and Chinese when the settings cannot be read', async () => {
    const page = await start({ colorScheme: 'dark', answers: { config_read: { error: 'failed to lock service: poisoned' } } });
    await expect.poll(async () => (await calls(page)).filter((c) => c.cmd === 'config_read').length).toBe(1);
    expect(await marks(page)).toBe('dark dark true');
    // "system" rather than a fixed mode: the page follows the system.
    await page.emulateMedia({ colorScheme: 'light' });
    await page.waitForFunction(() => document.documentElement.dataset.theme === 'light');
    await page.keyboard.press('Control+Comma');
    await expect.poll(() => page.textContent('[data-testid="settings-page"] button')).toBe('返回');
  });

  it.each(['Meta+Comma', 'Control+Comma'])('%s opens the settings, which stay open; Escape brings a fresh workspace', async (keys) => {
    const page = await start();
    await page.getByRole('button', { name: '恢复中心' }).click();
    await page.waitForSelector('[data-testid="restore-page"]');
    await page.keyboard.press(keys);
    await page.waitForSelector('[data-testid="settings-page"]');
    expect(await page.getAttribute('[data-testid="settings-page"] [aria-current="page"]', 'data-tab')).toBe('rules');
    await page.keyboard.press(keys);
    expect(await page.isVisible('[data-testid="settings-page"]')).toBe(true);
    expect(await page.getAttribute('[data-testid="settings-page"] [aria-current="page"]', 'data-tab')).toBe('rules');
    await page.keyboard.press('Escape');
    await page.waitForSelector('[data-testid="workspace-idle-actions"]');
    expect(await page.isVisible('[data-testid="settings-page"]')).toBe(false);
  });

  it('puts the toolbar over the drag strip: its buttons open the Restore Center and the settings, never a drag', async () => {
    const page = await start();
    const restore = page.getByRole('button', { name: '恢复中心' });
    const settings = page.getByRole('button', { name: '打开设置' });
    const boxes = await Promise.all([restore.boundingBox(), settings.boundingBox()]);
    // 16 px from the top and right edges of the 960 px window, 32 px squares 10 px apart.
    expect(boxes).toEqual([
      { x: 960 - 16 - 32 - 10 - 32, y: 16, width: 32, height: 32 },
      { x: 960 - 16 - 32, y: 16, width: 32, height: 32 },
    ]);
    expect(await page.locator('[data-testid="window-toolbar"] [title]').count()).toBe(0);

    // Pressed 1 px below their top edge, inside the strip's band: a click
    // fails when something else, such as the strip, would take the press.
    const nearTop = { position: { x: 16, y: 1 } };
    await restore.click(nearTop);
    await page.waitForSelector('[data-testid="restore-page"]');
    expect(await page.getByRole('button', { name: '恢复中心', exact: true }).count()).toBe(0);
    await page.getByRole('button', { name: '返回' }).click();
    await page.waitForSelector('[data-testid="workspace-idle-actions"]');
    await settings.click(nearTop);
    await page.waitForSelector('[data-testid="settings-page"]');
    expect(await page.getAttribute('[data-testid="settings-page"] [aria-current="page"]', 'data-tab')).toBe('rules');
    expect(await windowCalls(page)).toEqual([]);
  });

  it('drags on a primary press only and resets the layout on a double click, one step after another', async () => {
    const step = 100;
    const delayed = Object.fromEntries(
      ['start_dragging', 'set_fullscreen', 'is_maximized', 'unmaximize', 'set_size', 'center'].map((op) => [
        `plugin:window|${op}`,
        { delayMs: step },
      ]),
    );
    const page = await start({ maximized: true, answers: delayed });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    const strip = page.locator('[data-testid="window-drag-region"]');
    await strip.click({ button: 'right', position: { x: 400, y: 10 } });
    expect(await windowCalls(page)).toEqual([]);
    await strip.click({ position: { x: 400, y: 10 } });
    await expect.poll(() => windowCalls(page)).toEqual([['start_dragging', { label: 'main' }]]);
    await strip.dblclick({ position: { x: 400, y: 10 } });
    const reset = [
      ['set_fullscreen', { label: 'main', value: false }],
      ['is_maximized', { label: 'main' }],
      ['unmaximize', { label: 'main' }],
      ['set_size', { label: 'main', width: 960, height: 680 }],
      ['center', { label: 'main' }],
    ];
    const drags = [
      ['start_dragging', { label: 'main' }],
      ['start_dragging', { label: 'main' }],
    ];
    // Each step goes out only once the fake has answered the previous one.
    for (let n = 1; n <= reset.length; n++) {
      await expect.poll(() => windowCalls(page)).toEqual([...drags, ...reset.slice(0, n)]);
      await page.clock.runFor(step - 1);
      expect(await windowCalls(page)).toEqual([...drags, ...reset.slice(0, n)]);
      await page.clock.runFor(1);
    }
    const times = (await calls(page)).filter((c) => c.cmd.startsWith('plugin:window|')).slice(2);
    for (let i = 1; i < times.length; i++) expect(times[i]!.at - times[i - 1]!.at).toBe(step);
  });

  it('leaves the window alone when it is not maximized', async () => {
    const page = await start({ maximized: true });
    await page.evaluate(() => (window as unknown as { __fake: FakeHandle }).__fake.setMaximized(false));
    await page.locator('[data-testid="window-drag-region"]').dblclick({ position: { x: 400, y: 10 } });
    await expect
      .poll(async () => (await windowCalls(page)).map(([op]) => op))
      .toEqual(['start_dragging', 'set_fullscreen', 'is_maximized', 'set_size', 'center']);
  });
});

describe('stage', () => {
  it('removes the leaving view after its exit and only then shows the entering one', async () => {
    const page = await start();
    const record = await page.evaluate(
      () =>
        new Promise<{ exitMs: number; both: boolean; order: string[] }>((resolve) => {
          const order: string[] = [];
          let both = false;
          let removedAt = 0;
          let started = 0;
          const observer = new MutationObserver((records) => {
            for (const r of records) {
              for (const n of r.removedNodes)
                if (n instanceof HTMLElement && n.dataset.stage) {
                  order.push(`-${n.dataset.stage}`);
                  removedAt = performance.now();
                }
              for (const n of r.addedNodes) if (n instanceof HTMLElement && n.dataset.stage) order.push(`+${n.dataset.stage}`);
            }
            if (document.querySelectorAll('[data-stage]').length > 1) both = true;
            if (document.querySelector('[data-testid="restore-page"]')) {
              observer.disconnect();
              resolve({ exitMs: removedAt - started, both, order });
            }
          });
          observer.observe(document.querySelector('[data-testid="workspace"]') as Node, { childList: true, subtree: true });
          started = performance.now();
          (document.querySelector('button[aria-label="恢复中心"]') as HTMLElement).click();
        }),
    );
    expect(record.order).toEqual(['-idle', '+restore']);
    expect(record.both).toBe(false);
    expect(record.exitMs).toBeGreaterThanOrEqual(250);
  });

  it.each([
    ['a workspace view', 'RestorePage', 'restore-page', (page: Page) => page.getByRole('button', { name: '恢复中心' }).click()],
    ['the settings view', 'SettingsPage', 'settings-page', (page: Page) => page.keyboard.press('Control+Comma')],
  ])('shows the loading status while the code of %s is held back', async (_what, view, shown, open) => {
    // Held from the page's start: the views' code is loaded ahead once the page is idle.
    const release = suite.server.holdBack(`/assets/${view}-`);
    const page = await start();
    try {
      await open(page);
      const status = page.getByRole('status', { name: '正在加载' });
      await status.waitFor();
      expect(await status.locator('svg[aria-hidden="true"]').count()).toBe(1);
      expect(await page.isVisible(`[data-testid="${shown}"]`)).toBe(false);
    } finally {
      release();
    }
    await page.waitForSelector(`[data-testid="${shown}"]`);
    expect(await page.getByRole('status').count()).toBe(0);
  });
});

describe('fake backend', () => {
  // Messages posted straight to the fake; its deliveries are caught before the bridge sees them.
  async function exchange(page: Page, messages: { cmd: string; args?: unknown }[]) {
    return page.evaluate(async (list) => {
      const w = window as unknown as {
        __vantorBridge: { deliver(text: string): void };
        webkit: { messageHandlers: { vantor: { postMessage(text: string): void } } };
      };
      const got: Record<number, unknown> = {};
      const deliver = w.__vantorBridge.deliver;
      w.__vantorBridge.deliver = (text) => {
        const m = JSON.parse(text) as { id?: number };
        if (m.id !== undefined && m.id >= 1000) got[m.id] = m;
        else deliver(text);
      };
      list.forEach((m, i) => w.webkit.messageHandlers.vantor.postMessage(JSON.stringify({ id: 1000 + i, ...m })));
      await new Promise((r) => setTimeout(r, 0));
      w.__vantorBridge.deliver = deliver;
      return list.map((_m, i) => got[1000 + i]);
    }, messages);
  }

  it("answers unknown, ungranted and malformed calls with the backend's texts", async () => {
    const page = await start({ answers: { config_update: { reply: (args) => ({ echoed: args.request }) } } });
    const cases: [string, unknown, unknown][] = [
      ['no_such_command', undefined, { ok: false, error: 'Command no_such_command not found' }],
      ['plugin:fs|read_file', { path: '/' }, { ok: false, error: 'Command plugin:fs|read_file not allowed by ACL' }],
      ['plugin:window|center', {}, { ok: false, error: 'invalid args `label` for command `center`: expected "main"' }],
      ['plugin:window|center', { label: 'other' }, { ok: false, error: 'invalid args `label` for command `center`: expected "main"' }],
      [
        'plugin:window|set_fullscreen',
        { label: 'main' },
        { ok: false, error: 'invalid args `value` for command `set_fullscreen`: missing required key value' },
      ],
      [
        'plugin:window|set_size',
        { label: 'main', width: 960 },
        { ok: false, error: 'invalid args `height` for command `set_size`: missing required key height' },
      ],
      ['plugin:window|is_maximized', { label: 'main' }, { ok: true, value: false }],
      ['full_disk_access_status', undefined, { ok: true, value: { status: 'granted', granted: true, platform: 'linux' } }],
      ['config_update', { request: { theme_mode: 'dark' } }, { ok: true, value: { echoed: { theme_mode: 'dark' } } }],
    ];
    const answers = await exchange(
      page,
      cases.map(([cmd, args]) => (args === undefined ? { cmd } : { cmd, args })),
    );
    expect(answers).toEqual(cases.map(([, , answer], i) => ({ id: 1000 + i, ...(answer as object) })));
  });

  it('holds answers until released and pushes timed event sequences on the page clock', async () => {
    const page = await start({ answers: { pick_path: { held: true } } });
    await page.clock.install();
    await page.clock.pauseAt(Date.now() + 60_000);
    const seen = await page.evaluate(() => {
      const w = window as unknown as { __vantorBridge: { deliver(text: string): void }; __seen: string[] };
      w.__seen = [];
      const deliver = w.__vantorBridge.deliver;
      // On a busy machine the page's own start-up calls may still be answered: only this test's traffic counts.
      w.__vantorBridge.deliver = (text) => {
        const id = (JSON.parse(text) as { id?: number }).id;
        if (id === undefined || id === 2000) w.__seen.push(text);
        deliver(text);
      };
      const fake = (window as unknown as { __fake: FakeHandle }).__fake;
      const vantor = (window as unknown as { webkit: { messageHandlers: { vantor: { postMessage(t: string): void } } } }).webkit
        .messageHandlers.vantor;
      vantor.postMessage(JSON.stringify({ id: 2000, cmd: 'pick_path' }));
      fake.emitSequence([
        { event: 'first', payload: 1, afterMs: 100 },
        { event: 'second', payload: 2, afterMs: 50 },
      ]);
      return w.__seen.length;
    });
    expect(seen).toBe(0);
    const seenNow = () => page.evaluate(() => (window as unknown as { __seen: string[] }).__seen.map((t) => JSON.parse(t)));
    await page.clock.runFor(99);
    expect(await seenNow()).toEqual([]);
    await page.clock.runFor(1);
    expect(await seenNow()).toEqual([{ event: 'first', payload: 1 }]);
    await page.clock.runFor(50);
    expect(await seenNow()).toEqual([
      { event: 'first', payload: 1 },
      { event: 'second', payload: 2 },
    ]);
    expect(await page.evaluate(() => (window as unknown as { __fake: FakeHandle }).__fake.release('pick_path'))).toBe(1);
    await expect.poll(async () => (await seenNow()).map((m) => m.id ?? m.event)).toEqual(['first', 'second', 2000]);
  });
});
