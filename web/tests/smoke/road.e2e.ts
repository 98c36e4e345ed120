// The user's road through the real program: `vantor --backend=http` in a
// fixture home, its page in Chromium. A scan through the scanning view to the
// results, the default selection and the Caution rows ticked by hand, a
// release into the restore area and everything restored from the Restore
// Center, the scan history; settings changed in the page that last over a
// restart; the update check without an update host; a first start without
// settings in Chinese. Each step is checked in the page, in its WebSocket
// frames and on disk. Run by tests/page_run_test.sh inside
// tests/tools/private-tmp (the scan always lists /tmp, so nothing of the
// machine's own may be there), configured as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/road.e2e.ts
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { formatBytes } from '../../src/lib/format';
import type { DevelopmentCacheScanRequest, RestoreListResponse, ScheduledScanHistoryEntry, UpdateCheckResponse } from '../../src/lib/types';
import type { BrowserRun } from '../e2e/support/chromium';
import { heldEntries } from './area';
import { button, dialog, env, restoreEverything, run, scanToResults, type ScanReport, start, STEP_MS, stop, waitForText } from './driver';
import {
  defaultSettings,
  englishSettings,
  expectSame,
  type Folders,
  type Home,
  homeSnapshot,
  makeFolders,
  makeHome,
  openerCalls,
  snapshot,
} from './fixture';
import { bridgeRefusals, leadingPolicy, type OpenedPage, RunFailure, say, until } from './program';
import {
  checkReleasedOnDisk,
  checkReport,
  type Expected,
  expectedItems,
  itemAt,
  release,
  selectExpected,
  shownSize,
  status,
  tab,
  toggle,
} from './results';

const WHOLE_RUN_MS = 240_000;
const base = env('PAGE_BASE');

/** The rows the results view shows: each expected item in its group, with its size as the page formats it. */
async function checkResultsShown(page: Page, report: ScanReport, expected: Expected[]) {
  const groups = await page.getByTestId('results-group').evaluateAll((els) => els.map((el) => el.getAttribute('data-category')));
  const wantGroups = [...new Set(expected.map((e) => e.category))].sort();
  if (JSON.stringify([...groups].sort()) !== JSON.stringify(wantGroups)) {
    throw new RunFailure(`the results list the groups ${groups.join(', ')}, not ${wantGroups.join(', ')}`);
  }
  const wrong: string[] = [];
  for (const e of expected) {
    const item = itemAt(report, e.path)!;
    const shown = await shownSize(page, e, item);
    if (shown !== formatBytes(item.size_bytes)) wrong.push(`${e.path}: shows ${shown}, not ${formatBytes(item.size_bytes)}`);
  }
  if (wrong.length) throw new RunFailure(`the results view shows other sizes:\n  ${wrong.join('\n  ')}`);
}

function readHistory(home: string): ScheduledScanHistoryEntry[] {
  return JSON.parse(readFileSync(join(home, '.van-tor', 'scan-history.json'), 'utf8')) as ScheduledScanHistoryEntry[];
}

/** Waits for the settings view to answer a save: "Current configuration saved". */
async function saved(o: OpenedPage, n: number) {
  await o.frames.answer('config_update', n, STEP_MS);
  await status(o.page).getByText('Current configuration saved', { exact: true }).waitFor();
}

const allowDocuments = 'Allow scanning Documents folder after authorization';
const pattern = '*.bak';

/**
 * In the settings view: Rust switched off, the dark theme, an excluded file
 * pattern, the Documents folder allowed after "Get access"; then the Updates
 * tab's check. Each save must reach the settings file, which keeps its
 * version and its rule override.
 */
