// Steps and records for browser tests that walk the page from a scan to a
// release: the fake backend's handle, report and event builders, and the
// visible stage.
import type { Page } from 'playwright-core';
import { expect } from 'vitest';
import type {
  CleanupProgressEvent,
  CleanupProgressStatus,
  DevelopmentCacheScanItem,
  DevelopmentCacheScanProgressPayload,
  DevelopmentCacheScanReport,
  ReclaimResult,
} from '../../../src/lib/types';
import type { FakeAnswer, FakeCall, FakeSubscription } from './fakeBackend';

export { finding, GiB } from '../../../src/testing/resultFixtures';

type FakeWindow = {
  __fake: {
    calls: FakeCall[];
    subscriptions: FakeSubscription[];
    answer(cmd: string, plan: FakeAnswer): void;
    release(cmd: string): number;
    emit(event: string, payload: unknown): void;
  };
};

export const SCAN_PROGRESS = 'development-cache-scan:progress';
export const SCAN_COMPLETE = 'development-cache-scan:complete';
export const CLEANUP_PROGRESS = 'cleanup:progress';

/**
 * Must run before the page loads. The stage motion otherwise plays as a
 * native animation anchored to the page clock's time but run on the display's
 * own timeline, so a clock moved ahead by a test would hold every stage change
 * back for as long in real time. Without native animations it is stepped in
 * page time on the display's frames, whose own callback is kept for the steps.
 */
export async function runStageMotionOnPageClock(page: Page): Promise<void> {
  await page.addInitScript(() => {
    delete (Element.prototype as { animate?: unknown }).animate;
    (window as unknown as { __displayFrame: typeof requestAnimationFrame }).__displayFrame = window.requestAnimationFrame.bind(window);
  });
}

/** Waits for the display's next frame, whatever the page clock does: what the last answer or event changed has been drawn by then. */
export const displayFrame = (page: Page) =>
  page.evaluate(
    () => new Promise<void>((r) => (window as unknown as { __displayFrame: typeof requestAnimationFrame }).__displayFrame(() => r())),
  );

/**
 * Watches the page from now on for any text that contains `needle`, even one
 * shown only for a moment; the returned function gives what was seen.
 */
export async function watchForText(page: Page, needle: string): Promise<() => Promise<string[]>> {
  const key = `__seen_${needle.replace(/\W/g, '_')}`;
  await page.evaluate(
    ([k, text]) => {
      const seen: string[] = [];
      (window as unknown as Record<string, string[]>)[k as string] = seen;
      new MutationObserver(() => {
        const now = document.body.innerText;
        if (now.includes(text as string)) seen.push(now);
      }).observe(document.body, { childList: true, subtree: true, characterData: true });
    },
    [key, needle] as const,
  );
  return () => page.evaluate((k) => [...(window as unknown as Record<string, string[]>)[k]!], key);
}

/**
 * Polls a value of the page until the matcher holds; the page answers in
 * milliseconds, so it is asked often.
 */
export const soon = <T>(read: () => Promise<T> | T) => expect.poll(read, { interval: 10, timeout: 5_000 });

/** The calls of the given commands, in the order the page sent them. */
async function callsOf(page: Page, ...cmds: string[]): Promise<FakeCall[]> {
  const calls = await page.evaluate(() => (window as unknown as FakeWindow).__fake.calls);
  return calls.filter((c) => cmds.includes(c.cmd));
}

export const countOf = async (page: Page, cmd: string) => (await callsOf(page, cmd)).length;

/** Waits until the page has sent `cmd` `n` times in all. */
export async function sent(page: Page, cmd: string, n = 1): Promise<void> {
  await soon(() => countOf(page, cmd)).toBe(n);
}

/** Event names of the page's subscriptions and commands, interleaved as they went out. */
export async function subscriptionsAndCommands(page: Page, ...cmds: string[]): Promise<string[]> {
  return (await callsOf(page, 'plugin:event|listen', 'plugin:event|unlisten', ...cmds)).map((c) =>
    c.cmd.startsWith('plugin:event|') ? `${c.cmd.slice('plugin:event|'.length)} ${(c.args as { event: string }).event}` : c.cmd,
  );
}

/** The request object of the last call of `cmd`. */
export async function lastRequest(page: Page, cmd: string): Promise<unknown> {
  const list = await callsOf(page, cmd);
  return (list.at(-1)?.args as { request?: unknown } | undefined)?.request;
}

/** Events that are still listened to: listens without their unlisten. */
export async function activeListeners(page: Page): Promise<string[]> {
  const records = await page.evaluate(() => (window as unknown as FakeWindow).__fake.subscriptions);
  const ended = new Set(records.filter((r) => r.op === 'unlisten').map((r) => r.id));
  return records.filter((r) => r.op === 'listen' && !ended.has(r.id)).map((r) => r.event);
}

export const emit = (page: Page, event: string, payload: unknown) =>
  page.evaluate(([e, p]) => (window as unknown as FakeWindow).__fake.emit(e as string, p), [event, payload] as const);

/** Lets the held answers of `cmd` go; resolves with how many there were. */
export const release = (page: Page, cmd: string) => page.evaluate((c) => (window as unknown as FakeWindow).__fake.release(c), cmd);

/** Replaces the fake's answer to `cmd` from now on (values, errors, delays and holds; no reply functions). */
export const setAnswer = (page: Page, cmd: string, plan: Omit<FakeAnswer, 'reply'>) =>
  page.evaluate(([c, p]) => (window as unknown as FakeWindow).__fake.answer(c as string, p as FakeAnswer), [cmd, plan] as const);

