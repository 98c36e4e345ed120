// The program killed during releases and restores. `vantor --backend=http`
// runs in a fixture home with many items and a TMPDIR on a small tmpfs of its
// own, so that the large codex- entry there crosses file systems both ways
// (copied, never renamed). SIGKILL comes at points read from the page's
// cleanup:progress frames (after the first event, midway, after the last
// event before the answer) and from the disk (the large item's payload
// growing); a restore sends no events, so its points come from the disk
// (after the first entry left the restore area, midway, while the large
// item's copy back grows beside its place). The renamed items of a release
// or a restore go in one wave, each step taken for all of them before one
// barrier (the syncs of what the step changed): SIGKILL also comes as each
// barrier begins, the wave's items all in flight at one step. After each kill the program
// starts again in the same home, past the stale instance.sock and
// launch-url, and its Restore Center must show every path of the fixture
// whole in exactly one place, its own or one listed entry's payload, with no
// temporary name beside the originals; restoring everything gives the
// fixture back byte for byte. Run by tests/page_run_test.sh inside
// tests/tools/private-tmp, configured as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/kill.e2e.ts
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { readFileSync, closeSync, existsSync, openSync, readdirSync, statSync, writeSync } from 'node:fs';
import { basename, join, relative } from 'node:path';
import type { CleanupProgressEvent, ReclaimApplyRequest, RestoreEntry, RestoreListResponse } from '../../src/lib/types';
import type { BrowserRun } from '../e2e/support/chromium';
import { AreaLock, idEnd, restoreTempPath, tempNamesBeside, trashFolder, trashNames, unfinished } from './area';
import {
  button,
  checkbox,
  checkInsideFixture,
  env,
  kill,
  restoreEverything,
  run,
  scanToResults,
  type ScanReport,
  Skip,
  start,
  STEP_MS,
  stop,
  waitForText,
} from './driver';
import {
  differences,
  englishSettings,
  expectSame,
  type Home,
  homeSnapshot,
  lstatOrNull,
  makeFolders,
  makeHome,
  snapshot,
  type Snapshot,
  subtree,
  without,
  write,
} from './fixture';
import { isInside } from './paths';
import { type Frame, instanceFiles, type OpenedPage, type Program, RunFailure, say, until } from './program';

const WHOLE_RUN_MS = 240_000;
// How long a kill point may take to come.
const POINT_MS = 30_000;
const MiB = 1024 * 1024;
// Its copy, in either direction, is seen growing even when the driver
// loses the processor for a while.
const BIG_BYTES = 24 * MiB;

/** A tree of the fixture as it was at the start: its root and its snapshot. */
interface Tree {
  root: string;
  snap: Snapshot;
}

interface Fixture {
  h: Home;
  /** The large entry of TMPDIR. */
  big: string;
  /** The entries of TMPDIR the scan must report as one item. */
  tempEntries: string[];
  /** The paths of the items the scan must report (an item's own path, or its one reclaim path). */
  itemPaths: string[];
  trees: Tree[];
  /** Every path a release of all items moves, learnt from the first scan. */
  released: string[];
}

interface Session {
  program: Program;
  o: OpenedPage;
}

/**
 * The road's fixture with three more Node projects and five more codex-
 * entries in the private /tmp; in TMPDIR, a tmpfs of its own, the large
 * `codex-big` and two small codex- entries. Their item is the largest and
 * moves first, by copies (the large entry last); the other fifteen entries
 * move by renames.
 */
