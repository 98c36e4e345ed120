// The user's road through the real program: `vantor --backend=http` in a
// fixture home, its page in Chromium. A scan through the scanning view to the
// results, the default selection and the Caution rows ticked by hand, a
// release into the restore area and everything restored from the Restore
// Center, the scan history; settings changed in the page that last over a
// restart; the update check without an update host; a first start without
// settings in Chinese. Each step is checked in the page, in its WebSocket
// frames and on disk. Run by tests/page_road_test.sh inside
// tests/tools/private-tmp (the scan always lists /tmp, so nothing of the
// machine's own may be there); configured through the environment:
//   PAGE_ROAD_PROGRAM  bin/vantor of the build tree
//   PAGE_ROAD_BASE     the folder under the private /tmp to build the fixtures in
//   PAGE_ROAD_OUT      where a failure leaves its screenshot (the build tree)
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/road.e2e.ts
import { existsSync, lstatSync, readdirSync, readFileSync, realpathSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import { formatBytes, formatSizeMb } from '../../src/lib/format';
import type {
  AppSettings,
  DevelopmentCacheCategory,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanReport,
  DevelopmentCacheScanRequest,
  ReclaimApplyRequest,
  ReclaimApplyResponse,
  RestoreApplyResponse,
  RestoreListResponse,
  ScheduledScanHistoryEntry,
  UpdateCheckResponse,
} from '../../src/lib/types';
import { launch, type BrowserRun } from '../e2e/support/chromium';
import {
  defaultSettings,
  englishSettings,
  expectSame,
  type Folders,
  type Home,
  makeFolders,
  makeHome,
  measure,
  openerCalls,
  snapshot,
  type Snapshot,
  subtree,
  without,
} from './fixture';
import { isInside, outsideFixture } from './paths';
import { bridgeRefusals, leadingPolicy, openPage, type OpenedPage, Program, redact, RunFailure, say, until, within } from './program';

// Waits for conditions, long enough for the sanitizer build; a passing run
// never waits them out.
const STARTUP_MS = 60_000;
const STEP_MS = 30_000;
const SCAN_MS = 120_000;
const EXIT_MS = 30_000;
const WHOLE_RUN_MS = 240_000;

function env(name: string): string {
  const value = process.env[name];
  if (!value) throw new RunFailure(`${name} is not set`);
  return value;
}

const programPath = env('PAGE_ROAD_PROGRAM');
const base = env('PAGE_ROAD_BASE');
const out = env('PAGE_ROAD_OUT');

/** A scan item as the answer frame carries it: with the paths a release moves. */
type ScanItem = DevelopmentCacheScanItem & { reclaim_paths: string[] };
type ScanReport = Omit<DevelopmentCacheScanReport, 'items'> & { items: ScanItem[] };

interface Expected {
  group: string;
  category: DevelopmentCacheCategory;
  name: string;
  path: string;
  safety: DevelopmentCacheScanItem['safety_level'];
  /** Ticked by hand: a Caution item is not in the default selection. */
  byHand: boolean;
}

/** What the scan of the fixture home must report. */
function expectedItems(h: Home): Expected[] {
  const node = 'Node / Frontend';
  return [
    { group: node, category: 'NodeFrontend', name: 'npm cache', path: h.npmCache, safety: 'Safe', byHand: false },
    { group: node, category: 'NodeFrontend', name: 'node_modules', path: h.nodeModules, safety: 'Caution', byHand: true },
    { group: 'Rust', category: 'Rust', name: 'Rust target', path: h.rustTarget, safety: 'Caution', byHand: true },
    { group: 'Python', category: 'Python', name: 'pip cache', path: h.pipCache, safety: 'Safe', byHand: false },
    { group: 'Python', category: 'Python', name: 'Python virtualenv', path: h.venv, safety: 'Caution', byHand: true },
    { group: 'Python', category: 'Python', name: 'Python __pycache__', path: h.pycache, safety: 'Safe', byHand: false },
    { group: 'AI Tools', category: 'AiTools', name: 'Codex temporary files', path: h.codexTemp, safety: 'Safe', byHand: false },
  ];
}

/** The report's item whose paths reach `path`: its own path or its one reclaim path. */
function itemAt(report: ScanReport, path: string): ScanItem | undefined {
  return report.items.find((i) => i.path === path || (i.reclaim_paths.length === 1 && i.reclaim_paths[0] === path));
}

/**
 * Fails unless every path of every item lies in the fixture: its home, its
 * temporary folder, or the private /tmp outside the trees bound into it.
 */
function checkInsideFixture(report: ScanReport, folders: Folders) {
  const bound = ['VANTOR_SOURCE_DIR', 'VANTOR_BUILD_DIR', 'BENCH_DIR']
    .map((name) => process.env[name])
    .filter((dir): dir is string => !!dir && existsSync(dir))
    .map((dir) => realpathSync(dir));
  // The driver's own folders (node's, Chromium's) lie in the private /tmp too.
  const foreign = [...bound, env('HOME')];
  const paths = report.items.flatMap((i) => [i.path, ...i.reclaim_paths]);
  const outside = outsideFixture(paths, [folders.home, folders.tempDir, '/tmp'], foreign);
  if (outside.length) throw new RunFailure(`paths outside the fixture, nothing released:\n  ${outside.join('\n  ')}`);
}

/**
 * Checks the report against the fixture: exactly the expected items, each
 * sized as the disk holds it, none of them holding a source or the document.
 */
function checkReport(report: ScanReport, expected: Expected[], h: Home) {
  if (report.cancelled || report.timed_out) throw new RunFailure('the scan was cancelled or timed out');
  checkInsideFixture(report, h.folders);
  const wrong: string[] = [];
  for (const i of report.items) {
    const held = h.kept.filter((file) => i.reclaim_paths.some((path) => isInside(file, path)));
    if (held.length) wrong.push(`${i.name} would move ${held.join(', ')}`);
  }
  for (const e of expected) {
    const item = itemAt(report, e.path);
    if (!item) {
      wrong.push(`no item for ${e.path}`);
      continue;
    }
    const disk = item.reclaim_paths.map(measure).reduce((a, b) => ({ bytes: a.bytes + b.bytes, files: a.files + b.files }));
    const got = `${item.category} "${item.name}" ${item.safety_level} ${item.size_bytes} bytes ${item.file_count} files`;
    const want = `${e.category} "${e.name}" ${e.safety} ${disk.bytes} bytes ${disk.files} files`;
    if (got !== want) wrong.push(`${e.path}: ${got}, not ${want}`);
  }
  const extra = report.items.filter((i) => !expected.some((e) => itemAt(report, e.path) === i));
  for (const i of extra) wrong.push(`unexpected item ${i.name}: ${i.path}`);
  if (wrong.length) throw new RunFailure(`the scan's report is not the fixture's:\n  ${wrong.join('\n  ')}`);
}

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const checkbox = (page: Page, name: string) => page.getByRole('checkbox', { name, exact: true });
const toggle = (page: Page, name: string) => page.getByRole('switch', { name, exact: true });
const tab = (page: Page, name: string) => page.getByTestId('settings-page').locator('nav').getByRole('button', { name, exact: true });
const dialog = (page: Page) => page.getByRole('alertdialog');
const status = (page: Page) => page.getByTestId('settings-status');

/** Waits until the text of `target` passes `test`; fails with what it read last. */
async function waitForText(what: string, target: Locator, test: (text: string) => boolean) {
  let last: string | null = null;
  try {
    await until(STEP_MS, what, async () => test((last = await target.textContent()) ?? ''));
  } catch {
    throw new RunFailure(`${what}: it reads ${JSON.stringify(last)}`);
  }
}

/**
 * Starts a scan with `start` and follows it through the scanning view to the
 * results; gives the `n`th scan's report.
 */
async function scanToResults(o: OpenedPage, start: string, n: number): Promise<ScanReport> {
  const { page, frames } = o;
  await button(page, start).click();
  // A quick scan stays on the scanning view for a moment before the results.
  await page.getByRole('heading', { name: 'Scan in progress', exact: true }).waitFor();
  await page.locator('[data-stage="results"] [data-testid="results-page"]').waitFor({ timeout: SCAN_MS });
  await page.waitForFunction(() => {
    const stage = document.querySelector<HTMLElement>('[data-stage="results"]');
    return !!stage && document.querySelectorAll('[data-stage]').length === 1 && getComputedStyle(stage).opacity === '1';
  });
  // The completion event may reveal the results a moment before the answer lands.
  const answer = await frames.answer<{ report: ScanReport }>('development_cache_scan', n, STEP_MS);
  return answer.report;
}

/** Expands the group and scan item of `e` and gives the size its row shows. */
async function shownSize(page: Page, e: Expected, item: ScanItem): Promise<string | null> {
  const group = page.locator(`[data-testid="results-group"][data-category="${e.category}"]`);
  const expandGroup = group.getByRole('button', { name: `Expand ${e.group} details`, exact: true });
  if (await expandGroup.count()) await expandGroup.click();
  const expandItem = group.getByRole('button', { name: `Expand ${e.name} details`, exact: true });
  if (await expandItem.count()) await expandItem.click();
  return group.locator(`[data-testid="results-finding-row"][data-finding-id="${item.id}"] label`).nth(1).textContent();
}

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
    if (shown !== formatSizeMb(item.size_bytes)) wrong.push(`${e.path}: shows ${shown}, not ${formatSizeMb(item.size_bytes)}`);
  }
  if (wrong.length) throw new RunFailure(`the results view shows other sizes:\n  ${wrong.join('\n  ')}`);
}

