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

/** Every row of the list, read from the top down: only the rows in view are in the document. */
async function listedPaths(page: Page, ms: number): Promise<string[]> {
  const list = page.getByTestId('scan-status-path-list');
  const rows = new Map<number, string>();
  let size = 0;
  for (let top = 0; ;) {
    const seen = await list.evaluate(
      async (el, offset) => {
        el.scrollTop = offset;
        await new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done)));
        return {
          rows: [...el.querySelectorAll('[role="listitem"]')].map((row) => ({
            at: Number(row.getAttribute('aria-posinset')),
            size: Number(row.getAttribute('aria-setsize')),
            text: row.textContent ?? '',
          })),
          height: el.clientHeight,
          end: el.scrollHeight,
        };
      },
      top,
      { timeout: ms },
    );
    for (const row of seen.rows) {
      rows.set(row.at, row.text);
      size = row.size;
    }
    if (top + seen.height >= seen.end) break;
    top += seen.height;
  }
  const paths = Array.from({ length: size }, (_, i) => rows.get(i + 1));
  if (paths.some((p) => p === undefined)) throw new RunFailure(`the list never drew some of its ${size} rows`);
  return paths as string[];
}

run(120_000, async (browser) => {
  const h = makeHome(makeFolders(join(env('PAGE_BASE'), 'scanList')), englishSettings());
  const { program, o } = await start(h.folders, browser);
  const { page, frames } = o;
  const home = await frames.answer<string>('home_folder', 1, STEP_MS);

  const from = frames.all.length;
  await button(page, 'Start scan').click();
  await page.getByRole('heading', { name: 'Scan in progress', exact: true }).waitFor();
  await until(STEP_MS, 'the completion event', () => frames.events(SCAN_COMPLETE_EVENT).length > 0);
  // The results wait for a moment after a quick scan; the list is read while it shows.
  const received = frames.all
    .slice(from)
    .filter((f: Frame) => f.dir === 'received' && f.data.event === SCAN_PROGRESS_EVENT)
    .map((f) => ({ at: f.at, payload: f.data.payload as DevelopmentCacheScanProgressPayload }));
  const expected = acceptedPaths(received).map((path) => scanDisplayPath(path, home));
  if (expected.length < 2) throw new RunFailure(`the scan's ${received.length} reports leave ${expected.length} paths: too few to check`);

  // The result lands at once, the list one or two frames later.
  let listed: string[] = [];
  await until(1_000, 'the list of every accepted path', async () => {
    listed = await listedPaths(page, 1_000);
    return JSON.stringify(listed) === JSON.stringify(expected);
  }).catch(() => {
    throw new RunFailure(`the list holds\n  ${listed.join('\n  ')}\nnot\n  ${expected.join('\n  ')}`);
  });
  if (!(await page.getByRole('heading', { name: 'Scan in progress', exact: true }).isVisible())) {
    throw new RunFailure('the results showed before the list could be read');
  }
  say(`${received.length} progress reports, ${expected.length} paths listed`);
  await stop(program, o);
});
