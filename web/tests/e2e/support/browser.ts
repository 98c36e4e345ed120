import { join } from 'node:path';
import type { Browser, BrowserContext, Page } from 'playwright-core';
import { expect } from 'vitest';
import { watchPolicyViolations } from './chromium';
import { configScript, defaultSettings, type FakeConfig } from './fakeBackend';

export { launch, type BrowserRun } from './chromium';

const fakeBackendScript = join(__dirname, 'fake-backend.js');

export interface PageOptions extends FakeConfig {
  settings?: Partial<typeof defaultSettings>;
  colorScheme?: 'light' | 'dark';
  locale?: string;
  storage?: Record<string, string>;
  /** false: no fake backend, as for the loopback socket. */
  fake?: boolean;
}

export interface OpenPage {
  context: BrowserContext;
  page: Page;
  /** Policy violations seen so far; every test expects none. */
  violations(): Promise<string[]>;
}

/** A fresh context with the fake backend installed before any page script runs. */
export async function openPage(browser: Browser, options: PageOptions = {}): Promise<OpenPage> {
  const context = await browser.newContext({
    timezoneId: 'UTC',
    colorScheme: options.colorScheme ?? 'light',
    locale: options.locale ?? 'zh-CN',
    viewport: { width: 960, height: 680 },
  });
  const page = await context.newPage();
  const violations = await watchPolicyViolations(page);
  if (options.storage) {
    await page.addInitScript((entries: Record<string, string>) => {
      for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
    }, options.storage);
  }
  if (options.fake === false) return { context, page, violations };
  await page.addInitScript({
    content: configScript({
      answers: options.answers,
      maximized: options.maximized,
      settings: { ...defaultSettings, ...options.settings },
    }),
  });
  await page.addInitScript({ path: fakeBackendScript });
  return { context, page, violations };
}

/** Closes a test's page and fails the test on any policy violation it saw. */
export async function closeChecked(opened: OpenPage | null): Promise<void> {
  if (!opened) return;
  const violations = await opened.violations();
  await opened.context.close();
  expect(violations).toEqual([]);
}
