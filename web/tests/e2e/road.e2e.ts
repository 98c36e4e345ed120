// The page's main road across its views: a scan from the home view, the
// scanning view, the reveal of the results, a release and its dialog, and the
// ways out of a scan and a release on the way.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { AppSettings, DevelopmentCacheScanItem } from '../../src/lib/types';
import type { PageOptions } from './support/browser';
import { defaultSettings } from './support/fakeBackend';
import {
  activeListeners,
  cleanupProgress,
  CLEANUP_PROGRESS,
  clockTo,
  countOf,
  displayFrame,
  emit,
  finding,
  GiB,
  lastCallAt,
  lastRequest,
  pageNow,
  reclaimAnswer,
  recordEnteringStages,
  release,
  runStageMotionOnPageClock,
  SCAN_COMPLETE,
  SCAN_PROGRESS,
  scanProgress,
  scanReport,
  sent,
  setAnswer,
  soon,
  stagesInPage,
  stepToStage,
  subscriptionsAndCommands,
  watchForText,
} from './support/road';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

const texts = {
  'en-US': {
    startScan: 'Start scan',
    viewProgress: 'View scan progress',
    scanning: 'Scan in progress',
    pause: 'Pause scan',
    back: 'Back',
    restoreCenter: 'Restore Center',
    settings: 'Open settings',
    scanAgain: 'Scan again',
    select: (label: string) => `Select ${label}`,
    releaseNow: 'Release Now',
    releasing: 'Releasing...',
    stop: 'Stop release',
    done: 'Release complete',
    home: 'Home',
    openRestore: 'View Restore Center',
    scanFailed: 'Scan failed',
    files: (n: string) => `${n} files`,
  },
  'zh-CN': {
    startScan: '开始扫描',
    viewProgress: '查看扫描进度',
    scanning: '扫描进行中',
    pause: '暂停扫描',
    back: '返回',
    restoreCenter: '恢复中心',
    settings: '打开设置',
    scanAgain: '重新扫描',
    select: (label: string) => `选择 ${label}`,
    releaseNow: '立即释放',
    releasing: '正在释放…',
    stop: '停止释放',
    done: '释放完成！',
    home: '返回首页',
    openRestore: '查看恢复中心',
    scanFailed: '扫描失败',
    files: (n: string) => `${n} 个文件`,
  },
};
type Language = keyof typeof texts;
const en = texts['en-US'];

// Safe items are selected by default in report order: rust-target, node-app.
const items: DevelopmentCacheScanItem[] = [
  finding('rust-target', { category: 'Rust', name: 'target', size_bytes: 3 * GiB, path: '/Users/me/work/app/target' }),
  finding('node-app', { size_bytes: 2 * GiB }),
  finding('node-cache', { name: '.cache', safety_level: 'Danger', size_bytes: GiB / 2, path: '/Users/me/.cache' }),
  finding('py-venv', { category: 'Python', name: '.venv', safety_level: 'Caution', size_bytes: GiB, path: '/Users/me/work/py/.venv' }),
];
const report = scanReport(items);

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
/** "Release Now", also while the open dialog hides the view behind it from assistive technology. */
const releaseNow = (page: Page, name: string) => page.getByRole('button', { name, exact: true, includeHidden: true });
const dialog = (page: Page) => page.getByRole('dialog');
const toolbarShown = async (page: Page) => (await page.getByTestId('window-toolbar').count()) === 1;

/** The home view's one button, whatever it reads. */
const startButton = (page: Page) => page.getByTestId('workspace-idle-actions').getByRole('button');

/** Opens the workspace with the given settings and answers, on a paused page clock that only the test moves. */
async function open(options: PageOptions & { settings?: Partial<AppSettings> }): Promise<Page> {
  const { page } = await suite.open(options);
  // A step that waits for something the page never shows fails soon, not at the test's end.
  page.setDefaultTimeout(5_000);
  await runStageMotionOnPageClock(page);
  await page.goto(suite.server.origin);
  await page.waitForSelector('[data-testid="workspace"]');
  const start = await pageNow(page);
  await page.clock.install({ time: start });
  await page.clock.pauseAt(start + 10_000);
  // The settings are read before the first scan can start.
  for (const cmd of ['config_read', 'full_disk_access_status']) await soon(() => countOf(page, cmd)).toBeGreaterThan(0);
  return page;
}