interface Manifest {
  id: string;
  original_path: string;
  payload_path: string;
  size_bytes: number;
}

function trashEntries(home: string): { folder: string; manifest: Manifest }[] {
  const trash = join(home, '.vantor', 'trash');
  if (!existsSync(trash)) return [];
  return readdirSync(trash).map((name) => {
    const folder = join(trash, name);
    const file = join(folder, 'manifest.json');
    if (!existsSync(file)) throw new RunFailure(`the restore area's entry ${name} has no manifest`);
    return { folder, manifest: JSON.parse(readFileSync(file, 'utf8')) as Manifest };
  });
}

function lstatOrNull(path: string) {
  try {
    return lstatSync(path);
  } catch {
    return null;
  }
}

/** A tree as it was before the release: its root and its snapshot. */
interface Before {
  root: string;
  snap: Snapshot;
}

/**
 * Each moved path has left its place and lies, byte for byte as in its
 * snapshot, in exactly one entry of the restore area that names it; the rest
 * of the home is as it was.
 */
function checkReleasedOnDisk(home: string, moved: string[], trees: Before[]) {
  const entries = trashEntries(home);
  const wrong: string[] = [];
  if (entries.length !== moved.length) wrong.push(`the restore area holds ${entries.length} entries for ${moved.length} moved paths`);
  for (const path of moved) {
    if (lstatOrNull(path)) wrong.push(`${path} is still in its place`);
    const naming = entries.filter((e) => e.manifest.original_path === path);
    const tree = trees.find((t) => isInside(path, t.root));
    if (naming.length !== 1 || !tree) {
      wrong.push(`${naming.length} entries of the restore area name ${path}`);
      continue;
    }
    const { folder, manifest } = naming[0]!;
    // A marker of an unfinished move would still be beside them.
    const held = readdirSync(folder).sort().join(', ');
    if (held !== 'manifest.json, payload') wrong.push(`the entry of ${path} holds ${held}`);
    if (manifest.payload_path !== `payload/${basename(path)}`) wrong.push(`${path} is held as ${manifest.payload_path}`);
    try {
      const copy = snapshot(join(folder, manifest.payload_path));
      expectSame(`the restore area's copy of ${path}`, subtree(tree.snap, relative(tree.root, path)), copy);
    } catch (error) {
      wrong.push((error as Error).message);
    }
  }
  if (wrong.length) throw new RunFailure(`the release did not move what it said:\n  ${wrong.join('\n  ')}`);
  const homeSnap = trees.find((t) => t.root === home)!.snap;
  const movedInHome = moved.filter((p) => isInside(p, home)).map((p) => relative(home, p));
  expectSame('the home folder', without(homeSnap, movedInHome), homeSnapshot(home));
}

