// The page's road against the real program: a fixture home with one project,
// `vantor --backend=http` started in it, the page opened in Chromium at the
// address the program wrote, then start -> results -> release through the
// page, and the disk checked afterwards. Run by tests/page_smoke_test.sh
// inside tests/tools/private-tmp (its scan always lists /tmp, so nothing of
// the machine's own may be there); configured through the environment:
//   PAGE_SMOKE_PROGRAM  bin/vantor of the build tree
//   PAGE_SMOKE_BASE     the folder under the private /tmp to build the fixture in
//   PAGE_SMOKE_OUT      where a failure leaves its screenshot (the build tree)
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/page-smoke.ts
import { spawn, type ChildProcess } from 'node:child_process';
import { chmodSync, existsSync, lstatSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import type { Page, WebSocket } from 'playwright-core';
import { launch, type BrowserRun } from '../e2e/support/chromium';
import { isInside, privateTmpMounted } from './paths';

const STARTUP_MS = 30_000;
const SCAN_MS = 90_000;
const RELEASE_MS = 60_000;
const EXIT_MS = 15_000;
const WHOLE_RUN_MS = 200_000;

class SmokeFailure extends Error {}

function env(name: string): string {
  const value = process.env[name];
  if (!value) throw new SmokeFailure(`${name} is not set`);
  return value;
}

const program = env('PAGE_SMOKE_PROGRAM');
const base = env('PAGE_SMOKE_BASE');
const out = env('PAGE_SMOKE_OUT');

// The program's own folders and the one project the scan is to find.
const home = join(base, 'home');
const tempDir = join(base, 'tmp');
const runtimeDir = join(base, 'run');
const project = join(home, 'projects', 'demo');
const nodeModules = join(project, 'node_modules');
const packageFile = join(nodeModules, 'left-pad', 'index.js');
const packageText = 'module.exports = (s, n) => String(s).padStart(n);\n';
// Every finding must lie in one of these; anything else stops the run before a release.
const fixtureRoots = [home, tempDir];

// The launch address holds the page's token: nothing printed may carry it.
// Playwright's messages come coloured for a terminal; the log wants text.
let secret = '';
function redact(text: string): string {
  const plain = text.replace(/\x1b\[[0-9;]*m/g, '');
  return secret ? plain.split(secret).join('<token>') : plain;
}
function say(text: string) {
  console.log(redact(`page smoke: ${text}`));
}

function makeFixture() {
  if (!base.startsWith('/tmp/') || !privateTmpMounted(readFileSync('/proc/self/mounts', 'utf8'))) {
    throw new SmokeFailure(`refusing to build the fixture outside a private /tmp: ${base}`);
  }
  for (const dir of [home, tempDir, runtimeDir, dirname(packageFile)]) mkdirSync(dir, { recursive: true });
  chmodSync(runtimeDir, 0o700);
  writeFileSync(join(project, 'package.json'), '{ "name": "demo", "version": "1.0.0" }\n');
  writeFileSync(join(nodeModules, 'left-pad', 'package.json'), '{ "name": "left-pad", "main": "index.js" }\n');
  writeFileSync(packageFile, packageText);
  writeFileSync(join(nodeModules, '.package-lock.json'), '{ "lockfileVersion": 3 }\n');
  // node_modules is a Caution item: selected by default only with the switch on.
  mkdirSync(join(home, '.van-tor'), { recursive: true });
  writeFileSync(
    join(home, '.van-tor', 'config.toml'),
    ['version = 1', '', '[ui]', 'locale_mode = "en-US"', '', '[scan]', 'project_roots = ["~/projects/demo"]',
      'default_select_caution_items = true', ''].join('\n'),
  );
}

/** The program on the loopback backend with the fixture's folders and no display or session bus. */
class Program {
  readonly child: ChildProcess;
  stderr = '';
  private ended: Promise<{ code: number | null; signal: NodeJS.Signals | null }>;

  constructor() {
    const childEnv: Record<string, string> = { PATH: process.env.PATH ?? '/usr/bin:/bin', HOME: home, TMPDIR: tempDir,
      XDG_RUNTIME_DIR: runtimeDir, LANG: 'C.UTF-8' };
    this.child = spawn(program, ['--backend=http'], { cwd: home, env: childEnv, stdio: ['ignore', 'pipe', 'pipe'] });
    this.child.stdout?.on('data', (chunk: Buffer) => (this.stderr += chunk.toString()));
    this.child.stderr?.on('data', (chunk: Buffer) => (this.stderr += chunk.toString()));
    this.ended = new Promise((resolve) => this.child.on('exit', (code, signal) => resolve({ code, signal })));
  }

  get running(): boolean {
    return this.child.exitCode === null && this.child.signalCode === null;
  }

  /** The launch address, once launch-url is there (0600, in the runtime folder). */
  async address(): Promise<string> {
    const file = join(runtimeDir, 'vantor', 'launch-url');
    await until(STARTUP_MS, 'the program to write launch-url', () => !this.running || existsSync(file));
    if (!this.running) throw new SmokeFailure(`the program ended before it wrote launch-url`);
    const mode = statSync(file).mode & 0o777;
    if (mode !== 0o600) throw new SmokeFailure(`launch-url has mode ${mode.toString(8)}, not 600`);
    const url = readFileSync(file, 'utf8').trim();
    const token = /#token=(.+)$/.exec(url)?.[1];
    if (!url.startsWith('http://127.0.0.1:') || !token) throw new SmokeFailure('launch-url holds no loopback address with a token');
    secret = token;
    return url;
  }

  async stop(): Promise<{ code: number | null; signal: NodeJS.Signals | null }> {
    if (this.child.pid !== undefined && this.running) process.kill(this.child.pid, 'SIGTERM');
    return within(EXIT_MS, 'the program to end after SIGTERM', this.ended);
  }

  kill() {
    if (this.child.pid !== undefined && this.running) process.kill(this.child.pid, 'SIGKILL');
  }
}

function within<T>(ms: number, what: string, promise: Promise<T>): Promise<T> {
  let timer: NodeJS.Timeout | undefined;
  const late = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new SmokeFailure(`waited ${ms / 1000} s for ${what}`)), ms);
  });
  return Promise.race([promise, late]).finally(() => clearTimeout(timer));
}