/**
 * The scanning view's file count and path rows as shown after one more frame
 * of the page clock: accepted reports are written on a frame, and the list
 * measures its rows on the one after.
 */
async function scanShown(page: Page) {
  await page.clock.runFor(16);
  await displayFrame(page);
  return {
    files: await page.getByTestId('scan-file-count').locator('span').last().textContent(),
    rows: await page.getByRole('list', { name: 'Recently scanned files' }).getByRole('listitem').allTextContents(),
  };
}

/** The release dialog's figures as shown. */
async function releaseShown(page: Page) {
  const box = dialog(page);
  return {
    percent: await box.getByRole('progressbar').getAttribute('aria-valuenow'),
    current: await box.getByTestId('release-current-item').textContent(),
  };
}

// The workspace reads the scan history as soon as it takes the results stage,
// so the reads tell the moment of each reveal on a standing clock.
const reveals = (page: Page) => countOf(page, 'scheduled_scan_history');
const revealed = (page: Page, n: number) => soon(() => reveals(page)).toBe(n);

/** Moves the paused clock on to `ms` after the last scan went out. */
const untilScanAge = async (page: Page, ms: number) => clockTo(page, await lastCallAt(page, 'development_cache_scan'), ms);

/** Closes the open settings view; gives the stages that the fresh workspace showed on its way to `stage`. */
async function closeSettingsOnto(page: Page, stage: string): Promise<string[]> {
  const entered = await recordEnteringStages(page);
  await page.keyboard.press('Escape');
  await stepToStage(page, stage);
  return entered();
}

async function openSettingsByKeys(page: Page): Promise<void> {
  await page.keyboard.press('Control+Comma');
  await page.locator('[data-testid="settings-page"] [aria-current="page"]').waitFor();
}

/** Starts a scan with the home view's button and waits for its command to go out. */
async function startScan(page: Page, label: string, scans: number): Promise<void> {
  await button(page, label).click();
  await sent(page, 'development_cache_scan', scans);
}

