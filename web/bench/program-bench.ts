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
// HOME is the synthetic home (scan) or a throwaway copy of it (memory: its
// items go into its restore area and back); TEMP an empty folder, the
// program's TMPDIR. The settings written into HOME turn every category on; a
// scan run removes HOME/.van-tor again. Runs inside tests/tools/private-tmp
// (the scan also lists /tmp) with no display or session bus. Prints
// "key: value" lines.
// Run from web/: node node_modules/vite-node/vite-node.mjs bench/program-bench.ts ...
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import en from '../src/i18n/locales/en-US.json';
import { categoryOrder } from '../src/lib/developmentCategories';
import type { ReclaimApplyResponse, RestoreApplyResponse, RestoreListResponse } from '../src/lib/types';
import { type BrowserRun, launch } from '../tests/e2e/support/chromium';
import { button, checkInsideFixture, EXIT_MS, type ScanReport, STARTUP_MS, STEP_MS } from '../tests/smoke/driver';
import { allCategorySettings, type Folders, makeFolders } from '../tests/smoke/fixture';
import { BridgeClient, type Frame, OpenedPage, Program, redact, RunFailure, within } from '../tests/smoke/program';
import { median } from './roadBench';

// A scan of the synthetic home, a release or a restore of all its items.
const SCAN_MS = 300_000;
// Below the private /tmp, beside nothing the scan could take.
const BASE = '/tmp/program-bench/fixtures';

/** The run's own runtime and bin folders beside the bench's home and TMPDIR. */
function benchFolders(name: string, home: string, tempDir: string): Folders {
  return { ...makeFolders(join(BASE, `${name}-${process.pid}`)), home, tempDir };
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
  const exited = new Promise<[number | null, number]>((resolve) =>
    child.on('exit', (code) => resolve([code, performance.now() - began])),
  );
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
  const browser = await launch();
  try {
    await body(program, browser);
  } catch (error) {
    console.error(redact(`the program's output:\n${program.output.slice(-3000)}`));
    throw error;
  } finally {
    program.kill();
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
  printList('report_ms', timed.map((r) => r.reportMs));
  printList('results_ms', timed.map((r) => r.resultsMs));
  printList('scan_duration_ms', timed.map((r) => r.report.duration_ms));
  printList('driver_ms', driverMs);
  printList('program_cpu_ms', timed.map((r) => r.cpu.program));
  printList('chromium_cpu_ms', timed.map((r) => r.cpu.chromium));
  printList('bench_cpu_ms', timed.map((r) => r.cpu.bench));
  printList('driver_cpu_ms', driven.slice(1).map((r) => r.cpuMs));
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

async function main(args: string[]): Promise<number> {
  for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) {
    if (process.env[name]) throw new RunFailure(`${name} is set: nothing here may reach a desktop or its bus`);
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
  console.error(
    'usage: program-bench.ts scan RUNS PROGRAM HOME TEMP DRIVER WORKERS\n       program-bench.ts memory PROGRAM HOME TEMP',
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
