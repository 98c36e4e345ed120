// The page's road under load, in the bench build (its stores handle) with the
// in-page fake backend: a large report revealed and worked through, and a
// dense progress stream. Each row gives its figures or says why it was left
// out; nothing here throws for a view that is missing.
import { join, resolve } from 'node:path';
import type { Browser, Page } from 'playwright-core';
import en from '../src/i18n/locales/en-US.json';
import { described } from '../tests/e2e/support/described';
import { configScript, defaultSettings, type FakeAnswer } from '../tests/e2e/support/fakeBackend';
import { benchReport, largestItem, type ReportShape } from './benchReport';

const fakePath = join(resolve(__dirname, '..'), 'tests/e2e/support/fake-backend.js');
const ANSWER_DELAY_MS = 2000;
const LONG_TASK_MS = 50;
const VIEW_WAIT_MS = 20_000;

export const largeShape: ReportShape = { findings: 10_000, scanItems: 200, largestItemFindings: 300 };
export const smallShape: ReportShape = { findings: 100, scanItems: 20, largestItemFindings: 10 };

/** A view or handle the row needs is not in the page. */
class LeftOut extends Error {}

export function median(values: number[]): number {
  const s = [...values].sort((a, b) => a - b);
  const mid = s.length >> 1;
  return s.length % 2 ? s[mid]! : (s[mid - 1]! + s[mid]!) / 2;
}

function fill(template: string, values: Record<string, string>): string {
  return template.replace(/\{\{(\w+)\}\}/g, (whole, name: string) => values[name] ?? whole);
}

const texts = {
  startScan: en.workspace.common.startScan,
  release: en.workspace.results.immediateRelease,
  group: en.workspace.category[largestItem.category].title,
  expand: (label: string) => fill(en.workspace.results.expandDetailsLabel, { label }),
  collapse: (label: string) => fill(en.workspace.results.collapseDetailsLabel, { label }),
  select: (label: string) => fill(en.workspace.results.selectLabel, { label }),
  fileCount: (count: number) => fill(en.workspace.common.fileCount, { count: new Intl.NumberFormat('en-US').format(count) }),
};

// Installed after the fake: long tasks; the scan's answer (when the run gives
// one) delivered ANSWER_DELAY_MS after the call, straight into the bridge so
// that the delivering task holds the page's own work only; the first frame
// after the results view ("Release Now") is in the document.
const probeScript = `(() => {
  const bench = { longTasks: [], phases: [], scanAt: null, deliveredAt: null, resultsAt: null };
  window.__bench = bench;
  new PerformanceObserver((list) => {
    for (const e of list.getEntries()) bench.longTasks.push([e.startTime, e.duration]);
  }).observe({ type: 'longtask', buffered: true });
  const handler = window.webkit.messageHandlers.vantor;
  const post = handler.postMessage.bind(handler);
  handler.postMessage = (text) => {
    const m = JSON.parse(text);
    if (m.cmd !== 'development_cache_scan' || window.__benchAnswer === undefined) return post(text);
    bench.scanAt = performance.now();
    setTimeout(() => {
      const answer = '{"id":' + m.id + ',"ok":true,"value":' + window.__benchAnswer + '}';
      bench.deliveredAt = performance.now();
      window.__vantorBridge.deliver(answer);
    }, ${ANSWER_DELAY_MS});
  };
  const release = ${JSON.stringify(texts.release)};
  const shown = () => [...document.querySelectorAll('button')].some(
    (b) => b.getAttribute('aria-label') === release || (b.textContent || '').trim() === release);
  const observer = new MutationObserver(() => {
    if (bench.deliveredAt === null || bench.resultsAt !== null || !shown()) return;
    bench.resultsAt = -1;
    observer.disconnect();
    requestAnimationFrame(() => { bench.resultsAt = performance.now(); });
  });
  observer.observe(document, { childList: true, subtree: true });
})();`;

interface Probe {
  longTasks: [number, number][];
  /** Where the work through the results stands: each step's name and start. */
  phases: [string, number][];
  scanAt: number | null;
  deliveredAt: number | null;
  resultsAt: number | null;
}
type BenchWindow = Window & { __bench: Probe; __benchAnswer?: string; __fake: { subscriptions: { op: string; event: string }[] } };

