// The real program on a full disk. The home is a small tmpfs of its own; the
// fixture and its settings are written and the program started before a
// filler takes the free space. A release then moves nothing and says how
// many items failed, although the history cannot be recorded either; the
// Restore Center lists nothing half made; a settings change shows the failed
// write and config.toml keeps its bytes. With one page left (a marker fits,
// a manifest after it does not) every item is still at its place. With a
// little space left the small items move while the large item of TMPDIR,
// another file system, fails part-way through its copy and leaves nothing of
// itself in the restore area. Without the filler a release and a restore
// work, and the home and TMPDIR equal their snapshots. Run by
// tests/page_run_test.sh inside tests/tools/private-tmp, as root there (it
// mounts the small tmpfs), configured as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/fullDisk.e2e.ts
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import {
  closeSync,
  existsSync,
  mkdirSync,
  openSync,
  readdirSync,
  readFileSync,
  statfsSync,
  truncateSync,
  unlinkSync,
  writeSync,
} from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { formatBytes } from '../../src/lib/format';
import type { ReclaimResult } from '../../src/lib/types';
import { heldEntries, trashNames } from './area';
import {
  button,
  dialog,
  env,
  restoreEverything,
  run,
  scanToResults,
  type ScanItem,
  Skip,
  start,
  STEP_MS,
  stop,
  waitForText,
} from './driver';
import { englishSettings, expectSame, type Folders, homeSnapshot, makeFolders, makeHome, measure, snapshot, write } from './fixture';
import { type OpenedPage, RunFailure, say, until } from './program';
import {
  checkReleasedOnDisk,
  checkReport,
  type Expected,
  expectedItems,
  itemAt,
  openRestoreCenter,
  release,
  selectExpected,
  status,
  toggle,
} from './results';

const WHOLE_RUN_MS = 150_000;
const MiB = 1024 * 1024;
const PAGE = 4096;
// The home's disk holds the fixture (about 13 MiB) and, at the end, the
// large item's copy.
const DISK_MIB = 32;
// More than is left "with a little space", where the small items' copies and
// records fit.
const LARGE_MIB = 6;
const LITTLE_MIB = 2;
const ENOSPC = 'No space left on device (os error 28)';

/** Free bytes of the file system holding `path`. */
function free(path: string): number {
  const s = statfsSync(path);
  return s.bavail * s.bsize;
}

/**
 * A small tmpfs of the private mount namespace for the fixture's home: its
 * folder `home` is bound onto the home, so that the filler lies on the
 * home's disk but outside the home.
 */
function smallHomeDisk(folders: Folders): { disk: string; filler: string } {
  const disk = join(folders.base, 'disk');
  mkdirSync(disk);
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', `size=${DISK_MIB}m,mode=0700`, 'vantor-full-disk', disk], { stdio: 'pipe' });
  } catch (error) {
    const why = (error as { stderr?: Buffer }).stderr?.toString().trim() || String(error);
    throw new Skip(`cannot mount a small tmpfs for the home (needs root in the private mount namespace): ${why}`);
  }
  mkdirSync(join(disk, 'home'), { mode: 0o700 });
  execFileSync('mount', ['--bind', join(disk, 'home'), folders.home], { stdio: 'pipe' });
  const s = statfsSync(folders.home);
  if (s.blocks * s.bsize !== DISK_MIB * MiB) throw new RunFailure(`the home ${folders.home} is not on the small disk`);
  return { disk, filler: join(disk, 'filler') };
}

/** Writes the filler until the disk has no byte left; gives its size. */
function fill(filler: string, disk: string): number {
  const fd = openSync(filler, 'w', 0o600);
  const chunk = Buffer.alloc(MiB, 0xa5);
  let size = 0;
  try {
    for (;;) size += writeSync(fd, chunk);
  } catch (error) {
    if ((error as NodeJS.ErrnoException).code !== 'ENOSPC') throw error;
  } finally {
    closeSync(fd);
  }
  if (free(disk) !== 0) throw new RunFailure(`the filler left ${free(disk)} bytes free`);
  return size;
}

/** The items of `selected` that a release moved, by its answer, and its failures as "id: message". */
function outcome(result: ReclaimResult, selected: readonly ScanItem[]) {
  const byId = new Map(result.entries.map((e) => [e.finding_id, e]));
  const moved = selected.filter((i) => byId.get(i.id)?.status === 'Succeeded');
  const failures = result.entries.filter((e) => e.status === 'Failed').map((e) => `${e.finding_id}: ${e.message ?? ''}`);
  return { moved, failures };
}

