// The Restore Center under load, against the in-page fake backend: the first
// frame that shows rows after the toolbar's button is pressed, with 5,000
// entries against 50, and the long tasks of working through the large list.
import { join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import en from '../src/i18n/locales/en-US.json';
import type { RestoreEntry } from '../src/lib/types';
import { configScript, defaultSettings } from '../tests/e2e/support/fakeBackend';
import { frames, median } from './roadBench';

const fakePath = join(resolve(__dirname, '..'), 'tests/e2e/support/fake-backend.js');
const LONG_TASK_MS = 50;
const RATIO_BAR = 1.5;
const NOW = 1_772_884_800;

// One rule of each of the 20 named source groups, and one of no group.
const rules = [
  'app_residue_scan',
  'brew_cache',
  'browser_cache',
  'docker_desktop_data',
  'downloads_scan',
  'duplicate_files_scan',
  'font_cache',
  'go_pkg_mod',
  'java_maven_cache',
  'localization_resources',
  'mail_cache',
  'node_pnpm_store',
  'old_files_scan',
  'python_pip_cache',
  'rust_target_dir',
  'spotlight_index_cache',
  'system_cache',
  'time_machine_snapshots',
  'trash_empty',
  'xcode_derived_data',
  'development_cache_node',
];
const levels = [
  ['Safe', 'Safe'],
  ['Caution', 'Caution'],
  ['Dangerous', 'Danger'],
] as const;

/** `count` entries over every source group, newest first, expiring from minutes to two weeks away. */
export function benchEntries(count: number): RestoreEntry[] {
  return Array.from({ length: count }, (_, i) => ({
    id: `entry-${i}`,
    original_path: `/Users/me/work/project-${i % 97}/module-${i}/cache`,
    payload_path: 'payload',
    rule_id: rules[i % rules.length]!,
    title: `cache ${i}`,
    size_bytes: ((i * 7919) % 5000) * 1024 * 1024,
    file_count: 1 + (i % 40),
    deleted_at: NOW - i * 60,
    expires_at: NOW + 90 + ((i * 104_729) % (14 * 86_400)),
    risk_level: levels[i % 3]![0],
    safety_level: levels[i % 3]![1],
  }));
}

// Long tasks, the moment the toolbar's button is pressed, and the first frame
// after a row of the list is in the document.
const probeScript = `(() => {
  const bench = { longTasks: [], pressedAt: null, rowsAt: null };
  window.__bench = bench;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  const label = ${JSON.stringify(en.workspace.restore.openRestore)};
  document.addEventListener('pointerdown', (e) => {
    const b = e.target instanceof Element ? e.target.closest('button') : null;
    if (b && b.getAttribute('aria-label') === label) bench.pressedAt = performance.now();
  }, true);
  const observer = new MutationObserver(() => {
    if (bench.pressedAt === null || !document.querySelector('[data-testid="restore-body"] [role="row"]')) return;
    observer.disconnect();
    requestAnimationFrame(() => { bench.rowsAt = performance.now(); });
  });
  observer.observe(document, { childList: true, subtree: true });
})();`;

interface Probe {
  longTasks: [number, number][];
  pressedAt: number | null;
  rowsAt: number | null;
}
type BenchWindow = Window & { __bench: Probe };

const probe = (page: Page) => page.evaluate(() => (window as unknown as BenchWindow).__bench);
const now = (page: Page) => page.evaluate(() => performance.now());

async function openCenter(browser: Browser, origin: string, count: number) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const settings = { ...defaultSettings, locale_mode: 'en-US' };
  await page.addInitScript({ content: configScript({ settings, answers: { restore_list: { value: { entries: benchEntries(count) } } } }) });
  await page.addInitScript({ path: fakePath });
  await page.addInitScript({ content: probeScript });
  await page.clock.setFixedTime(NOW * 1000);
  await page.goto(origin);
  await page.getByRole('button', { name: en.workspace.restore.openRestore, exact: true }).click({ timeout: 20_000 });
  await page.waitForFunction(() => (window as unknown as BenchWindow).__bench.rowsAt !== null, undefined, { timeout: 20_000 });
  const { pressedAt, rowsAt } = await probe(page);
  return { context, page, firstFrameMs: rowsAt! - pressedAt! };
}