async function openBenchPage(browser: Browser, origin: string, answers: Record<string, FakeAnswer>, answerValue?: string) {
  const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC', viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const settings = { ...defaultSettings, locale_mode: 'en-US' };
  await page.addInitScript({
    content: configScript({ settings, answers: { scheduled_scan_history: { value: { entries: [] } }, ...answers } }),
  });
  await page.addInitScript({ path: fakePath });
  if (answerValue !== undefined) await page.addInitScript({ content: `window.__benchAnswer = ${JSON.stringify(answerValue)};` });
  await page.addInitScript({ content: probeScript });
  await page.goto(origin);
  try {
    await page.getByRole('button', { name: texts.startScan, exact: true }).click({ timeout: VIEW_WAIT_MS });
  } catch {
    await context.close();
    throw new LeftOut(`no "${texts.startScan}" button on the home view`);
  }
  return { context, page };
}

export const frames = (page: Page, n = 2) =>
  page.evaluate(
    (count) =>
      new Promise<void>((done) => {
        let left = count;
        const step = () => (--left <= 0 ? done() : requestAnimationFrame(step));
        requestAnimationFrame(step);
      }),
    n,
  );

async function act(what: string, step: () => Promise<unknown>) {
  try {
    await step();
  } catch {
    throw new LeftOut(what);
  }
}

// The steps of the work through the results, by the names the figures use.
const phaseNames = {
  reveal: 'the reveal',
  group: 'expanding the largest group',
  item: `expanding its ${largestItem.name}`,
  scroll: 'the 20 wheel steps',
  tick: 'ticking and unticking the group',
};

const phase = (page: Page, name: string) =>
  page.evaluate((n) => (window as unknown as BenchWindow).__bench.phases.push([n, performance.now()]), name);

/** Expands the largest group and its largest scan item, scrolls the list to its end, ticks and unticks the group. */
async function workThrough(page: Page) {
  await phase(page, phaseNames.group);
  await act(`no button "${texts.expand(texts.group)}"`, () => described(page, texts.expand(texts.group)).click());
  await frames(page);
  await phase(page, phaseNames.item);
  await act(`no button "${texts.expand(largestItem.name)}"`, () => described(page, texts.expand(largestItem.name)).click());
  await frames(page);
  await phase(page, phaseNames.scroll);
  const expanded = described(page, texts.collapse(largestItem.name));
  const list = await expanded
    .evaluate((el) => {
      for (let node = el.parentElement; node; node = node.parentElement) {
        const overflow = getComputedStyle(node).overflowY;
        if ((overflow === 'auto' || overflow === 'scroll') && node.scrollHeight > node.clientHeight) {
          const r = node.getBoundingClientRect();
          return { x: r.x + r.width / 2, y: r.y + r.height / 2, distance: node.scrollHeight - node.clientHeight };
        }
      }
      return null;
    })
    .catch(() => null);
  if (!list) throw new LeftOut('no scrolling list around the expanded scan item');
  await page.mouse.move(list.x, list.y);
  const step = Math.ceil(list.distance / 20) + 1;
  for (let i = 0; i < 20; i++) {
    await page.mouse.wheel(0, step);
    await frames(page, 1);
  }
  await frames(page);
  await phase(page, phaseNames.tick);
  const checkbox = page.getByRole('checkbox', { name: texts.select(texts.group), exact: true });
  await act(`no check box "${texts.select(texts.group)}"`, () => checkbox.click());
  await frames(page);
  await checkbox.click();
  await frames(page);
}

export interface RevealRun {
  revealMs: number;
  /** The long task that delivered the answer; null when it stayed under 50 ms and was not reported. */
  deliverTaskMs: number | null;
  /** The longest other long task from the delivery to the end, and the step it fell in; null for none. */
  otherTask: { ms: number; during: string } | null;
  bareParseMs: number;
}

