// The page's bars. Two beside a minimal React page built in the same run with
// the same tools and settings: first-view bytes (Brotli q11, window 2^22, each
// file alone) and the time to the first painted home view. Two on the bench
// build (vite build --mode bench: the shipped page plus a handle on its
// stores), against the in-page fake backend: a large report revealed and
// worked through, and a dense progress stream (roadBench.ts). One on the
// shipped page: the Restore Center with 5,000 entries (restoreBench.ts).
// Run from web/: node node_modules/vite-node/vite-node.mjs bench/page-bench.ts
//   BENCH_PAGE_RUNS        first-paint runs of each page (default 21)
//   BENCH_PAGE_SCALE_RUNS  runs of each report size (default 11)
//   BENCH_PAGE_ROWS        the rows to run, of paint,results,progress,restore
//                          (default all; the bytes row always runs)
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';
import react from '@vitejs/plugin-react';
import type { Browser } from 'playwright-core';
import { build } from 'vite';
import { pagePolicy } from '../tooling/pagePolicy';
import { launch } from '../tests/e2e/support/chromium';
import { configScript, defaultSettings } from '../tests/e2e/support/fakeBackend';
import { serveDist } from '../tests/e2e/support/server';
import { restoreAtScale } from './restoreBench';
import { median, progressStream, resultsAtScale } from './roadBench';

const web = resolve(__dirname, '..');
const RUNS = Number(process.env.BENCH_PAGE_RUNS ?? 21);
const SCALE_RUNS = Number(process.env.BENCH_PAGE_SCALE_RUNS ?? 11);
const BYTES_BAR = 128 * 1024;
const ROWS = new Set((process.env.BENCH_PAGE_ROWS ?? 'paint,results,progress,restore').split(','));

/** index.html, the entry script, every modulepreload it names and the stylesheet. */
function firstViewFiles(dist: string): string[] {
  const html = readFileSync(join(dist, 'index.html'), 'utf8');
  const files = ['/index.html'];
  for (const m of html.matchAll(/<script type="module"[^>]*\ssrc="([^"]+)"/g)) files.push(m[1]!);
  for (const m of html.matchAll(/<link rel="modulepreload"[^>]*\shref="([^"]+)"/g)) files.push(m[1]!);
  for (const m of html.matchAll(/<link rel="stylesheet"[^>]*\shref="([^"]+)"/g)) files.push(m[1]!);
  return files;
}

function brotliBytes(dist: string): number {
  let sum = 0;
  for (const file of firstViewFiles(dist)) {
    sum += brotliCompressSync(readFileSync(join(dist, file)), {
      params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_LGWIN]: 22 },
    }).length;
  }
  return sum;
}

async function buildPages(out: string): Promise<{ app: string; reference: string; bench: string }> {
  const app = join(out, 'app');
  const reference = join(out, 'reference');
  const bench = join(out, 'bench');
  process.env.NODE_ENV = 'production';
  process.env.VANTOR_WEB_DIST_DIR = app;
  await build({ configFile: join(web, 'vite.config.ts'), root: web, logLevel: 'warn' });
  process.env.VANTOR_WEB_DIST_DIR = bench;
  await build({ configFile: join(web, 'vite.config.ts'), root: web, logLevel: 'warn', mode: 'bench' });
  // The page's own settings, less what only its views need.
  await build({
    configFile: false,
    root: join(__dirname, 'reference'),
    base: '/',
    mode: 'production',
    logLevel: 'warn',
    plugins: [react(), pagePolicy()],
    build: {
      outDir: reference,
      emptyOutDir: true,
      target: 'es2022',
      assetsInlineLimit: 0,
      cssCodeSplit: false,
      reportCompressedSize: false,
      rollupOptions: { output: { entryFileNames: 'assets/[name]-[hash:8].js', chunkFileNames: 'assets/[name]-[hash:8].js' } },
    },
  });
  return { app, reference, bench };
}

