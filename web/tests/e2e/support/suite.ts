import type { Browser } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { closeChecked, launch, openPage, type BrowserRun, type OpenPage, type PageOptions } from './browser';
import { serveDist, type StaticServer } from './server';

export interface BuiltPageSuite {
  readonly browser: Browser;
  readonly server: StaticServer;
  /** A fresh page with the fake backend; closed, and checked for policy violations, after the test. */
  open(options?: PageOptions): Promise<OpenPage>;
}

/** The built page of the run. */
function builtPage(): string {
  const dist = process.env.VANTOR_WEB_DIST_DIR ?? '';
  if (!dist) throw new Error('VANTOR_WEB_DIST_DIR is not set');
  return dist;
}

/**
 * One browser and one server for the whole file, serving the folder that
 * `folder` gives before the first test (the built page, VANTOR_WEB_DIST_DIR,
 * unless told otherwise).
 */
export function useBuiltPageSuite(folder: () => string | Promise<string> = builtPage): BuiltPageSuite {
  let run: BrowserRun | undefined;
  let server: StaticServer | undefined;
  let opened: OpenPage | null = null;

  beforeAll(async () => {
    server = await serveDist(await folder());
    run = await launch();
  });

  afterAll(async () => {
    await run?.close();
    await server?.close();
  });

  afterEach(async () => {
    const last = opened;
    opened = null;
    await closeChecked(last);
  });

  const ready = <T>(value: T | undefined): T => {
    if (value === undefined) throw new Error('the browser suite is not started');
    return value;
  };
  return {
    get browser() {
      return ready(run).browser;
    },
    get server() {
      return ready(server);
    },
    async open(options = {}) {
      opened = await openPage(ready(run).browser, options);
      return opened;
    },
  };
}
