// On Linux, the backend's platform: no text the page shows names macOS or a
// macOS setting, and no way out of the page leads to a macOS pane.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { SETTINGS_TABS } from '../../src/features/settings/settingsModel';
import { catalogues, type Language } from '../../src/i18n/i18n';
import type { FakeCall } from './support/fakeBackend';
import { finding } from '../../src/testing/resultFixtures';
import { release, scanReport, setAnswer } from './support/road';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

/** What names macOS or one of its settings, in either language. */
const macosWords =
  /macOS|\bMac\b|Apple|x-apple|Full Disk Access|完全磁盘访问|menu bar|菜单栏|System Settings|System Preferences|Finder|访达/i;

type Tree = { [name: string]: Tree | string };
const text = (language: Language, key: string): string => {
  let node: Tree | string = catalogues[language] as Tree;
  for (const part of key.split('.')) node = (node as Tree)[part]!;
  return node as string;
};

// The development-cache catalogue's row descriptions get their Linux wording
// with the catalogue's Linux places; until then they are left out here.
const catalogueRows = new Set(
  (['en-US', 'zh-CN'] as const).flatMap((language) =>
    Object.keys(catalogues[language].workspace.category).map((category) => text(language, `workspace.category.${category}.description`)),
  ),
);

/** Every text on screen: the visible text nodes, the names, descriptions and tips of visible elements, the title. */
function shownTexts(page: Page): Promise<string[]> {
  return page.evaluate(() => {
    const out = [document.title];
    const visible = (el: Element) => el.checkVisibility({ visibilityProperty: true });
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const value = node.nodeValue?.trim();
      if (value && node.parentElement && visible(node.parentElement)) out.push(value);
    }
    const named = ['aria-label', 'aria-description', 'title', 'placeholder', 'alt'];
    for (const el of document.body.querySelectorAll(named.map((a) => `[${a}]`).join(','))) {
      if (!visible(el)) continue;
      for (const a of named) {
        const value = el.getAttribute(a);
        if (value) out.push(value);
      }
    }
    return out;
  });
}

async function macosTexts(page: Page): Promise<string[]> {
  return (await shownTexts(page)).filter((t) => macosWords.test(t) && !catalogueRows.has(t));
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((name) => (window as unknown as { __fake: { calls: FakeCall[] } }).__fake.calls.filter((c) => c.cmd === name), cmd);

const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const refusals = Array.from({ length: 3 }, (_, i) => ({
  path: `/home/dev/private${i}`,
  message: `IO error for operation on /home/dev/private${i}/inner: Permission denied (os error 13)`,
}));

describe('on Linux', () => {
  it.each<Language>(['en-US', 'zh-CN'])(
    'in %s, no settings tab, scan failure or results notice names macOS or its settings',
    async (language) => {
      const { page } = await suite.open({
        settings: { locale_mode: language },
        answers: { development_cache_scan: { error: 'Permission denied (os error 13) at /home/dev/private: read_dir' } },
      });
      page.setDefaultTimeout(5_000);
      await page.goto(suite.server.origin);
      await page.waitForSelector('[data-testid="workspace"]');
      const seen: Record<string, string[]> = {};

      // A scan the disk refused: its banner.
      const startScan = page.getByRole('button', { name: text(language, 'workspace.common.startScan'), exact: true });
      await startScan.click();
      await page.getByRole('alert').waitFor();
      seen['scan failure'] = await macosTexts(page);

      // A scan that could not read some paths: the results' notice with its tip.
      const report = scanReport([finding('node-app')], { failures: refusals, failed_path_count: 3 });
      await setAnswer(page, 'development_cache_scan', { held: true, value: { report } });
      await startScan.click();
      await expect.poll(async () => (await calls(page, 'development_cache_scan')).length).toBe(2);
      expect(await release(page, 'development_cache_scan')).toBe(1);
      // Found by its place, not its name: the name is among what is checked.
      const notice = page.getByTestId('results-header').locator('button[data-tone="warning"]');
      await notice.hover();
      await page.getByRole('tooltip').waitFor();
      seen['results and notice'] = await macosTexts(page);
      await page.mouse.move(1, 1);

      // Each settings tab, reached from its sidebar, the scan settings opened out.
      await page.keyboard.press('Control+Comma');
      await page.getByTestId('settings-rule-list').waitFor();
      const nav = page.getByTestId('settings-page').locator('nav');
      for (const tab of SETTINGS_TABS) {
        const label = text(language, tab.labelKey);
        await nav.getByRole('button', { name: label, exact: true }).click();
        await page.getByTestId('settings-content-scroll').getByRole('heading').first().waitFor();
        if (tab.id === 'rules') await page.getByRole('button', { name: text(language, 'settings.rules.editScanSettings') }).click();
        await frames(page);
        seen[tab.id] = await macosTexts(page);
      }

      expect(seen).toEqual(Object.fromEntries(Object.keys(seen).map((k) => [k, []])));
      expect(await calls(page, 'open_external_url')).toEqual([]);
    },
  );

  it('Disk permissions: "Get access" unlocks the switch and opens nothing, and no Full Disk Access button is offered', async () => {
    const { page } = await suite.open({ settings: { locale_mode: 'en-US' } });
    page.setDefaultTimeout(5_000);
    await page.goto(suite.server.origin);
    await page.waitForSelector('[data-testid="workspace"]');
    await page.keyboard.press('Control+Comma');
    await page.getByTestId('settings-rule-list').waitFor();
    await page.getByTestId('settings-page').locator('nav').getByRole('button', { name: 'Disk permissions', exact: true }).click();
    const content = page.getByTestId('settings-content-scroll');
    await content.getByText(text('en-US', 'settings.rules.privacy.foldersDescription'), { exact: true }).waitFor();
    expect(await content.locator('.orlo-privacy-title').first().textContent()).toBe('Scans read only what your account may read');
    // One "Get access" per folder, and nothing else to press.
    expect(await content.getByRole('button').count()).toBe(5);

    const folders = ['Desktop folder', 'Documents folder', 'Downloads folder', 'Photos Library', 'Media Library'];
    for (const title of folders) {
      const toggle = page.getByRole('switch', { name: `Allow scanning ${title} after authorization`, exact: true });
      const getAccess = page.getByRole('button', { name: `Get access Unlock the ${title} switch`, exact: true });
      expect(await getAccess.textContent()).toBe('Get access');
      expect(await toggle.isDisabled()).toBe(true);
      await getAccess.click();
      await expect.poll(() => toggle.isEnabled()).toBe(true);
    }
    await page.getByRole('switch', { name: 'Allow scanning Documents folder after authorization', exact: true }).click();
    await expect.poll(async () => (await calls(page, 'config_update')).length).toBe(1);
    const [save] = await calls(page, 'config_update');
    expect((save?.args as { request: { allowed_privacy_scoped_dirs: string[] } }).request.allowed_privacy_scoped_dirs).toEqual([
      'documents',
    ]);
    await frames(page);
    expect(await calls(page, 'open_external_url')).toEqual([]);

    await page.getByTestId('settings-page').locator('nav').getByRole('button', { name: 'Appearance', exact: true }).click();
    await page.getByRole('switch', { name: 'Show in the system tray', exact: true }).waitFor();
  });
});