async function changeSettings(o: OpenedPage, folders: Folders) {
  const { page, frames } = o;
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
  let saves = frames.answers('config_update').length;

  await toggle(page, 'Enable or disable Rust scan').click();
  await saved(o, ++saves);
  await button(page, 'Edit').click();
  await button(page, 'Add excluded file').click();
  await page.getByRole('textbox', { name: 'Excluded file glob', exact: true }).fill(pattern);
  await page.getByRole('textbox', { name: 'Excluded file glob', exact: true }).press('Enter');
  await saved(o, ++saves);

  await tab(page, 'Appearance').click();
  await page.getByRole('combobox', { name: 'Theme mode', exact: true }).click();
  await page.getByRole('option', { name: 'Dark', exact: true }).click();
  await saved(o, ++saves);
  await until(STEP_MS, 'the dark theme', async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark');

  // Linux has no privacy pane: "Get access" only unlocks the switch, and nothing reaches xdg-open.
  await tab(page, 'Disk permissions').click();
  const getAccess = button(page, 'Get access Unlock the Documents folder switch');
  if ((await getAccess.textContent()) !== 'Get access') throw new RunFailure('the Documents row has no "Get access" button');
  await getAccess.click();
  await toggle(page, allowDocuments).click();
  await saved(o, saves + 1);
  const platform = frames.answers<{ platform?: string }>('full_disk_access_status')[0]?.value?.platform;
  if (platform !== 'linux') throw new RunFailure(`the page was told the platform ${JSON.stringify(platform)}, not "linux"`);
  const sent = frames.requests('open_external_url').length;
  const calls = openerCalls(folders);
  if (sent !== 0 || calls.length !== 0) {
    throw new RunFailure(`"Get access" sent ${sent} links and xdg-open was handed ${JSON.stringify(calls)}, where nothing should open`);
  }

  await tab(page, 'Updates').click();
  const control = page.getByTestId('update-control-settings').getByRole('button');
  await waitForText('the update control', control, (text) => text === 'Check for updates');
  await control.click();
  const check = await frames.answer<UpdateCheckResponse>('update_check', 1, STEP_MS);
  if (!check.restriction_reason) throw new RunFailure(`the update check was not restricted: ${JSON.stringify(check)}`);
  await waitForText('the failed update check', control, (text) => text === 'Update failed');
  const tip = await control.getAttribute('title');
  if (tip !== `Update failed: ${check.restriction_reason}`) throw new RunFailure(`the update control's tooltip reads ${tip}`);
  say(`the update check failed as it must: ${check.restriction_reason}`);

  // The whole file as the program writes it: the four values changed, the
  // rest, the version and the rule override among it, as it was.
  const text = readFileSync(join(folders.home, '.van-tor', 'config.toml'), 'utf8');
  const want = englishSettings()
    .replace('theme_mode = "system"', 'theme_mode = "dark"')
    .replace('    "Rust",\n', '')
    .replace('exclude_patterns = ["*.app"]', `exclude_patterns = [\n    "*.app",\n    "${pattern}",\n]`)
    .replace('allowed_privacy_scoped_dirs = []', 'allowed_privacy_scoped_dirs = ["documents"]');
  if (text !== want) {
    const [got, wanted] = [text.split('\n'), want.split('\n')];
    let line = 0;
    while (got[line] === wanted[line]) line++;
    throw new RunFailure(
      `config.toml differs at line ${line + 1}: ${JSON.stringify(got[line])}, not ${JSON.stringify(wanted[line])}:\n${text}`,
    );
  }
  say('the settings file holds the four changes, its version and its rule override');
}

/** After a restart: the settings view shows the four changes again. */
async function checkSettingsKept(o: OpenedPage) {
  const { page } = o;
  // A fresh browser context stores no theme: it comes from the settings read.
  await until(STEP_MS, 'the dark theme', async () => (await page.evaluate(() => document.documentElement.dataset.theme)) === 'dark');
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
  const wrong: string[] = [];
  if ((await toggle(page, 'Enable or disable Rust scan').getAttribute('aria-checked')) !== 'false') wrong.push('Rust is on');
  await button(page, 'Edit').click();
  if ((await button(page, `Remove excluded file ${pattern}`).count()) !== 1) wrong.push(`no excluded ${pattern}`);
  await tab(page, 'Appearance').click();
  const theme = await page.getByRole('combobox', { name: 'Theme mode', exact: true }).textContent();
  if (theme !== 'Dark') wrong.push(`the theme reads ${theme}`);
  await tab(page, 'Disk permissions').click();
  if ((await toggle(page, allowDocuments).getAttribute('aria-checked')) !== 'true') wrong.push('Documents is not allowed');
  if (wrong.length) throw new RunFailure(`after the restart the settings view shows: ${wrong.join('; ')}`);
  await page.keyboard.press('Escape');
  await page.getByTestId('workspace-idle-actions').waitFor();
}

/** The road from a scan to a release and back, then the settings changed; leaves the program ended. */
async function road(browser: BrowserRun, h: Home) {
  const { home } = h.folders;
  const homeSnap = homeSnapshot(home);
  const codexSnap = snapshot(h.codexTemp);
  const expected = expectedItems(h);
  const { program, o, url } = await start(h.folders, browser);
  const { page, frames } = o;

  const refusals = await bridgeRefusals(url);
  if (refusals.length) throw new RunFailure(`the bridge's upgrades went otherwise:\n  ${refusals.join('\n  ')}`);
  if ((await leadingPolicy(url)) === null) {
    throw new RunFailure('the Content-Security-Policy <meta> is not the first element of <head>');
  }
  say('the page is loaded; the bridge refuses strangers; the policy leads the document');

  // 1. Scan to the results: the fixture's items, sized as the disk holds them.
  const report = await scanToResults(o, 'Start scan', 1);
  const request = frames.requests<DevelopmentCacheScanRequest>('development_cache_scan')[0];
  const nine = ['NodeFrontend', 'Rust', 'Go', 'Python', 'JavaJvm', 'Homebrew', 'AiTools', 'Xcode', 'Ide'];
  if (JSON.stringify(request) !== JSON.stringify({ roots: ['~/'], categories: nine })) {
    throw new RunFailure(`the scan asked for ${JSON.stringify(request)}, not the settings' roots and categories`);
  }
  checkReport(report, expected, h);
  await checkResultsShown(page, report, expected);
  say(`the scan found the fixture's ${report.items.length} items, sized as on disk, and the page shows them`);

  // 2. The default selection and the Caution rows by hand; then the release.
  const selected = await selectExpected(page, report, expected, h.folders.home);
  const result = await release(o, report, selected, h.folders);
  const bytes = selected.reduce((n, i) => n + i.size_bytes, 0);
  if (result.success_count !== selected.length || result.failed_count !== 0 || result.reclaimed_bytes !== bytes) {
    throw new RunFailure(`the release answered ${JSON.stringify(result)}; ${selected.length} items of ${bytes} bytes were selected`);
  }
  const reclaimedShown = await dialog(page).getByTestId('release-reclaimed').textContent();
  if (reclaimedShown !== formatBytes(bytes)) throw new RunFailure(`the done face shows ${reclaimedShown}`);
  say(`released ${selected.length} items, ${bytes} bytes`);

  // 3. On disk: each moved path in its own entry of the restore area, the rest untouched.
  const moved = selected.flatMap((i) => i.reclaim_paths);
  checkReleasedOnDisk(home, moved, [
    { root: home, snap: homeSnap },
    { root: h.codexTemp, snap: codexSnap },
  ]);
  say(`the restore area holds the ${moved.length} moved paths byte for byte; nothing else changed`);

  // 4. The Restore Center lists them; restoring all brings the home back.
  await button(page, 'View Restore Center').click();
  const listed = (await frames.answer<RestoreListResponse>('restore_list', 1, STEP_MS)).entries;
  const listedPaths = listed.map((e) => e.original_path).sort();
  const listedBytes = listed.reduce((n, e) => n + e.size_bytes, 0);
  if (JSON.stringify(listedPaths) !== JSON.stringify([...moved].sort()) || listedBytes !== bytes) {
    throw new RunFailure(`the Restore Center lists ${listedPaths.join(', ')} of ${listedBytes} bytes`);
  }
  const rows = page.getByTestId('restore-body').getByRole('row');
  await until(STEP_MS, 'a Restore Center row per moved path', async () => (await rows.count()) === moved.length);
  await restoreEverything(o, moved.length);
  expectSame('the home folder after the restore', homeSnap, homeSnapshot(home));
  expectSame('codex-e2e after the restore', codexSnap, snapshot(h.codexTemp));
  if (heldEntries(home).length) throw new RunFailure('the restore area still holds entries');
  say('the Restore Center listed every moved path and restored them all: the home equals its snapshot');

  // 5. The history holds the scan and the release; after a new scan the header shows it.
  const history = readHistory(home);
  const triggers = history.map((e) => `${e.trigger} ${e.status}`);
  if (JSON.stringify(triggers) !== JSON.stringify(['CleanupApply Succeeded', 'ManualDevelopmentCacheScan Succeeded'])) {
    throw new RunFailure(`the scan history holds ${triggers.join(', ')}`);
  }
  if (history[1]!.finding_count !== report.items.length || history[1]!.total_bytes !== report.total_size_bytes) {
    throw new RunFailure(`the scan's history entry counts ${history[1]!.finding_count} items of ${history[1]!.total_bytes} bytes`);
  }
  // Its figures come from rule scans of the whole home before and after, which
  // count the moved items and may count more beside them.
  const space = history[0]!.cleanup_snapshot;
  if (!space || space.before_total_bytes - space.after_total_bytes !== space.reclaimed_bytes || space.reclaimed_bytes < bytes) {
    throw new RunFailure(`the release's history entry holds ${JSON.stringify(space)} for ${bytes} bytes released`);
  }
  await button(page, 'Back').click();
  const again = await scanToResults(o, 'Scan again', 2);
  checkReport(again, expected, h);
  const newest = readHistory(home)[0]!;
  if (readHistory(home).length !== 3 || newest.trigger !== 'ManualDevelopmentCacheScan') {
    throw new RunFailure('the new scan is not first in the history');
  }
  await button(page, 'Recent scan history').hover();
  const tip = page.getByTestId('results-history-tip');
  await until(STEP_MS, 'the history tooltip', async () => (await tip.count()) > 0 && !(await tip.textContent())?.includes('Loading'));
  const tipText = await tip.innerText();
  const lines = ['Triggered: ManualDevelopmentCacheScan', formatBytes(newest.total_bytes), `Found ${newest.finding_count} items`];
  for (const line of lines) {
    if (!tipText.includes(line)) throw new RunFailure(`the history tooltip lacks "${line}":\n${tipText}`);
  }
  say('the history holds the scan and the release; the header shows the newest scan');

  await changeSettings(o, h.folders);
  await stop(program, o);
  say('the program ended with status 0 after SIGTERM');
}

/** A new start in the same home: the settings view shows the changes and the next scan leaves Rust out. */
async function restart(browser: BrowserRun, h: Home) {
  const { program, o } = await start(h.folders, browser);
  await checkSettingsKept(o);
  const report = await scanToResults(o, 'Start scan', 1);
  const request = o.frames.requests<DevelopmentCacheScanRequest>('development_cache_scan')[0]!;
  if (request.categories.includes('Rust')) throw new RunFailure(`the scan still asks for Rust: ${request.categories.join(', ')}`);
  checkReport(
    report,
    expectedItems(h).filter((e) => e.category !== 'Rust'),
    h,
  );
  if ((await o.page.locator('[data-testid="results-group"][data-category="Rust"]').count()) !== 0) {
    throw new RunFailure('the results still show a Rust group');
  }
  await stop(program, o);
  say('after a restart the settings view shows all four, and the scan found no Rust item');
}

/** A first start without settings: the page speaks Chinese and the written file says so. */
async function firstStartInChinese(browser: BrowserRun) {
  const folders = makeFolders(join(base, 'first-start'));
  const { program, o } = await start(folders, browser);
  await button(o.page, '开始扫描').waitFor();
  const text = readFileSync(join(folders.home, '.van-tor', 'config.toml'), 'utf8');
  // The defaults the road's own settings are made from.
  if (text !== defaultSettings() || !/^locale_mode = "zh-CN"$/m.test(text)) {
    throw new RunFailure(`the settings written are not the defaults with locale_mode = "zh-CN":\n${text}`);
  }
  await stop(program, o);
  say('a first start without settings shows "开始扫描" and writes locale_mode = "zh-CN"');
}

run(WHOLE_RUN_MS, async (browser) => {
  const folders = makeFolders(join(base, 'road'));
  const h = makeHome(folders, englishSettings());
  await road(browser, h);
  await restart(browser, h);
  await firstStartInChinese(browser);
});
