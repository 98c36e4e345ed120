// What a release and a restore tell, through the real program: the results
// after a release show only what is left (without a new scan) and "Release
// Now" acts on it; an item the engine cannot move (an immutable folder) is
// named on the done face with the engine's reason and stays selected; a
// restore whose original place exists again is named under the Restore
// Center's banner. Run by tests/page_run_test.sh inside
// tests/tools/private-tmp (chattr needs root and a file system that keeps
// the immutable flag, which its tmpfs does), configured as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/outcomes.e2e.ts
import { execFileSync } from 'node:child_process';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { displayPath, formatBytes } from '../../src/lib/format';
import type {
  ReclaimApplyRequest,
  ReclaimApplyResponse,
  RestoreApplyResponse,
  RestoreEntry,
  RestoreListResponse,
} from '../../src/lib/types';
import type { BrowserRun } from '../e2e/support/chromium';
import { described } from '../e2e/support/described';
import { hasTokenColour } from '../e2e/support/tokenColour';
import {
  button,
  checkbox,
  checkInsideFixture,
  dialog,
  env,
  run,
  SCAN_MS,
  type ScanItem,
  type ScanReport,
  scanToResults,
  Skip,
  start,
  STEP_MS,
  stop,
  waitForText,
} from './driver';
import { englishSettings, lstatOrNull, makeFolders, measure, write } from './fixture';
import { type OpenedPage, RunFailure, say, until } from './program';

const WHOLE_RUN_MS = 240_000;
const MiB = 1024 * 1024;

interface Projects {
  home: string;
  /** node_modules folders, largest first. */
  node: { alpha: string; beta: string; gamma: string };
  /** A Rust target that is made immutable before its release. */
  locked: string;
}

function makeProjects(home: string): Projects {
  const project = (name: string, mib: number) => {
    const root = join(home, 'work', name);
    write(join(root, 'package.json'), `{ "name": "${name}", "version": "1.0.0" }\n`);
    write(join(root, 'node_modules', name, 'index.js'), Buffer.alloc(Math.round(mib * MiB), name));
    write(join(root, 'node_modules', name, 'package.json'), `{ "name": "${name}" }\n`);
    return join(root, 'node_modules');
  };
  const crate = join(home, 'work', 'locked');
  write(join(crate, 'Cargo.toml'), '[package]\nname = "locked"\nversion = "0.1.0"\nedition = "2021"\n');
  write(join(crate, 'target', 'CACHEDIR.TAG'), 'Signature: 8a477f597d28d172789f06886806bc55\n');
  write(join(crate, 'target', 'debug', 'locked'), Buffer.alloc(MiB, 'l'), 0o755);
  return {
    home,
    node: { alpha: project('alpha', 3), beta: project('beta', 2), gamma: project('gamma', 1) },
    locked: join(crate, 'target'),
  };
}

function chattr(flag: '+i' | '-i', path: string) {
  execFileSync('chattr', [flag, path], { stdio: 'pipe' });
}

/** Makes `path` immutable, or ends the run as a skip where the machine cannot. */
function makeImmutable(path: string) {
  try {
    chattr('+i', path);
  } catch (error) {
    throw new Skip(`chattr +i is not possible here (${String((error as Error).message).split('\n')[0]})`);
  }
}

const itemOf = (report: ScanReport, path: string): ScanItem => {
  const item = report.items.find((i) => i.path === path);
  if (!item) throw new RunFailure(`the scan reported no item for ${path}`);
  return item;
};

const footer = (page: Page) => page.getByTestId('results-footer');
const group = (page: Page, category: string) => page.locator(`[data-testid="results-group"][data-category="${category}"]`);

/** Expands the group and the scan item a row belongs to, unless they are open. */
async function showRow(page: Page, category: string, groupTitle: string, itemName: string) {
  const expandGroup = described(group(page, category), `Expand ${groupTitle} details`);
  if (await expandGroup.count()) await expandGroup.click();
  const expandItem = described(group(page, category), `Expand ${itemName} details`);
  if (await expandItem.count()) await expandItem.click();
}

/** Ticks the rows of `items` by their paths (node_modules and Rust targets are Caution: none is ticked by default). */
async function tick(page: Page, items: readonly ScanItem[], home: string) {
  for (const item of items) {
    if (item.category === 'Rust') await showRow(page, 'Rust', 'Rust', item.name);
    else await showRow(page, 'NodeFrontend', 'Node / Frontend', item.name);
    await checkbox(page, `Select ${displayPath(item.path, home)}`).click();
  }
}