/** A completed report of the given items that took 65 s. */
export function scanReport(items: DevelopmentCacheScanItem[], over: Partial<DevelopmentCacheScanReport> = {}): DevelopmentCacheScanReport {
  return {
    items,
    categories: [],
    total_size_bytes: items.reduce((n, i) => n + i.size_bytes, 0),
    total_file_count: 4321,
    scanned_path_count: 12,
    failed_path_count: 0,
    skipped_path_count: 3,
    failures_truncated: false,
    started_at: 1_772_884_800,
    duration_ms: 65_000,
    cancelled: false,
    timed_out: false,
    statistics_complete: true,
    failures: [],
    ...over,
  };
}

export function scanProgress(over: Partial<DevelopmentCacheScanProgressPayload> = {}): DevelopmentCacheScanProgressPayload {
  return {
    current_path: '/Users/me/work',
    scanned_bytes: 0,
    scanned_file_count: 0,
    scanned_path_count: 0,
    failed_path_count: 0,
    progress_percent: 0,
    total_path_count: 100,
    ...over,
  };
}

export function cleanupProgress(status: CleanupProgressStatus, over: Partial<CleanupProgressEvent> = {}): CleanupProgressEvent {
  return {
    progress_id: 'release-1',
    total_items: 0,
    completed_items: 0,
    total_bytes: 0,
    completed_bytes: 0,
    current_item: null,
    estimated_remaining_seconds: null,
    status,
    ...over,
  };
}

/** The answer of a release in which every item went into the restore area with the given sizes. */
export function reclaimAnswer(bytesById: Record<string, number>): { result: ReclaimResult } {
  const entries = Object.entries(bytesById).map(([finding_id, bytes]) => ({
    finding_id,
    status: 'Succeeded' as const,
    path: null,
    bytes,
    message: null,
  }));
  return {
    result: {
      success_count: entries.length,
      failed_count: 0,
      reclaimed_bytes: entries.reduce((n, e) => n + e.bytes, 0),
      entries,
    },
  };
}

/** Every stage element in the page now, entering and leaving ones alike. */
export const stagesInPage = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll<HTMLElement>('[data-stage]')].map((s) => s.dataset.stage));

type StageState = 'absent' | 'swapping' | 'crowded' | 'loading' | 'moving' | 'settled';

// Where a stage element stands after the display's next frame: absent; absent
// while the leaving view has faded out and the page is about to put the next
// one in; beside another one; loading its view's code; moving; or settled.
function stageState(page: Page, stage: string): Promise<StageState> {
  return page.evaluate(async (name) => {
    const frame = (window as unknown as { __displayFrame: typeof requestAnimationFrame }).__displayFrame;
    await new Promise<void>((r) => frame(() => r()));
    const stages = [...document.querySelectorAll<HTMLElement>('[data-stage]')];
    const el = stages.find((s) => s.dataset.stage === name);
    if (!el) return stages.every((s) => getComputedStyle(s).opacity === '0') ? 'swapping' : 'absent';
    if (stages.length > 1) return 'crowded';
    if (el.querySelector('[role="status"]') !== null && el.children.length === 1) return 'loading';
    const style = getComputedStyle(el);
    const still = style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)';
    return style.opacity === '1' && still ? 'settled' : 'moving';
  }, stage);
}

/**
 * On a paused page clock: moves it on in steps until `stage` is the one
 * settled stage. The leaving view's exit and the entering one's motion take
 * 0.26 s of page time each, two steps; the clock stands still while the page
 * puts the next view in and while that view's code arrives.
 */
export async function stepToStage(page: Page, stage: string, limitMs = 1_200, stepMs = 135): Promise<void> {
  let moved = 0;
  for (;;) {
    const state = await stageState(page, stage);
    if (state === 'settled') return;
    if (state === 'loading' || state === 'swapping') {
      await soon(() => stageState(page, stage)).not.toBe(state);
      continue;
    }
    if (moved >= limitMs)
      throw new Error(`stage ${stage} not shown after ${moved} ms; in the page: ${(await stagesInPage(page)).join(', ')}`);
    await page.clock.runFor(stepMs);
    moved += stepMs;
  }
}

/**
 * Records every stage element that enters the workspace from now on, in order,
 * so that a test can tell a stage shown at once from one reached through another.
 */
export async function recordEnteringStages(page: Page): Promise<() => Promise<string[]>> {
  await page.evaluate(() => {
    const w = window as unknown as { __enteredStages: string[]; __stageRecorder?: MutationObserver };
    const seen: string[] = [];
    w.__enteredStages = seen;
    w.__stageRecorder?.disconnect();
    w.__stageRecorder = new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) {
          if (!(n instanceof HTMLElement)) continue;
          for (const s of [n, ...n.querySelectorAll<HTMLElement>('[data-stage]')]) if (s.dataset.stage) seen.push(s.dataset.stage);
        }
    });
    w.__stageRecorder.observe(document.body, { childList: true, subtree: true });
  });
  return () => page.evaluate(() => [...(window as unknown as { __enteredStages: string[] }).__enteredStages]);
}

/** The page clock's time now. */
export const pageNow = (page: Page) => page.evaluate(() => Date.now());

/** When the page last sent `cmd`, on its clock. */
export async function lastCallAt(page: Page, cmd: string): Promise<number> {
  const last = (await callsOf(page, cmd)).at(-1);
  if (!last) throw new Error(`${cmd} was never sent`);
  return last.at;
}

/** Moves the paused page clock on to `ms` after `origin`; fails when that moment has passed already. */
export async function clockTo(page: Page, origin: number, ms: number): Promise<void> {
  const now = await pageNow(page);
  expect(now - origin, 'the page clock has passed the moment already').toBeLessThanOrEqual(ms);
  await page.clock.runFor(origin + ms - now);
}

export { hasTokenColour } from './tokenColour';