function makeFixture(): Fixture {
  const folders = makeFolders(join(env('PAGE_BASE'), 'kill'));
  try {
    execFileSync('mount', ['-t', 'tmpfs', '-o', 'size=64m,mode=0700', 'page-kill-tmpdir', folders.tempDir], { stdio: 'pipe' });
  } catch (error) {
    throw new Skip(`cannot mount a tmpfs for TMPDIR (needs root in the private mount namespace): ${String(error)}`);
  }
  if (statSync(folders.tempDir).dev === statSync(folders.home).dev) throw new RunFailure("TMPDIR is on the home folder's file system");
  // Every item selected by default: the Caution ones too.
  // One scan worker: with more, a release walks its trees ahead and runs past
  // the slices between which the driver looks for its points.
  const settings = englishSettings()
    .replace('default_select_caution_items = false', 'default_select_caution_items = true')
    .replace(/^parallelism = \d+$/m, 'parallelism = 1');
  if (!/^parallelism = 1$/m.test(settings)) throw new Error('the settings name no scan parallelism');
  const h = makeHome(folders, settings);

  const sites = [1, 2, 3].map((n) => {
    const site = join(folders.home, 'projects', `site-${n}`);
    write(join(site, 'package.json'), `{ "name": "site-${n}", "dependencies": { "dep-${n}": "1.0.0" } }\n`);
    write(join(site, 'node_modules', `dep-${n}`, 'index.js'), randomBytes(10_000 * n));
    return join(site, 'node_modules');
  });
  const tmpEntries = [h.codexTemp, ...[1, 2, 3, 4, 5].map((n) => `/tmp/codex-cache-${n}`)];
  for (const [i, entry] of tmpEntries.slice(1).entries()) write(entry, randomBytes(2000 * (i + 1)));

  // Made first: the scan lists a tmpfs folder newest first, so the large
  // entry is the last path of its item.
  const big = join(folders.tempDir, 'codex-big');
  const block = randomBytes(MiB);
  const fd = openSync(big, 'w');
  for (let i = 0; i < BIG_BYTES / MiB; i++) writeSync(fd, block);
  closeSync(fd);
  const notes = join(folders.tempDir, 'codex-notes');
  write(join(notes, 'today', 'a.md'), randomBytes(3000));
  write(join(notes, 'b.md'), randomBytes(700));
  const log = join(folders.tempDir, 'codex-run.log');
  write(log, randomBytes(20_000));

  const itemPaths = [
    h.npmCache,
    h.nodeModules,
    h.rustTarget,
    h.pipCache,
    h.venv,
    h.pycache,
    ...sites,
    '/tmp/codex-*',
    join(folders.tempDir, 'codex-*'),
  ];
  const trees = [folders.home, folders.tempDir, ...tmpEntries].map((root) => ({
    root,
    snap: root === folders.home ? homeSnapshot(root) : snapshot(root),
  }));
  return { h, big, tempEntries: [log, notes, big], itemPaths, trees, released: [] };
}

/**
 * The report holds exactly the fixture's items, all inside the fixture; the
 * first one teaches the paths a release moves. With `anyOrder`, TMPDIR's
 * entries may come in another order (the large one restored after the
 * others is the newest there).
 */
function checkReport(report: ScanReport, f: Fixture, anyOrder = false) {
  checkInsideFixture(report, f.h.folders);
  const paths = report.items.map((i) => (i.reclaim_paths.length === 1 ? i.reclaim_paths[0]! : i.path)).sort();
  const wrong: string[] = [];
  if (JSON.stringify(paths) !== JSON.stringify([...f.itemPaths].sort())) wrong.push(`items at ${paths.join(', ')}`);
  const temp = report.items.find((i) => i.path === join(f.h.folders.tempDir, 'codex-*'));
  const order = (paths: readonly string[] | undefined) => (anyOrder ? [...(paths ?? [])].sort() : paths);
  if (JSON.stringify(order(temp?.reclaim_paths)) !== JSON.stringify(order(f.tempEntries))) {
    wrong.push(`TMPDIR's codex- item moves ${JSON.stringify(temp?.reclaim_paths)}, not the large entry last`);
  }
  const released = report.items.flatMap((i) => i.reclaim_paths).sort();
  if (f.released.length && JSON.stringify(released) !== JSON.stringify(f.released)) wrong.push(`paths ${released.join(', ')}`);
  if (wrong.length) throw new RunFailure(`the scan's report is not the fixture's:\n  ${wrong.join('\n  ')}`);
  f.released = released;
}

/** The tree a released path belongs to. */
function treeOf(f: Fixture, path: string): Tree {
  const tree = f.trees.filter((t) => isInside(path, t.root)).sort((a, b) => b.root.length - a.root.length)[0];
  if (!tree) throw new RunFailure(`${path} lies in no tree of the fixture`);
  return tree;
}

