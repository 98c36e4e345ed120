// The restore area on disk, read the way the program lays it out under the
// home folder:
//   .vantor/trash/<id>/manifest.json, payload/<name>  a held item
//   .vantor/trash/<id>/.in-progress, .restoring        an unfinished move in or restore
//   .vantor/trash/.gone-<id>                           an entry folder being removed
// and, beside an item's own place while it crosses file systems,
// .vantor-aside-<stem> (the source waiting to be removed) and
// .vantor-restore-<stem> (the copy back being built), <stem> being the id
// without its file-name part. An id is "<16 hex digits of the move's
// second>-<FNV-1a 64 of the path, decimal>-<file name>".
import { type ChildProcess, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync } from 'node:fs';
import { basename, dirname, join } from 'node:path';
import { FixtureFailure } from './fixture';

export interface Manifest {
  id: string;
  original_path: string;
  payload_path: string;
  size_bytes: number;
}

export const trashFolder = (home: string) => join(home, '.vantor', 'trash');

// Takes and gives up the lock named by argv[1] as told on standard input,
// saying each time when it is done. At real-time priority where the system
// grants it: a lock given up by the program (frozen but for short slices)
// goes to this waiter at once, however busy the machine is.
const locker = `
import fcntl, os, sys
try:
    os.sched_setscheduler(0, os.SCHED_FIFO, os.sched_param(1))
except OSError:
    pass
fd = os.open(sys.argv[1], os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
for line in sys.stdin:
    fcntl.flock(fd, fcntl.LOCK_EX if line.strip() == "lock" else fcntl.LOCK_UN)
    print(line.strip(), flush=True)
`;

/**
 * The restore area's advisory lock (.vantor/.lock), held by a helper process
 * on request: every store operation of the program takes it first, so while
 * it is held the program's next move in, restore or removal waits, and
 * nothing else of the program does. Made with the folder the program would
 * make (0700) when there is none.
 */
export class AreaLock {
  private readonly child: ChildProcess;
  /** Whether the lock is asked for (held, or being waited for). */
  wanted = false;
  /** Whether the helper holds it. */
  held = false;

  constructor(home: string) {
    mkdirSync(join(home, '.vantor'), { mode: 0o700, recursive: true });
    this.child = spawn('/usr/bin/python3', ['-c', locker, join(home, '.vantor', '.lock')], { stdio: ['pipe', 'pipe', 'inherit'] });
    let text = '';
    this.child.stdout?.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      const lines = text.split('\n');
      text = lines.pop() ?? '';
      for (const line of lines) this.held = line === 'lock';
    });
  }

  take() {
    if (!this.wanted) this.child.stdin?.write('lock\n');
    this.wanted = true;
  }

  give() {
    if (this.wanted) this.child.stdin?.write('unlock\n');
    this.wanted = false;
  }

  /** Whether process `pid` waits for the lock: /proc/locks shows its blocked request. */
  static waitedForBy(pid: number): boolean {
    return readFileSync('/proc/locks', 'utf8')
      .split('\n')
      .some((line) => /^\d+: -> FLOCK\s+\S+\s+\S+\s+(\d+)\s/.exec(line)?.[1] === String(pid));
  }

  /** Ends the helper, and with it its hold. */
  end() {
    this.child.kill('SIGKILL');
  }
}

/** FNV-1a 64 of the UTF-8 bytes of `text`, in decimal: the middle part of an entry id. */
export function pathHash(text: string): string {
  let hash = 14695981039346656037n;
  for (const byte of Buffer.from(text, 'utf8')) hash = BigInt.asUintN(64, (hash ^ BigInt(byte)) * 1099511628211n);
  return hash.toString();
}

/** The end every entry id of `path` has, whatever second it was moved in. */
export const idEnd = (path: string) => `-${pathHash(path)}-${basename(path)}`;

/** The temporary names beside an item's place. */
const tempPrefixes = ['.vantor-aside-', '.vantor-restore-'];

/** Where the copy back of entry `id` is built, beside `originalPath`. */
export function restoreTempPath(originalPath: string, id: string): string {
  const stem = id.split('-').slice(0, 2).join('-');
  return join(dirname(originalPath), `.vantor-restore-${stem}`);
}

/** The temporary names found beside any of `paths`, as full paths. */
export function tempNamesBeside(paths: readonly string[]): string[] {
  const parents = [...new Set(paths.map((p) => dirname(p)))];
  return parents.flatMap((dir) =>
    existsSync(dir)
      ? readdirSync(dir)
          .filter((n) => tempPrefixes.some((p) => n.startsWith(p)))
          .map((n) => join(dir, n))
      : [],
  );
}

/** The names in the trash folder: entry folders, and the rest (tombstones). */
export function trashNames(home: string): { entries: string[]; others: string[] } {
  const trash = trashFolder(home);
  const names = existsSync(trash) ? readdirSync(trash).sort() : [];
  return { entries: names.filter((n) => !n.startsWith('.')), others: names.filter((n) => n.startsWith('.')) };
}

/** Every entry folder with its manifest; fails on one without. */
export function heldEntries(home: string): { folder: string; manifest: Manifest }[] {
  return trashNames(home).entries.map((name) => {
    const folder = join(trashFolder(home), name);
    const file = join(folder, 'manifest.json');
    if (!existsSync(file)) throw new FixtureFailure(`the restore area's entry ${name} has no manifest`);
    return { folder, manifest: JSON.parse(readFileSync(file, 'utf8')) as Manifest };
  });
}

/**
 * One line per record that an unfinished operation left in the restore
 * area: each entry's marker with its phase, the tombstones.
 */
export function unfinished(home: string): string[] {
  const { entries, others } = trashNames(home);
  const lines = others.map((n) => `${n}`);
  for (const name of entries) {
    for (const marker of ['.in-progress', '.restoring']) {
      const file = join(trashFolder(home), name, marker);
      if (!existsSync(file)) continue;
      let phase = '?';
      try {
        phase = String((JSON.parse(readFileSync(file, 'utf8')) as { phase?: string }).phase);
      } catch {
        // a marker cut short: shown as such
      }
      lines.push(`${name}/${marker} ${phase}`);
    }
  }
  return lines;
}