async function revealRun(browser: Browser, origin: string, answerValue: string, workThroughIt: boolean): Promise<RevealRun> {
  const { context, page } = await openBenchPage(browser, origin, {}, answerValue);
  try {
    try {
      await page.waitForFunction(() => ((window as unknown as BenchWindow).__bench.resultsAt ?? 0) > 0, null, {
        timeout: VIEW_WAIT_MS + ANSWER_DELAY_MS,
      });
    } catch {
      throw new LeftOut(`the results view ("${texts.release}") did not appear after the answer`);
    }
    if (workThroughIt) await workThrough(page);
    await frames(page);
    return await page.evaluate(
      ({ longTask, reveal }) => {
        const w = window as unknown as BenchWindow;
        const { longTasks, phases, deliveredAt, resultsAt } = w.__bench;
        const at = deliveredAt ?? 0;
        const deliver = longTasks.find(([start, duration]) => start <= at && at <= start + duration);
        let otherTask: { ms: number; during: string } | null = null;
        for (const task of longTasks) {
          if (task === deliver || task[0] + task[1] <= at || task[1] <= longTask) continue;
          if (otherTask && otherTask.ms >= task[1]) continue;
          const during = phases.filter(([, start]) => start <= task[0]).pop()?.[0] ?? reveal;
          otherTask = { ms: task[1], during };
        }
        const text = '{"id":1,"ok":true,"value":' + w.__benchAnswer + '}';
        const t0 = performance.now();
        JSON.parse(text);
        const bareParseMs = performance.now() - t0;
        return { revealMs: (resultsAt ?? 0) - at, deliverTaskMs: deliver ? deliver[1] : null, otherTask, bareParseMs };
      },
      { longTask: LONG_TASK_MS, reveal: phaseNames.reveal },
    );
  } finally {
    await context.close();
  }
}

const ms = (v: number) => v.toFixed(1);
const verdict = (ok: boolean) => (ok ? 'met' : 'NOT met');

export async function resultsAtScale(browser: Browser, origin: string, runs: number): Promise<string[]> {
  const answers = {
    large: `{"report":${JSON.stringify(benchReport(largeShape))}}`,
    small: `{"report":${JSON.stringify(benchReport(smallShape))}}`,
  };
  const title = `== Page: results at scale (bench build, fake backend; ${largeShape.findings} findings in ${largeShape.scanItems} scan items over the nine default categories, one of ${largeShape.largestItemFindings}; answered ${ANSWER_DELAY_MS / 1000} s after the start; medians of ${runs} interleaved runs)`;
  const got: { large: RevealRun[]; small: RevealRun[] } = { large: [], small: [] };
  try {
    for (let i = 0; i < runs; i++) {
      got.large.push(await revealRun(browser, origin, answers.large, true));
      got.small.push(await revealRun(browser, origin, answers.small, false));
    }
  } catch (error) {
    return [title, `  left out: ${error instanceof LeftOut ? error.message : String(error)}`];
  }
  const large = median(got.large.map((r) => r.revealMs));
  const small = median(got.small.map((r) => r.revealMs));
  // An answer task under 50 ms is not reported: it counts as 50.
  const deliver = median(got.large.map((r) => r.deliverTaskMs ?? LONG_TASK_MS));
  const parse = median(got.large.map((r) => r.bareParseMs));
  const others = got.large.flatMap((r) => (r.otherTask ? [r.otherTask] : []));
  const longest = others.reduce<RevealRun['otherTask']>((a, b) => (a && a.ms >= b.ms ? a : b), null);
  const answerMB = (answers.large.length / 1e6).toFixed(1);
  return [
    title,
    `  answer delivered -> first frame with the results view: ${largeShape.findings} findings ${ms(large)} ms, ${smallShape.findings} findings ${ms(small)} ms, difference ${ms(large - small)} ms`,
    `    runs, ${largeShape.findings}: ${got.large.map((r) => ms(r.revealMs)).join(' ')}`,
    `    runs, ${smallShape.findings}: ${got.small.map((r) => ms(r.revealMs)).join(' ')}`,
    `  bar: at most 150 ms more than the ${smallShape.findings}-finding run: ${verdict(large - small <= 150)}`,
    `  the task delivering the answer (${answerMB} MB): median ${got.large.some((r) => r.deliverTaskMs === null) ? '≤ ' : ''}${ms(deliver)} ms; a bare JSON.parse of the same text in the same page: median ${ms(parse)} ms`,
    `    runs, task: ${got.large.map((r) => (r.deliverTaskMs === null ? '<50' : ms(r.deliverTaskMs))).join(' ')}; parse: ${got.large.map((r) => ms(r.bareParseMs)).join(' ')}`,
    `  bar: at most 50 ms more than the bare JSON.parse: ${verdict(deliver <= parse + 50)}`,
    `  other long tasks (${Object.values(phaseNames).join(', ')}): longest ${longest === null ? 'none' : `${ms(longest.ms)} ms, during ${longest.during}`}`,
    `    runs: ${got.large.map((r) => (r.otherTask ? `${ms(r.otherTask.ms)} (${r.otherTask.during})` : 'none')).join('; ')}`,
    `  bar: none above 50 ms: ${verdict(longest === null)}`,
  ];
}

