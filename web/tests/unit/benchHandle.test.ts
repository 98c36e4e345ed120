// The bench build (vite build --mode bench) leaves a handle on the page-wide
// stores in the page; the shipped build in VANTOR_WEB_DIST_DIR must not.
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { BUILD_TEST_TIMEOUT_MS, buildPage } from './buildPage';

const dist = process.env.VANTOR_WEB_DIST_DIR ?? '';
const handle = '__vantorStores';

/** The names of the built scripts that spell the handle. */
function scriptsWithHandle(dir: string): string[] {
  return readdirSync(join(dir, 'assets'))
    .filter((name) => name.endsWith('.js') && readFileSync(join(dir, 'assets', name), 'utf8').includes(handle))
    .concat(readFileSync(join(dir, 'index.html'), 'utf8').includes(handle) ? ['index.html'] : []);
}

describe.skipIf(!dist)('the stores handle of the bench build', () => {
  it(
    'is absent from the shipped page and present in the entry of a bench build of the same sources',
    async () => {
      expect(scriptsWithHandle(dist)).toEqual([]);
      // Without the second half the first would pass for a handle renamed or never made.
      const bench = mkdtempSync(join(tmpdir(), 'vantor-web-bench-'));
      try {
        await buildPage(bench, 'bench');
        expect(scriptsWithHandle(bench).map((name) => name.replace(/-[^.]+\.js$/, ''))).toEqual(['index']);
      } finally {
        rmSync(bench, { recursive: true, force: true });
      }
    },
    BUILD_TEST_TIMEOUT_MS,
  );
});