/** The longest long task that started within [from, to), or null for none. */
async function longestBetween(page: Page, from: number, to: number): Promise<number | null> {
  const tasks = (await probe(page)).longTasks.filter(([start]) => start >= from && start < to).map(([, ms]) => ms);
  return tasks.length ? Math.max(...tasks) : null;
}

async function workThrough(page: Page, enteredFrom: number): Promise<[string, number | null][]> {
  const steps: [string, number | null][] = [];
  let from = enteredFrom;
  const mark = async (name: string) => {
    await frames(page);
    const to = await now(page);
    steps.push([name, await longestBetween(page, from, to)]);
    from = to;
  };
  await mark('entering the view');

  const sources = page.getByRole('navigation', { name: en.workspace.restore.openRestore }).getByRole('button');
  const n = await sources.count();
  for (let i = 1; i < n; i++) {
    await sources.nth(i).click();
    await frames(page, 1);
  }
  await sources.first().click();
  await mark(`switching through ${n - 1} source filters`);

  const all = page.getByRole('checkbox', { name: en.workspace.restore.selectAll, exact: true });
  await all.click();
  await frames(page, 1);
  await all.click();
  await mark('selecting all and clearing');

  // The view's clock reads the page's date: one step of it is one tick.
  await page.clock.setFixedTime((NOW + 61) * 1000);
  await page.waitForTimeout(1_100);
  await mark('a countdown tick');

  const body = page.getByTestId('restore-body');
  await body.evaluate(async (el) => {
    for (let i = 0; i < 40 && el.scrollTop + el.clientHeight < el.scrollHeight; i++) {
      el.scrollTop += el.clientHeight;
      await new Promise((r) => requestAnimationFrame(r));
    }
  });
  await mark('scrolling to the end');
  return steps;
}

const ms = (value: number) => value.toFixed(1);

export async function restoreAtScale(browser: Browser, origin: string, runs: number): Promise<string[]> {
  const title = '== Page: Restore Center with 5,000 entries (headless Chromium, fake backend)';
  try {
    const times: Record<'small' | 'large', number[]> = { small: [], large: [] };
    let steps: [string, number | null][] = [];
    for (let i = 0; i < runs; i++) {
      for (const [which, count] of [
        ['small', 50],
        ['large', 5000],
      ] as const) {
        const { context, page, firstFrameMs } = await openCenter(browser, origin, count);
        try {
          times[which].push(firstFrameMs);
          if (which === 'large' && i === runs - 1) steps = await workThrough(page, (await probe(page)).pressedAt!);
        } finally {
          await context.close();
        }
      }
    }
    const small = median(times.small);
    const large = median(times.large);
    const ratio = large / small;
    const worst = steps.reduce((a, [, v]) => (v !== null && v > a ? v : a), 0);
    return [
      title,
      `  first frame with rows, median of ${runs} interleaved runs: 5,000 entries ${ms(large)} ms, 50 entries ${ms(small)} ms, ratio ${ratio.toFixed(2)}`,
      `  bar: at most ${RATIO_BAR}x: ${ratio <= RATIO_BAR ? 'met' : 'NOT met'}`,
      ...steps.map(([name, v]) => `  longest long task, ${name}: ${v === null ? 'none' : `${ms(v)} ms`}`),
      `  bar: none above ${LONG_TASK_MS} ms: ${worst <= LONG_TASK_MS ? 'met' : 'NOT met'}`,
    ];
  } catch (error) {
    return [title, `  left out: ${String(error)}`];
  }
}