/** A tree as it is now, without `skip` (relative paths). */
function current(f: Fixture, tree: Tree, skip: readonly string[] = []): Snapshot {
  return tree.root === f.h.folders.home ? homeSnapshot(tree.root, skip) : snapshot(tree.root, skip);
}

/**
 * After a restart, with the Restore Center's listing: every released path is
 * whole, as in its snapshot, in exactly one place (its own, or the payload of
 * one listed entry naming it); the restore area holds exactly the listed
 * entries, each only its manifest and payload, and nothing being removed; no
 * temporary name lies beside the originals; everything else is as it was.
 */
function checkEachPathOnce(f: Fixture, listed: RestoreEntry[]) {
  const { home } = f.h.folders;
  const wrong: string[] = [];
  const { entries, others } = trashNames(home);
  if (others.length) wrong.push(`the restore area still holds ${others.join(', ')}`);
  const ids = listed.map((e) => e.id).sort();
  if (JSON.stringify(ids) !== JSON.stringify(entries)) wrong.push(`listed ${ids.join(', ')}; on disk ${entries.join(', ')}`);
  for (const name of entries) {
    const held = readdirSync(join(trashFolder(home), name))
      .sort()
      .join(', ');
    if (held !== 'manifest.json, payload') wrong.push(`the entry ${name} holds ${held}`);
  }
  for (const e of listed) if (!f.released.includes(e.original_path)) wrong.push(`an entry names ${e.original_path}`);
  for (const path of f.released) {
    const naming = listed.filter((e) => e.original_path === path);
    const here = lstatOrNull(path) !== null;
    if (naming.length + (here ? 1 : 0) !== 1) {
      wrong.push(`${path} lies in ${naming.length + (here ? 1 : 0)} places (${here ? 'its own, ' : ''}${naming.length} entries)`);
      continue;
    }
    const where = here ? path : join(trashFolder(home), naming[0]!.id, naming[0]!.payload_path);
    const tree = treeOf(f, path);
    const lines = differences(subtree(tree.snap, relative(tree.root, path)), snapshot(where));
    if (lines.length) wrong.push(`${path}, ${here ? 'at its place' : 'held'}, is not whole: ${lines.slice(0, 5).join('; ')}`);
  }
  const temps = tempNamesBeside(f.released);
  if (temps.length) wrong.push(`temporary names beside the originals: ${temps.join(', ')}`);
  if (wrong.length) throw new RunFailure(`after the restart:\n  ${wrong.join('\n  ')}`);
  for (const tree of f.trees) {
    if (f.released.includes(tree.root)) continue;
    const rels = f.released.filter((p) => isInside(p, tree.root)).map((p) => relative(tree.root, p));
    expectSame(`${tree.root} apart from the released paths`, without(tree.snap, rels), current(f, tree, rels));
  }
}

/**
 * Starts the program again in the same home: the killed one's socket and
 * launch-url are still there, must not stop it, and give way to its own.
 */
async function restart(browser: BrowserRun, f: Fixture, s: Session): Promise<Session> {
  const { socket } = instanceFiles(f.h.folders);
  const left = Object.values(instanceFiles(f.h.folders)).filter((file) => !existsSync(file));
  if (left.length) throw new RunFailure(`the killed program left no ${left.map((p) => basename(p)).join(', ')}`);
  const stale = statSync(socket).ino;
  const { program, o } = await start(f.h.folders, browser, { replacing: true, page: s.o });
  if (lstatOrNull(socket)?.ino === stale) throw new RunFailure("the new start listens on the killed one's socket");
  return { program, o };
}

/** Opens the Restore Center and checks it against the disk; gives its listing. */
async function openRestoreCenter(s: Session, f: Fixture): Promise<RestoreEntry[]> {
  const { page, frames } = s.o;
  await button(page, 'Restore Center').click();
  const listed = (await frames.answer<RestoreListResponse>('restore_list', 1, STEP_MS)).entries;
  const rows = page.getByTestId('restore-body').getByRole('row');
  await until(STEP_MS, 'a Restore Center row per listed entry', async () => (await rows.count()) === listed.length);
  checkEachPathOnce(f, listed);
  return listed;
}

