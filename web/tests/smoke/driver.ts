// What every run of the real program through its page shares: the settings
// it is given through the environment, starting the program and opening its
// page, the page steps from a scan to its results, the check before any
// release, and the report a failure leaves. Configured through the
// environment (tests/page_run_test.sh sets it):
//   PAGE_PROGRAM  bin/vantor of the build tree
//   PAGE_BASE     the folder under the private /tmp to build the fixtures in
//   PAGE_OUT      where a failure leaves its screenshot (the build tree)
import { existsSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import type { Locator, Page } from 'playwright-core';
import type { AppSettings, DevelopmentCacheScanItem, DevelopmentCacheScanReport, RestoreApplyResponse } from '../../src/lib/types';
import { launch, type BrowserRun } from '../e2e/support/chromium';
import type { Folders } from './fixture';
import { outsideFixture } from './paths';
import { nameRun, OpenedPage, Program, RunFailure, tell, until, within } from './program';

// Waits for conditions, long enough for the sanitizer build; a passing run
// never waits them out.
export const STARTUP_MS = 60_000;
export const STEP_MS = 30_000;
export const SCAN_MS = 120_000;
export const EXIT_MS = 30_000;

export function env(name: string): string {
  const value = process.env[name];
  if (!value) throw new RunFailure(`${name} is not set`);
  return value;
}

/** A scan item as the answer frame carries it: with the paths a release moves. */
export type ScanItem = DevelopmentCacheScanItem & { reclaim_paths: string[] };
export type ScanReport = Omit<DevelopmentCacheScanReport, 'items'> & { items: ScanItem[] };

/**
 * Fails unless every path of every item lies in the fixture: its home, its
 * temporary folder, or the private /tmp outside the trees bound into it.
 */
export function checkInsideFixture(report: ScanReport, folders: Folders) {
  const bound = ['VANTOR_SOURCE_DIR', 'VANTOR_BUILD_DIR', 'BENCH_DIR']
    .map((name) => process.env[name])
    .filter((dir): dir is string => !!dir && existsSync(dir))
    .map((dir) => realpathSync(dir));
  // The driver's own folders (node's, Chromium's) lie in the private /tmp too.
  const foreign = [...bound, env('HOME')];
  const paths = report.items.flatMap((i) => [i.path, ...i.reclaim_paths]);
  const outside = outsideFixture(paths, [folders.home, folders.tempDir, '/tmp'], foreign);
  if (outside.length) throw new RunFailure(`paths outside the fixture, nothing released:\n  ${outside.join('\n  ')}`);
}

export const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
export const checkbox = (page: Page, name: string) => page.getByRole('checkbox', { name, exact: true });
export const dialog = (page: Page) => page.getByRole('dialog');

/** Waits until the text of `target` passes `test`; fails with what it read last. */
export async function waitForText(what: string, target: Locator, test: (text: string) => boolean) {
  let last: string | null = null;
  try {
    await until(STEP_MS, what, async () => test((last = await target.textContent()) ?? ''));
  } catch {
    throw new RunFailure(`${what}: it reads ${JSON.stringify(last)}`);
  }
}

/**
 * Starts a scan with `start` and follows it through the scanning view to the
 * results; gives the `n`th scan's report.
 */
export async function scanToResults(o: OpenedPage, start: string, n: number): Promise<ScanReport> {
  const { page, frames } = o;
  await button(page, start).click();
  // A quick scan stays on the scanning view for a moment before the results.
  await page.getByRole('heading', { name: 'Scan in progress', exact: true }).waitFor();
  await page.locator('[data-stage="results"] [data-testid="results-page"]').waitFor({ timeout: SCAN_MS });
  await page.waitForFunction(() => {
    const stage = document.querySelector<HTMLElement>('[data-stage="results"]');
    return !!stage && document.querySelectorAll('[data-stage]').length === 1 && getComputedStyle(stage).opacity === '1';
  });
  // The completion event may reveal the results a moment before the answer lands.
  const answer = await frames.answer<{ report: ScanReport }>('development_cache_scan', n, STEP_MS);
  return answer.report;
}

/**
 * In the Restore Center showing `count` entries: selects all and restores
 * them; fails unless every one comes back and the page says so.
 */
export async function restoreEverything(o: OpenedPage, count: number) {
  const { page, frames } = o;
  await checkbox(page, 'Select all').click();
  await button(page, 'Restore selected').click();
  const restored = await frames.answer<RestoreApplyResponse>('restore_apply', 1, STEP_MS);
  if (restored.succeeded.length !== count || restored.failed.length) {
    throw new RunFailure(`the restore answered ${JSON.stringify(restored)}`);
  }
  await waitForText('the restore result', page.getByTestId('restore-result'), (text) => text === `Restored ${count} items`);
}

/** The page's faults so far (policy violations, errors), closed afterwards. */
export async function closeChecked(o: OpenedPage) {
  const faults = await o.faults();
  await o.context.close();
  if (faults.length) throw new RunFailure(`the page reported:\n  ${faults.join('\n  ')}`);
}

/** What a failure leaves to read: the page as it was and the program's output. */
const shown: { page: Page | null; program: Program | null } = { page: null, program: null };

/** How start() opens the page. */
export interface StartOptions {
  /** A killed process's launch-url is there and must give way (see Program). */
  replacing?: boolean;
  /** The page to load the address in (that of a program killed before); else a new context's. */
  page?: OpenedPage | null;
  /** For a new context: its device pixels per CSS pixel (see OpenedPage.open). */
  scale?: number;
  /** For a new context: its window size (see OpenedPage.open). */
  viewport?: { width: number; height: number };
}

/** Starts the program in `folders` and opens its page once the page has read the settings. */
export async function start(
  folders: Folders,
  browser: BrowserRun,
  { replacing = false, page = null, scale = 1, viewport }: StartOptions = {},
): Promise<{ program: Program; o: OpenedPage; url: URL }> {
  const program = new Program(env('PAGE_PROGRAM'), folders, replacing);
  shown.program = program;
  const url = await program.address(STARTUP_MS);
  let o = page;
  if (o) await o.load(url);
  else o = await OpenedPage.open(browser.browser, url, STEP_MS, { scale, viewport });
  shown.page = o.page;
  await o.page.getByTestId('workspace').waitFor({ timeout: STARTUP_MS });
  await o.frames.answer<AppSettings>('config_read', 1, STARTUP_MS);
  return { program, o, url };
}

/** Closes the page (failing on its faults) and ends the program with SIGTERM and status 0. */
export async function stop(program: Program, o: OpenedPage) {
  await closeChecked(o);
  shown.page = null;
  await program.stop(EXIT_MS);
  shown.program = null;
}

/**
 * Kills the program with SIGKILL. Its page stays for the next start, blank
 * meanwhile: what it showed (a dialog's blur behind a spinner, say) would be
 * drawn over and over for nothing.
 */
export async function kill(program: Program, o: OpenedPage) {
  await program.killed(EXIT_MS);
  shown.program = null;
  await o.page.goto('about:blank');
}

async function report(error: unknown) {
  tell(`FAILED: ${error instanceof Error ? error.message : String(error)}`, console.error);
  const { page, program } = shown;
  if (page && !page.isClosed()) {
    try {
      const shot = join(env('PAGE_OUT'), `${env('PAGE_NAME')}-failure.png`);
      await within(10_000, 'the screenshot', page.screenshot({ path: shot, fullPage: true }));
      tell(`the page as it was: ${shot}`, console.error);
      const text = await within(5_000, 'the page text', page.locator('body').innerText());
      tell(`the page showed:\n${text.slice(0, 4000)}`, console.error);
    } catch (e) {
      tell(`could not read the page: ${String(e)}`, console.error);
    }
  }
  if (program) tell(`the program's output:\n${program.output.slice(-4000)}`, console.error);
}

/** Ends the run as a skip (exit status 77), or as a failure with `CI` set. */
export class Skip extends Error {}

/**
 * Runs `body` with a browser and exits: 0 passed, 1 failed (the page and the
 * program's output reported), 77 skipped; a run over `wholeMs` fails.
 */
export function run(wholeMs: number, body: (browser: BrowserRun) => Promise<void>) {
  nameRun(env('PAGE_NAME').replace('-', ' '));
  const watchdog = setTimeout(() => {
    tell(`FAILED: the whole run took over ${wholeMs / 1000} s`, console.error);
    shown.program?.kill();
    process.exit(1);
  }, wholeMs);
  const main = async (): Promise<number> => {
    let browser: BrowserRun | null = null;
    try {
      for (const name of ['DISPLAY', 'WAYLAND_DISPLAY', 'DBUS_SESSION_BUS_ADDRESS']) {
        if (process.env[name]) throw new RunFailure(`${name} is set: nothing here may reach a desktop or its bus`);
      }
      browser = await launch();
      await body(browser);
      tell('passed');
      return 0;
    } catch (error) {
      if (error instanceof Skip) {
        tell(`${error.message}${process.env.CI ? '' : '; skipped'}`, console.error);
        return process.env.CI ? 1 : 77;
      }
      await report(error);
      return 1;
    } finally {
      shown.program?.kill();
      await browser?.close().catch(() => undefined);
    }
  };
  main().then(
    (code) => {
      clearTimeout(watchdog);
      process.exit(code);
    },
    (error: unknown) => {
      tell(`FAILED: ${String(error)}`, console.error);
      process.exit(1);
    },
  );
}