async function until(ms: number, what: string, test: () => boolean) {
  const deadline = Date.now() + ms;
  while (!test()) {
    if (Date.now() > deadline) throw new SmokeFailure(`waited ${ms / 1000} s for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

interface Answer {
  ok: boolean;
  value?: unknown;
  error?: string;
}

/** The answers the page received, by command, read off its WebSocket frames. */
class Frames {
  private readonly sent = new Map<number, string>();
  readonly answers = new Map<string, Answer>();

  watch(ws: WebSocket) {
    ws.on('framesent', ({ payload }) => {
      const m = parse(payload);
      if (m && typeof m.id === 'number' && typeof m.cmd === 'string') this.sent.set(m.id, m.cmd);
    });
    ws.on('framereceived', ({ payload }) => {
      const m = parse(payload);
      const cmd = m && typeof m.id === 'number' ? this.sent.get(m.id) : undefined;
      if (m && cmd) this.answers.set(cmd, { ok: m.ok === true, value: m.value, error: m.error as string | undefined });
    });
  }
}

function parse(payload: string | Buffer): Record<string, unknown> | null {
  try {
    const value: unknown = JSON.parse(payload.toString());
    return value !== null && typeof value === 'object' ? (value as Record<string, unknown>) : null;
  } catch {
    return null;
  }
}

interface ScanItem {
  id: string;
  path: string;
  safety_level: string;
}

/** The report of the scan answer; fails the run when any finding lies outside the fixture. */
function checkedReport(answer: Answer | undefined): ScanItem[] {
  if (!answer?.ok) throw new SmokeFailure(`development_cache_scan failed: ${answer?.error}`);
  const report = (answer.value as { report?: { items?: ScanItem[]; cancelled?: boolean; timed_out?: boolean } }).report;
  if (!report || !Array.isArray(report.items)) throw new SmokeFailure('the scan answer holds no report');
  if (report.cancelled || report.timed_out) throw new SmokeFailure('the scan was cancelled or timed out');
  const outside = report.items.filter((item) => !fixtureRoots.some((root) => isInside(item.path, root)));
  if (outside.length) {
    throw new SmokeFailure(`findings outside the fixture, nothing released:\n  ${outside.map((i) => i.path).join('\n  ')}`);
  }
  if (!report.items.some((item) => item.path === nodeModules)) {
    throw new SmokeFailure(`the scan did not find ${nodeModules}; it found: ${report.items.map((i) => i.path).join(', ')}`);
  }
  return report.items;
}

/** node_modules left the project and is held whole in the restore area. */
function checkReleased() {
  if (existsSync(nodeModules) || lstatOrNull(nodeModules)) throw new SmokeFailure(`${nodeModules} is still in the project`);
  const trash = join(home, '.vantor', 'trash');
  const entries = existsSync(trash) ? readdirSync(trash) : [];
  for (const name of entries) {
    const manifest = join(trash, name, 'manifest.json');
    if (!existsSync(manifest)) continue;
    const record = JSON.parse(readFileSync(manifest, 'utf8')) as { original_path?: string; payload_path?: string };
    if (record.original_path !== nodeModules || !record.payload_path) continue;
    const held = join(trash, name, record.payload_path, 'left-pad', 'index.js');
    if (!existsSync(held) || readFileSync(held, 'utf8') !== packageText) {
      throw new SmokeFailure(`the restore area's entry ${name} does not hold node_modules whole`);
    }
    return;
  }
  throw new SmokeFailure(`no entry of the restore area records ${nodeModules}; entries: ${entries.join(', ') || 'none'}`);
}