describe('main road', () => {
  it.each([
    ['en-US', 'Home'],
    ['zh-CN', 'Restore Center'],
  ] as const)('in %s: start, scan, results, release, its done face and on by %s', async (language: Language, exit) => {
    const tx = texts[language];
    const roots = ['~/code', '/srv/work two'];
    // Not in category order: the scan carries them as the settings hold them.
    const categories: AppSettings['enabled_development_categories'] = ['Python', 'NodeFrontend', 'Rust', 'AiTools'];
    const page = await open({
      // The fake's own settings are Chinese; English is asked for.
      settings: {
        ...(language === 'en-US' ? { locale_mode: 'en-US' } : {}),
        project_roots: roots,
        enabled_development_categories: categories,
      },
      answers: {
        development_cache_scan: { held: true, value: { report } },
        reclaim_apply: { held: true, value: reclaimAnswer({ 'node-app': 2 * GiB, 'rust-target': 3 * GiB, 'py-venv': GiB }) },
      },
    });
    await stepToStage(page, 'idle');
    expect(await toolbarShown(page)).toBe(true);

    await startScan(page, tx.startScan, 1);
    await stepToStage(page, 'scanning');
    expect(await page.getByRole('heading', { name: tx.scanning }).count()).toBe(1);
    expect(await toolbarShown(page)).toBe(true);
    // Both scan events are listened to, completion first, before the command goes out
    // (the toolbar's update control listens to its own once its code is in).
    const scanOrder = (await subscriptionsAndCommands(page, 'development_cache_scan')).filter((s) => !s.startsWith('listen update:'));
    expect(scanOrder).toEqual([
      'listen development-cache-scan:complete',
      'listen development-cache-scan:progress',
      'development_cache_scan',
    ]);
    expect(await lastRequest(page, 'development_cache_scan')).toEqual({ roots, categories });

    await release(page, 'development_cache_scan');
    await page.clock.runFor(1_800);
    await stepToStage(page, 'results');
    expect(await toolbarShown(page)).toBe(false);
    expect(await activeListeners(page)).toEqual([]);

    // Rust out and in again, then the Caution item: the selection's order is the user's.
    await page.getByRole('checkbox', { name: tx.select('Rust'), exact: true }).click();
    await page.getByRole('checkbox', { name: tx.select('Rust'), exact: true }).click();
    await page.getByRole('checkbox', { name: tx.select('Python'), exact: true }).click();
    await button(page, tx.releaseNow).click();
    await dialog(page).getByText(tx.releasing).waitFor();
    expect((await subscriptionsAndCommands(page, 'development_cache_scan', 'reclaim_apply')).slice(-2)).toEqual([
      'listen cleanup:progress',
      'reclaim_apply',
    ]);
    expect(await lastRequest(page, 'reclaim_apply')).toEqual({ finding_ids: ['node-app', 'rust-target', 'py-venv'], mode: 'MoveToTrash' });
    expect(await releaseNow(page, tx.releaseNow).isDisabled()).toBe(true);

    await emit(
      page,
      CLEANUP_PROGRESS,
      cleanupProgress({ type: 'Processing' }, { total_items: 3, completed_items: 1, total_bytes: 100, completed_bytes: 40 }),
    );
    await soon(() => dialog(page).getByRole('progressbar').getAttribute('aria-valuenow')).toBe('38');
    await release(page, 'reclaim_apply');
    await dialog(page).getByText(tx.done).waitFor();
    expect(await dialog(page).getByText('6 GiB', { exact: true }).count()).toBe(1);
    expect(await activeListeners(page)).toEqual([]);

    if (exit === 'Home') {
      await button(page, tx.home).click();
      await stepToStage(page, 'idle');
      expect(await toolbarShown(page)).toBe(true);
      // The report stays: the Restore Center leads back to it.
      await button(page, tx.restoreCenter).click();
    } else {
      await button(page, tx.openRestore).click();
    }
    await stepToStage(page, 'restore');
    expect(await dialog(page).count()).toBe(0);
    expect(await toolbarShown(page)).toBe(false);
    await button(page, tx.back).click();
    await stepToStage(page, 'results');
    expect(await dialog(page).count()).toBe(0);

    // Out of the results to home; the settings open on their scan rules and
    // closing them brings the held report back at once.
    await button(page, tx.back).click();
    await stepToStage(page, 'idle');
    await button(page, tx.settings).click();
    await soon(() => page.locator('[data-testid="settings-page"] [aria-current="page"]').getAttribute('data-tab')).toBe('rules');
    const read = await reveals(page);
    expect(await closeSettingsOnto(page, 'results')).toEqual(['results']);
    await displayFrame(page);
    expect(await reveals(page)).toBe(read + 1);
    // The page never scans again by itself after a release.
    expect(await countOf(page, 'development_cache_scan')).toBe(1);
  });
});

