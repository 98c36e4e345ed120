// The picture of the results view that the README shows: the real program
// (`vantor --backend=http`) in the fixture home of the road, its items made
// to weigh what they do on a machine in use, in English; its page at the
// window's size after one scan, checked to show the fixture's items in their
// groups, then written to PAGE_OUT/results.png (docs/ holds a copy). Run by tests/page_run_test.sh inside tests/tools/private-tmp,
// configured as driver.ts says.
// Run from web/: node node_modules/vite-node/vite-node.mjs tests/smoke/screenshot.e2e.ts
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { env, run, scanToResults, start, stop } from './driver';
import { englishSettings, type Home, makeFolders, makeHome } from './fixture';
import { RunFailure, say, until } from './program';
import { checkReport, expectedItems } from './results';

// The window's size at start and its smallest (the manifest's 960 x 680).
const window = { width: 960, height: 680 };

const MiB = 1024 ** 2;

/**
 * Gives the fixture's items weights in the proportions of a machine in use,
 * in files written whole: a scan counts the space files take, so a sparse
 * file would weigh nothing.
 */
function weigh(h: Home) {
  const filled = (path: string, bytes: number) => {
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.alloc(Math.round(bytes), 0x5a));
  };
  filled(join(h.rustTarget, 'debug', 'deps', 'libcrate-3f2a.rlib'), 34 * MiB);
  filled(join(h.nodeModules, 'left-pad', 'dist', 'bundle.js'), 12 * MiB);
  filled(join(h.npmCache, '_cacache', 'content-v2', 'sha512', '9c', '41', '7e5d20'), 8 * MiB);
  filled(join(h.venv, 'share', 'wheels.bin'), 6 * MiB);
  filled(join(h.pipCache, 'http-v2', 'f', '0', '2', 'b', '9', 'c0ffee.body'), 4.5 * MiB);
  filled(join(h.codexTemp, 'session-2.log'), 3 * MiB);
}

run(120_000, async (browser) => {
  const h = makeHome(makeFolders(join(env('PAGE_BASE'), 'screenshot')), englishSettings());
  weigh(h);
  const { program, o } = await start(h.folders, browser, { scale: 2 });
  const { page } = o;
  await page.setViewportSize(window);
  const expected = expectedItems(h);
  const report = await scanToResults(o, 'Start scan', 1);
  checkReport(report, expected, h);

  const groups = await page.getByTestId('results-group').evaluateAll((els) => els.map((el) => el.getAttribute('data-category')));
  const wanted = [...new Set(expected.map((e) => e.category))].sort();
  if (JSON.stringify([...groups].sort()) !== JSON.stringify(wanted)) {
    throw new RunFailure(`the results list the groups ${groups.join(', ')}, not ${wanted.join(', ')}`);
  }
  // Nothing moving when the picture is taken: every animation has ended.
  await until(10_000, 'the results view at rest', () =>
    page.evaluate(() => document.getAnimations().every((a) => a.playState !== 'running')),
  );
  const shot = join(env('PAGE_OUT'), 'results.png');
  await page.screenshot({ path: shot });
  say(`the results view of ${report.items.length} items in ${groups.length} groups: ${shot}`);
  await stop(program, o);
});
