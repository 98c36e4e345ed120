import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium, type Browser, type Page } from 'playwright-core';

// Apart from the test helpers, so that scripts outside the test runner (the
// bench, the page road) start Chromium the same way without loading vitest.

const executablePath = process.env.VANTOR_CHROMIUM ?? '/usr/bin/chromium';

export interface BrowserRun {
  browser: Browser;
  close(): Promise<void>;
}

/**
 * Debian's Chromium, headless, with HOME and the caches in a folder of this
 * run; the launcher gives it a fresh profile folder of its own.
 */
export async function launch(): Promise<BrowserRun> {
  if (!existsSync(executablePath)) throw new Error(`no Chromium at ${executablePath}: run scripts/setup`);
  const home = mkdtempSync(join(tmpdir(), 'vantor-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_CONFIG_HOME: join(home, 'config'),
    XDG_CACHE_HOME: join(home, 'cache'),
    TMPDIR: home,
  } as Record<string, string>;
  const args = [
    '--headless',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ];
  // The sandbox cannot start as root; elsewhere it stays on.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const browser = await chromium.launch({ executablePath, args, env, headless: true });
  return {
    browser,
    async close() {
      await browser.close();
      rmSync(home, { recursive: true, force: true });
    },
  };
}

/**
 * Records every Content-Security-Policy violation the page reports from its
 * next load on; the returned function gives them ("directive blocked-URI").
 * Must run before the page loads.
 */
export async function watchPolicyViolations(page: Page): Promise<() => Promise<string[]>> {
  await page.addInitScript(() => {
    const seen: string[] = [];
    (window as unknown as { __violations: string[] }).__violations = seen;
    document.addEventListener('securitypolicyviolation', (e) => seen.push(`${e.violatedDirective} ${e.blockedURI}`));
  });
  return () => page.evaluate(() => (window as unknown as { __violations: string[] }).__violations);
}