describe('reveal', () => {
  it('keeps a quick scan on the scanning view until 1,800 ms, shows a slow one at once, and brings a finished scan forward from wherever the user went', async () => {
    const page = await open({ settings: { locale_mode: 'en-US' }, answers: { development_cache_scan: { held: true, value: { report } } } });
    await stepToStage(page, 'idle');

    // The report at 300 ms; nothing moves until 1,800 ms after the start.
    await startScan(page, en.startScan, 1);
    await page.clock.runFor(300);
    await release(page, 'development_cache_scan');
    await page.clock.runFor(1_499);
    // The view's code may still be on its way; the page clock stands still meanwhile.
    await page.getByRole('heading', { name: en.scanning }).waitFor();
    expect(await page.getByTestId('scan-file-count').textContent()).toContain(en.files('4,321'));
    expect([await stagesInPage(page), await reveals(page)]).toEqual([['scanning'], 0]);
    await page.clock.runFor(1);
    await revealed(page, 1);
    await stepToStage(page, 'results');

    // A 5 s scan whose completion event comes first: the results at once; the late answer changes nothing.
    const slow = scanReport([finding('go-mod', { category: 'Go', name: 'pkg/mod', size_bytes: 4 * GiB, path: '/Users/me/go/pkg/mod' })]);
    await button(page, en.scanAgain).click();
    await sent(page, 'development_cache_scan', 2);
    await stepToStage(page, 'scanning');
    await untilScanAge(page, 5_000);
    await emit(page, SCAN_COMPLETE, slow);
    await revealed(page, 2);
    await stepToStage(page, 'results');
    await release(page, 'development_cache_scan');
    await page.clock.runFor(100);
    expect(await page.getByRole('checkbox', { name: 'Select Go', exact: true }).count()).toBe(1);
    expect(await page.getByRole('checkbox', { name: 'Select Rust', exact: true }).count()).toBe(0);

    // Back home during the scan; its report after 1,800 ms brings the results forward at once.
    await button(page, en.scanAgain).click();
    await sent(page, 'development_cache_scan', 3);
    await stepToStage(page, 'scanning');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    expect(await startButton(page).textContent()).toBe(en.viewProgress);
    await untilScanAge(page, 2_000);
    await release(page, 'development_cache_scan');
    await revealed(page, 3);
    await stepToStage(page, 'results');

    // On to the Restore Center: the same.
    await button(page, en.scanAgain).click();
    await sent(page, 'development_cache_scan', 4);
    await stepToStage(page, 'scanning');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    await button(page, en.restoreCenter).click();
    await stepToStage(page, 'restore');
    await untilScanAge(page, 2_000);
    const entered = await recordEnteringStages(page);
    await release(page, 'development_cache_scan');
    await revealed(page, 4);
    await stepToStage(page, 'results');
    expect(await entered()).toEqual(['results']);

    // The settings opened during a scan close onto its scanning view, and after it onto the results.
    await button(page, en.scanAgain).click();
    await sent(page, 'development_cache_scan', 5);
    await stepToStage(page, 'scanning');
    await openSettingsByKeys(page);
    expect(await closeSettingsOnto(page, 'scanning')).toEqual(['scanning']);
    await untilScanAge(page, 2_000);
    await release(page, 'development_cache_scan');
    await revealed(page, 5);
    await stepToStage(page, 'results');
    await openSettingsByKeys(page);
    expect(await closeSettingsOnto(page, 'results')).toEqual(['results']);
  });
});

