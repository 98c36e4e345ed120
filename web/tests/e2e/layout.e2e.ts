// The page at the window's two usual sizes: every control takes its presses
// (none lies under the window's drag strip), no text of the views is cut, and
// controls and keyboard focus stand out from what they sit on.
import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { RestoreEntry } from '../../src/lib/types';
import type { PageOptions } from './support/browser';
import { countOf, finding, GiB, release, scanReport, sent, setAnswer } from './support/road';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

type Language = 'en-US' | 'zh-CN';
type Theme = 'light' | 'dark';
const sizes = [
  { width: 960, height: 680 },
  { width: 1280, height: 800 },
] as const;
const languages: Language[] = ['en-US', 'zh-CN'];
const themes: Theme[] = ['light', 'dark'];

const texts = {
  'en-US': { start: 'Start scan', settings: 'Settings', restore: 'Restore Center', back: 'Back', saved: 'Current configuration saved' },
  'zh-CN': { start: '开始扫描', settings: '设置', restore: '恢复中心', back: '返回', saved: '已保存当前配置' },
};

const NOW = 1_772_884_800;
const restoreEntry = (id: string, over: Partial<RestoreEntry>): RestoreEntry => ({
  id,
  original_path: `/Users/me/work/${id}/node_modules`,
  payload_path: 'payload',
  rule_id: 'development_cache_node_frontend',
  title: 'node_modules',
  size_bytes: GiB,
  file_count: 3,
  deleted_at: NOW - 3600,
  expires_at: NOW + 3 * 86_400,
  risk_level: 'Safe',
  safety_level: 'Safe',
  ...over,
});
// Enough rows to scroll, with a project name of common length in every path.
const restoreEntries = Array.from({ length: 24 }, (_, i) =>
  restoreEntry(`webapp-${i}`, { safety_level: i % 3 === 1 ? 'Caution' : 'Safe', size_bytes: (i + 1) * 0.1 * GiB }),
);

// Every category at a size of many digits, a Caution item among them, so the
// sidebar holds each title beside a long figure and a row is unticked.
const report = scanReport(
  [
    finding('web'),
    finding('rust', { category: 'Rust', name: 'target', path: '/Users/me/work/app/target', safety_level: 'Caution' }),
    finding('go', { category: 'Go', name: 'pkg/mod', path: '/Users/me/go/pkg/mod' }),
    finding('py', { category: 'Python', name: '.venv', path: '/Users/me/work/app/.venv' }),
    finding('jvm', { category: 'JavaJvm', name: '.gradle', path: '/Users/me/.gradle/caches' }),
    finding('brew', { category: 'Homebrew', name: 'Homebrew', path: '/Users/me/Library/Caches/Homebrew' }),
    finding('docker', { category: 'Docker', name: 'Docker', path: '/Users/me/Library/Containers/com.docker.docker' }),
    finding('ai', { category: 'AiTools', ai_tool_key: 'claude', name: 'projects', path: '/Users/me/.claude/projects' }),
    finding('xcode', { category: 'Xcode', name: 'DerivedData', path: '/Users/me/Library/Developer/Xcode/DerivedData' }),
    finding('ide', { category: 'Ide', name: 'Code', path: '/Users/me/Library/Caches/Code' }),
    finding('sys', { category: 'SystemCache', name: 'Caches', path: '/Users/me/Library/Caches/other' }),
  ].map((item) => ({ ...item, size_bytes: 888.8 * GiB })),
);

interface View {
  language?: Language;
  theme?: Theme;
  size?: { width: number; height: number };
}

async function open(view: View & PageOptions = {}): Promise<Page> {
  const { language = 'en-US', theme = 'light', size = sizes[0], ...options } = view;
  const { page } = await suite.open({
    ...options,
    colorScheme: theme,
    settings: { locale_mode: language, theme_mode: theme, ...options.settings },
    answers: { restore_list: { value: { entries: restoreEntries } }, ...options.answers },
  });
  page.setDefaultTimeout(5_000);
  await page.setViewportSize(size);
  await page.clock.setFixedTime(NOW * 1000);
  await page.goto(suite.server.origin);
  // The toolbar speaks the language of the settings once their read has answered.
  await button(page, texts[language].restore).waitFor();
  return page;
}

/** Waits until the stage's view has come in whole. */
const settled = (page: Page, stage: string, testId: string) =>
  page.waitForFunction(
    ([s, id]) => {
      const el = document.querySelector(`[data-stage="${s}"]`);
      if (!el?.querySelector(`[data-testid="${id}"]`)) return false;
      const style = getComputedStyle(el);
      return style.opacity === '1' && (style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
    },
    [stage, testId] as const,
  );

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });

async function toRestore(page: Page, language: Language): Promise<void> {
  await button(page, texts[language].restore).click();
  await settled(page, 'restore', 'restore-page');
  await sent(page, 'restore_list');
  await expect.poll(() => page.getByTestId('restore-body').getByRole('row').count()).toBeGreaterThan(5);
}

async function toResults(page: Page, language: Language): Promise<void> {
  await setAnswer(page, 'development_cache_scan', { held: true, value: { report } });
  const started = NOW * 1000;
  await button(page, texts[language].start).click();
  await sent(page, 'development_cache_scan');
  await page.clock.setFixedTime(started + 1_800);
  expect(await release(page, 'development_cache_scan')).toBe(1);
  await settled(page, 'results', 'results-page');
}

async function toSettings(page: Page): Promise<void> {
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
}

/**
 * The texts under `root` that are cut: an element that shows text, or one of
 * its ancestors up to `root`, clips content wider than itself.
 */
const cutTexts = (root: Locator) =>
  root.evaluate((top) => {
    const cut = new Set<string>();
    const walker = document.createTreeWalker(top, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.textContent?.trim();
      if (!text) continue;
      for (let el = node.parentElement; el; el = el.parentElement) {
        const style = getComputedStyle(el);
        if (style.display !== 'inline' && style.overflowX !== 'visible' && el.scrollWidth > el.clientWidth) {
          cut.add(`${text} (${el.scrollWidth} > ${el.clientWidth} px)`);
          break;
        }
        if (el === top) break;
      }
    }
    return [...cut];
  });

/** Each control shown in the drag strip's band that a press there would not reach. */
const controlsUnderStrip = (page: Page) =>
  page.evaluate(() => {
    const covered: string[] = [];
    for (const el of document.querySelectorAll<HTMLElement>('button, [role="switch"], [role="checkbox"], a[href], input, select')) {
      const box = el.getBoundingClientRect();
      if (box.width === 0 || box.height === 0 || box.top >= 32 || box.bottom <= 0) continue;
      const x = box.left + box.width / 2;
      for (let y = Math.max(box.top, 0) + 1; y < Math.min(box.bottom, 32); y += 4) {
        const stack = document.elementsFromPoint(x, y);
        // A control its scroll area clips away is not drawn there at all.
        if (!stack.some((e) => el.contains(e))) continue;
        if (!el.contains(stack[0]!)) {
          covered.push(el.getAttribute('aria-label') ?? el.textContent ?? el.tagName);
          break;
        }
      }
    }
    return covered;
  });