// Installed before the fake: notes the first animation frame after the
// watched element is in the document, in ms since navigation.
const watchScript = `(() => {
  const watched = '[data-testid="workspace-disk-overview"], [data-testid="reference-text"]';
  const seen = () => {
    if (!document.querySelector(watched)) return false;
    observer.disconnect();
    requestAnimationFrame(() => { window.__paintedAt = performance.now(); });
    return true;
  };
  const observer = new MutationObserver(seen);
  observer.observe(document, { childList: true, subtree: true });
})();`;

async function firstPaintTimes(browser: Browser, app: string, reference: string) {
  const origins = { app, reference };
  const times: Record<'app' | 'reference', number[]> = { app: [], reference: [] };
  const fake = configScript({ settings: defaultSettings });
  const fakePath = join(web, 'tests/e2e/support/fake-backend.js');
  for (let i = 0; i < RUNS; i++) {
    for (const which of ['app', 'reference'] as const) {
      const context = await browser.newContext({ timezoneId: 'UTC', viewport: { width: 960, height: 680 } });
      const page = await context.newPage();
      await page.addInitScript({ content: watchScript });
      await page.addInitScript({ content: fake });
      await page.addInitScript({ path: fakePath });
      await page.goto(origins[which], { waitUntil: 'commit' });
      await page.waitForFunction(() => (window as unknown as { __paintedAt?: number }).__paintedAt !== undefined);
      times[which].push(await page.evaluate(() => (window as unknown as { __paintedAt: number }).__paintedAt));
      await context.close();
    }
  }
  return times;
}

function firstPaint(times: Record<'app' | 'reference', number[]>) {
  const app = median(times.app);
  const ref = median(times.reference);
  const bar = Math.max(1.75 * ref, ref + 50);
  console.log(`== Page: time to the first painted home view (headless Chromium, median of ${RUNS} interleaved runs)`);
  console.log(`  page ${app.toFixed(1)} ms, reference ${ref.toFixed(1)} ms, ratio ${(app / ref).toFixed(2)}`);
  console.log(
    `  bar: at most ${bar.toFixed(1)} ms (${bar === ref + 50 ? "the reference's median + 50 ms" : "1.75x the reference's median"}): ${app <= bar ? 'met' : 'NOT met'}`,
  );
}

async function main() {
  const out = mkdtempSync(join(tmpdir(), 'vantor-page-bench-'));
  try {
    const dists = await buildPages(out);
    const appBytes = brotliBytes(dists.app);
    const refBytes = brotliBytes(dists.reference);
    console.log('== Page: first-view bytes (Brotli q11, window 2^22, each file alone)');
    console.log(`  files: ${firstViewFiles(dists.app).join(' ')}`);
    console.log(
      `  page ${(appBytes / 1024).toFixed(1)} KiB, reference ${(refBytes / 1024).toFixed(1)} KiB, ratio ${(appBytes / refBytes).toFixed(2)}`,
    );
    console.log(`  bar: at most 128 KiB: ${appBytes <= BYTES_BAR ? 'met' : 'NOT met'}`);

    const servers = {
      app: await serveDist(dists.app),
      reference: await serveDist(dists.reference),
      bench: await serveDist(dists.bench),
    };
    const run = await launch();
    try {
      if (ROWS.has('paint')) firstPaint(await firstPaintTimes(run.browser, servers.app.origin, servers.reference.origin));
      if (ROWS.has('results')) for (const line of await resultsAtScale(run.browser, servers.bench.origin, SCALE_RUNS)) console.log(line);
      if (ROWS.has('progress')) for (const line of await progressStream(run.browser, servers.bench.origin)) console.log(line);
      if (ROWS.has('restore')) for (const line of await restoreAtScale(run.browser, servers.app.origin, SCALE_RUNS)) console.log(line);
    } finally {
      await run.close();
      for (const server of Object.values(servers)) await server.close();
    }
  } finally {
    rmSync(out, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
