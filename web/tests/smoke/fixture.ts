// Fixture homes for the runs of the real program, built in code, and the
// snapshots that tell whether a tree came back byte for byte. Everything is
// made below a folder of the private /tmp that tests/tools/private-tmp mounts.
import { execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import {
  chmodSync,
  lstatSync,
  mkdirSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  symlinkSync,
  writeFileSync,
} from 'node:fs';
import { availableParallelism } from 'node:os';
import { dirname, join, relative } from 'node:path';
import { categoryOrder } from '../../src/lib/developmentCategories';
import { isInside, privateTmpMounted } from './paths';

export class FixtureFailure extends Error {}

/** The folders of one run: a fresh home, temporary and runtime folder (0700), and a bin folder for the program's PATH. */
export interface Folders {
  base: string;
  home: string;
  tempDir: string;
  runtimeDir: string;
  binDir: string;
  /** What the recording `xdg-open` was handed, one call per line. */
  openerLog: string;
}

/** Makes the folders of a run under `base`, which must lie in the private /tmp and not exist yet. */
export function makeFolders(base: string): Folders {
  if (!isInside(base, '/tmp') || base === '/tmp' || !privateTmpMounted(readFileSync('/proc/self/mounts', 'utf8'))) {
    throw new FixtureFailure(`refusing to build a fixture outside a private /tmp: ${base}`);
  }
  mkdirSync(dirname(base), { recursive: true });
  mkdirSync(base);
  const folders: Folders = {
    base,
    home: join(base, 'home'),
    tempDir: join(base, 'tmp'),
    runtimeDir: join(base, 'run'),
    binDir: join(base, 'bin'),
    openerLog: join(base, 'opened.log'),
  };
  for (const dir of [folders.home, folders.tempDir, folders.runtimeDir]) {
    mkdirSync(dir, { mode: 0o700 });
    chmodSync(dir, 0o700);
  }
  mkdirSync(folders.binDir);
  // First on the program's PATH: "Get access" reaches this and nothing starts.
  // Each call is one line: the argument count, then each argument after a tab.
  writeFileSync(
    join(folders.binDir, 'xdg-open'),
    `#!/bin/sh\n{ printf '%s' "$#"; printf '\\t%s' "$@"; printf '\\n'; } >> '${folders.openerLog}'\nexit 0\n`,
    { mode: 0o755 },
  );
  return folders;
}

/** The calls the recording `xdg-open` saw, each as its list of arguments. */
export function openerCalls(folders: Folders): string[][] {
  let text: string;
  try {
    text = readFileSync(folders.openerLog, 'utf8');
  } catch {
    return [];
  }
  return text
    .split('\n')
    .filter((line) => line !== '')
    .map((line) => line.split('\t').slice(1));
}

/** The settings file the program writes when there is none. */
export function defaultSettings(): string {
  // As the program counts the processors this process may use.
  const parallelism = availableParallelism() >= 4 ? 4 : 1;
  const ai = ['codex', 'claude', 'openclaw', 'gemini', 'aider']
    .map((key) => `[[scan.ai_tool_rules]]\nkey = "${key}"\nscan_enabled = true\ncleanup_enabled = true\n`)
    .join('\n');
  return `version = 1

[ui]
theme_mode = "system"
locale_mode = "zh-CN"
macos_menu_bar_enabled = true

[scan]
project_roots = ["~/"]
exclude_paths = [
    "~/Applications",
    "~/Library/Mobile Documents",
]
exclude_patterns = ["*.app"]
allowed_privacy_scoped_dirs = []
enabled_development_categories = [
    "NodeFrontend",
    "Rust",
    "Go",
    "Python",
    "JavaJvm",
    "Homebrew",
    "AiTools",
    "Xcode",
    "Ide",
]
parallelism = ${parallelism}
default_select_caution_items = false

${ai}
[monitor]
enabled = true
interval_seconds = 300
threshold_percent = 15

[update]
auto_check_enabled = false

[scheduled_scan]
enabled = false
interval_seconds = 3600
notify_on_result = true

[rules]
`;
}

/**
 * The default settings with English texts and one rule override (downloads
 * off), whose table a rewrite must keep.
 */
export function englishSettings(): string {
  return defaultSettings()
    .replace('locale_mode = "zh-CN"', 'locale_mode = "en-US"')
    .replace(/\[rules\]\n$/, '[rules.downloads_scan]\nenabled = false\nexclude = []\n');
}

/** The default settings with English texts and every development category on. */
export function allCategorySettings(): string {
  const list = categoryOrder.map((c) => `    "${c}",\n`).join('');
  const text = defaultSettings()
    .replace('locale_mode = "zh-CN"', 'locale_mode = "en-US"')
    .replace(/^enabled_development_categories = \[\n(?: {4}".*",\n)*\]$/m, `enabled_development_categories = [\n${list}]`);
  if (!text.includes(list)) throw new FixtureFailure('the default settings list no development categories');
  return text;
}

/** What the fixture home holds that a scan must find, and what must never move. */
export interface Home {
  folders: Folders;
  nodeModules: string;
  rustTarget: string;
  venv: string;
  pycache: string;
  npmCache: string;
  pipCache: string;
  /** The AI tool's temporary folder, in the private /tmp itself. */
  codexTemp: string;
  /** Files no release may touch. */
  kept: string[];
}

const MiB = 1024 * 1024;

/** Writes a file, making its folders first; `mode` set after. */
export function write(path: string, content: string | Buffer, mode?: number) {
  mkdirSync(dirname(path), { recursive: true });
  writeFileSync(path, content);
  if (mode !== undefined) chmodSync(path, mode);
}

// Content of `mib` MiB. A few MiB apiece keep the run quick and still show as
// distinct figures on the page, which rounds to a tenth of a MB.
const blob = (mib: number) => randomBytes(Math.round(mib * MiB));

/**
 * Writes the fixture into the run's home (and `codex-e2e` into /tmp): Node,
 * Rust and Python projects with their build outputs, the npm and pip caches,
 * sources and a document. `settings` is the settings file's text; null leaves
 * the program to write its defaults.
 */
export function makeHome(folders: Folders, settings: string | null): Home {
  const { home } = folders;
  if (settings !== null) write(join(home, '.van-tor', 'config.toml'), settings);

  const web = join(home, 'projects', 'web-app');
  const nodeModules = join(web, 'node_modules');
  write(join(web, 'package.json'), '{ "name": "web-app", "version": "1.0.0", "dependencies": { "left-pad": "1.3.0" } }\n');
  write(join(web, 'src', 'index.js'), "import pad from 'left-pad';\nconsole.log(pad('x', 4));\n");
  write(join(nodeModules, '.package-lock.json'), '{ "lockfileVersion": 3 }\n');
  write(join(nodeModules, 'left-pad', 'package.json'), '{ "name": "left-pad", "main": "index.js", "bin": "cli.js" }\n');
  write(join(nodeModules, 'left-pad', 'index.js'), 'module.exports = (s, n) => String(s).padStart(n);\n');
  write(join(nodeModules, 'left-pad', 'cli.js'), '#!/usr/bin/env node\n', 0o755);
  write(join(nodeModules, 'left-pad', 'node_modules', 'pad-core', 'index.js'), 'module.exports = 1;\n');
  write(join(nodeModules, '@scope', 'ui', 'package.json'), '{ "name": "@scope/ui", "bin": { "ui": "bin/ui.js" } }\n');
  write(join(nodeModules, '@scope', 'ui', 'dist', 'bundle.js'), blob(2.4));
  write(join(nodeModules, '@scope', 'ui', 'bin', 'ui.js'), '#!/usr/bin/env node\n', 0o755);
  write(join(nodeModules, '@scope', 'ui', 'LICENSE'), 'MIT\n', 0o444);
  write(join(nodeModules, 'ünïcødé-名前', 'index.js'), 'module.exports = "名前";\n');
  mkdirSync(join(nodeModules, '.bin'));
  symlinkSync('../left-pad/cli.js', join(nodeModules, '.bin', 'left-pad'));
  symlinkSync('../@scope/ui/bin/ui.js', join(nodeModules, '.bin', 'ui'));

  const crate = join(home, 'projects', 'crate');
  const rustTarget = join(crate, 'target');
  write(join(crate, 'Cargo.toml'), '[package]\nname = "crate"\nversion = "0.1.0"\nedition = "2021"\n');
  write(join(crate, 'src', 'main.rs'), 'fn main() {\n    println!("hello");\n}\n');
  write(join(rustTarget, 'CACHEDIR.TAG'), 'Signature: 8a477f597d28d172789f06886806bc55\n');
  write(join(rustTarget, 'debug', 'crate'), blob(3.6), 0o755);
  write(join(rustTarget, 'debug', 'crate.d'), `${rustTarget}/debug/crate: ${crate}/src/main.rs\n`);
  const incremental = join(rustTarget, 'debug', 'incremental', 'crate-1x2y3z', 's-h1-abc');
  write(join(incremental, 'dep-graph.bin'), blob(0.6));
  write(join(incremental, 'query-cache.bin'), blob(0.3));
  write(join(incremental, 'work-products.bin'), blob(1 / 256));

  const tool = join(home, 'projects', 'tool');
  const venv = join(tool, '.venv');
  const pycache = join(tool, 'src', 'tool', '__pycache__');
  write(join(tool, 'pyproject.toml'), '[project]\nname = "tool"\nversion = "0.1.0"\n');
  write(join(tool, 'src', 'tool', '__init__.py'), 'from .core import run\n');
  write(join(tool, 'src', 'tool', 'core.py'), 'def run():\n    return 42\n');
  // Debian's own interpreter: a shim on PATH would make another tree.
  execFileSync('/usr/bin/python3', ['-m', 'venv', '--without-pip', venv], { stdio: 'pipe' });
  execFileSync('/usr/bin/python3', ['-m', 'compileall', '-q', join(tool, 'src')], { stdio: 'pipe' });
  const python = join(venv, 'bin', 'python');
  if (!lstatSync(python).isSymbolicLink() || isInside(realpathSync(python), home)) {
    throw new FixtureFailure(`${python} is not a link out of the home folder`);
  }
  const sitePackages = readdirSync(join(venv, 'lib')).map((v) => join(venv, 'lib', v, 'site-packages'))[0];
  if (!sitePackages) throw new FixtureFailure(`the virtual environment has no site-packages: ${venv}`);
  write(join(sitePackages, 'vendored', '__init__.py'), blob(1.3));

  const npmCache = join(home, '.npm');
  write(join(npmCache, '_cacache', 'index-v5', '1f', '2e', '3d4c5b'), '{"key":"make-fetch-happen:request-cache:left-pad"}\n');
  write(join(npmCache, '_cacache', 'content-v2', 'sha512', 'ab', 'cd', 'ef0123'), blob(1.8));
  const pipCache = join(home, '.cache', 'pip');
  write(join(pipCache, 'http-v2', 'a', 'b', 'c', 'd', 'e', 'abcdef.body'), blob(1.1));
  write(join(pipCache, 'selfcheck', 'state.json'), '{"last_check": "2026-01-01T00:00:00Z"}\n');

  const codexTemp = '/tmp/codex-e2e';
  write(join(codexTemp, 'session.log'), blob(0.9));
  write(join(codexTemp, 'patches', 'step-1.diff'), '--- a\n+++ b\n');

  const document = join(home, 'Documents', 'budget 2026.ods');
  write(document, blob(1 / 16));
  const kept = [
    join(web, 'package.json'),
    join(web, 'src', 'index.js'),
    join(crate, 'Cargo.toml'),
    join(crate, 'src', 'main.rs'),
    join(tool, 'pyproject.toml'),
    join(tool, 'src', 'tool', 'core.py'),
    document,
  ];
  return { folders, nodeModules, rustTarget, venv, pycache, npmCache, pipCache, codexTemp, kept };
}

/** One entry of a snapshot: what `lstat` and the content say, links never followed. */
export interface Entry {
  type: 'file' | 'dir' | 'link' | 'other';
  mode: number;
  size: number;
  sha256: string | null;
  target: string | null;
}

/** A tree as relative path → entry; the root itself is "". */
export type Snapshot = Map<string, Entry>;

/** Snapshots the tree at `root`, leaving out the relative paths in `skip` and all below them. */
export function snapshot(root: string, skip: readonly string[] = []): Snapshot {
  const out: Snapshot = new Map();
  const visit = (path: string) => {
    const rel = relative(root, path);
    if (skip.includes(rel)) return;
    const st = lstatSync(path);
    const mode = st.mode & 0o7777;
    if (st.isDirectory()) {
      out.set(rel, { type: 'dir', mode, size: 0, sha256: null, target: null });
      for (const name of readdirSync(path).sort()) visit(join(path, name));
    } else if (st.isSymbolicLink()) {
      out.set(rel, { type: 'link', mode, size: 0, sha256: null, target: readlinkSync(path) });
    } else if (st.isFile()) {
      const sha256 = createHash('sha256').update(readFileSync(path)).digest('hex');
      out.set(rel, { type: 'file', mode, size: st.size, sha256, target: null });
    } else {
      out.set(rel, { type: 'other', mode, size: st.size, sha256: null, target: null });
    }
  };
  visit(root);
  return out;
}

/** The home folder's snapshot without the two folders the program writes, and without `skip` (relative paths). */
export function homeSnapshot(home: string, skip: readonly string[] = []): Snapshot {
  return snapshot(home, ['.vantor', '.van-tor', ...skip]);
}

/** `lstat` of `path`, or null when there is nothing there. */
export function lstatOrNull(path: string) {
  try {
    return lstatSync(path);
  } catch {
    return null;
  }
}

/** The part of `snap` at `rel` and below, rebased so that `rel` becomes the root. */
export function subtree(snap: Snapshot, rel: string): Snapshot {
  const out: Snapshot = new Map();
  for (const [path, entry] of snap) {
    if (path === rel) out.set('', entry);
    else if (rel === '' || path.startsWith(`${rel}/`)) out.set(rel === '' ? path : path.slice(rel.length + 1), entry);
  }
  return out;
}

/** `snap` without `rel` and all below it. */
export function without(snap: Snapshot, rels: readonly string[]): Snapshot {
  return new Map([...snap].filter(([path]) => !rels.some((rel) => path === rel || path.startsWith(`${rel}/`))));
}

/** The differences of `actual` from `expected`, one line each; empty when they are equal. */
export function differences(expected: Snapshot, actual: Snapshot): string[] {
  const lines: string[] = [];
  const show = (e: Entry) => {
    const content = e.type === 'file' ? ` ${e.size} ${e.sha256?.slice(0, 12)}` : '';
    return `${e.type} ${e.mode.toString(8)}${content}${e.target !== null ? ` -> ${e.target}` : ''}`;
  };
  for (const [path, want] of expected) {
    const got = actual.get(path);
    if (!got) lines.push(`missing: ${path || '.'}`);
    else if (show(got) !== show(want)) lines.push(`changed: ${path || '.'}: ${show(want)} became ${show(got)}`);
  }
  for (const path of actual.keys()) if (!expected.has(path)) lines.push(`new: ${path || '.'}`);
  return lines;
}

/** Fails with the differences, the first few of them, unless the two snapshots are equal. */
export function expectSame(what: string, expected: Snapshot, actual: Snapshot) {
  const lines = differences(expected, actual);
  if (lines.length) throw new FixtureFailure(`${what} differs from its snapshot:\n  ${lines.slice(0, 20).join('\n  ')}`);
}

/**
 * Bytes and files of a path as a scan counts them: each regular file's length, or the space it takes where that is
 * less (a sparse file), links not followed, nothing for a missing path. The fixtures hold no hard links.
 */
export function measure(path: string): { bytes: number; files: number } {
  let st;
  try {
    st = lstatSync(path);
  } catch {
    return { bytes: 0, files: 0 };
  }
  if (st.isFile()) return { bytes: Math.min(st.size, st.blocks * 512), files: 1 };
  if (!st.isDirectory()) return { bytes: 0, files: 0 };
  let bytes = 0;
  let files = 0;
  for (const name of readdirSync(path)) {
    const inner = measure(join(path, name));
    bytes += inner.bytes;
    files += inner.files;
  }
  return { bytes, files };
}