/** Restores every listed entry from the Restore Center: the fixture equals its snapshot and the restore area is empty. */
async function restoreAll(s: Session, f: Fixture, listed: RestoreEntry[]) {
  if (listed.length) await restoreEverything(s.o, listed.length);
  for (const tree of f.trees) expectSame(`${tree.root} after restoring everything`, tree.snap, current(f, tree));
  if (trashNames(f.h.folders.home).entries.length) throw new RunFailure('the restore area still holds entries');
}

/** Takes the restore area's lock, then calls `start`: the program's next step in the restore area waits for the driver. */
async function lockedStart(f: Fixture, start: () => void): Promise<AreaLock> {
  const lock = new AreaLock(f.h.folders.home);
  lock.take();
  await until(STEP_MS, 'the lock of the restore area', () => lock.held);
  start();
  return lock;
}

/**
 * Starts an operation with the restore area's lock held by the driver, so
 * that the program runs at full speed up to its first step there and waits;
 * then freezes it there and gives the lock up. Gives the lock, to end.
 */
async function frozenAtArea(s: Session, f: Fixture, start: () => void, missed: () => string | null): Promise<AreaLock> {
  const lock = await lockedStart(f, start);
  try {
    await until(POINT_MS, 'the program to wait for the restore area', () => {
      const why = missed();
      if (why) throw new RunFailure(`the kill point was missed: ${why}`);
      return AreaLock.waitedForBy(s.program.child.pid ?? 0);
    });
    await s.program.freeze();
    lock.give();
    return lock;
  } catch (error) {
    lock.end();
    throw error;
  }
}

/** As frozenAtArea, then runs the program in slices of `us` µs (Program.stepUntil) until `reached`, and kills it. */
async function killInArea(s: Session, f: Fixture, start: () => void, reached: () => boolean, missed: () => string | null, us: number) {
  const lock = await frozenAtArea(s, f, start, missed);
  try {
    await s.program.killWhen(reached, missed, POINT_MS, us);
  } finally {
    lock.end();
  }
}

// Slices long enough to go quickly through the small moves before the large
// copy, which still spans many of them.
const COPY_SLICE_US = 400;

// A slice of the program between two looks at its frames and the disk.
const EVENT_SLICE_US = 50;

/** The released paths no longer at their place: the moves made (a copied item's a little before its event). */
const made = (f: Fixture) => f.released.filter((p) => lstatOrNull(p) === null).length;

/** The restore area's records and which released paths are at their place; an entry folder counts once it holds a record. */
function diskState(f: Fixture): string {
  const home = f.h.folders.home;
  const { entries, others } = trashNames(home);
  const records = entries
    .map((n) => [n, ...['.in-progress', '.restoring', 'manifest.json'].filter((r) => existsSync(join(trashFolder(home), n, r)))])
    .filter((e) => e.length > 1);
  return JSON.stringify([records, others, f.released.map((p) => lstatOrNull(p) !== null)]);
}

/**
 * Kills the program at its first change on disk (a record, a path moved)
 * once a cleanup:progress frame passes `test`, or the disk does: the moves
 * it shows made, counted in the last frame's place (`release` starts the
 * release). The moves of a wave follow each other closely, and the page
 * hears of one only once the program's threads that send it have run: so
 * the program runs to its first step in the restore area (whose lock the
 * driver holds), then in short slices, frozen between them while the driver
 * reads the frames that arrived and the disk.
 */
async function killAfterEvent(s: Session, f: Fixture, test: (p: CleanupProgressEvent) => boolean, release: () => void) {
  const missed = () => answered(s, 'reclaim_apply');
  let seen = false;
  s.o.frames.onReceived((frame: Frame) => {
    if (frame.data.event === 'cleanup:progress' && test(frame.data.payload as CleanupProgressEvent)) seen = true;
  });
  const onDisk = () => {
    const last = s.o.frames.events<CleanupProgressEvent>('cleanup:progress').at(-1);
    return !!last && test({ ...last, completed_items: Math.max(last.completed_items, made(f)) });
  };
  const lock = await frozenAtArea(s, f, release, missed);
  try {
    await s.program.stepUntil(() => seen || onDisk(), missed, POINT_MS, EVENT_SLICE_US);
    const at = diskState(f);
    await s.program.stepUntil(() => diskState(f) !== at, missed, POINT_MS, EVENT_SLICE_US);
    s.program.kill();
  } finally {
    s.program.thaw();
    lock.end();
  }
}

