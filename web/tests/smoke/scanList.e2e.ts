// The scanning view's list after a quick scan of a small home with the real
// program (`vantor --backend=http`): its last progress reports and its result
// arrive within a frame or two, and the list must still hold every path the
// scan store accepts of the reports the page received, in its order. Run by
// tests/page_run_test.sh inside tests/tools/private-tmp, configured as
// driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/scanList.e2e.ts
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import type { DevelopmentCacheScanProgressPayload } from '../../src/lib/types';
import { scanDisplayPath } from '../../src/features/scan/scanStatus';
import { appendRecentPath, SCAN_COMPLETE_EVENT, SCAN_PROGRESS_EVENT, shouldAcceptScanProgress } from '../../src/stores/scanStore';
import { button, env, run, STEP_MS, start, stop } from './driver';
import { englishSettings, makeFolders, makeHome } from './fixture';
import { type Frame, RunFailure, say, until } from './program';

/** What the store keeps of the progress reports, each with the time it reached the page. */
function acceptedPaths(reports: readonly { at: number; payload: DevelopmentCacheScanProgressPayload }[]): string[] {
  let last: { progressPercent: number; at: number } | null = null;
  let recent: string[] = [];
  for (const { at, payload } of reports) {
    if (last && !shouldAcceptScanProgress(last, payload, at - last.at)) continue;
    last = { progressPercent: Math.min(100, Math.max(0, Math.floor(payload.progress_percent))), at };
    recent = appendRecentPath(recent, payload.current_path);
  }
  return recent;
}

/** The list as the page last drew it, kept on its window. */
type ListedWindow = Window & { __listed?: { size: number; rows: Record<number, string> } };

/**
 * Records in the page, as it is drawn, the last non-empty state of the list:
 * the page may leave the scanning view for the results before the driver
 * could read it (at once on a busy machine), and the window is tall enough
 * for every row to be drawn.
 */
async function recordList(page: Page): Promise<void> {
  await page.evaluate(() => {
    const w = window as ListedWindow;
    const take = () => {
      const items = document.querySelectorAll('[data-testid="scan-status-path-list"] [role="listitem"]');
      if (!items.length) return;
      const rows: Record<number, string> = {};
      let size = 0;
      for (const row of items) {
        rows[Number(row.getAttribute('aria-posinset'))] = row.textContent ?? '';
        size = Number(row.getAttribute('aria-setsize'));
      }
      w.__listed = { size, rows };
    };
    new MutationObserver(take).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
}

/** The list as last drawn, from the top down. */
async function listedPaths(page: Page): Promise<string[]> {
  const listed = await page.evaluate(() => (window as ListedWindow).__listed);
  if (!listed) return [];
  const paths = Array.from({ length: listed.size }, (_, i) => listed.rows[i + 1]);
  if (paths.some((p) => p === undefined)) throw new RunFailure(`the list's ${listed.size} rows are taller than the window`);
  return paths as string[];
}

run(120_000, async (browser) => {
  const h = makeHome(makeFolders(join(env('PAGE_BASE'), 'scanList')), englishSettings());
  const { program, o } = await start(h.folders, browser, { viewport: { width: 1280, height: 6000 } });
  const { page, frames } = o;
  const home = await frames.answer<string>('home_folder', 1, STEP_MS);

  const from = frames.all.length;
  await recordList(page);
  await button(page, 'Start scan').click();
  await until(STEP_MS, 'the completion event', () => frames.events(SCAN_COMPLETE_EVENT).length > 0);
  const received = frames.all
    .slice(from)
    .filter((f: Frame) => f.dir === 'received' && f.data.event === SCAN_PROGRESS_EVENT)
    .map((f) => ({ at: f.at, payload: f.data.payload as DevelopmentCacheScanProgressPayload }));
  const expected = acceptedPaths(received).map((path) => scanDisplayPath(path, home));
  if (expected.length < 2) throw new RunFailure(`the scan's ${received.length} reports leave ${expected.length} paths: too few to check`);

  // The result lands at once, the list one or two frames later.
  let listed: string[] = [];
  await until(STEP_MS, 'the list of every accepted path', async () => {
    listed = await listedPaths(page);
    return JSON.stringify(listed) === JSON.stringify(expected);
  }).catch(() => {
    throw new RunFailure(`the list holds\n  ${listed.join('\n  ')}\nnot\n  ${expected.join('\n  ')}`);
  });
  say(`${received.length} progress reports, ${expected.length} paths listed`);
  await stop(program, o);
});