describe('thinned progress and stopped releases', () => {
  it('drops scan reports within 600 ms of the same percentage and release events within 100 ms unless they end the release; a stop closes the dialog for good', async () => {
    const bytes = { 'rust-target': 3 * GiB, 'node-app': 2 * GiB };
    // Its figures without its entries: the results keep both items (they follow
    // only what an answer names), so the same selection is released again below.
    const figuresOnly = { result: { ...reclaimAnswer(bytes).result, entries: [] } };
    const page = await open({
      settings: { locale_mode: 'en-US' },
      answers: { development_cache_scan: { held: true, value: { report } }, reclaim_apply: { held: true, value: figuresOnly } },
    });
    await stepToStage(page, 'idle');
    await startScan(page, en.startScan, 1);
    await stepToStage(page, 'scanning');

    const scan = (percent: number, files: number, path: string) =>
      emit(page, SCAN_PROGRESS, scanProgress({ progress_percent: percent, scanned_file_count: files, current_path: `/Users/me/${path}` }));
    const origin = await pageNow(page);
    await scan(10, 5, 'a');
    await soon(() => scanShown(page)).toEqual({ files: '5 files', rows: ['~/a'] });
    await clockTo(page, origin, 100);
    await scan(10, 9, 'b');
    expect(await scanShown(page)).toEqual({ files: '5 files', rows: ['~/a'] });
    // A new percentage comes through at once; its time starts the next 600 ms.
    const changed = await pageNow(page);
    await scan(11, 12, 'c');
    await soon(() => scanShown(page)).toEqual({ files: '12 files', rows: ['~/a', '~/c'] });
    await clockTo(page, changed, 599);
    await scan(11, 15, 'd');
    await page.clock.runFor(1);
    await scan(11, 16, 'e');
    await soon(() => scanShown(page)).toEqual({ files: '16 files', rows: ['~/a', '~/c', '~/e'] });

    await release(page, 'development_cache_scan');
    await page.clock.runFor(1_800);
    await stepToStage(page, 'results');

    // Release events: the second within 100 ms is dropped; one that ends the release never is.
    await releaseNow(page, en.releaseNow).click();
    const item = (n: number) => `/Users/me/work/item-${n}`;
    const event = (type: 'Processing' | 'Completed', items: number, bytesDone: number) =>
      emit(
        page,
        CLEANUP_PROGRESS,
        cleanupProgress(
          { type },
          {
            total_items: 5,
            completed_items: items,
            total_bytes: 100,
            completed_bytes: bytesDone,
            current_item: item(items),
          },
        ),
      );
    await dialog(page).getByText(en.releasing).waitFor();
    const first = await pageNow(page);
    await event('Processing', 1, 40);
    await soon(() => releaseShown(page)).toEqual({ percent: '34', current: item(1) });
    await clockTo(page, first, 40);
    await event('Processing', 2, 60);
    await displayFrame(page);
    expect(await releaseShown(page)).toEqual({ percent: '34', current: item(1) });
    await clockTo(page, first, 100);
    await event('Processing', 3, 80);
    await soon(() => releaseShown(page)).toEqual({ percent: '74', current: item(3) });
    await clockTo(page, first, 140);
    await event('Completed', 5, 100);
    await dialog(page).getByText(en.done).waitFor();
    await release(page, 'reclaim_apply');
    await soon(() => dialog(page).getByTestId('release-reclaimed').textContent()).toBe('5 GiB');
    await button(page, en.openRestore).click();
    await stepToStage(page, 'restore');
    await button(page, en.back).click();
    await stepToStage(page, 'results');

    // Stop: the dialog closes at once and the release's own late answer leaves it closed.
    await releaseNow(page, en.releaseNow).click();
    await dialog(page).getByText(en.releasing).waitFor();
    await button(page, en.stop).click();
    await soon(() => dialog(page).count()).toBe(0);
    expect(await countOf(page, 'cancel_cleanup')).toBe(1);
    await release(page, 'reclaim_apply');
    await displayFrame(page);
    expect(await dialog(page).count()).toBe(0);
    await soon(() => releaseNow(page, en.releaseNow).isEnabled()).toBe(true);

    // A refused stop leaves the release running on its running face.
    await setAnswer(page, 'cancel_cleanup', { error: 'No cleanup in progress' });
    await releaseNow(page, en.releaseNow).click();
    await dialog(page).getByText(en.releasing).waitFor();
    await button(page, en.stop).click();
    await sent(page, 'cancel_cleanup', 2);
    await displayFrame(page);
    expect(await dialog(page).getByText(en.releasing).count()).toBe(1);
    await setAnswer(page, 'cancel_cleanup', { value: null });
    await button(page, en.stop).click();
    await soon(() => dialog(page).count()).toBe(0);
    await release(page, 'reclaim_apply');

    // Stopped midway, the release still answers "cleanup cancelled": no new one
    // starts before that answer, and the next one never shows the old text.
    const seenTexts = await watchForText(page, 'cleanup cancelled');
    await setAnswer(page, 'reclaim_apply', { held: true, error: 'cleanup cancelled' });
    await soon(() => releaseNow(page, en.releaseNow).isEnabled()).toBe(true);
    await releaseNow(page, en.releaseNow).click();
    await dialog(page).getByText(en.releasing).waitFor();
    await setAnswer(page, 'cancel_cleanup', {});
    await button(page, en.stop).click();
    await soon(() => dialog(page).count()).toBe(0);
    expect(await releaseNow(page, en.releaseNow).isDisabled()).toBe(true);
    await releaseNow(page, en.releaseNow).click({ force: true });
    expect(await countOf(page, 'reclaim_apply')).toBe(4);
    await emit(
      page,
      CLEANUP_PROGRESS,
      cleanupProgress({ type: 'Failed', data: 'cleanup cancelled' }, { total_items: 2, completed_items: 1 }),
    );
    await setAnswer(page, 'reclaim_apply', { held: true, value: figuresOnly });
    await release(page, 'reclaim_apply');
    await soon(() => releaseNow(page, en.releaseNow).isEnabled()).toBe(true);
    await releaseNow(page, en.releaseNow).click();
    await dialog(page).getByText(en.releasing).waitFor();
    await sent(page, 'reclaim_apply', 5);
    await page.clock.runFor(150);
    await event('Processing', 1, 40);
    await release(page, 'reclaim_apply');
    await dialog(page).getByText(en.done).waitFor();
    expect(await seenTexts()).toEqual([]);
  });
});

