import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { FakeHandle } from './support/fakeBackend';
import { release, scanReport } from './support/road';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

const preparing = '准备扫描开发环境缓存';

/** A progress report; the percentage alternates so that no report is thinned away. */
function report(i: number, path: string) {
  return {
    current_path: path,
    scanned_bytes: 0,
    scanned_file_count: 1_234_567 + i,
    scanned_path_count: i,
    failed_path_count: 0,
    progress_percent: 1 + (i % 2),
    total_path_count: 1_000,
  };
}

async function emit(page: Page, reports: ReturnType<typeof report>[]) {
  await page.evaluate((list) => {
    const fake = (window as unknown as { __fake: FakeHandle }).__fake;
    for (const payload of list) fake.emit('development-cache-scan:progress', payload);
  }, reports);
}

/**
 * The workspace in English with the scan command held; the home view's button
 * starts the scan at a fixed page time, and the scanning view shows. Timers
 * and frames keep running; only the page's clock is scripted.
 */
async function startScan(startedAt: number, answer: Record<string, unknown> = {}): Promise<Page> {
  const { page } = await suite.open({
    settings: { locale_mode: 'en-US' },
    answers: { development_cache_scan: { held: true, ...answer } },
  });
  await page.goto(suite.server.origin);
  const startButton = page.getByRole('button', { name: 'Start scan' });
  await startButton.waitFor();
  await page.clock.install();
  await page.clock.setFixedTime(startedAt);
  await startButton.click();
  await expect
    .poll(() => page.evaluate(() => (window as unknown as { __fake: FakeHandle }).__fake.calls.map((c) => c.cmd)))
    .toContain('development_cache_scan');
  await page.getByRole('region', { name: 'Scan status' }).waitFor();
  return page;
}

/** Two display frames: the store's batch and the list's own frame after it have run. */
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const statusPanel = (page: Page) => page.getByRole('region', { name: 'Scan status' });
const pathList = (page: Page) => page.getByTestId('scan-status-path-list');

async function listState(list: Locator) {
  return list.evaluate((el) => {
    const rows = [...el.querySelectorAll('[role="listitem"]')];
    return {
      scrollTop: el.scrollTop,
      scrollHeight: el.scrollHeight,
      clientHeight: el.clientHeight,
      rows: rows.length,
      first: rows[0]?.textContent ?? '',
      last: rows.at(-1)?.textContent ?? '',
    };
  });
}

async function settleAt(page: Page, offset: number) {
  await expect.poll(async () => (await listState(pathList(page))).scrollTop).toBe(offset);
}

/** Scrolls the list as the user would, to an offset or to 20 px short of its end, and waits for its scroll event. */
async function scrollList(page: Page, target: number | 'near-end') {
  await pathList(page).evaluate(
    (el, to) =>
      new Promise<void>((resolve) => {
        el.addEventListener('scroll', () => resolve(), { once: true });
        el.scrollTop = to === 'near-end' ? el.scrollHeight - el.clientHeight - 20 : to;
      }),
    target,
  );
}

