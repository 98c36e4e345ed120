// A Stop pressed while a release is still preparing, through the real
// program: `vantor --backend=http` in a fixture home of many Node projects,
// its page in Chromium. Before it moves anything a release scans the home
// again for the findings it was asked to move, which takes a while on such a
// home. The program is frozen as "Release Now" is pressed and then run in
// short slices until one of its threads walks the projects: that scan. Stop
// is pressed there and the program is run on in slices until the stop is
// answered, still in that scan. The stop must be accepted, the release must
// end as one stopped before its first item, nothing may move, and the page
// must show the results as they are; a second release then moves everything.
// Run by tests/page_run_test.sh inside tests/tools/private-tmp, configured
// as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/stop.e2e.ts
import { randomBytes } from 'node:crypto';
import { readdirSync, readlinkSync } from 'node:fs';
import { join } from 'node:path';
import type { CleanupProgressEvent, ReclaimApplyResponse } from '../../src/lib/types';
import { heldEntries } from './area';
import { button, checkInsideFixture, dialog, env, run, scanToResults, type ScanReport, STEP_MS, start, stop, waitForText } from './driver';
import { englishSettings, expectSame, type Folders, homeSnapshot, makeFolders, type Snapshot, write } from './fixture';
import { isInside } from './paths';
import { type OpenedPage, type Program, RunFailure, say, until } from './program';

const WHOLE_RUN_MS = 240_000;
// How long a point may take to come, the program run in slices.
const POINT_MS = 60_000;
// A slice of the program between two looks at its open folders and the page's frames.
const SLICE_US = 200;
const PROJECTS = 300;
const SOURCES = 40;

interface Fixture {
  folders: Folders;
  projects: string;
  /** Every project's node_modules: the items a release moves. */
  nodeModules: string[];
}

/** A home of many small Node projects, every item selected by default (the Caution ones too). */
function makeFixture(): Fixture {
  const folders = makeFolders(join(env('PAGE_BASE'), 'stop'));
  // One scan worker: the release's scan of the home walks it on one thread.
  const settings = englishSettings()
    .replace('default_select_caution_items = false', 'default_select_caution_items = true')
    .replace(/^parallelism = \d+$/m, 'parallelism = 1');
  if (!settings.includes('default_select_caution_items = true') || !/^parallelism = 1$/m.test(settings)) {
    throw new Error('the settings name no default selection of Caution items or no scan parallelism');
  }
  write(join(folders.home, '.van-tor', 'config.toml'), settings);
  const projects = join(folders.home, 'projects');
  const nodeModules: string[] = [];
  for (let n = 0; n < PROJECTS; n++) {
    const site = join(projects, `site-${n}`);
    write(join(site, 'package.json'), `{ "name": "site-${n}", "dependencies": { "dep-${n}": "1.0.0" } }\n`);
    // Sources enough that a scan of the home takes a while.
    for (let m = 0; m < SOURCES; m++) write(join(site, 'src', `part-${m % 4}`, `mod-${m}.js`), `export const n = ${n * SOURCES + m};\n`);
    write(join(site, 'node_modules', `dep-${n}`, 'index.js'), randomBytes(1000 + n));
    nodeModules.push(join(site, 'node_modules'));
  }
  return { folders, projects, nodeModules };
}

/** The folders at or below `root` that the program holds open: a thread of it walking them. */
function openFoldersUnder(program: Program, root: string): string[] {
  const pid = program.child.pid;
  if (pid === undefined) return [];
  const dir = `/proc/${pid}/fd`;
  let fds: string[];
  try {
    fds = readdirSync(dir);
  } catch {
    return [];
  }
  return fds.flatMap((fd) => {
    try {
      const target = readlinkSync(join(dir, fd));
      return isInside(target, root) ? [target] : [];
    } catch {
      return [];
    }
  });
}

/** The release's progress events so far. */
const progressEvents = (o: OpenedPage) => o.frames.events<CleanupProgressEvent>('cleanup:progress');

/** Why the preparation is no longer on: a progress event (a move began) or the release's answer. */
function pastPreparation(o: OpenedPage): string | null {
  const events = progressEvents(o);
  if (events.length) return `the release sent ${JSON.stringify(events[0])}`;
  if (o.frames.answers('reclaim_apply').length) return 'the release answered';
  return null;
}

/**
 * Presses "Release Now" with the program frozen and runs it in slices until
 * it walks the projects again, the release's scan before its first move;
 * leaves it frozen there.
 */
async function releaseToItsScan(program: Program, o: OpenedPage, f: Fixture) {
  const { page, frames } = o;
  await program.freeze();
  if (openFoldersUnder(program, f.projects).length) throw new RunFailure('the program holds the projects open before the release');
  await button(page, 'Release Now').click();
  // The page listens for the progress events before it sends the release, which takes an answer of the program.
  await program.stepUntil(
    () => frames.requests('reclaim_apply').length === 1,
    () => pastPreparation(o),
    POINT_MS,
    SLICE_US,
  );
  await program.stepUntil(
    () => openFoldersUnder(program, f.projects).length > 0,
    () => pastPreparation(o),
    POINT_MS,
    SLICE_US,
  );
  say(`the release scans the projects again (${openFoldersUnder(program, f.projects)[0]} open); no progress yet`);
}