const homeSnapshot = (home: string) => snapshot(home, ['.vantor', '.van-tor']);

function readHistory(home: string): ScheduledScanHistoryEntry[] {
  return JSON.parse(readFileSync(join(home, '.van-tor', 'scan-history.json'), 'utf8')) as ScheduledScanHistoryEntry[];
}

/** Waits for the settings view to answer a save: "Current configuration saved". */
async function saved(o: OpenedPage, n: number) {
  await o.frames.answer('config_update', n, STEP_MS);
  await status(o.page).getByText('Current configuration saved', { exact: true }).waitFor();
}

const documentsPane = 'x-apple.systempreferences:com.apple.preference.security?Privacy_DocumentsFolder';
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

  await tab(page, 'Disk permissions').click();
  const getAccess = button(page, 'Open Documents folder authorization settings');
  if ((await getAccess.textContent()) !== 'Get access') throw new RunFailure('the Documents row has no "Get access" button');
  await getAccess.click();
  await frames.answer('open_external_url', 1, STEP_MS);
  const calls = openerCalls(folders);
  if (JSON.stringify(calls) !== JSON.stringify([[documentsPane]])) {
    throw new RunFailure(`xdg-open was handed ${JSON.stringify(calls)}, not the Documents pane alone`);
  }
  await toggle(page, allowDocuments).click();
  await saved(o, ++saves);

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
    throw new RunFailure(`config.toml differs at line ${line + 1}: ${JSON.stringify(got[line])}, not ${JSON.stringify(wanted[line])}:\n${text}`);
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

/** The page's faults so far (policy violations, errors), closed afterwards. */
async function closeChecked(o: OpenedPage) {
  const faults = await o.faults();
  await o.context.close();
  if (faults.length) throw new RunFailure(`the page reported:\n  ${faults.join('\n  ')}`);
}

