// The real program on its loopback backend, for `make bench` (scripts/bench).
//   scan RUNS PROGRAM HOME TEMP DRIVER WORKERS
//       One warm-up, then RUNS development-cache scans through the shipped
//       page in Chromium ("Start scan", then "Scan again"), each timed in the
//       page's clock from the development_cache_scan frame it sends to the
//       first frame bringing the report (the complete event or the answer),
//       and to the first frame of the results view; interleaved with as many
//       runs of `DRIVER HOME TEMP --parallelism WORKERS` (dev_cache_bench),
//       spawn to exit, so that a drift of the machine favours neither. Beside
//       the times, the CPU time (user+system, /proc) of each side: the
//       program's, Chromium's and this process's from the click to the
//       report's first frame here, and the driver's; they share the
//       processors, so what Chromium spends drawing the scan is taken from it.
//   memory PROGRAM HOME TEMP
//       The backend's peak resident size (VmHWM) over its start (its page
//       opened once in a 960×680 view, where the start button's centre is
//       read for the window row's click), a scan, a release of every item
//       found and their restore, called over its bridge as the page calls
//       it.
//   release RUNS PROGRAM HOME TEMP
//       The smoke road's fixture home (tests/smoke/fixture.ts, its English
//       settings) built at HOME, which must not exist yet, and scanned
//       through the page; then one warm-up and RUNS releases of its pip cache
//       alone through the page (the other items unticked, "Release Now"),
//       each timed in the page's clock from the reclaim_apply frame it sends
//       to the answer's frame reaching it; then RUNS more while a writer
//       (`dd if=/dev/zero bs=1M count=2000`, over and over) fills a file
//       beside HOME, on its file system. After each release, untimed: "Home",
//       the entry restored over the bridge, the home checked against its
//       snapshot, a new scan. HOME, the writer's file and /tmp/codex-e2e are
//       removed at the end, the writer killed whatever happens.
//   views RUNS PROGRAM HOME TEMP
//       The smoke road's fixture home built at HOME, which must not exist
//       yet; its pip cache released through the page, so the Restore Center
//       holds rows. Then one warm-up and RUNS rounds, each in a freshly loaded
//       page (so each view's first showing): once the home view shows the
//       disk and the page has been quiet for a moment, "Restore Center"
//       (back again), the settings (Escape), then "Start scan" (on to the
//       results); each timed in the page's clock from the click to the first
//       display frame in which the new view's content is in the document,
//       the leaving view gone and the new one no longer transparent: the
//       Restore Center's rows, the settings tab's content, the scanning
//       view's status panel. HOME and /tmp/codex-e2e are removed at the end.
// HOME is the synthetic home (scan) or a throwaway copy of it (memory: its
// items go into its restore area and back); TEMP an empty folder, the
// program's TMPDIR. The settings written into HOME turn every category on
// (scan, memory); a scan run removes HOME/.van-tor again. Runs inside tests/tools/private-tmp
// (the scan also lists /tmp) with no display or session bus. Prints
// "key: value" lines.
// Run from web/: node node_modules/vite-node/vite-node.mjs bench/program-bench.ts ...
import { type ChildProcess, execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { constants } from 'node:os';
import { basename, dirname, join } from 'node:path';
import type { Page } from 'playwright-core';
import en from '../src/i18n/locales/en-US.json';
import { categoryOrder } from '../src/lib/developmentCategories';
import type { ReclaimApplyResponse, RestoreApplyResponse, RestoreListResponse } from '../src/lib/types';
import { type BrowserRun, launch } from '../tests/e2e/support/chromium';
import { heldEntries } from '../tests/smoke/area';
import {
  button,
  checkbox,
  checkInsideFixture,
  dialog,
  EXIT_MS,
  type ScanItem,
  type ScanReport,
  scanToResults,
  STARTUP_MS,
  STEP_MS,
  waitForText,
} from '../tests/smoke/driver';
import {
  allCategorySettings,
  englishSettings,
  expectSame,
  type Folders,
  type Home,
  homeSnapshot,
  makeFolders,
  makeHome,
  snapshot,
} from '../tests/smoke/fixture';
import { BridgeClient, type Frame, OpenedPage, Program, redact, RunFailure, until, within } from '../tests/smoke/program';
import { checkReport, type Expected, expectedItems, itemAt, release, shownSize } from '../tests/smoke/results';
import { median } from './roadBench';

// A scan of the synthetic home, a release or a restore of all its items.
const SCAN_MS = 300_000;
// Below the private /tmp, beside nothing the scan could take.
const BASE = '/tmp/program-bench/fixtures';

/** The run's own runtime and bin folders beside the bench's home and TMPDIR. */
function benchFolders(name: string, home: string, tempDir: string): Folders {
  return { ...makeFolders(join(BASE, `${name}-${process.pid}`)), home, tempDir };
}

// Run at once when this process ends, by itself or told to by a signal: each
// kills or removes what a run would otherwise leave behind.
const atExit = new Set<() => void>();

function endNow() {
  for (const step of [...atExit].reverse()) {
    atExit.delete(step);
    try {
      step();
    } catch {
      // the others still run
    }
  }
}

function writeSettings(home: string) {
  const dir = join(home, '.van-tor');
  rmSync(dir, { recursive: true, force: true });
  mkdirSync(dir);
  writeFileSync(join(dir, 'config.toml'), allCategorySettings());
}

function print(key: string, value: string | number) {
  console.log(`${key}: ${value}`);
}

function printFields(fields: Record<string, string | number>) {
  for (const [key, value] of Object.entries(fields)) print(key, value);
}

/** "KEY: v v v" and "KEY_median: m", as the bench's other drivers print them. */
function printList(key: string, values: number[]) {
  print(key, values.map((v) => v.toFixed(1)).join(' '));
  print(`${key}_median`, median(values).toFixed(1));
  print(`${key}_min`, Math.min(...values).toFixed(1));
  print(`${key}_max`, Math.max(...values).toFixed(1));
}

function checkComplete(report: ScanReport) {
  if (report.cancelled || report.timed_out) throw new RunFailure('the scan was cancelled or timed out');
}

// Before the page's scripts: the moment the page sends development_cache_scan,
// the first frame after it that brings the report, its answer, and the first
// display frame after a new results view is in the document (the old one,
// leaving, must have gone first).
const probeScript = `(() => {
  const fresh = () => ({ sentAt: null, scanId: null, reportAt: null, answerAt: null, resultsAt: null, oldGone: false });
  window.__scanProbe = fresh();
  window.__scanProbeReset = () => { window.__scanProbe = fresh(); };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const p = window.__scanProbe;
        if (p.sentAt === null || typeof event.data !== 'string') return;
        const now = performance.now();
        const answer = event.data.startsWith('{"id":' + p.scanId + ',');
        if (answer && p.answerAt === null) p.answerAt = now;
        if (p.reportAt === null && (answer || event.data.startsWith('{"event":"development-cache-scan:complete"'))) p.reportAt = now;
      });
    }
    send(data) {
      if (typeof data === 'string' && data.includes('"cmd":"development_cache_scan"')) {
        const p = window.__scanProbe;
        p.scanId = JSON.parse(data).id;
        p.sentAt = performance.now();
      }
      super.send(data);
    }
  };
  const results = '[data-stage="results"] [data-testid="results-page"]';
  new MutationObserver(() => {
    const p = window.__scanProbe;
    if (p.sentAt === null || p.resultsAt !== null) return;
    const shown = document.querySelector(results) !== null;
    if (!shown) p.oldGone = true;
    else if (p.oldGone) {
      p.resultsAt = -1;
      requestAnimationFrame(() => { p.resultsAt = performance.now(); });
    }
  }).observe(document, { childList: true, subtree: true });
})();`;

const TICK_MS = 1000 / Number(execFileSync('getconf', ['CLK_TCK'], { encoding: 'utf8' }));

/** The fields of /proc/PID/stat after the command name: [1] ppid, [11] utime, [12] stime, [13] cutime, [14] cstime. */
function statFields(pid: number | 'self'): string[] | null {
  try {
    const text = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return text.slice(text.lastIndexOf(')') + 2).split(' ');
  } catch {
    return null; // gone meanwhile
  }
}

const ownMs = (f: string[]) => (Number(f[11]) + Number(f[12])) * TICK_MS;

/** User+system time of the children this process has waited for, ms: a driver run is the change over it. */
function reapedChildrenMs(): number {
  const f = statFields('self')!;
  return (Number(f[13]) + Number(f[14])) * TICK_MS;
}

interface CpuSample {
  program: number;
  chromium: number;
  bench: number;
}

/** CPU time so far, ms: the program's, that of every other live process below this one (Chromium's; vite-node's esbuild sits idle), and this one's. */
function cpuSample(programPid: number): CpuSample {
  const parent = new Map<number, number>();
  const used = new Map<number, number>();
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    const f = statFields(Number(name));
    if (!f) continue;
    parent.set(Number(name), Number(f[1]));
    used.set(Number(name), ownMs(f));
  }
  const below = (pid: number, root: number) => {
    for (let p = parent.get(pid); p !== undefined && p > 1; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  let chromium = 0;
  for (const [pid, ms] of used) {
    if (pid !== programPid && !below(pid, programPid) && below(pid, process.pid)) chromium += ms;
  }
  return { program: used.get(programPid) ?? 0, chromium, bench: used.get(process.pid) ?? 0 };
}

/** Whether a frame brings a scan's report: its complete event, or an answer holding it. */
function bringsReport(frame: Frame): boolean {
  if (frame.data.event === 'development-cache-scan:complete') return true;
  const value = frame.data.value;
  return typeof frame.data.id === 'number' && value !== null && typeof value === 'object' && 'report' in value;
}

/** Takes a CPU sample when the next frame bringing a report reaches this process. */
class ReportCpu {
  private pending: ((sample: CpuSample) => void) | null = null;

  constructor(
    o: OpenedPage,
    private readonly programPid: number,
  ) {
    o.frames.onReceived((frame) => {
      if (this.pending && bringsReport(frame)) {
        this.pending(cpuSample(this.programPid));
        this.pending = null;
      }
    });
  }

  next(): Promise<CpuSample> {
    return new Promise((resolve) => (this.pending = resolve));
  }
}

interface Probe {
  sentAt: number;
  reportAt: number;
  answerAt: number;
  resultsAt: number;
}
type ProbeWindow = Window & { __scanProbe: Probe; __scanProbeReset(): void };

interface ScanRun {
  reportMs: number;
  resultsMs: number;
  report: ScanReport;
  /** From the click to the report's first frame here. */
  cpu: CpuSample;
}

/** The `n`th scan of the page (0: from the home view, later: "Scan again" in the results). */
async function scanOnce(o: OpenedPage, n: number, reports: ReportCpu, programPid: number): Promise<ScanRun> {
  const { page } = o;
  await page.evaluate(() => (window as unknown as ProbeWindow).__scanProbeReset());
  const before = cpuSample(programPid);
  const reported = within(SCAN_MS, 'the report', reports.next());
  await button(page, n === 0 ? en.workspace.common.startScan : en.workspace.results.restartScan).click();
  // The answer too: the next scan may start only once this one is recorded.
  await page.waitForFunction(
    () => {
      const p = (window as unknown as ProbeWindow).__scanProbe;
      return p.reportAt !== null && p.answerAt !== null && p.resultsAt !== null && p.resultsAt > 0;
    },
    null,
    { polling: 100, timeout: SCAN_MS },
  );
  const p = await page.evaluate(() => (window as unknown as ProbeWindow).__scanProbe);
  const { report } = await o.frames.answer<{ report: ScanReport }>('development_cache_scan', n + 1, STEP_MS);
  checkComplete(report);
  const after = await reported;
  const cpu: CpuSample = {
    program: after.program - before.program,
    chromium: after.chromium - before.chromium,
    bench: after.bench - before.bench,
  };
  return { reportMs: p.reportAt - p.sentAt, resultsMs: p.resultsAt - p.sentAt, report, cpu };
}

interface DriverRun {
  ms: number;
  /** User+system time, ms. */
  cpuMs: number;
  out: string;
}

/** One run of the driver, spawn to exit, and what it printed. */
async function timeDriver(args: readonly string[]): Promise<DriverRun> {
  const reaped = reapedChildrenMs();
  const began = performance.now();
  const child = spawn(args[0]!, args.slice(1), { stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  child.stdout.on('data', (chunk: Buffer) => (out += chunk.toString()));
  child.stderr.on('data', (chunk: Buffer) => (out += chunk.toString()));
  // Both listened for at once: "close" may follow "exit" in the same turn.
  const exited = new Promise<[number | null, number]>((resolve) => child.on('exit', (code) => resolve([code, performance.now() - began])));
  const closed = new Promise((resolve) => child.on('close', resolve));
  const [[code, ms]] = await within(SCAN_MS, `${args[0]} to end`, Promise.all([exited, closed]));
  if (code !== 0) throw new RunFailure(`${args.join(' ')} exited with ${code}:\n${out.slice(-2000)}`);
  return { ms, cpuMs: reapedChildrenMs() - reaped, out };
}

/** "key: value" of the driver's output. */
function driverField(out: string, key: string): string {
  return new RegExp(`^${key}: (.*)$`, 'm').exec(out)?.[1] ?? '?';
}

/** The centre of the home view's start button in a 960×680 view. */
async function startButtonPlace(o: OpenedPage): Promise<{ x: number; y: number }> {
  await o.page.getByTestId('workspace-disk-overview').waitFor();
  const box = await button(o.page, en.workspace.common.startScan).boundingBox();
  if (!box) throw new RunFailure('the start button has no place on the home view');
  return { x: Math.round(box.x + box.width / 2), y: Math.round(box.y + box.height / 2) };
}

/** Runs `body` with the program started in `folders` and a browser, and ends both; a failure shows the program's output. */
async function withProgram(programPath: string, folders: Folders, body: (program: Program, browser: BrowserRun) => Promise<void>) {
  const program = new Program(programPath, folders);
  const killProgram = () => program.kill();
  atExit.add(killProgram);
  const browser = await launch();
  try {
    await body(program, browser);
  } catch (error) {
    console.error(redact(`the program's output:\n${program.output.slice(-3000)}`));
    throw error;
  } finally {
    program.kill();
    atExit.delete(killProgram);
    await browser.close();
  }
}

async function scanCommand(runs: number, programPath: string, home: string, temp: string, driver: readonly string[]) {
  const folders = benchFolders('scan', home, temp);
  const restoreArea = join(home, '.vantor');
  const hadRestoreArea = existsSync(restoreArea);
  writeSettings(home);
  try {
    await withProgram(programPath, folders, (program, browser) => scanRuns(runs, program, browser, driver));
  } finally {
    rmSync(join(home, '.van-tor'), { recursive: true, force: true });
    if (!hadRestoreArea) rmSync(restoreArea, { recursive: true, force: true });
  }
}

async function scanRuns(runs: number, program: Program, browser: BrowserRun, driver: readonly string[]) {
  const url = await program.address(STARTUP_MS);
  const o = await OpenedPage.open(browser.browser, url, STEP_MS, { initScript: probeScript });
  await o.page.getByTestId('workspace').waitFor({ timeout: STARTUP_MS });
  const programPid = program.child.pid!;
  const reports = new ReportCpu(o, programPid);
  const scan = (n: number) => scanOnce(o, n, reports, programPid);
  const done: ScanRun[] = [];
  const driven: DriverRun[] = [];
  // The warm-ups first: the page cache and the programs' own pages.
  driven.push(await timeDriver(driver));
  done.push(await scan(0));
  for (let n = 1; n <= runs; n++) {
    if (n % 2) driven.push(await timeDriver(driver));
    done.push(await scan(n));
    if (!(n % 2)) driven.push(await timeDriver(driver));
  }
  const faults = await o.faults();
  await o.context.close();
  if (faults.length) throw new RunFailure(`the page reported:\n  ${faults.join('\n  ')}`);
  await program.stop(EXIT_MS);

  const timed = done.slice(1);
  const last = timed[timed.length - 1]!.report;
  const driverMs = driven.slice(1).map((r) => r.ms);
  const mean = driverMs.reduce((a, b) => a + b, 0) / driverMs.length;
  const sd = Math.sqrt(driverMs.reduce((a, b) => a + (b - mean) ** 2, 0) / Math.max(1, driverMs.length - 1));
  const lastOut = driven[driven.length - 1]!.out;
  printList(
    'report_ms',
    timed.map((r) => r.reportMs),
  );
  printList(
    'results_ms',
    timed.map((r) => r.resultsMs),
  );
  printList(
    'scan_duration_ms',
    timed.map((r) => r.report.duration_ms),
  );
  printList('driver_ms', driverMs);
  printList(
    'program_cpu_ms',
    timed.map((r) => r.cpu.program),
  );
  printList(
    'chromium_cpu_ms',
    timed.map((r) => r.cpu.chromium),
  );
  printList(
    'bench_cpu_ms',
    timed.map((r) => r.cpu.bench),
  );
  printList(
    'driver_cpu_ms',
    driven.slice(1).map((r) => r.cpuMs),
  );
  printFields({
    runs,
    warmup_report_ms: done[0]!.reportMs.toFixed(1),
    items: last.items.length,
    size_bytes: last.total_size_bytes,
    failures: last.failed_path_count,
    driver_ms_mean: mean.toFixed(1),
    driver_ms_sd: sd.toFixed(1),
    driver_items: driverField(lastOut, 'items'),
    driver_size_bytes: driverField(lastOut, 'size_bytes'),
    driver_failures: driverField(lastOut, 'failures'),
  });
}

/** The process's peak resident size so far, KiB. */
function peakKib(pid: number): number {
  const line = /^VmHWM:\s+(\d+) kB$/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
  if (!line) throw new RunFailure(`no VmHWM for process ${pid}`);
  return Number(line[1]);
}

async function memoryCommand(programPath: string, home: string, temp: string) {
  const folders = benchFolders('memory', home, temp);
  writeSettings(home);
  await withProgram(programPath, folders, async (program, browser) => {
    const url = await program.address(STARTUP_MS);
    const pid = program.child.pid!;
    const small = await OpenedPage.open(browser.browser, url, STEP_MS, { viewport: { width: 960, height: 680 } });
    const place = await startButtonPlace(small);
    await small.context.close();
    const bridge = await BridgeClient.open(url, STEP_MS);
    const peaks: [string, number][] = [['start', peakKib(pid)]];
    const { report } = await bridge.call<{ report: ScanReport }>(
      'development_cache_scan',
      { roots: ['~/'], categories: categoryOrder },
      SCAN_MS,
    );
    checkComplete(report);
    peaks.push(['scan', peakKib(pid)]);
    // Nothing is released unless all of it lies in the fixture.
    checkInsideFixture(report, folders);
    const { result } = await bridge.call<ReclaimApplyResponse>(
      'reclaim_apply',
      { finding_ids: report.items.map((i) => i.id), mode: 'MoveToTrash' },
      SCAN_MS,
    );
    peaks.push(['release', peakKib(pid)]);
    const held = (await bridge.call<RestoreListResponse>('restore_list', undefined, STEP_MS)).entries;
    const restored = await bridge.call<RestoreApplyResponse>('restore_apply', { trash_ids: held.map((e) => e.id) }, SCAN_MS);
    const left = (await bridge.call<RestoreListResponse>('restore_list', undefined, STEP_MS)).entries.length;
    peaks.push(['restore', peakKib(pid)]);
    bridge.close();
    await program.stop(EXIT_MS);

    printFields({
      items: report.items.length,
      size_bytes: report.total_size_bytes,
      released: result.success_count,
      release_failed: result.failed_count,
      reclaimed_bytes: result.reclaimed_bytes,
      entries_held: held.length,
      restored: restored.succeeded.length,
      restore_failed: restored.failed.length,
      entries_left: left,
      ...Object.fromEntries(peaks.map(([phase, kib]) => [`peak_kib_after_${phase}`, kib])),
      peak_kib: Math.max(...peaks.map(([, kib]) => kib)),
      start_button_x: place.x,
      start_button_y: place.y,
    });
  });
}

// Before the page's scripts: the moment the page sends reclaim_apply, and the
// moment the answer's frame reaches the page, ahead of the page's own handler.
const releaseProbeScript = `(() => {
  const fresh = () => ({ sentAt: null, id: null, answerAt: null });
  window.__releaseProbe = fresh();
  window.__releaseProbeReset = () => { window.__releaseProbe = fresh(); };
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      this.addEventListener('message', (event) => {
        const p = window.__releaseProbe;
        if (p.id === null || p.answerAt !== null || typeof event.data !== 'string') return;
        if (event.data.startsWith('{"id":' + p.id + ',')) p.answerAt = performance.now();
      });
    }
    send(data) {
      if (typeof data === 'string' && data.includes('"cmd":"reclaim_apply"')) {
        const p = window.__releaseProbe;
        p.id = JSON.parse(data).id;
        p.sentAt = performance.now();
      }
      super.send(data);
    }
  };
})();`;

interface ReleaseProbe {
  sentAt: number | null;
  id: number | null;
  answerAt: number | null;
}
type ReleaseProbeWindow = Window & { __releaseProbe: ReleaseProbe; __releaseProbeReset(): void };

const MiB = 1024 * 1024;
// What one round of the writer writes, MiB.
const WRITER_ROUND_MIB = 2000;
// Written before the first busy run, MiB: dirty pages waiting for the disk.
const WRITER_LEAD_MIB = 256;

/** The page cache waiting for the disk or being written to it, MiB (/proc/meminfo). */
function dirtyMib(): number {
  const text = readFileSync('/proc/meminfo', 'utf8');
  const kib = (key: string) => Number(new RegExp(`^${key}:\\s+(\\d+) kB$`, 'm').exec(text)?.[1] ?? 0);
  return (kib('Dirty') + kib('Writeback')) / 1024;
}

/** The /sys stat file of the block device holding `path`; null when there is none (a tmpfs, say). */
function deviceStatFile(path: string): string | null {
  const dev = statSync(path, { bigint: true }).dev;
  const major = ((dev >> 8n) & 0xfffn) | ((dev >> 32n) & ~0xfffn);
  const minor = (dev & 0xffn) | ((dev >> 12n) & ~0xffn);
  const file = `/sys/dev/block/${major}:${minor}/stat`;
  return existsSync(file) ? file : null;
}

/** MiB the device has written since it started (its sectors are 512 bytes). */
function deviceWrittenMib(file: string): number {
  return (Number(readFileSync(file, 'utf8').trim().split(/\s+/)[6]) * 512) / MiB;
}

/**
 * The concurrent writer: dd filling `file` with 2000 MiB, started anew each
 * time it ends, until stop(). dd is this process's own child, killed by pid:
 * by stop(), or by killNow() when the run fails or this process ends.
 */
class Writer {
  private child: ChildProcess | null = null;
  private stopping = false;
  private began = 0;
  rounds = 0;
  failure: string | null = null;

  constructor(readonly file: string) {}

  start() {
    this.began = performance.now();
    this.round();
  }

  private round() {
    if (this.stopping) return;
    const args = ['if=/dev/zero', `of=${this.file}`, 'bs=1M', `count=${WRITER_ROUND_MIB}`];
    const child = spawn('dd', args, { stdio: ['ignore', 'ignore', 'pipe'] });
    this.child = child;
    let err = '';
    child.stderr?.on('data', (chunk: Buffer) => (err += chunk.toString()));
    child.on('error', (error) => (this.failure ??= `dd did not start: ${error.message}`));
    child.on('exit', (code, signal) => {
      if (this.child === child) this.child = null;
      if (this.stopping) return;
      if (code === 0) {
        this.rounds++;
        this.round();
      } else {
        // Not started again: a full disk would fail it in a tight loop.
        this.failure ??= `dd ended with ${signal ?? `status ${code}`}: ${err.trim().slice(-500)}`;
      }
    });
  }

  /** Written so far, MiB: the finished rounds and the file's length now. */
  writtenMib(): number {
    let size = 0;
    try {
      size = statSync(this.file).size;
    } catch {
      // between two rounds, or not begun
    }
    return this.rounds * WRITER_ROUND_MIB + size / MiB;
  }

  /** SIGKILL to the running dd and the file removed, at once; may be called again. */
  killNow() {
    this.stopping = true;
    const child = this.child;
    if (child?.pid !== undefined && child.exitCode === null && child.signalCode === null) {
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {
        // gone meanwhile
      }
    }
    rmSync(this.file, { force: true });
  }

  /** Stops the writer and waits for its dd to be gone; gives what it wrote (MiB) and for how long (s). */
  async stop(): Promise<{ mib: number; s: number }> {
    const mib = this.writtenMib();
    const s = (performance.now() - this.began) / 1000;
    const child = this.child;
    const gone =
      child && child.exitCode === null && child.signalCode === null
        ? new Promise((resolve) => child.once('exit', resolve))
        : Promise.resolve();
    this.killNow();
    await within(EXIT_MS, 'the writer to end', gone);
    rmSync(this.file, { force: true });
    return { mib, s };
  }
}

const texts = {
  startScan: en.workspace.common.startScan,
  home: en.workspace.cleanupSuccess.returnHome,
  select: (path: string) => en.workspace.results.selectLabel.replace('{{label}}', path),
  oneSelected: en.workspace.results.selectedItems.replace('{{count}}', '1'),
};

/** Ticks `item` alone among the rows of the expected items; waits for the footer to count one. */
async function selectOnly(page: Page, report: ScanReport, expected: readonly Expected[], item: ScanItem) {
  for (const e of expected) {
    const row = itemAt(report, e.path)!;
    await shownSize(page, e, row);
    const box = checkbox(page, texts.select(row.path));
    if ((await box.getAttribute('aria-checked')) !== String(row === item)) await box.click();
  }
  const footer = page.getByTestId('results-footer');
  await waitForText('the selection of one item', footer, (text) => text.startsWith(texts.oneSelected));
}

interface ReleaseRun {
  ms: number;
  /** Dirty and under-writeback page cache at the click, MiB. */
  dirtyMib: number;
}

async function releaseCommand(runs: number, programPath: string, home: string, temp: string) {
  if (existsSync(home)) throw new RunFailure(`${home} is there already: the fixture home is built anew`);
  const folders = benchFolders('release', home, temp);
  const writer = new Writer(join(dirname(home), `${basename(home)}.writer`));
  let h: Home | null = null;
  const removeHome = () => {
    rmSync(home, { recursive: true, force: true });
    if (h) rmSync(h.codexTemp, { recursive: true, force: true });
  };
  const killWriter = () => writer.killNow();
  // Added first, so run last on a signal: after the program's kill.
  atExit.add(removeHome);
  atExit.add(killWriter);
  try {
    mkdirSync(home, { mode: 0o700 });
    h = makeHome(folders, englishSettings());
    if (statSync(dirname(writer.file)).dev !== statSync(home).dev) {
      throw new RunFailure(`${dirname(writer.file)} is not on the file system of ${home}`);
    }
    const fixture = h;
    await withProgram(programPath, folders, (program, browser) => releaseRuns(runs, program, browser, fixture, writer));
  } finally {
    for (const step of [killWriter, removeHome]) {
      atExit.delete(step);
      step();
    }
  }
}

async function releaseRuns(runs: number, program: Program, browser: BrowserRun, h: Home, writer: Writer) {
  const { home } = h.folders;
  const url = await program.address(STARTUP_MS);
  const o = await OpenedPage.open(browser.browser, url, STEP_MS, { initScript: releaseProbeScript });
  const { page } = o;
  await page.getByTestId('workspace').waitFor({ timeout: STARTUP_MS });
  await o.frames.answer('config_read', 1, STARTUP_MS);
  const bridge = await BridgeClient.open(url, STEP_MS);
  const expected = expectedItems(h);
  const homeSnap = homeSnapshot(home);
  const codexSnap = snapshot(h.codexTemp);
  let scans = 1;
  let report = await scanToResults(o, texts.startScan, scans);
  checkReport(report, expected, h);
  const first = itemAt(report, h.pipCache)!;

  // One release of the pip cache alone, timed; then, untimed, the page back
  // home, the entry restored, the home as it was and a new scan's results.
  const releaseOnce = async (): Promise<ReleaseRun> => {
    const item = itemAt(report, h.pipCache)!;
    await selectOnly(page, report, expected, item);
    await page.evaluate(() => (window as unknown as ReleaseProbeWindow).__releaseProbeReset());
    const dirty = dirtyMib();
    const result = await release(o, report, [item], h.folders);
    if (result.success_count !== 1 || result.failed_count !== 0 || result.reclaimed_bytes !== item.size_bytes) {
      throw new RunFailure(`the release answered ${JSON.stringify(result)} for ${item.size_bytes} bytes`);
    }
    const p = await page.evaluate(() => (window as unknown as ReleaseProbeWindow).__releaseProbe);
    if (p.sentAt === null || p.answerAt === null) throw new RunFailure(`the page's probe saw ${JSON.stringify(p)}`);

    await dialog(page).getByRole('button', { name: texts.home, exact: true }).click();
    const { entries } = await bridge.call<RestoreListResponse>('restore_list', undefined, STEP_MS);
    const back = await bridge.call<RestoreApplyResponse>('restore_apply', { trash_ids: entries.map((e) => e.id) }, STEP_MS);
    if (entries.length !== item.reclaim_paths.length || back.succeeded.length !== entries.length || back.failed.length) {
      throw new RunFailure(`restoring ${entries.length} entries answered ${JSON.stringify(back)}`);
    }
    if (heldEntries(home).length) throw new RunFailure('the restore area still holds entries');
    expectSame('the home folder after the restore', homeSnap, homeSnapshot(home));
    expectSame('codex-e2e after the restore', codexSnap, snapshot(h.codexTemp));
    report = await scanToResults(o, texts.startScan, ++scans);
    checkReport(report, expected, h);
    return { ms: p.answerAt - p.sentAt, dirtyMib: dirty };
  };

  const device = deviceStatFile(home);
  const written = () => (device ? deviceWrittenMib(device) : NaN);
  const warmup = await releaseOnce();
  const quietFrom = written();
  const quiet: ReleaseRun[] = [];
  for (let n = 0; n < runs; n++) quiet.push(await releaseOnce());
  const quietWritten = written() - quietFrom;

  writer.start();
  await until(STEP_MS, 'the writer to get going', () => writer.failure !== null || writer.writtenMib() >= WRITER_LEAD_MIB);
  const busyFrom = written();
  const busy: ReleaseRun[] = [];
  for (let n = 0; n < runs && writer.failure === null; n++) busy.push(await releaseOnce());
  const busyWritten = written() - busyFrom;
  const wrote = await writer.stop();
  if (writer.failure) throw new RunFailure(`the writer failed: ${writer.failure}`);

  bridge.close();
  const faults = await o.faults();
  await o.context.close();
  if (faults.length) throw new RunFailure(`the page reported:\n  ${faults.join('\n  ')}`);
  await program.stop(EXIT_MS);

  const mib = (v: number) => (Number.isNaN(v) ? '-' : v.toFixed(0));
  printList(
    'quiet_release_ms',
    quiet.map((r) => r.ms),
  );
  printList(
    'busy_release_ms',
    busy.map((r) => r.ms),
  );
  printList(
    'quiet_dirty_mib',
    quiet.map((r) => r.dirtyMib),
  );
  printList(
    'busy_dirty_mib',
    busy.map((r) => r.dirtyMib),
  );
  printFields({
    runs,
    warmup_release_ms: warmup.ms.toFixed(1),
    item: first.name,
    item_bytes: first.size_bytes,
    item_files: first.file_count,
    home_fs: execFileSync('df', ['--output=fstype', home], { encoding: 'utf8' }).trim().split('\n').pop()!,
    quiet_device_written_mib: mib(quietWritten),
    busy_device_written_mib: mib(busyWritten),
    writer_mib: wrote.mib.toFixed(0),
    writer_s: wrote.s.toFixed(1),
    writer_rounds: writer.rounds,
  });
}

// Before the page's scripts: the time of the last click, and the first
// display frame after it in which the selector given matches (the view's
// content), no leaving stage is left and the matched content is not wholly
// transparent.
const viewProbeScript = `(() => {
  window.__viewProbe = { clickAt: null, shownAt: null, selector: null };
  window.__viewProbeArm = (selector) => { window.__viewProbe = { clickAt: null, shownAt: null, selector }; };
  const shown = (selector) => {
    const found = document.querySelector(selector);
    if (!found || document.querySelectorAll('[data-stage]').length > 1) return false;
    for (let e = found; e; e = e.parentElement) if (getComputedStyle(e).opacity === '0') return false;
    return true;
  };
  const watch = () => {
    const p = window.__viewProbe;
    if (p.clickAt === null || p.shownAt !== null) return;
    if (shown(p.selector)) p.shownAt = performance.now();
    else requestAnimationFrame(watch);
  };
  window.addEventListener('click', () => {
    const p = window.__viewProbe;
    if (p.selector === null || p.clickAt !== null) return;
    p.clickAt = performance.now();
    requestAnimationFrame(watch);
  }, true);
})();`;

interface ViewProbe {
  clickAt: number | null;
  shownAt: number | null;
}
type ViewProbeWindow = Window & { __viewProbe: ViewProbe; __viewProbeArm(selector: string): void };

const views = {
  restore: '[data-stage="restore"] [data-testid="restore-body"] [role="row"]',
  settings: '[data-testid="settings-content-scroll"] > div > :not([data-testid="settings-loading"])',
  scanning: '[data-stage="scanning"] [data-testid="scan-file-count"]',
};
// Between the home view's disk figures and the first click: a user reads the
// view before pressing anything.
const READ_MS = 500;

/** Clicks `press` and gives the milliseconds until `selector`'s content shows as the probe sees it. */
async function timeView(page: Page, selector: string, press: () => Promise<void>): Promise<number> {
  await page.evaluate((s) => (window as unknown as ViewProbeWindow).__viewProbeArm(s), selector);
  await press();
  await page.waitForFunction(() => (window as unknown as ViewProbeWindow).__viewProbe.shownAt !== null, null, {
    polling: 50,
    timeout: STEP_MS,
  });
  const p = await page.evaluate(() => (window as unknown as ViewProbeWindow).__viewProbe);
  return p.shownAt! - p.clickAt!;
}

interface ViewRound {
  restore: number;
  settings: number;
  scanning: number;
}

async function viewsCommand(runs: number, programPath: string, home: string, temp: string) {
  if (existsSync(home)) throw new RunFailure(`${home} is there already: the fixture home is built anew`);
  const folders = benchFolders('views', home, temp);
  let h: Home | null = null;
  const removeHome = () => {
    rmSync(home, { recursive: true, force: true });
    if (h) rmSync(h.codexTemp, { recursive: true, force: true });
  };
  atExit.add(removeHome);
  try {
    mkdirSync(home, { mode: 0o700 });
    h = makeHome(folders, englishSettings());
    const fixture = h;
    await withProgram(programPath, folders, (program, browser) => viewRuns(runs, program, browser, fixture));
  } finally {
    atExit.delete(removeHome);
    removeHome();
  }
}

async function viewRuns(runs: number, program: Program, browser: BrowserRun, h: Home) {
  const url = await program.address(STARTUP_MS);
  // The Restore Center is timed with rows in it: the pip cache goes there first.
  const seed = await OpenedPage.open(browser.browser, url, STEP_MS);
  await seed.page.getByTestId('workspace').waitFor({ timeout: STARTUP_MS });
  await seed.frames.answer('config_read', 1, STARTUP_MS);
  const expected = expectedItems(h);
  const report = await scanToResults(seed, texts.startScan, 1);
  checkReport(report, expected, h);
  const item = itemAt(report, h.pipCache)!;
  const bridge = await BridgeClient.open(url, STEP_MS);
  const { result } = await bridge.call<ReclaimApplyResponse>('reclaim_apply', { finding_ids: [item.id], mode: 'MoveToTrash' }, STEP_MS);
  bridge.close();
  if (result.success_count !== 1) throw new RunFailure(`the seeding release answered ${JSON.stringify(result)}`);
  const seedFaults = await seed.faults();
  await seed.context.close();
  if (seedFaults.length) throw new RunFailure(`the page reported:\n  ${seedFaults.join('\n  ')}`);

  const round = async (): Promise<ViewRound> => {
    const o = await OpenedPage.open(browser.browser, url, STEP_MS, { initScript: viewProbeScript });
    const { page } = o;
    await page.locator('[data-stage="idle"] [data-testid="workspace-disk-overview"]').waitFor({ timeout: STARTUP_MS });
    await o.frames.answer('disk_overview', 1, STEP_MS);
    await page.waitForTimeout(READ_MS);
    const home = '[data-stage="idle"] [data-testid="workspace-idle-actions"]';
    const restore = await timeView(page, views.restore, () => button(page, en.workspace.restore.openRestore).click());
    await button(page, en.workspace.common.back).click();
    await page.locator(home).waitFor();
    const settings = await timeView(page, views.settings, () => button(page, en.settings.openSettings).click());
    await page.keyboard.press('Escape');
    await page.locator(home).waitFor();
    const scanning = await timeView(page, views.scanning, () => button(page, texts.startScan).click());
    await page.locator('[data-stage="results"] [data-testid="results-page"]').waitFor({ timeout: STEP_MS });
    await o.frames.answer('development_cache_scan', 1, STEP_MS);
    const faults = await o.faults();
    await o.context.close();
    if (faults.length) throw new RunFailure(`the page reported:\n  ${faults.join('\n  ')}`);
    return { restore, settings, scanning };
  };

  const warmup = await round();
  const timed: ViewRound[] = [];
  for (let n = 0; n < runs; n++) timed.push(await round());
  await program.stop(EXIT_MS);

  for (const key of ['restore', 'settings', 'scanning'] as const) {
    printList(
      `${key}_view_ms`,
      timed.map((r) => r[key]),
    );
    print(`warmup_${key}_view_ms`, warmup[key].toFixed(1));
  }
  print('runs', runs);
  print('restore_entries', item.reclaim_paths.length);
}

async function main(args: string[]): Promise<number> {
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) {
    if (process.env[name]) throw new RunFailure(`${name} is set: nothing here may reach a desktop or its bus`);
  }
  process.on('exit', endNow);
  for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP'] as const) {
    process.once(signal, () => {
      endNow();
      process.exit(128 + constants.signals[signal]);
    });
  }
  const [what, ...rest] = args;
  if (what === 'scan' && rest.length === 6 && Number(rest[0]) > 0) {
    const [runs, program, home, temp, driver, workers] = rest as [string, string, string, string, string, string];
    await scanCommand(Number(runs), program, home, temp, [driver, home, temp, '--parallelism', workers]);
    return 0;
  }
  if (what === 'memory' && rest.length === 3) {
    await memoryCommand(rest[0]!, rest[1]!, rest[2]!);
    return 0;
  }
  if (what === 'release' && rest.length === 4 && Number(rest[0]) > 0) {
    await releaseCommand(Number(rest[0]), rest[1]!, rest[2]!, rest[3]!);
    return 0;
  }
  if (what === 'views' && rest.length === 4 && Number(rest[0]) > 0) {
    await viewsCommand(Number(rest[0]), rest[1]!, rest[2]!, rest[3]!);
    return 0;
  }
  console.error(
    'usage: program-bench.ts scan RUNS PROGRAM HOME TEMP DRIVER WORKERS\n' +
      '       program-bench.ts memory PROGRAM HOME TEMP\n' +
      '       program-bench.ts release RUNS PROGRAM HOME TEMP\n' +
      '       program-bench.ts views RUNS PROGRAM HOME TEMP',
  );
  return 2;
}

main(process.argv.slice(2)).then(
  (code) => process.exit(code),
  (error: unknown) => {
    console.error(redact(`program bench: ${error instanceof Error ? error.message : String(error)}`));
    process.exit(1);
  },
);