describe('scanning view', () => {
  it('shows the scope, a rising clock and the file count, and no path list before the first report', async () => {
    const startedAt = Date.UTC(2025, 0, 6, 9, 0, 0);
    const page = await startScan(startedAt);
    const strip = page.getByTestId('workspace-scanning-command-strip');
    expect(await strip.getByRole('heading').textContent()).toBe('Scan in progress');
    expect(await strip.getByText(/^Scope:/).textContent()).toBe('Scope: Node / Frontend、Rust、Go and 9 categories');
    expect(await strip.getByRole('button', { name: 'Back' }).textContent()).toBe('Back');
    expect(await strip.getByRole('button', { name: 'Pause scan' }).textContent()).toBe('Pause');

    const panel = statusPanel(page);
    // The value is the tile's last text.
    const elapsed = panel.getByTestId('scan-elapsed-time').locator('span').last();
    const files = panel.getByTestId('scan-file-count').locator('span').last();
    expect(await elapsed.textContent()).toBe('0 sec');
    expect(await files.textContent()).toBe('0 files');
    expect(await pathList(page).count()).toBe(0);
    for (const [later, text] of [
      [1_000, '1 sec'],
      [59_999, '59 sec'],
      [60_000, '1 min 0 sec'],
      [3_725_000, '62 min 5 sec'],
    ] as const) {
      await page.clock.setFixedTime(startedAt + later);
      await expect.poll(() => elapsed.textContent()).toBe(text);
    }
    expect(await pathList(page).count()).toBe(0);

    await emit(page, [report(0, preparing)]);
    await expect.poll(() => files.textContent()).toBe('1,234,567 files');
    expect(await page.getByRole('list', { name: 'Recently scanned files' }).getByRole('listitem').allTextContents()).toEqual([preparing]);
  });

  it('speaks its status line, not the path list: at most every five seconds, and the end at once', async () => {
    const startedAt = Date.UTC(2025, 0, 6, 9, 0, 0);
    const page = await startScan(startedAt, { value: { report: scanReport([]) } });
    const spoken = page.getByTestId('scan-status-announcement');
    const line = () => spoken.textContent();
    await emit(page, [report(0, preparing)]);
    await pathList(page).waitFor();
    // The rows are in no live region; the line is the only one in the view.
    expect(await pathList(page).evaluate((el) => el.closest('[aria-live]'))).toBeNull();
    expect(await page.locator('[data-stage="scanning"] [aria-live]').count()).toBe(1);
    expect(await spoken.getAttribute('aria-live')).toBe('polite');

    // On a paused clock: the first line comes within five seconds of the view's start.
    await page.clock.pauseAt(startedAt + 100);
    for (let waited = 0; (await line()) === '' && waited < 5_000; waited += 100) await page.clock.runFor(100);
    expect(await line()).toBe('Scan in progress · 1% · 1,234,567 files');
    await emit(page, [report(1, '/Users/dev/a'), report(2, '/Users/dev/b')]);
    await page.clock.runFor(4_800);
    expect(await line()).toBe('Scan in progress · 1% · 1,234,567 files');
    await page.clock.runFor(300);
    expect(await line()).toBe('Scan in progress · 1% · 1,234,569 files');

    expect(await release(page, 'development_cache_scan')).toBe(1);
    await page.clock.runFor(50);
    expect(await line()).toBe('100% · 4,321 files');
  });

  it('draws only the rows in view, follows the newest path, stops when scrolled up and resumes near the end', async () => {
    const page = await startScan(Date.UTC(2025, 0, 6, 9, 0, 0));
    await emit(page, [report(0, preparing)]);
    const list = pathList(page);
    await list.waitFor();

    // A window whose list is exactly 500 px high.
    const { clientHeight } = await listState(list);
    const viewport = page.viewportSize() ?? { width: 960, height: 680 };
    await page.setViewportSize({ width: viewport.width, height: viewport.height + 500 - clientHeight });
    await expect.poll(async () => (await listState(list)).clientHeight).toBe(500);

    await emit(
      page,
      Array.from({ length: 239 }, (_, n) => report(n + 1, `/Users/dev/project-${n + 1}/node_modules`)),
    );
    await settleAt(page, 5_256);
    let state = await listState(list);
    expect(state.scrollHeight).toBe(240 * 24);
    expect(state.rows).toBeLessThanOrEqual(Math.ceil(500 / 24) + 16);
    expect(state.last).toBe('~/project-239/node_modules');
    const newest = list.getByRole('listitem').last();
    expect(await newest.getAttribute('title')).toBe('~/project-239/node_modules');

    // Up by more than a row: the list stays where the user left it, the oldest row gives way.
    await scrollList(page, 3_000);
    await emit(page, [report(240, '/Users/dev/project-240/node_modules')]);
    await expect.poll(() => statusPanel(page).getByTestId('scan-file-count').locator('span').last().textContent()).toBe('1,234,807 files');
    await frames(page);
    state = await listState(list);
    expect(state.scrollTop).toBe(3_000);
    expect(state.rows).toBeLessThanOrEqual(37);
    expect(state.first).toBe('~/project-118/node_modules');

    // Back within one row of the end: following resumes with the next path.
    await scrollList(page, 'near-end');
    await emit(page, [report(241, '/Users/dev/project-241/node_modules')]);
    await settleAt(page, 5_256);
    state = await listState(list);
    expect(state.last).toBe('~/project-241/node_modules');
    expect(state.rows).toBeLessThanOrEqual(37);
  });
});