/** What a failure leaves to read: the page as it was and the program's output. */
const shown: { page: Page | null; program: Program | null } = { page: null, program: null };

async function start(folders: Folders, browser: BrowserRun): Promise<{ program: Program; o: OpenedPage; url: URL }> {
  const program = new Program(programPath, folders);
  shown.program = program;
  const url = await program.address(STARTUP_MS);
  const o = await openPage(browser.browser, url, STEP_MS);
  shown.page = o.page;
  await o.page.getByTestId('workspace').waitFor({ timeout: STARTUP_MS });
  await o.frames.answer<AppSettings>('config_read', 1, STARTUP_MS);
  return { program, o, url };
}

async function stop(program: Program, o: OpenedPage) {
  await closeChecked(o);
  shown.page = null;
  await program.stop(EXIT_MS);
  shown.program = null;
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
  const footer = page.getByTestId('results-footer');
  const defaults = expected.filter((e) => !e.byHand).length;
  await waitForText('the default selection', footer, (text) => text.startsWith(`${defaults} items selected`));
  for (const e of expected.filter((x) => x.byHand)) {
    const item = itemAt(report, e.path)!;
    await shownSize(page, e, item);
    await checkbox(page, `Select ${item.path}`).click();
  }
  const selected = expected.map((e) => itemAt(report, e.path)!);
  await waitForText('the selection', footer, (text) => text.startsWith(`${selected.length} items selected`));
  await button(page, 'Release Now').click();
  await dialog(page).getByText('Release complete', { exact: true }).waitFor({ timeout: SCAN_MS });
  const applied = await frames.answer<ReclaimApplyResponse>('reclaim_apply', 1, STEP_MS);
  const asked = frames.requests<ReclaimApplyRequest>('reclaim_apply')[0]!;
  const bytes = selected.reduce((n, i) => n + i.size_bytes, 0);
  if (JSON.stringify([...asked.finding_ids].sort()) !== JSON.stringify(selected.map((i) => i.id).sort())) {
    throw new RunFailure(`the release asked for ${asked.finding_ids.join(', ')}`);
  }
  const { result } = applied;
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
  await checkbox(page, 'Select all').click();
  await button(page, 'Restore selected').click();
  const restored = await frames.answer<RestoreApplyResponse>('restore_apply', 1, STEP_MS);
  if (restored.succeeded.length !== moved.length || restored.failed.length) {
    throw new RunFailure(`the restore answered ${JSON.stringify(restored)}`);
  }
  await waitForText('the restore result', page.getByTestId('restore-result'), (text) => text === `Restored ${moved.length} items`);
  expectSame('the home folder after the restore', homeSnap, homeSnapshot(home));
  expectSame('codex-e2e after the restore', codexSnap, snapshot(h.codexTemp));
  if (trashEntries(home).length) throw new RunFailure('the restore area still holds entries');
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
  checkReport(report, expectedItems(h).filter((e) => e.category !== 'Rust'), h);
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

async function report(error: unknown) {
  console.error(redact(`page road: FAILED: ${error instanceof Error ? error.message : String(error)}`));
  const { page, program } = shown;
  if (page && !page.isClosed()) {
    try {
      const shot = join(out, 'page-road-failure.png');
      await within(10_000, 'the screenshot', page.screenshot({ path: shot, fullPage: true }));
      console.error(`page road: the page as it was: ${shot}`);
      const text = await within(5_000, 'the page text', page.locator('body').innerText());
      console.error(redact(`page road: the page showed:\n${text.slice(0, 4000)}`));
    } catch (e) {
      console.error(redact(`page road: could not read the page: ${String(e)}`));
    }
  }
  if (program) console.error(redact(`page road: the program's output:\n${program.output.slice(-4000)}`));
}

async function main(): Promise<number> {
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) {
    if (process.env[name]) throw new RunFailure(`${name} is set: nothing here may reach a desktop or its bus`);
  }
  let browser: BrowserRun | null = null;
  try {
    const folders = makeFolders(join(base, 'road'));
    const h = makeHome(folders, englishSettings());
    browser = await launch();
    await road(browser, h);
    await restart(browser, h);
    await firstStartInChinese(browser);
    say('passed');
    return 0;
  } catch (error) {
    await report(error);
    return 1;
  } finally {
    shown.program?.kill();
    await browser?.close().catch(() => undefined);
  }
}

const watchdog = setTimeout(() => {
  console.error(`page road: FAILED: the whole run took over ${WHOLE_RUN_MS / 1000} s`);
  shown.program?.kill();
  process.exit(1);
}, WHOLE_RUN_MS);
main().then(
  (code) => {
    clearTimeout(watchdog);
    process.exit(code);
  },
  (error: unknown) => {
    console.error(redact(`page road: FAILED: ${String(error)}`));
    process.exit(1);
  },
);