describe('leaving a scan', () => {
  it('pauses a scan for good, goes back to a running one without a second scan, and clears the results when a new scan cannot start', async () => {
    const withDocker = [...defaultSettings.enabled_development_categories, 'Docker'] as AppSettings['enabled_development_categories'];
    const page = await open({
      settings: { locale_mode: 'en-US', enabled_development_categories: withDocker },
      answers: { development_cache_scan: { held: true, value: { report } } },
    });
    await stepToStage(page, 'idle');
    const banner = () => page.getByText(en.scanFailed, { exact: true }).count();

    // Pause: the backend is told, home shows without a banner, and what the scan still sends changes nothing.
    await startScan(page, en.startScan, 1);
    await stepToStage(page, 'scanning');
    await button(page, en.pause).click();
    await sent(page, 'cancel_development_cache_scan');
    await stepToStage(page, 'idle');
    // Only the shown toolbar's update control still listens.
    expect(await activeListeners(page)).toEqual(['update:download-progress', 'update:install-started']);
    await emit(page, SCAN_PROGRESS, scanProgress({ progress_percent: 100, current_path: 'scan cancelled' }));
    await emit(page, SCAN_COMPLETE, report);
    await release(page, 'development_cache_scan');
    await page.clock.runFor(2_000);
    await displayFrame(page);
    expect([await stagesInPage(page), await startButton(page).textContent(), await banner()]).toEqual([['idle'], en.startScan, 0]);

    // Back: the scan runs on; the home button brings back its scanning view with what arrived meanwhile.
    await startScan(page, en.startScan, 2);
    await stepToStage(page, 'scanning');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    expect(await startButton(page).textContent()).toBe(en.viewProgress);
    await emit(page, SCAN_PROGRESS, scanProgress({ progress_percent: 40, scanned_file_count: 77, current_path: '/Users/me/while-away' }));
    await startButton(page).click();
    await stepToStage(page, 'scanning');
    await soon(() => scanShown(page)).toEqual({ files: '77 files', rows: ['~/while-away'] });
    expect(await countOf(page, 'development_cache_scan')).toBe(2);

    await release(page, 'development_cache_scan');
    await page.clock.runFor(1_800);
    await stepToStage(page, 'results');

    // Access to Docker's folders is withdrawn: "Scan again" cannot scan, yet the report is gone.
    const asked = await countOf(page, 'full_disk_access_status');
    await setAnswer(page, 'full_disk_access_status', { value: { status: 'denied', granted: false } });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await sent(page, 'full_disk_access_status', asked + 1);
    await displayFrame(page);
    await button(page, en.scanAgain).click();
    await stepToStage(page, 'idle');
    await startButton(page).click();
    await displayFrame(page);
    expect([await stagesInPage(page), await countOf(page, 'development_cache_scan')]).toEqual([['idle'], 2]);
    await button(page, en.restoreCenter).click();
    await stepToStage(page, 'restore');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');

    // Granted again on the window's next focus, the same button scans with Docker.
    await setAnswer(page, 'full_disk_access_status', {});
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await sent(page, 'full_disk_access_status', asked + 2);
    await displayFrame(page);
    await startScan(page, en.startScan, 3);
    expect(await lastRequest(page, 'development_cache_scan')).toEqual({ roots: defaultSettings.project_roots, categories: withDocker });

    // Once the scan has ended, Pause within its 1,800 ms stops nothing: home, then the results.
    await stepToStage(page, 'scanning');
    await release(page, 'development_cache_scan');
    await displayFrame(page);
    await button(page, en.pause).click();
    await stepToStage(page, 'idle');
    expect(await countOf(page, 'cancel_development_cache_scan')).toBe(1);
    await untilScanAge(page, 1_800);
    await stepToStage(page, 'results');
  });
});