/** Whether every thread of process `pid` is traced by process `tracer`. */
function tracedBy(pid: number, tracer: number): boolean {
  try {
    return readdirSync(`/proc/${pid}/task`).every(
      (tid) => /^TracerPid:\s+(\d+)$/m.exec(readFileSync(`/proc/${pid}/task/${tid}/status`, 'utf8'))?.[1] === String(tracer),
    );
  } catch {
    return false;
  }
}

/**
 * Runs `body` with strace attached to every thread of the program, tracing
 * and tampering with its system calls as `args` say.
 */
async function traced(s: Session, args: string[], body: () => Promise<void>) {
  const pid = s.program.child.pid ?? 0;
  const tracer: ChildProcess = spawn('/usr/bin/strace', ['-f', '-qq', '-p', String(pid), '-o', '/dev/null', ...args], {
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  // Its notes on a tracee killed while it is held are no failure.
  let said = '';
  tracer.stderr?.on('data', (chunk: Buffer) => (said += chunk.toString()));
  try {
    await until(STEP_MS, 'strace to trace every thread of the program', () => {
      if (tracer.exitCode !== null) throw new RunFailure(`strace ended: ${said}`);
      return tracedBy(pid, tracer.pid ?? -1);
    });
    await body();
  } finally {
    tracer.kill('SIGKILL');
  }
}

/** Waits until the program has died, unless `missed` gives a reason first. */
const untilDead = (s: Session, what: string, missed: () => string | null) =>
  until(POINT_MS, what, () => {
    const why = missed();
    if (why) throw new RunFailure(`the kill point was missed: ${why}`);
    return !s.program.running;
  });

/**
 * Starts an operation with SIGKILL sent as the `n`th barrier of a wave
 * begins on a thread of the program (its io_submit, which hands the kernel
 * the fsync of every file and folder the step changed): the step before it
 * taken for every item of the wave, the barrier not. Only the operation's own
 * thread submits, once a barrier.
 */
async function killAtBarrier(s: Session, n: number, start: () => void, missed: () => string | null) {
  await traced(s, ['-e', 'trace=io_submit', '-e', `inject=io_submit:signal=SIGKILL:when=${n}`], async () => {
    start();
    await untilDead(s, `the program to die at barrier ${n}`, missed);
  });
}

// Each rename of the program is held this long once made.
const RENAME_DELAY_US = 20_000;

/**
 * Starts an operation with every rename of the program slowed down, and
 * kills it as soon as `reached` holds: the entries of a wave leave the
 * restore area one rename each, closer together than a slice of the program
 * would part them.
 */
async function killSlowed(s: Session, start: () => void, reached: () => boolean, missed: () => string | null) {
  const renames = 'rename,renameat,renameat2';
  await traced(s, ['-e', `trace=${renames}`, '-e', `inject=${renames}:delay_exit=${RENAME_DELAY_US}`], async () => {
    start();
    await until(
      POINT_MS,
      'the kill point',
      () => {
        if (reached()) s.program.kill();
        const why = missed();
        if (why) throw new RunFailure(`the kill point was missed: ${why}`);
        return !s.program.running;
      },
      1,
    );
  });
}

/**
 * What an entry folder holds, by name: a staged record (its temporary name)
 * as `<name>~`, an empty payload folder as `payload()`.
 */
function shape(home: string, name: string): string {
  const folder = join(trashFolder(home), name);
  return readdirSync(folder)
    .sort()
    .map((n) => {
      const staged = /^\.(.+)\.[0-9a-f]{8}\.tmp$/.exec(n);
      if (staged) return `${staged[1]}~`;
      return n === 'payload' && readdirSync(join(folder, n)).length === 0 ? 'payload()' : n;
    })
    .join(', ');
}

/**
 * Checks, once the program is dead, that the `names` entry folders of one
 * wave (two at least) all hold `want`, or, for `want` null, that they all
 * lie as tombstones.
 */
function waveAt(f: Fixture, names: string[], want: string | null): string | null {
  const home = f.h.folders.home;
  if (names.length < 2) return `the wave held ${names.length} items`;
  const { entries, others } = trashNames(home);
  const wrong = names.flatMap((n) => {
    if (want === null) return others.includes(`.gone-${n}`) ? [] : [`${n} is no tombstone`];
    const held = entries.includes(n) ? shape(home, n) : 'nothing';
    return held === want ? [] : [`${n} holds ${held}`];
  });
  return wrong.length ? `not every item of the wave was at the barrier: ${wrong.join('; ')}` : null;
}

/** The entry folders of the release's wave: the renamed items, not TMPDIR's copied ones. */
function releaseWave(f: Fixture): string[] {
  const copied = f.tempEntries.map(idEnd);
  return trashNames(f.h.folders.home).entries.filter((n) => !copied.some((end) => n.endsWith(end)));
}

/** The size of what lies at `path` (a file), or null. */
const sizeAt = (path: string | null) => (path ? (lstatOrNull(path)?.size ?? null) : null);

/** The payload of the large entry's move, once its entry folder exists. */
function bigPayload(f: Fixture): string | null {
  const end = idEnd(f.big);
  const name = trashNames(f.h.folders.home).entries.find((n) => n.endsWith(end));
  return name ? join(trashFolder(f.h.folders.home), name, 'payload', basename(f.big)) : null;
}

interface ReleaseKill {
  name: string;
  /** Kills the program at the point of the release that `release` starts. */
  kill(s: Session, f: Fixture, release: () => void): Promise<void>;
  /** Checks, once the program is dead, that it died at the point. */
  check?(f: Fixture): string | null;
}

const answered = (s: Session, cmd: string) => (s.o.frames.answers(cmd).length ? `${cmd} answered` : null);

// In the order they run; the last leaves every entry held for the restores.
const releaseKills: ReleaseKill[] = [
  { name: 'after the first event', kill: (s, f, release) => killAfterEvent(s, f, () => true, release) },
  {
    name: 'midway',
    kill: (s, f, release) => killAfterEvent(s, f, (p) => p.status.type === 'Processing' && p.completed_items * 2 >= p.total_items, release),
  },
  {
    name: 'during the large copy',
    kill: (s, f, release) =>
      killInArea(
        s,
        f,
        release,
        () => {
          const size = sizeAt(bigPayload(f));
          return size !== null && size > 0 && size < BIG_BYTES;
        },
        () => answered(s, 'reclaim_apply'),
        COPY_SLICE_US,
      ),
    check: (f) => {
      const size = sizeAt(bigPayload(f));
      return size !== null && size < BIG_BYTES ? null : `the large payload held ${size} bytes`;
    },
  },
  // Each sync of the wave's steps: the markers written, in place; the
  // renames made and the manifests written; the manifests in place; the
  // markers removed.
  ...[
    '.in-progress~, payload()',
    '.in-progress, payload()',
    '.in-progress, manifest.json~, payload',
    '.in-progress, manifest.json, payload',
    'manifest.json, payload',
  ].map((want, i): ReleaseKill => ({
    name: `at the wave's barrier ${i + 1}`,
    kill: (s, _, release) => killAtBarrier(s, i + 1, release, () => answered(s, 'reclaim_apply')),
    check: (f) => waveAt(f, releaseWave(f), want),
  })),
  {
    name: 'after the last event before the answer',
    kill: async (s, _, release) => {
      s.o.frames.onReceived((frame: Frame) => {
        if (frame.data.event === 'cleanup:progress' && (frame.data.payload as CleanupProgressEvent).status.type === 'Completed')
          s.program.kill();
      });
      release();
      await until(POINT_MS, 'the last cleanup:progress event', () => !s.program.running);
    },
  },
];

/**
 * The first `cmd` request the page sent. The browser tells of a frame a
 * moment after sending it, so a program killed at once by the call it
 * brought can die before the frame is heard of.
 */
async function firstRequest<T>(s: Session, cmd: string): Promise<T | undefined> {
  await until(STEP_MS, `the page's ${cmd} request`, () => s.o.frames.requests(cmd).length > 0).catch(() => undefined);
  return s.o.frames.requests<T>(cmd)[0];
}

/** What an interrupted operation left on disk, for the log. */
function leftOnDisk(f: Fixture): string {
  const lines = [...unfinished(f.h.folders.home), ...tempNamesBeside(f.released).map((p) => basename(p))];
  return lines.length ? lines.join(', ') : 'no unfinished record';
}

/** A scan, the default selection (every item) released, and the kill at `point`; `anyOrder` as checkReport takes it. */
async function releaseKilled(s: Session, f: Fixture, point: ReleaseKill, anyOrder = false) {
  const { page } = s.o;
  const report = await scanToResults(s.o, 'Start scan', 1);
  checkReport(report, f, anyOrder);
  await waitForText('the default selection', page.getByTestId('results-footer'), (t) =>
    t.startsWith(`${report.items.length} items selected`),
  );
  let clicking: Promise<void> = Promise.resolve();
  await point.kill(s, f, () => {
    clicking = button(page, 'Release Now').click();
  });
  await clicking.catch(() => undefined);
  const asked = await firstRequest<ReclaimApplyRequest>(s, 'reclaim_apply');
  if (JSON.stringify([...(asked?.finding_ids ?? [])].sort()) !== JSON.stringify(report.items.map((i) => i.id).sort())) {
    throw new RunFailure(`the release asked for ${JSON.stringify(asked)}, not every item`);
  }
  await kill(s.program, s.o);
  const why = point.check?.(f);
  if (why) throw new RunFailure(`the release was not killed ${point.name}: ${why}`);
  say(`release killed ${point.name}: ${leftOnDisk(f)}`);
}

interface RestoreKill {
  name: string;
  /** Whether the large entry is restored too. */
  withBig: boolean;
  /** Holds at the kill point, given the entries held before and how many were selected. */
  reached(f: Fixture, before: RestoreEntry[], selected: number): boolean;
  /** Checks, once the program is dead, that the point was reached before the restore ended. */
  check(f: Fixture, before: RestoreEntry[], selected: number): string | null;
  /** Killed as the wave's sync number `barrier` begins (see killAtBarrier), not at `reached`. */
  barrier?: number;
  /** Killed at `reached` with the program's renames slowed (see killSlowed); else in its slices. */
  slowed?: boolean;
}

const gone = (f: Fixture, before: RestoreEntry[]) => before.length - trashNames(f.h.folders.home).entries.length;
const unfinishedRestore = (f: Fixture, before: RestoreEntry[], selected: number) =>
  gone(f, before) < selected ? null : 'every selected entry had left the restore area';
const copyBack = (f: Fixture, before: RestoreEntry[]) => {
  const entry = before.find((e) => e.original_path === f.big);
  return entry ? restoreTempPath(f.big, entry.id) : null;
};

/** The entry folders of a restore's wave: the renamed entries, not TMPDIR's copied back. */
const restoreWave = (f: Fixture, before: RestoreEntry[]) => before.filter((e) => !f.tempEntries.includes(e.original_path)).map((e) => e.id);

// In the order they run; the first ones leave every entry held, and a
// release fills the restore area again for a point that wants more entries.
const restoreKills: RestoreKill[] = [
  // Each sync of the wave's steps: the markers written, in place; the
  // payloads renamed back; the entry folders out of sight.
  ...['.restoring~, manifest.json, payload', '.restoring, manifest.json, payload', '.restoring, manifest.json, payload()', null].map(
    (want, i): RestoreKill => ({
      name: `at the wave's barrier ${i + 1}`,
      withBig: false,
      barrier: i + 1,
      reached: () => false,
      check: (f, before) => waveAt(f, restoreWave(f, before), want),
    }),
  ),
  {
    name: 'after the first entry left',
    withBig: false,
    slowed: true,
    reached: (f, before) => gone(f, before) >= 1,
    check: unfinishedRestore,
  },
  {
    name: 'midway',
    withBig: false,
    slowed: true,
    reached: (f, before, selected) => gone(f, before) * 2 >= selected,
    check: unfinishedRestore,
  },
  {
    name: 'while the large copy back grows',
    withBig: true,
    reached: (f, before) => {
      const size = sizeAt(copyBack(f, before));
      return size !== null && size > 0 && size < BIG_BYTES;
    },
    check: (f, before) => {
      const size = sizeAt(copyBack(f, before));
      return size !== null && size < BIG_BYTES ? null : `the copy back held ${size} bytes`;
    },
  },
];

/** From the Restore Center: select the entries, restore them, and kill at `point`. */
async function restoreKilled(s: Session, f: Fixture, listed: RestoreEntry[], point: RestoreKill) {
  const { page } = s.o;
  const big = listed.find((e) => e.original_path === f.big);
  if (!big) throw new RunFailure('the large entry is not held');
  await checkbox(page, 'Select all').click();
  if (!point.withBig) await page.getByTestId('restore-body').locator(`[role="row"][title="${f.big}"]`).click();
  const selected = point.withBig ? listed.length : listed.length - 1;
  if (selected < 2) throw new RunFailure(`only ${selected} entries are left to restore`);
  let clicking: Promise<void> = Promise.resolve();
  const restore = () => {
    clicking = button(page, 'Restore selected').click();
  };
  const missed = () => answered(s, 'restore_apply') ?? unfinishedRestore(f, listed, selected);
  if (point.barrier) {
    await killAtBarrier(s, point.barrier, restore, () => answered(s, 'restore_apply'));
  } else if (point.slowed) {
    await killSlowed(s, restore, () => point.reached(f, listed, selected), missed);
  } else {
    await killInArea(s, f, restore, () => point.reached(f, listed, selected), missed, COPY_SLICE_US);
  }
  await clicking.catch(() => undefined);
  const asked = (await firstRequest<{ trash_ids: string[] }>(s, 'restore_apply'))?.trash_ids ?? [];
  if (asked.length !== selected || asked.includes(big.id) !== point.withBig) {
    throw new RunFailure(`the restore asked for ${asked.join(', ')}`);
  }
  const early = answered(s, 'restore_apply');
  await kill(s.program, s.o);
  const why = early ?? point.check(f, listed, selected);
  if (why) throw new RunFailure(`the restore was not killed ${point.name}: ${why}`);
  say(`restore of ${selected} entries killed ${point.name}, ${gone(f, listed)} out: ${leftOnDisk(f)}`);
}

run(WHOLE_RUN_MS, async (browser) => {
  const f = makeFixture();
  // Drawn at half the resolution: nothing here looks at the pixels, and the
  // page's blur and animations cost Chromium less to draw.
  let s: Session = await start(f.h.folders, browser, { scale: 0.5 });
  let listed: RestoreEntry[] = [];
  for (const point of releaseKills) {
    await releaseKilled(s, f, point);
    s = await restart(browser, f, s);
    listed = await openRestoreCenter(s, f);
    say(`after the restart: ${listed.length} entries held, every path whole in one place`);
    if (point === releaseKills[releaseKills.length - 1]) break;
    await restoreAll(s, f, listed);
    await button(s.o.page, 'Back').click();
  }
  const lastRelease = releaseKills[releaseKills.length - 1]!;
  for (const point of restoreKills) {
    if (listed.filter((e) => e.original_path !== f.big).length < 2 || !listed.some((e) => e.original_path === f.big)) {
      await restoreAll(s, f, listed);
      await button(s.o.page, 'Back').click();
      await releaseKilled(s, f, lastRelease, true);
      s = await restart(browser, f, s);
      listed = await openRestoreCenter(s, f);
      say(`released again: ${listed.length} entries held`);
    }
    await restoreKilled(s, f, listed, point);
    s = await restart(browser, f, s);
    listed = await openRestoreCenter(s, f);
    say(`after the restart: ${listed.length} entries held, every path whole in one place`);
  }
  await restoreAll(s, f, listed);
  say('everything restored: the fixture equals its snapshot');
  await stop(s.program, s.o);
});