describe('every control can be pressed', () => {
  it('a switch scrolled to the top of the settings view switches instead of dragging the window', async () => {
    const page = await open();
    await toSettings(page);
    // A save's status card makes the tab taller; then a switch is scrolled 8 px
    // below the top edge of the area it scrolls in.
    await page.getByRole('switch', { name: 'Enable or disable Rust scan', exact: true }).click();
    await page.getByTestId('settings-status').waitFor();
    const target = await page.getByRole('switch').evaluateAll((switches) => {
      for (const el of switches) {
        let area = el.parentElement;
        while (area && !(area.scrollHeight > area.clientHeight && getComputedStyle(area).overflowY === 'auto')) area = area.parentElement;
        if (!area) continue;
        const want = area.scrollTop + el.getBoundingClientRect().top - area.getBoundingClientRect().top - 8;
        if (want < 0 || want > area.scrollHeight - area.clientHeight) continue;
        area.scrollTop = want;
        const box = el.getBoundingClientRect();
        return { x: box.left + box.width / 2, y: box.top + 1, label: el.getAttribute('aria-label')! };
      }
      throw new Error('no switch scrolls to the top of its area');
    });
    expect(await controlsUnderStrip(page)).toEqual([]);
    const before = await page.getByRole('switch', { name: target.label, exact: true }).getAttribute('aria-checked');
    await page.mouse.click(target.x, target.y);
    await sent(page, 'config_update', 2);
    expect(await countOf(page, 'plugin:window|start_dragging')).toBe(0);
    expect(await page.getByRole('switch', { name: target.label, exact: true }).getAttribute('aria-checked')).not.toBe(before);
  });

  it('the Restore Center, scrolled, keeps every control out of the drag strip', async () => {
    for (const size of sizes) {
      const page = await open({ size });
      await toRestore(page, 'en-US');
      await page.getByTestId('restore-page').evaluate((root) => {
        for (const el of root.querySelectorAll<HTMLElement>('*')) el.scrollTop = el.scrollHeight;
      });
      await page.mouse.move(600, 400);
      await page.mouse.wheel(0, 3000);
      expect(await controlsUnderStrip(page)).toEqual([]);
      if (size !== sizes[sizes.length - 1]) await page.context().close();
    }
  });

  it.each(sizes)('the settings status card stays in view beside a scrolling rule list at $width x $height', async (size) => {
    const tabs = [
      ['Development', 'Rust'],
      ['AI', 'Gemini'],
      ['System', 'Docker'],
    ] as const;
    for (const [tab, title] of tabs) {
      const page = await open({ size });
      await toSettings(page);
      await page.getByTestId('settings-page').locator('nav').getByRole('button', { name: tab, exact: true }).click();
      await page.getByTestId('settings-rule-list').waitFor();
      await page.getByRole('switch', { name: `Enable or disable ${title} scan`, exact: true }).click();
      const status = page.getByTestId('settings-status');
      await expect.poll(() => status.textContent()).toBe(texts['en-US'].saved);
      const box = (await status.boundingBox())!;
      expect(box.y + box.height).toBeLessThanOrEqual(size.height);
      expect(
        await status.evaluate((el) =>
          el.contains(document.elementFromPoint(el.getBoundingClientRect().left + 8, el.getBoundingClientRect().top + 8)),
        ),
      ).toBe(true);
      // The tab as a whole does not scroll; a rule list taller than its room scrolls on its own.
      expect(await page.getByTestId('settings-content-scroll').evaluate((el) => el.scrollHeight - el.clientHeight)).toBeLessThanOrEqual(1);
      const list = await page
        .getByTestId('settings-rule-list')
        .evaluate((el) => ({ scroll: el.scrollHeight, client: el.clientHeight, overflow: getComputedStyle(el).overflowY }));
      expect(list.overflow).toBe('auto');
      if (tab === 'Development' && size.height === 680) expect(list.scroll).toBeGreaterThan(list.client);
      if (tab !== 'System') await page.context().close();
    }
  });

  it('the scan error banner keeps clear of the toolbar at every width', async () => {
    const page = await open({
      answers: { development_cache_scan: { error: 'Operation not permitted (os error 1): /Users/dev/Library/Mail: read_dir' } },
    });
    await button(page, texts['en-US'].start).click();
    const banner = page.getByRole('alert');
    await banner.waitFor();
    for (const width of [960, 1100, 1280, 1600, 1920]) {
      await page.setViewportSize({ width, height: 800 });
      const bannerBox = (await banner.boundingBox())!;
      for (const control of await page.getByTestId('window-toolbar').getByRole('button').all()) {
        const box = (await control.boundingBox())!;
        const apart =
          box.x + box.width <= bannerBox.x ||
          bannerBox.x + bannerBox.width <= box.x ||
          box.y + box.height <= bannerBox.y ||
          bannerBox.y + bannerBox.height <= box.y;
        expect(apart, `toolbar button over the banner at ${width} px`).toBe(true);
      }
    }
  });
});

describe('nothing is cut at the window sizes', () => {
  for (const size of sizes) {
    it.each(languages)(`at ${size.width} x ${size.height} in %s`, async (language) => {
      const tx = texts[language];
      // The start button's three labels: no scan folder, ready, and a scan that runs on behind the home view.
      let page = await open({ language, size, settings: { project_roots: [] } });
      expect(await cutTexts(page.getByTestId('workspace-idle-actions'))).toEqual([]);
      await page.context().close();

      page = await open({ language, size, answers: { development_cache_scan: { held: true, value: { report } } } });
      expect(await cutTexts(page.getByTestId('workspace-idle-actions'))).toEqual([]);
      expect(await cutTexts(page.getByTestId('workspace-scan-context'))).toEqual([]);
      await button(page, tx.start).click();
      await settled(page, 'scanning', 'workspace-scanning-command-strip');
      await button(page, tx.back).click();
      await settled(page, 'idle', 'workspace-idle-actions');
      expect(await page.getByTestId('workspace-idle-actions').textContent()).not.toBe(tx.start);
      expect(await cutTexts(page.getByTestId('workspace-idle-actions'))).toEqual([]);
      await page.context().close();

      page = await open({ language, size });
      await toResults(page, language);
      expect(await cutTexts(page.getByTestId('results-sidebar'))).toEqual([]);
      await page.context().close();

      page = await open({ language, size });
      await toRestore(page, language);
      expect(await cutTexts(page.getByRole('columnheader').first().locator('xpath=../..'))).toEqual([]);
      for (const cell of await page.getByTestId('restore-body').getByRole('row').first().getByRole('cell').all()) {
        expect(await cutTexts(cell)).toEqual([]);
      }
      expect(await cutTexts(page.getByRole('navigation', { name: tx.restore }))).toEqual([]);
      await page.context().close();

      page = await open({ language, size });
      await toSettings(page);
      expect(await cutTexts(page.getByTestId('settings-page').locator('nav'))).toEqual([]);
    });
  }
});