/** "Release Now" and the dialog until its done face; gives the answer after checking what was asked for. */
async function releaseNow(o: OpenedPage, ids: readonly string[]): Promise<ReclaimApplyResponse['result']> {
  const { page, frames } = o;
  const n = frames.requests('reclaim_apply').length + 1;
  await button(page, 'Release Now').click();
  const face = page.getByTestId('release-dialog');
  await until(SCAN_MS, 'the release to end', async () => ['done', 'error'].includes((await face.getAttribute('data-status')) ?? ''));
  if ((await face.getAttribute('data-status')) === 'error') throw new RunFailure(`the release failed: ${await face.innerText()}`);
  const { result } = await frames.answer<ReclaimApplyResponse>('reclaim_apply', n, STEP_MS);
  const asked = frames.requests<ReclaimApplyRequest>('reclaim_apply')[n - 1]!.finding_ids;
  if (JSON.stringify(asked) !== JSON.stringify(ids))
    throw new RunFailure(`the release asked for ${asked.join(', ')}, not ${ids.join(', ')}`);
  return result;
}

/** Through the Restore Center and Back to the results (no scan on the way); gives the listing. */
async function viaRestoreCenter(o: OpenedPage): Promise<RestoreEntry[]> {
  const { page, frames } = o;
  const n = frames.requests('restore_list').length + 1;
  await button(page, 'View Restore Center').click();
  const { entries } = await frames.answer<RestoreListResponse>('restore_list', n, STEP_MS);
  await button(page, 'Back').click();
  await page.locator('[data-stage="results"] [data-testid="results-page"]').waitFor();
  return entries;
}

/** The results' rows of the Node group's node_modules, by id. */
async function nodeRowsShown(page: Page): Promise<string[]> {
  await showRow(page, 'NodeFrontend', 'Node / Frontend', 'node_modules');
  return page.getByTestId('results-finding-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-finding-id') ?? ''));
}