function lstatOrNull(path: string) {
  try {
    return lstatSync(path);
  } catch {
    return null;
  }
}

async function report(page: Page | null, running: Program | null, error: unknown) {
  console.error(redact(`page smoke: FAILED: ${error instanceof Error ? error.message : String(error)}`));
  if (page) {
    try {
      mkdirSync(out, { recursive: true });
      const shot = join(out, 'page-smoke-failure.png');
      await within(10_000, 'the screenshot', page.screenshot({ path: shot, fullPage: true }));
      console.error(`page smoke: the page as it was: ${shot}`);
      const text = await within(5_000, 'the page text', page.locator('body').innerText());
      console.error(redact(`page smoke: the page showed:\n${text.slice(0, 4000)}`));
    } catch (e) {
      console.error(redact(`page smoke: could not read the page: ${String(e)}`));
    }
  }
  if (running) console.error(redact(`page smoke: the program's output:\n${running.stderr.slice(-4000)}`));
}

async function main(): Promise<number> {
  makeFixture();
  let running: Program | null = new Program();
  let browser: BrowserRun | null = null;
  let page: Page | null = null;
  try {
    const url = await running.address();
    browser = await launch();
    const context = await browser.browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 800 } });
    context.setDefaultTimeout(STARTUP_MS);
    page = await context.newPage();
    const frames = new Frames();
    page.on('websocket', (ws) => frames.watch(ws));
    const seen = page;
    page.on('pageerror', (error) => console.error(redact(`page smoke: page error: ${error.message}`)));
    await seen.goto(url);
    await seen.locator('[data-testid="workspace"]').waitFor();
    await until(STARTUP_MS, 'the answer to config_read', () => frames.answers.has('config_read'));
    if (!frames.answers.get('config_read')?.ok) throw new SmokeFailure(`config_read failed: ${frames.answers.get('config_read')?.error}`);
    say('the page is loaded and connected');

    await seen.getByRole('button', { name: 'Start scan', exact: true }).click();
    const release = seen.getByRole('button', { name: 'Release Now', exact: true });
    await release.waitFor({ timeout: SCAN_MS });
    // The completion event may reveal the results a moment before the answer lands.
    await until(STARTUP_MS, 'the answer to development_cache_scan', () => frames.answers.has('development_cache_scan'));
    const items = checkedReport(frames.answers.get('development_cache_scan'));
    say(`the scan found ${items.length} item(s), all inside the fixture`);
    await release.click();
    await seen.getByText('Release complete').waitFor({ timeout: RELEASE_MS });
    // The final progress event may show the done face a moment before the answer lands.
    await until(STARTUP_MS, 'the answer to reclaim_apply', () => frames.answers.has('reclaim_apply'));
    const applied = frames.answers.get('reclaim_apply');
    if (!applied?.ok) throw new SmokeFailure(`reclaim_apply failed: ${applied?.error ?? 'no answer seen'}`);
    checkReleased();
    say('node_modules left the project and is held in the restore area');

    await browser.close();
    browser = null;
    page = null;
    const end = await running.stop();
    if (end.code !== 0) throw new SmokeFailure(`the program ended with ${end.signal ?? `status ${end.code}`}, not status 0`);
    running = null;
    say('passed');
    return 0;
  } catch (error) {
    await report(page, running, error);
    return 1;
  } finally {
    running?.kill();
    await browser?.close().catch(() => undefined);
  }
}

const watchdog = setTimeout(() => {
  console.error(`page smoke: FAILED: the whole run took over ${WHOLE_RUN_MS / 1000} s`);
  process.exit(1);
}, WHOLE_RUN_MS);
main().then(
  (code) => {
    clearTimeout(watchdog);
    process.exit(code);
  },
  (error: unknown) => {
    console.error(redact(`page smoke: FAILED: ${String(error)}`));
    process.exit(1);
  },
);