/**
 * Colour contrast as drawn: a colour painted over what lies under it, each
 * made opaque by painting it over the backgrounds of its ancestors, as a
 * canvas resolves any colour syntax the page uses.
 */
const contrastOf = (target: Locator, paint: 'border' | 'background' | 'ring') =>
  target.evaluate((el, what) => {
    const canvas = document.createElement('canvas').getContext('2d', { willReadFrequently: true })!;
    const rgba = (colour: string): number[] => {
      canvas.clearRect(0, 0, 1, 1);
      canvas.fillStyle = colour;
      canvas.fillRect(0, 0, 1, 1);
      const [r, g, b, a] = canvas.getImageData(0, 0, 1, 1).data;
      return [r!, g!, b!, a! / 255];
    };
    const over = (top: number[], under: number[]) => [0, 1, 2].map((i) => top[i]! * top[3]! + under[i]! * (1 - top[3]!)).concat(1);
    const backdrop = (from: Element | null): number[] => {
      const layers: number[][] = [];
      for (let e = from; e; e = e.parentElement) layers.push(rgba(getComputedStyle(e).backgroundColor));
      return layers.reverse().reduce((under, top) => over(top, under), [255, 255, 255, 1]);
    };
    const luminance = (c: number[]) => 0.2126 * lin(c[0]!) + 0.7152 * lin(c[1]!) + 0.0722 * lin(c[2]!);
    function lin(v: number) {
      const s = v / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    }
    const style = getComputedStyle(el);
    const under = backdrop(el.parentElement);
    let drawn: number[];
    if (what === 'background') drawn = over(rgba(style.backgroundColor), under);
    else if (what === 'border') drawn = over(rgba(style.borderTopColor), over(rgba(style.backgroundColor), under));
    else {
      // The widest shadow layer without offset or blur is the ring.
      const rings = [
        ...style.boxShadow.matchAll(/((?:rgba?|oklab|oklch|color|hsla?)\([^)]*\)|#[0-9a-f]+)\s+0px\s+0px\s+0px\s+(\d+(?:\.\d+)?)px/gi),
      ];
      const ring = rings.sort((a, b) => Number(b[2]) - Number(a[2]))[0];
      if (!ring) return 0;
      drawn = over(rgba(ring[1]!), under);
    }
    const [a, b] = [luminance(drawn), luminance(under)].sort((x, y) => y - x);
    return Math.round(((a! + 0.05) / (b! + 0.05)) * 100) / 100;
  }, paint);

describe('controls and focus stand out', () => {
  it.each(themes)('in the %s theme: unchecked boxes, off switches and the focus ring of buttons reach 3:1', async (theme) => {
    const page = await open({ theme, size: sizes[1], settings: { enabled_development_categories: ['Rust'] } });
    // An unticked Caution row of the results.
    await toResults(page, 'en-US');
    const caution = page.getByTestId('results-page').locator('[role="checkbox"][data-state="unchecked"]:not(:disabled)').first();
    await caution.waitFor();
    expect(await contrastOf(caution, 'border')).toBeGreaterThanOrEqual(3);

    // Buttons take focus from the keyboard; each one's ring against what it sits on.
    const back = page.getByTestId('results-header').getByRole('button', { name: 'Back', exact: true });
    await back.focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await expect.poll(() => back.evaluate((el) => el.matches(':focus-visible'))).toBe(true);
    await expect.poll(() => contrastOf(back, 'ring')).toBeGreaterThanOrEqual(3);

    // An unticked row of the Restore Center, and the focus ring of a filled button.
    await back.press('Enter');
    await settled(page, 'idle', 'workspace-idle-actions');
    await toRestore(page, 'en-US');
    const box = page.getByTestId('restore-body').getByRole('row').first().getByRole('checkbox');
    expect(await box.getAttribute('data-state')).toBe('unchecked');
    expect(await contrastOf(box, 'border')).toBeGreaterThanOrEqual(3);
    // Under the pointer the edge turns the accent colour, no fainter.
    await box.hover();
    await page.waitForTimeout(200);
    expect(await contrastOf(box, 'border')).toBeGreaterThanOrEqual(3);
    await box.click();
    const restore = button(page, 'Restore selected');
    await restore.focus();
    await page.keyboard.press('Shift+Tab');
    await page.keyboard.press('Tab');
    await expect.poll(() => restore.evaluate((el) => el.matches(':focus-visible'))).toBe(true);
    await expect.poll(() => contrastOf(restore, 'ring')).toBeGreaterThanOrEqual(3);

    // An off switch of the settings: its track against its card.
    await toSettings(page);
    const off = page.getByRole('switch', { name: 'Enable or disable Go scan', exact: true });
    expect(await off.getAttribute('aria-checked')).toBe('false');
    expect(await contrastOf(off, 'background')).toBeGreaterThanOrEqual(3);
  });
});
