// Builds the page from these sources into a folder of the test's own.
import { execFile } from 'node:child_process';
import { resolve } from 'node:path';
import { promisify } from 'node:util';

const webDir = resolve(__dirname, '../..');
const run = promisify(execFile);

// Asynchronous on purpose: a synchronous build holds the test worker's event
// loop for its whole length, and on a busy machine the worker's own calls to
// the runner then time out.
export async function buildPage(outDir: string, mode?: string): Promise<void> {
  const args = ['node_modules/vite/bin/vite.js', 'build', '--logLevel', 'error'];
  if (mode) args.push('--mode', mode);
  await run(process.execPath, args, {
    cwd: webDir,
    env: { ...process.env, NODE_ENV: 'production', VANTOR_WEB_DIST_DIR: outDir },
  });
}

/** How long a test that builds the page may take on a loaded two-core machine. */
export const BUILD_TEST_TIMEOUT_MS = 240_000;