export const streamShape = { events: 5000, burst: 50, everyMs: 20 };

interface StreamFigures {
  perFrame: number[];
  elapsedMs: number;
  longestTaskMs: number | null;
  lastCount: number;
  storeCount: number;
  shown: boolean;
}

export async function progressStream(browser: Browser, origin: string): Promise<string[]> {
  const { events, burst, everyMs } = streamShape;
  const title = `== Page: progress stream (bench build, fake backend; ${events} "development-cache-scan:progress" events in bursts of ${burst} every ${everyMs} ms, each with a new path, a rising file count and an alternating percentage)`;
  let figures: StreamFigures;
  try {
    const { context, page } = await openBenchPage(browser, origin, { development_cache_scan: { held: true } });
    try {
      try {
        await page.waitForFunction(
          () =>
            (window as unknown as BenchWindow).__fake.subscriptions.some(
              (s) => s.op === 'listen' && s.event === 'development-cache-scan:progress',
            ),
          null,
          { timeout: VIEW_WAIT_MS },
        );
      } catch {
        throw new LeftOut('the scan never subscribed to its progress');
      }
      if (!(await page.evaluate(() => '__vantorStores' in window))) throw new LeftOut('the page has no stores handle (not a bench build)');
      const lastCount = events * 37;
      figures = await page.evaluate(
        ({ events, burst, everyMs, expected, longTask }) =>
          new Promise<StreamFigures>((done) => {
            type Store = { subscribe(f: () => void): () => void; getState(): { scannedFileCount: number } };
            const w = window as unknown as BenchWindow & {
              __vantorStores: { scanStore: Store };
              __fake: { emit(event: string, payload: unknown): void };
            };
            const store = w.__vantorStores.scanStore;
            const t0 = performance.now();
            let writes = 0;
            let settling = -1;
            const perFrame: number[] = [];
            const unsubscribe = store.subscribe(() => writes++);
            const finish = () => {
              unsubscribe();
              const tasks = w.__bench.longTasks.filter(([start, d]) => start + d > t0 && d > longTask).map(([, d]) => d);
              done({
                perFrame,
                elapsedMs: performance.now() - t0,
                longestTaskMs: tasks.length ? Math.max(...tasks) : null,
                lastCount: events * 37,
                storeCount: store.getState().scannedFileCount,
                shown: document.body.innerText.includes(expected),
              });
            };
            const frame = () => {
              perFrame.push(writes);
              writes = 0;
              if (settling >= 0 && --settling < 0) finish();
              else requestAnimationFrame(frame);
            };
            requestAnimationFrame(frame);
            let sent = 0;
            const send = () => {
              for (let k = 0; k < burst && sent < events; k++, sent++) {
                w.__fake.emit('development-cache-scan:progress', {
                  current_path: `/home/bench/workspace/project-${sent % 997}/src/module-${sent}/index-${sent}.ts`,
                  scanned_bytes: sent * 4096,
                  scanned_file_count: (sent + 1) * 37,
                  scanned_path_count: sent + 1,
                  failed_path_count: 0,
                  progress_percent: 40 + (sent % 2),
                  total_path_count: events,
                });
              }
              if (sent < events) setTimeout(send, everyMs);
              else settling = 10;
            };
            send();
          }),
        { events, burst, everyMs, expected: texts.fileCount(lastCount), longTask: LONG_TASK_MS },
      );
    } finally {
      await context.close();
    }
  } catch (error) {
    return [title, `  left out: ${error instanceof LeftOut ? error.message : String(error)}`];
  }
  const most = Math.max(...figures.perFrame);
  const writes = figures.perFrame.reduce((a, b) => a + b, 0);
  return [
    title,
    `  scanStore writes: ${writes} over ${figures.perFrame.length} display frames in ${ms(figures.elapsedMs)} ms, at most ${most} in one frame`,
    `  longest long task: ${figures.longestTaskMs === null ? 'none' : `${ms(figures.longestTaskMs)} ms`}`,
    `  count at the end: store ${figures.storeCount}, last event ${figures.lastCount}, "${texts.fileCount(figures.lastCount)}" shown: ${figures.shown ? 'yes' : 'no'}`,
    `  bar: at most one write per frame, no long task above 50 ms, the last event's count shown: ${verdict(
      most <= 1 && figures.longestTaskMs === null && figures.shown && figures.storeCount === figures.lastCount,
    )}`,
  ];
}