/** Fails unless every item of `selected` failed with the full disk's OS error. */
function checkAllFailed(result: ReclaimResult, selected: readonly ScanItem[], what: string) {
  const { moved, failures } = outcome(result, selected);
  const other = failures.filter((f) => !f.endsWith(`: ${ENOSPC}`));
  if (moved.length || failures.length !== selected.length || other.length || result.failed_count !== selected.length) {
    throw new RunFailure(`the release ${what} answered ${JSON.stringify(result)}`);
  }
}

/** The done face of the release dialog: what was reclaimed and, when some failed, how many. */
async function checkDoneFace(page: Page, result: ReclaimResult) {
  const face = dialog(page);
  const reclaimed = await face.getByTestId('release-reclaimed').textContent();
  if (reclaimed !== formatBytes(result.reclaimed_bytes)) throw new RunFailure(`the done face shows ${reclaimed} reclaimed`);
  const failedLine = face.getByText(/ release items failed$/);
  if (result.failed_count === 0) {
    if (await failedLine.count()) throw new RunFailure('the done face shows failed items when none failed');
    return;
  }
  await waitForText('the failed count', failedLine, (text) => text === `${result.failed_count} release items failed`);
}

/** The Restore Center lists nothing, and once it has listed, the restore area holds nothing. */
async function checkNothingHeld(o: OpenedPage, home: string, what: string) {
  const listed = await openRestoreCenter(o);
  if (listed.length) throw new RunFailure(`${what} the Restore Center lists ${listed.map((e) => e.original_path).join(', ')}`);
  await o.page.getByText('No restorable items', { exact: true }).waitFor();
  const { entries, others } = trashNames(home);
  if (entries.length || others.length) throw new RunFailure(`${what} the restore area holds ${[...entries, ...others].join(', ')}`);
}

/** The settings folder holds config.toml alone, as the fixture wrote it. */
function checkSettingsFolder(home: string, what: string) {
  const folder = join(home, '.van-tor');
  const names = readdirSync(folder).sort();
  if (JSON.stringify(names) !== JSON.stringify(['config.toml'])) throw new RunFailure(`${what}: ~/.van-tor holds ${names.join(', ')}`);
  if (readFileSync(join(folder, 'config.toml'), 'utf8') !== englishSettings()) throw new RunFailure(`${what}: config.toml changed`);
}

/**
 * A settings change on the full disk: the status card shows the failed
 * write, the switch goes back, and the settings file keeps its bytes.
 */
async function failedSettingsChange(o: OpenedPage, home: string) {
  const { page, frames } = o;
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
  const rust = toggle(page, 'Enable or disable Rust scan');
  const n = frames.requests('config_update').length + 1;
  await rust.click();
  const error = await frames.failure('config_update', n, STEP_MS);
  const want = `failed to write config: ${join(home, '.van-tor', 'config.toml')}`;
  if (error !== want) throw new RunFailure(`the settings change answered "${error}", not "${want}"`);
  await waitForText('the status card', status(page), (text) => text === want);
  await until(STEP_MS, 'the Rust switch to go back on', async () => (await rust.getAttribute('aria-checked')) === 'true');
  checkSettingsFolder(home, 'after the failed settings change');
  await page.keyboard.press('Escape');
  await page.getByTestId('results-page').waitFor();
}