async function outcomes(browser: BrowserRun) {
  const folders = makeFolders(join(env('PAGE_BASE'), 'outcomes'));
  write(join(folders.home, '.van-tor', 'config.toml'), englishSettings());
  const p = makeProjects(folders.home);
  const { program, o } = await start(folders, browser);
  const { page, frames } = o;
  try {
    // 1. The scan: three node_modules folders and the Rust target.
    const report = await scanToResults(o, 'Start scan', 1);
    checkInsideFixture(report, folders);
    const [alpha, beta, gamma, locked] = [p.node.alpha, p.node.beta, p.node.gamma, p.locked].map((path) => itemOf(report, path)) as [
      ScanItem,
      ScanItem,
      ScanItem,
      ScanItem,
    ];
    if (report.items.length !== 4) throw new RunFailure(`the scan reported ${report.items.map((i) => i.path).join(', ')}`);

    // 2. Two of the three released; back at the results only the third is left, and the totals are its own.
    await tick(page, [alpha, beta], folders.home);
    const first = await releaseNow(o, [alpha.id, beta.id]);
    if (first.success_count !== 2 || first.failed_count !== 0) throw new RunFailure(`the first release answered ${JSON.stringify(first)}`);
    await viaRestoreCenter(o);
    const left = await nodeRowsShown(page);
    if (JSON.stringify(left) !== JSON.stringify([gamma.id]))
      throw new RunFailure(`after the release the Node group shows ${left.join(', ')}`);
    const nodeSource = page
      .getByTestId('results-sidebar')
      .getByRole('button', { name: `Node / Frontend ${formatBytes(gamma.size_bytes)}`, exact: true });
    if ((await nodeSource.count()) !== 1) throw new RunFailure('the sidebar does not give the Node group the size of what is left');
    const counts = `1 scan items · ${gamma.file_count} files · ${gamma.dir_count} dirs`;
    await waitForText("the Node group's counts", group(page, 'NodeFrontend'), (text) => text.includes(counts));
    await waitForText('the footer', footer(page), (text) => text.startsWith('0 items selected'));
    if (frames.requests('development_cache_scan').length !== 1) throw new RunFailure('the page scanned again after the release');
    say('two of three released; the results show the third alone, with its own counts, without a new scan');

    // 3. "Release Now" acts on what is left.
    await tick(page, [gamma], folders.home);
    const second = await releaseNow(o, [gamma.id]);
    if (second.success_count !== 1 || lstatOrNull(p.node.gamma))
      throw new RunFailure(`the release of the third answered ${JSON.stringify(second)}`);
    await viaRestoreCenter(o);
    if ((await group(page, 'NodeFrontend').count()) !== 0) throw new RunFailure('the Node group is still listed with nothing left in it');
    say('"Release Now" released the item that was left; the Node group is gone from the list');

    // 4. An immutable folder: the engine cannot move it. The done face says so, with its path and the engine's message.
    makeImmutable(p.locked);
    try {
      await tick(page, [locked], folders.home);
      const third = await releaseNow(o, [locked.id]);
      const failed = third.entries.filter((e) => e.status === 'Failed');
      if (third.failed_count !== 1 || failed.length !== 1 || !failed[0]!.message)
        throw new RunFailure(`the release of the immutable folder answered ${JSON.stringify(third)}`);
      const icon = page.locator('[data-face="done"] > span').first();
      if (!(await hasTokenColour(icon, '--warning'))) throw new RunFailure('the done face keeps the success look with a failed item');
      const list = dialog(page).getByRole('list', { name: '1 release items failed', exact: true });
      const shown = await list.getByRole('listitem').allInnerTexts();
      if (JSON.stringify(shown) !== JSON.stringify([`${displayPath(p.locked, folders.home)}\n${failed[0]!.message}`])) {
        throw new RunFailure(`the done face lists ${JSON.stringify(shown)}, not the folder and "${failed[0]!.message}"`);
      }
      if (!lstatOrNull(join(p.locked, 'debug', 'locked'))) throw new RunFailure('the immutable folder lost its content');
      say(`the done face names ${p.locked}: ${failed[0]!.message}`);
      await viaRestoreCenter(o);
      await showRow(page, 'Rust', 'Rust', locked.name);
      if ((await checkbox(page, `Select ${displayPath(locked.path, folders.home)}`).getAttribute('data-state')) !== 'checked')
        throw new RunFailure('the failed item is no longer ticked');
      await waitForText('the footer', footer(page), (text) => text.startsWith('1 items selected'));
    } finally {
      chattr('-i', p.locked);
    }
    say('the failed item stays listed and ticked');

    // 5. A restore whose original place exists again: the banner names it with the engine's message.
    await button(page, 'Back').click();
    // Counted before the press: the listing is asked for as the view changes.
    const n = frames.requests('restore_list').length;
    await button(page, 'Restore Center').click();
    const { entries } = await frames.answer<RestoreListResponse>('restore_list', n + 1, STEP_MS);
    const betaEntry = entries.find((e) => e.original_path === p.node.beta);
    const alphaEntry = entries.find((e) => e.original_path === p.node.alpha);
    if (!betaEntry || !alphaEntry) throw new RunFailure(`the Restore Center lists ${entries.map((e) => e.original_path).join(', ')}`);
    mkdirSync(p.node.beta);
    const restoreRow = (path: string) => page.locator(`[data-testid="restore-body"] [role="row"][title="${path}"]`);
    await restoreRow(p.node.alpha).click();
    await restoreRow(p.node.beta).click();
    await button(page, 'Restore selected').click();
    const restored = await frames.answer<RestoreApplyResponse>('restore_apply', 1, STEP_MS);
    const reason = restored.failed[0]?.[1];
    if (JSON.stringify(restored.succeeded) !== JSON.stringify([alphaEntry.id]) || restored.failed.length !== 1 || !reason) {
      throw new RunFailure(`the restore answered ${JSON.stringify(restored)}`);
    }
    const line = page.getByTestId('restore-result');
    await waitForText('the restore banner', line, (text) => text === 'Restored 1 items, 1 failed');
    if (!(await hasTokenColour(line, '--warning'))) throw new RunFailure('the restore banner keeps the success look with a failed entry');
    const named = await page.getByRole('list', { name: 'Restored 1 items, 1 failed', exact: true }).getByRole('listitem').allInnerTexts();
    if (named.length !== 1 || !named[0]!.startsWith(`${betaEntry.title}\n`) || !named[0]!.endsWith(`\n${reason}`)) {
      throw new RunFailure(`the banner lists ${JSON.stringify(named)}, not ${betaEntry.title} with "${reason}"`);
    }
    if (measure(p.node.alpha).files !== 2) throw new RunFailure('alpha did not come back');
    say(`the banner names ${betaEntry.title}: ${reason}`);
  } finally {
    try {
      chattr('-i', p.locked);
    } catch {
      // never made immutable
    }
  }
  await stop(program, o);
}

run(WHOLE_RUN_MS, outcomes);