/** Presses Stop in the running dialog and runs the program in slices until the stop is answered; leaves it frozen. */
async function stopInItsScan(program: Program, o: OpenedPage, f: Fixture) {
  const { page, frames } = o;
  const face = page.getByTestId('release-dialog');
  if ((await face.getAttribute('data-status')) !== 'running') throw new RunFailure('the release dialog is not on its running face');
  await dialog(page).getByText('Preparing Restore Center move...', { exact: true }).waitFor();
  await button(page, 'Stop release').click();
  await until(STEP_MS, 'the page to send cancel_cleanup', () => frames.requests('cancel_cleanup').length === 1);
  await program.stepUntil(
    () => frames.answers('cancel_cleanup').length === 1,
    () => pastPreparation(o),
    POINT_MS,
    SLICE_US,
  );
  const answer = frames.answers('cancel_cleanup')[0]!;
  if (!answer.ok || answer.value !== null)
    throw new RunFailure(`the stop was answered ${answer.error ?? JSON.stringify(answer.value)}, not null`);
  // On a loaded machine the scan can end between two slices before the
  // cancel is read: no progress event and no answer yet (stepUntil checked
  // both) still puts the stop before the first move.
  const walking = openFoldersUnder(program, f.projects);
  if (walking.length) say(`the stop was accepted while the release still scanned the projects (${walking[0]} open)`);
  else say('the stop was accepted after the release scanned the projects, before its first move');
}

/** The stopped release: answered "cleanup cancelled", one final event of nothing done, nothing moved, the page as before. */
async function checkStopped(o: OpenedPage, f: Fixture, report: ScanReport, homeSnap: Snapshot) {
  const { page, frames } = o;
  const failure = await frames.failure('reclaim_apply', 1, POINT_MS);
  if (failure !== 'cleanup cancelled') throw new RunFailure(`the stopped release answered "${failure}", not "cleanup cancelled"`);
  const events = progressEvents(o);
  const last = events[events.length - 1];
  const wrong: string[] = [];
  if (
    events.length !== 1 ||
    !last ||
    last.status.type !== 'Failed' ||
    last.status.data !== 'cleanup cancelled' ||
    last.completed_items !== 0 ||
    last.completed_bytes !== 0 ||
    last.total_items !== report.items.length
  ) {
    wrong.push(`the release sent ${JSON.stringify(events)}`);
  }
  if (heldEntries(f.folders.home).length) wrong.push(`the restore area holds ${heldEntries(f.folders.home).length} entries`);
  if (wrong.length) throw new RunFailure(`the stopped release did more than stop:\n  ${wrong.join('\n  ')}`);
  expectSame('the home folder after the stopped release', homeSnap, homeSnapshot(f.folders.home));

  // The dialog closed at the stop; the results are as they were, every item still there and selected.
  await until(STEP_MS, 'the release dialog to close', async () => (await page.getByTestId('release-dialog').count()) === 0);
  const rows = page.locator('[data-stage="results"] [data-testid="results-page"]');
  await rows.waitFor();
  await waitForText('the selection after the stop', page.getByTestId('results-footer'), (t) =>
    t.startsWith(`${report.items.length} items selected`),
  );
  if (!(await button(page, 'Release Now').isEnabled())) throw new RunFailure('"Release Now" is disabled after the stop');
  // Home, the Restore Center there, and back to the results it leads to.
  await button(page, 'Back').click();
  await page.getByTestId('workspace-idle-actions').waitFor();
  await button(page, 'Restore Center').click();
  await page.getByText('No restorable items', { exact: true }).waitFor();
  await button(page, 'Back').click();
  await rows.waitFor();
  await waitForText('the selection back in the results', page.getByTestId('results-footer'), (t) =>
    t.startsWith(`${report.items.length} items selected`),
  );
  say('the release answered "cleanup cancelled", moved nothing; the page shows the results as they were and an empty Restore Center');
}

/** A second release of everything: the stop of the first does not reach it. */
async function releaseAgain(o: OpenedPage, f: Fixture, report: ScanReport) {
  const { page, frames } = o;
  await button(page, 'Release Now').click();
  const face = page.getByTestId('release-dialog');
  await until(POINT_MS, 'the second release to end', async () =>
    ['done', 'error'].includes((await face.getAttribute('data-status')) ?? ''),
  );
  if ((await face.getAttribute('data-status')) === 'error') throw new RunFailure(`the second release failed: ${await face.innerText()}`);
  const { result } = await frames.answer<ReclaimApplyResponse>('reclaim_apply', 2, STEP_MS);
  if (result.success_count !== report.items.length || result.failed_count !== 0) {
    throw new RunFailure(`the second release answered ${result.success_count} moved, ${result.failed_count} failed`);
  }
  const held = heldEntries(f.folders.home)
    .map((e) => e.manifest.original_path)
    .sort();
  if (JSON.stringify(held) !== JSON.stringify([...f.nodeModules].sort()))
    throw new RunFailure(`the restore area holds ${held.length} entries`);
  await dialog(page).getByText('Release complete', { exact: true }).waitFor();
  say(`a second release moved all ${result.success_count} items`);
}

run(WHOLE_RUN_MS, async (browser) => {
  const f = makeFixture();
  const { program, o } = await start(f.folders, browser, { scale: 0.5 });
  const report = await scanToResults(o, 'Start scan', 1);
  checkInsideFixture(report, f.folders);
  const paths = report.items.flatMap((i) => i.reclaim_paths).sort();
  if (JSON.stringify(paths) !== JSON.stringify([...f.nodeModules].sort())) {
    throw new RunFailure(`the scan found ${report.items.length} items, not the ${PROJECTS} node_modules`);
  }
  await waitForText('the default selection', o.page.getByTestId('results-footer'), (t) => t.startsWith(`${PROJECTS} items selected`));
  const homeSnap = homeSnapshot(f.folders.home);
  say(`the scan found the ${PROJECTS} node_modules, all selected`);

  try {
    await releaseToItsScan(program, o, f);
    await stopInItsScan(program, o, f);
  } finally {
    program.thaw();
  }
  await checkStopped(o, f, report, homeSnap);
  await releaseAgain(o, f, report);
  await stop(program, o);
});