run(WHOLE_RUN_MS, async (browser) => {
  const folders = makeFolders(join(env('PAGE_BASE'), 'full-disk'));
  const { home, tempDir } = folders;
  const { disk, filler } = smallHomeDisk(folders);
  const h = makeHome(folders, englishSettings());
  const large = join(tempDir, 'codex-large');
  write(join(large, 'rollout.jsonl'), randomBytes(LARGE_MIB * MiB));
  write(join(large, 'notes.txt'), 'resume from step 3\n');
  const largeItem: Expected = {
    group: 'AI Tools',
    category: 'AiTools',
    name: 'Codex temporary files',
    path: large,
    safety: 'Safe',
    byHand: false,
  };
  const expected = [...expectedItems(h), largeItem];
  const snaps = { home: homeSnapshot(home), temp: snapshot(tempDir), codex: snapshot(h.codexTemp) };
  const codexBytes = measure(h.codexTemp).bytes;
  const checkUnchanged = (what: string) => {
    expectSame(`the home ${what}`, snaps.home, homeSnapshot(home));
    expectSame(`TMPDIR ${what}`, snaps.temp, snapshot(tempDir));
    expectSame(`codex-e2e ${what}`, snaps.codex, snapshot(h.codexTemp));
  };

  const { program, o } = await start(folders, browser);
  const { page } = o;
  const filled = fill(filler, disk);
  say(`the program is up; the filler took the home's last ${filled} bytes`);

  // 1. The full disk: nothing moves, and the dialog says how many failed.
  const first = await scanToResults(o, 'Start scan', 1);
  checkReport(first, expected, h);
  const all = await selectExpected(page, first, expected, folders.home);
  const full = await release(o, first, all, folders);
  checkAllFailed(full, all, 'on the full disk');
  await checkDoneFace(page, full);
  // The history could not be recorded either, and the answer is still the result.
  if (!program.output.includes(`failed to record cleanup history: ${ENOSPC}`)) {
    throw new RunFailure('the release did not report the history it could not record');
  }
  checkSettingsFolder(home, 'after the release on the full disk');
  checkUnchanged('after the release on the full disk');
  await checkNothingHeld(o, home, 'after the release on the full disk');
  say(`on the full disk all ${all.length} items failed with "${ENOSPC}", the history too; the Restore Center lists nothing`);

  await failedSettingsChange(o, home);
  say('a settings change shows "failed to write config: …"; config.toml keeps its bytes');

  // 2. One page left: a marker fits, a manifest after it does not.
  truncateSync(filler, filled - PAGE);
  // The same report and selection: the failed release moved nothing.
  await waitForText('the selection', page.getByTestId('results-footer'), (text) => text.startsWith(`${all.length} items selected`));
  const onePage = await release(o, first, all, folders);
  checkAllFailed(onePage, all, 'with one page free');
  await checkDoneFace(page, onePage);
  checkUnchanged('after the release with one page free');
  await checkNothingHeld(o, home, 'after the release with one page free');
  await button(page, 'Back').click();
  say('with one page free every item failed and is still at its place');

  // 3. A little space: the small items move, the large one fails during its copy.
  truncateSync(filler, filled - LITTLE_MIB * MiB);
  const little = free(disk);
  const second = await scanToResults(o, 'Scan again', 2);
  checkReport(second, expected, h);
  const again = await selectExpected(page, second, expected, folders.home);
  const partial = await release(o, second, again, folders);
  const { moved, failures } = outcome(partial, again);
  if (JSON.stringify(failures) !== JSON.stringify([`${itemAt(second, large)!.id}: ${ENOSPC}`]) || moved.length !== again.length - 1) {
    throw new RunFailure(`with ${little} bytes free the release answered ${JSON.stringify(partial)}`);
  }
  await checkDoneFace(page, partial);
  const movedPaths = moved.flatMap((i) => i.reclaim_paths);
  checkReleasedOnDisk(home, movedPaths, [
    { root: home, snap: snaps.home },
    { root: h.codexTemp, snap: snaps.codex },
  ]);
  expectSame('TMPDIR after the large item failed', snaps.temp, snapshot(tempDir));
  // Nor does its partial copy hold any space, as a file left open would:
  // only the small copy from the other file system and the records took it.
  const taken = little - free(disk);
  const allowed = codexBytes + 128 * 1024;
  if (taken > allowed) throw new RunFailure(`the release took ${taken} bytes of the home's disk, more than ${allowed}`);
  if (trashNames(home).others.length) throw new RunFailure(`the restore area holds ${trashNames(home).others.join(', ')}`);
  const listed = await openRestoreCenter(o);
  if (JSON.stringify(listed.map((e) => e.original_path).sort()) !== JSON.stringify([...movedPaths].sort())) {
    throw new RunFailure(`the Restore Center lists ${listed.map((e) => e.original_path).join(', ')}`);
  }
  say(`with ${little} bytes free ${moved.length} items moved; the large one failed and left nothing in the restore area`);

  // 4. Without the filler: the large item moves too, and everything comes back.
  unlinkSync(filler);
  await button(page, 'Back').click();
  const third = await scanToResults(o, 'Scan again', 3);
  checkReport(third, [largeItem], h);
  const last = await selectExpected(page, third, [largeItem], folders.home);
  const done = await release(o, third, last, folders);
  if (done.success_count !== 1 || done.failed_count !== 0) throw new RunFailure(`the release answered ${JSON.stringify(done)}`);
  await checkDoneFace(page, done);
  const held = await openRestoreCenter(o);
  if (held.length !== movedPaths.length + 1) throw new RunFailure(`the Restore Center lists ${held.length} entries`);
  await restoreEverything(o, held.length);
  checkUnchanged('after the restore');
  if (heldEntries(home).length) throw new RunFailure('the restore area still holds entries');
  if (!existsSync(join(home, '.van-tor', 'scan-history.json'))) throw new RunFailure('no scan history was written once there was space');
  say('without the filler the large item moved and everything came back: the home and TMPDIR equal their snapshots');
  await stop(program, o);
});
