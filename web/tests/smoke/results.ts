// The results and the restore area as the runs of the real program meet
// them: the items the scan of the fixture home must report, their rows and
// the selection in the results view, a release through its dialog, the
// Restore Center's listing and restore, and what a release must leave on
// disk. The settings view's controls are here too.
import { readdirSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import type { Page } from 'playwright-core';
import { displayPath } from '../../src/lib/format';
import { described } from '../e2e/support/described';
import type {
  DevelopmentCacheCategory,
  DevelopmentCacheScanItem,
  ReclaimApplyRequest,
  ReclaimApplyResponse,
  ReclaimResult,
  RestoreEntry,
  RestoreListResponse,
} from '../../src/lib/types';
import { heldEntries } from './area';
import { button, checkbox, checkInsideFixture, dialog, SCAN_MS, type ScanItem, type ScanReport, STEP_MS, waitForText } from './driver';
import {
  expectSame,
  type Folders,
  type Home,
  homeSnapshot,
  lstatOrNull,
  measure,
  snapshot,
  type Snapshot,
  subtree,
  without,
} from './fixture';
import { isInside } from './paths';
import { type OpenedPage, RunFailure, until } from './program';

export interface Expected {
  group: string;
  category: DevelopmentCacheCategory;
  name: string;
  path: string;
  safety: DevelopmentCacheScanItem['safety_level'];
  /** Ticked by hand: a Caution item is not in the default selection. */
  byHand: boolean;
}

/** What the scan of the fixture home must report. */
export function expectedItems(h: Home): Expected[] {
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
export function itemAt(report: ScanReport, path: string): ScanItem | undefined {
  return report.items.find((i) => i.path === path || (i.reclaim_paths.length === 1 && i.reclaim_paths[0] === path));
}

/**
 * Checks the report against the fixture: exactly the expected items, each
 * sized as the disk holds it, none of them holding a source or the document.
 */
export function checkReport(report: ScanReport, expected: Expected[], h: Home) {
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

export const toggle = (page: Page, name: string) => page.getByRole('switch', { name, exact: true });
export const tab = (page: Page, name: string) =>
  page.getByTestId('settings-page').locator('nav').getByRole('button', { name, exact: true });
export const status = (page: Page) => page.getByTestId('settings-status');

/** Expands the group and scan item of `e` and gives the size its row shows. */
export async function shownSize(page: Page, e: Expected, item: ScanItem): Promise<string | null> {
  const group = page.locator(`[data-testid="results-group"][data-category="${e.category}"]`);
  const expandGroup = described(group, `Expand ${e.group} details`);
  if (await expandGroup.count()) await expandGroup.click();
  const expandItem = described(group, `Expand ${e.name} details`);
  if (await expandItem.count()) await expandItem.click();
  return group.locator(`[data-testid="results-finding-row"][data-finding-id="${item.id}"] label`).nth(1).textContent();
}

/** A tree as it was before the release: its root and its snapshot. */
export interface Before {
  root: string;
  snap: Snapshot;
}

/**
 * Each moved path has left its place and lies, byte for byte as in its
 * snapshot, in exactly one entry of the restore area that names it; the rest
 * of the home is as it was.
 */
export function checkReleasedOnDisk(home: string, moved: string[], trees: Before[]) {
  const entries = heldEntries(home);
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

/**
 * The default selection, then the items of `expected` that are ticked by
 * hand, each by its path as the page names it (the program's home folder,
 * `home`, as "~"); waits until the footer counts all of them and gives their
 * items.
 */
export async function selectExpected(page: Page, report: ScanReport, expected: readonly Expected[], home: string): Promise<ScanItem[]> {
  const footer = page.getByTestId('results-footer');
  const defaults = expected.filter((e) => !e.byHand).length;
  await waitForText('the default selection', footer, (text) => text.startsWith(`${defaults} items selected`));
  for (const e of expected.filter((x) => x.byHand)) {
    const item = itemAt(report, e.path)!;
    await shownSize(page, e, item);
    await checkbox(page, `Select ${displayPath(item.path, home)}`).click();
  }
  const selected = expected.map((e) => itemAt(report, e.path)!);
  await waitForText('the selection', footer, (text) => text.startsWith(`${selected.length} items selected`));
  return selected;
}

/**
 * Releases `selected`, items of `report`, with "Release Now" once every path
 * of the report is seen to lie in the fixture, and waits for the dialog's
 * done face (its error face fails at once, with its text). Fails unless the
 * release asked for exactly those items; gives its answer.
 */
export async function release(o: OpenedPage, report: ScanReport, selected: readonly ScanItem[], folders: Folders): Promise<ReclaimResult> {
  const { page, frames } = o;
  checkInsideFixture(report, folders);
  const n = frames.requests('reclaim_apply').length + 1;
  await button(page, 'Release Now').click();
  const face = page.getByTestId('release-dialog');
  const ended = async () => ['done', 'error'].includes((await face.getAttribute('data-status')) ?? '');
  await until(SCAN_MS, 'the release to end', ended);
  if ((await face.getAttribute('data-status')) === 'error') throw new RunFailure(`the release failed: ${await face.innerText()}`);
  await dialog(page).getByText('Release complete', { exact: true }).waitFor();
  const { result } = await frames.answer<ReclaimApplyResponse>('reclaim_apply', n, STEP_MS);
  const asked = frames.requests<ReclaimApplyRequest>('reclaim_apply')[n - 1]!;
  if (JSON.stringify([...asked.finding_ids].sort()) !== JSON.stringify(selected.map((i) => i.id).sort())) {
    throw new RunFailure(`the release asked for ${asked.finding_ids.join(', ')}`);
  }
  return result;
}

/** "View Restore Center" in the release dialog; gives the listing once the table shows a row per entry. */
export async function openRestoreCenter(o: OpenedPage): Promise<RestoreEntry[]> {
  const { page, frames } = o;
  const n = frames.requests('restore_list').length + 1;
  await button(page, 'View Restore Center').click();
  const { entries } = await frames.answer<RestoreListResponse>('restore_list', n, STEP_MS);
  const rows = page.getByTestId('restore-body').getByRole('row');
  await until(STEP_MS, 'a Restore Center row per entry', async () => (await rows.count()) === entries.length);
  return entries;
}
