import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { finding, GiB, historyEntry, MiB } from '../../src/testing/resultFixtures';
import type { DevelopmentCacheScanItem } from '../../src/lib/types';
import type { PageOptions } from './support/browser';
import { defaultSettings } from './support/fakeBackend';
import { cleanupProgress, countOf, emit, hasTokenColour, lastRequest, reclaimAnswer, release, scanReport, setAnswer } from './support/road';
import { described } from './support/described';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

const markupName = '<img src=x onerror="document.title=1">';
const markupPath = '/Users/me/lab/<b onclick=x>bold<b>/cache';

// 150 node_modules folders, largest first: n000 is the largest.
const nodeModules = Array.from({ length: 150 }, (_, i) => finding(`n${String(i).padStart(3, '0')}`, { size_bytes: (400 - i) * MiB }));
const items: DevelopmentCacheScanItem[] = [
  ...nodeModules,
  finding('danger', { name: '.cache', size_bytes: 2 * MiB, safety_level: 'Danger', path: '/Users/me/.cache/danger' }),
  finding('rust', { category: 'Rust', name: 'target', size_bytes: 60 * GiB, path: '/Users/me/work/app/target' }),
  finding('codex', { category: 'AiTools', ai_tool_key: 'codex', name: 'sessions', size_bytes: 9 * MiB, path: '/Users/me/.codex/sessions' }),
  finding('py', { category: 'Python', name: markupName, size_bytes: 5 * MiB, path: markupPath }),
];

const completed = scanReport(items, {
  total_file_count: 100,
  failed_path_count: 8,
  skipped_path_count: 4,
  failures: Array.from({ length: 7 }, (_, i) => ({
    path: `/Users/me/Library/p${i}`,
    message: `IO error for operation on /Users/me/Library/p${i}/inner: Operation not permitted (os error 1)`,
  })),
});

const entry = (started: number, trigger: string) =>
  historyEntry(started, trigger, {
    total_bytes: 7 * GiB,
    comparison_to_previous: { finding_count_delta: -2, total_bytes_delta: -2 * GiB },
  });
// 2026-03-07 at noon UTC; the later of two equal starts must not win.
const latestStart = 1_772_884_800;
const history = [
  entry(latestStart - 86_400, 'Older'),
  entry(latestStart, 'ManualDevelopmentCacheScan'),
  entry(latestStart, 'CleanupApply'),
];

/**
 * Opens the page in English with the fake clock in place and the scan's answer
 * (the report) held, and reaches the results view.
 */
async function start(options: PageOptions & { width?: number } = {}): Promise<Page> {
  const { page } = await suite.open({
    ...options,
    settings: {
      locale_mode: 'en-US',
      ai_tool_rules: defaultSettings.ai_tool_rules.map((r) => ({ ...r, cleanup_enabled: r.key !== 'codex' })),
      ...options.settings,
    },
    answers: {
      development_cache_scan: { held: true, value: { report: completed } },
      scheduled_scan_history: { value: { entries: history } },
      ...options.answers,
    },
  });
  await page.setViewportSize({ width: options.width ?? 1280, height: 800 });
  await page.goto(suite.server.origin);
  const startLabel = options.settings?.locale_mode === 'zh-CN' ? '开始扫描' : 'Start scan';
  await page.getByRole('button', { name: startLabel }).waitFor();
  await page.clock.install();
  await scanToResults(page, startLabel);
  return page;
}

/**
 * Starts a scan from the home view at a fixed page time and lets its report
 * arrive 1,800 ms later by that clock, so the view shows at once. Only the
 * page's date is scripted: timers and frames, and so the stage motion, run on.
 */
async function scanToResults(page: Page, startLabel = 'Start scan'): Promise<void> {
  const startedAt = Date.now();
  const before = await countOf(page, 'development_cache_scan');
  await page.clock.setFixedTime(startedAt);
  await page.getByRole('button', { name: startLabel }).click();
  await expect.poll(() => countOf(page, 'development_cache_scan')).toBe(before + 1);
  await page.clock.setFixedTime(startedAt + 1_800);
  expect(await release(page, 'development_cache_scan')).toBe(1);
  await page.waitForFunction(() => {
    const stage = document.querySelector('[data-stage="results"]');
    if (!stage?.querySelector('[data-testid="results-page"]')) return false;
    // Presses and hovers aim at the view once it has finished entering.
    const style = getComputedStyle(stage);
    return style.opacity === '1' && (style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
  });
}

/** The view leaves once its exit motion has run. */
const leaveResults = (page: Page) => page.waitForSelector('[data-testid="results-page"]', { state: 'detached' });

const checkState = async (box: Locator) => ((await box.isDisabled()) ? 'disabled' : await box.getAttribute('data-state'));
const select = (page: Page, label: string) => page.getByRole('checkbox', { name: `Select ${label}`, exact: true });
const footer = (page: Page) => page.getByTestId('results-footer');
// While the dialog is open the view behind it is hidden from assistive technology.
const releaseNow = (page: Page) => page.getByRole('button', { name: 'Release Now', exact: true, includeHidden: true });
const expand = (page: Page, label: string) => described(page, `Expand ${label} details`).click();
const inspectorPath = (page: Page) => page.getByTestId('results-inspector-path').textContent();
const tooltip = (page: Page) => page.getByRole('tooltip');

/** A press 1 px below the top edge of a control, where the window's drag strip must not reach. */
async function topEdge(page: Page, control: Locator): Promise<{ x: number; y: number; hit: boolean }> {
  const box = await control.boundingBox();
  if (!box) throw new Error('control not shown');
  const point = { x: box.x + box.width / 2, y: box.y + 1 };
  const hit = await control.evaluate((el, p) => el.contains(document.elementFromPoint(p.x, p.y)), point);
  return { ...point, hit };
}

describe('results view', () => {
  it('reviews a report: tooltips, check boxes, the row limit, the inspector, literal texts, and a header the drag strip does not cover', async () => {
    // On macOS, whose privacy settings withhold the refused paths.
    const page = await start({ answers: { full_disk_access_status: { value: { status: 'granted', granted: true, platform: 'macos' } } } });
    expect(await page.getByTestId('results-summary').textContent()).toBe('12 succeeded · 8 failed · 4 skipped · 1 min 5 sec');

    // The tooltips' rests are timed on a paused clock, resumed before the stage moves again.
    await page.clock.pauseAt((await page.evaluate(() => Date.now())) + 10);
    // History: opens after a 120 ms rest and shows the latest entry, the first of two equal starts.
    const historyButton = page.getByRole('button', { name: 'Recent scan history', exact: true });
    expect(await historyButton.getAttribute('title')).toBe('Recent scan history');
    await historyButton.hover();
    await page.clock.runFor(100);
    expect(await tooltip(page).count()).toBe(0);
    await page.clock.runFor(20);
    await expect
      .poll(() => tooltip(page).textContent())
      .toBe('Recent scan history3/7/2026Triggered: ManualDevelopmentCacheScan7 GiBFound 42 itemsChange since last scan: 2 GiB');

    // Permission: counts all seven refused paths and lists five of them, each the walked path.
    const permissionTitle = '7 paths were not counted because of macOS permissions';
    const permissionButton = page.getByRole('button', { name: permissionTitle, exact: true });
    expect(await permissionButton.getAttribute('title')).toBe(permissionTitle);
    // Several moves: a tooltip stays open while the pointer may still be heading for it.
    await page.mouse.move(640, 700, { steps: 4 });
    await page.clock.runFor(50);
    await permissionButton.hover();
    await page.clock.runFor(100);
    expect(await tooltip(page).count()).toBe(0);
    await page.clock.runFor(20);
    await expect.poll(() => tooltip(page).textContent()).toContain(permissionTitle);
    const tip = await tooltip(page).textContent();
    expect(tip).toContain('/Users/me/Library/p4/inner');
    expect(tip).not.toContain('/Users/me/Library/p5/inner');
    expect(tip?.endsWith('Open Full Disk Access settings')).toBe(true);
    expect(await page.locator('[data-radix-popper-content-wrapper] button').count()).toBe(0);
    await page.mouse.move(640, 700, { steps: 4 });
    await page.clock.resume();

    // Sidebar: eleven sources, the seven disabled ones dimmed.
    const sources = page.getByTestId('results-sidebar').getByRole('button');
    expect(await sources.count()).toBe(11);
    // Each is named by the title and size it shows; the catalogue's wording describes it.
    const source = (name: string | RegExp) => page.getByTestId('results-sidebar').getByRole('button', { name, exact: true });
    expect(await sources.first().getAttribute('aria-description')).toBe('Filter source Rust, 60 GiB');
    expect(await source('Rust 60 GiB').count()).toBe(1);
    const docker = source('Docker 0 GiB');
    expect(await docker.isDisabled()).toBe(true);
    expect(await docker.evaluate((el) => getComputedStyle(el).opacity)).toBe('0.35');

    // Inspector: with nothing expanded, the first listed group's first selected finding.
    expect(await inspectorPath(page)).toBe('/Users/me/work/app/target');
    await source(/^Node \/ Frontend /).click();
    expect(await source(/^Node \/ Frontend /).getAttribute('aria-current')).toBe('true');
    expect(await described(page, 'Collapse Node / Frontend details').getAttribute('aria-expanded')).toBe('true');
    expect(await inspectorPath(page)).toBe('/Users/me/work/n000/node_modules');

    // Default selection: every Safe finding that may be cleaned.
    expect(await checkState(select(page, 'Node / Frontend'))).toBe('checked');
    expect(await checkState(select(page, 'AI Tools'))).toBe('disabled');
    expect(await footer(page).textContent()).toContain('152 items selected');

    // The 120-row limit; only the rows in the list's view and a few more are drawn, down to the 120th at its end.
    await expand(page, 'node_modules');
    const findingRows = page.getByTestId('results-finding-row');
    await findingRows.first().waitFor();
    expect(await findingRows.count()).toBeLessThan(60);
    const scroller = page.getByTestId('results-category-list');
    await expect
      .poll(async () => {
        await scroller.evaluate((el) => el.scrollTo({ top: el.scrollHeight }));
        return findingRows.last().getAttribute('data-index');
      })
      .toBe('119');
    expect(await findingRows.count()).toBeLessThan(60);
    await page.getByTestId('results-findings-limit').waitFor();
    await scroller.evaluate((el) => el.scrollTo({ top: 0 }));
    expect(await page.getByTestId('results-findings-limit').textContent()).toBe(
      'Showing the first 120 items. The remaining 30 stay selected to avoid slow expansion.',
    );

    // A Danger finding ticked on its own row survives its group's click; one scan item is open at a time.
    await expand(page, '.cache');
    await expect.poll(() => page.getByTestId('results-finding-row').count()).toBe(1);
    expect(await checkState(select(page, '.cache'))).toBe('disabled');
    await select(page, '~/.cache/danger').click();
    expect(await checkState(select(page, '~/.cache/danger'))).toBe('checked');
    expect(await checkState(select(page, 'Node / Frontend'))).toBe('checked');
    await select(page, 'Node / Frontend').click();
    expect(await checkState(select(page, 'Node / Frontend'))).toBe('unchecked');
    expect(await checkState(select(page, '~/.cache/danger'))).toBe('checked');
    expect(await footer(page).textContent()).toContain('3 items selected');
    expect(await inspectorPath(page)).toBe('/Users/me/.cache/danger');

    // The path and the size of an enabled row are its box's labels; the inspector
    // follows the selection in size order, not the last click.
    const row = (id: string) => page.locator(`[data-testid="results-finding-row"][data-finding-id="${id}"]`);
    await expand(page, 'node_modules');
    await row('n001').locator('label').nth(1).click();
    await row('n003').locator('label').first().click();
    expect(await checkState(select(page, '~/work/n001/node_modules'))).toBe('checked');
    expect(await checkState(select(page, '~/work/n003/node_modules'))).toBe('checked');
    expect(await checkState(select(page, 'node_modules'))).toBe('indeterminate');
    expect(await inspectorPath(page)).toBe('/Users/me/work/n001/node_modules');
    // The scan item's box acts on all 150, the 30 rows not drawn too.
    await select(page, 'node_modules').click();
    expect(await checkState(select(page, 'Node / Frontend'))).toBe('checked');
    expect(await footer(page).textContent()).toContain('153 items selected');

    // A finding whose tool may not be cleaned: its box is disabled and its labels do nothing.
    // One group is open at a time; on a busy machine the other closes a frame later.
    await expand(page, 'AI Tools');
    await expect.poll(() => described(page, 'Collapse Node / Frontend details').count()).toBe(0);
    await expand(page, 'sessions');
    expect(await checkState(select(page, '~/.codex/sessions'))).toBe('disabled');
    await row('codex').locator('label').first().click();
    expect(await checkState(select(page, '~/.codex/sessions'))).toBe('disabled');
    expect(await row('codex').evaluate((el) => getComputedStyle(el).opacity)).toBe('0.65');

    // Names and paths from the disk are text, never markup.
    await expand(page, 'Python');
    await expand(page, markupName);
    await expect.poll(() => page.getByTestId('results-page').textContent()).toContain(markupName);
    expect(await row('py').textContent()).toContain('~/lab/<b onclick=x>bold<b>/cache');
    expect(await page.locator('[data-testid="results-page"] img, [data-testid="results-page"] b').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Open folder ~/lab/<b onclick=x>bold<b>/cache' }).count()).toBe(1);
    expect(await page.title()).not.toBe('1');

    // The header sits below the drag strip: its top edge takes presses, and Back and Scan again act.
    const header = page.getByTestId('results-header');
    for (const control of [
      historyButton,
      permissionButton,
      header.getByRole('button', { name: 'Back' }),
      header.getByRole('button', { name: 'Scan again' }),
    ]) {
      expect((await topEdge(page, control)).hit).toBe(true);
    }
    const back = await topEdge(page, header.getByRole('button', { name: 'Back' }));
    await page.mouse.click(back.x, back.y);
    await leaveResults(page);
    await scanToResults(page);
    const again = await topEdge(page, page.getByTestId('results-header').getByRole('button', { name: 'Scan again' }));
    await page.mouse.click(again.x, again.y);
    await expect.poll(() => countOf(page, 'development_cache_scan')).toBe(3);
    expect(await countOf(page, 'plugin:window|start_dragging')).toBe(0);
  });

  it('releases: the button waits for bytes and for every answer, and the dialog shows its three faces until left', async () => {
    const result = { success_count: 1, failed_count: 0, reclaimed_bytes: 3 * GiB, entries: [] };
    const page = await start({ width: 960, answers: { reclaim_apply: { held: true, value: { result } } } });
    const dialog = page.getByTestId('release-dialog');
    const blockedClose = async () => {
      await page.keyboard.press('Escape');
      await page.mouse.click(20, 400);
      expect(await dialog.count()).toBe(1);
    };

    expect(await releaseNow(page).isEnabled()).toBe(true);
    for (const group of ['Rust', 'Node / Frontend', 'Python']) await select(page, group).click();
    expect(await footer(page).textContent()).toContain('0 items selected');
    expect(await releaseNow(page).isDisabled()).toBe(true);
    await select(page, 'Rust').click();
    await releaseNow(page).click();

    // Running: the event moves the figures; nothing but the stop closes the dialog.
    await dialog.waitFor();
    expect(await dialog.getAttribute('data-status')).toBe('running');
    expect(await releaseNow(page).isDisabled()).toBe(true);
    await emit(
      page,
      'cleanup:progress',
      cleanupProgress(
        { type: 'Processing' },
        { total_items: 4, completed_items: 2, total_bytes: 100, completed_bytes: 40, current_item: '/Users/me/<i>x</i>' },
      ),
    );
    await expect.poll(() => page.getByTestId('release-percent').textContent()).toBe('43%');
    expect(await page.getByTestId('release-current-item').textContent()).toBe('/Users/me/<i>x</i>');
    expect(await dialog.textContent()).toContain('Remaining entries2');
    expect(await dialog.locator('i').count()).toBe(0);
    await blockedClose();

    // A stop closes it; the held answer still blocks a new release until it arrives.
    await dialog.getByRole('button', { name: 'Stop release' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await releaseNow(page).isDisabled()).toBe(true);
    expect(await release(page, 'reclaim_apply')).toBe(1);
    await expect.poll(() => releaseNow(page).isEnabled()).toBe(true);
    expect(await dialog.count()).toBe(0);

    // Done by the event while the answer is held: the event's bytes, never 0.
    await releaseNow(page).click();
    await dialog.waitFor();
    await emit(
      page,
      'cleanup:progress',
      cleanupProgress({ type: 'Completed' }, { total_items: 1, completed_items: 1, total_bytes: 5 * GiB, completed_bytes: 5 * GiB }),
    );
    await expect.poll(() => dialog.getAttribute('data-status')).toBe('done');
    expect(await page.getByTestId('release-reclaimed').textContent()).toBe('5 GiB');
    await blockedClose();
    await release(page, 'reclaim_apply');
    await expect.poll(() => page.getByTestId('release-reclaimed').textContent()).toBe('3 GiB');
    await dialog.getByRole('button', { name: 'Home' }).click();
    await leaveResults(page);
    expect(await dialog.count()).toBe(0);

    // Failed by the event while the answer is held: its text, shown literally.
    const failure = 'Permission denied: <i>/Users/me/work/app/target</i>';
    await setAnswer(page, 'reclaim_apply', { held: true, error: failure });
    await scanToResults(page);
    await releaseNow(page).click();
    await dialog.waitFor();
    await emit(page, 'cleanup:progress', cleanupProgress({ type: 'Failed', data: failure }, { total_items: 1 }));
    await expect.poll(() => dialog.getAttribute('data-status')).toBe('error');
    expect(await dialog.textContent()).toBe(`Release failed${failure}Home`);
    await blockedClose();
    await release(page, 'reclaim_apply');
    await expect.poll(() => dialog.textContent()).toBe(`Release failed${failure}Home`);
    await dialog.getByRole('button', { name: 'Home' }).click();
    await leaveResults(page);
    expect(await dialog.count()).toBe(0);
    expect(await countOf(page, 'reclaim_apply')).toBe(3);
    expect(await countOf(page, 'cancel_cleanup')).toBe(1);
  });
});

// Three node_modules folders and a Rust target, all Safe and so all selected.
const releasable = scanReport([
  finding('web', { size_bytes: 300 * MiB }),
  finding('api', { size_bytes: 200 * MiB }),
  finding('cli', { size_bytes: 100 * MiB }),
  finding('locked', { category: 'Rust', name: 'target', size_bytes: 2 * GiB, path: '/Users/me/work/locked/target' }),
]);
const lockedMessage = 'failed to move /Users/me/work/locked/target: Operation not permitted (os error 1)';
const outcome = (id: string, status: 'Succeeded' | 'Failed', bytes: number, message: string | null = null) => ({
  finding_id: id,
  status,
  path: releasable.items.find((i) => i.id === id)!.path,
  bytes,
  message,
});
const partlyFailed = {
  result: {
    success_count: 2,
    failed_count: 1,
    reclaimed_bytes: 500 * MiB,
    entries: [
      outcome('web', 'Succeeded', 300 * MiB),
      outcome('api', 'Succeeded', 200 * MiB),
      outcome('locked', 'Failed', 0, lockedMessage),
    ],
  },
};

const afterRelease = {
  'en-US': {
    failedLine: '1 release items failed',
    title: 'Release complete',
    openRestore: 'View Restore Center',
    back: 'Back',
    releaseNow: 'Release Now',
    select: (label: string) => `Select ${label}`,
    footer: ['1 items selected', '2 GiB will be freed'],
    node: 'Node / Frontend 0.1 GiB',
    rust: 'Rust 2 GiB',
    total: 'Total found2.1 GiB',
  },
  'zh-CN': {
    failedLine: '有 1 项释放失败',
    title: '释放完成！',
    openRestore: '查看恢复中心',
    back: '返回',
    releaseNow: '立即释放',
    select: (label: string) => `选择 ${label}`,
    footer: ['已选择 1 项', '2 GiB 可释放'],
    node: 'Node / Frontend 0.1 GiB',
    rust: 'Rust 2 GiB',
    total: '总发现2.1 GiB',
  },
};

const nodeGroup = (page: Page) => page.locator('[data-testid="results-group"][data-category="NodeFrontend"]');

/** Opens the Node group and its node_modules item, so that its findings are drawn. */
async function openNodeModules(page: Page): Promise<void> {
  await nodeGroup(page)
    .getByRole('button', { name: /^Node \/ Frontend / })
    .click();
  await nodeGroup(page)
    .getByRole('button', { name: /^node_modules / })
    .click();
}

/** The page in `language` at the results of `releasable`, its report answered at once. */
async function startReleasable(language: keyof typeof afterRelease, answers: PageOptions['answers']): Promise<Page> {
  const { page } = await suite.open({
    settings: { locale_mode: language },
    answers: { development_cache_scan: { value: { report: releasable } }, scheduled_scan_history: { value: { entries: [] } }, ...answers },
  });
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.clock.setFixedTime(Date.now());
  await page.goto(suite.server.origin);
  await page.getByTestId('workspace-idle-actions').getByRole('button').first().click();
  await page.waitForSelector('[data-stage="results"] [data-testid="results-page"]');
  return page;
}

const releaseCalls = async (page: Page) =>
  (await page.evaluate(() => (window as unknown as { __fake: { calls: { cmd: string; args?: { request?: unknown } }[] } }).__fake.calls))
    .filter((c) => c.cmd === 'reclaim_apply')
    .map((c) => (c.args?.request as { finding_ids: string[] }).finding_ids);

describe('results after a release', () => {
  it.each(['en-US', 'zh-CN'] as const)(
    'in %s: the done face names what failed and why, and back at the results only what is left shows',
    async (language) => {
      const tx = afterRelease[language];
      const page = await startReleasable(language, { reclaim_apply: { value: partlyFailed } });
      const row = (id: string) => page.locator(`[data-testid="results-finding-row"][data-finding-id="${id}"]`);
      // Leave cli out of the release.
      await openNodeModules(page);
      await row('cli').getByRole('checkbox').click();
      await page.getByRole('button', { name: tx.releaseNow, exact: true }).click();

      const dialog = page.getByTestId('release-dialog');
      await expect.poll(() => dialog.getAttribute('data-status')).toBe('done');
      expect(await dialog.getByRole('heading').textContent()).toBe(tx.title);
      // The warning look: the theme's warning colour on the icon, no check mark.
      const icon = dialog.locator('[data-face="done"] > span').first();
      expect(await hasTokenColour(icon, '--warning')).toBe(true);
      expect(await icon.locator('svg.lucide-check').count()).toBe(0);
      // Each failed item with its path and the answer's message, as a named list the keyboard reaches.
      const list = dialog.getByRole('list', { name: tx.failedLine, exact: true });
      expect(await list.getByRole('listitem').allInnerTexts()).toEqual([`~/work/locked/target\n${lockedMessage}`]);
      await expect
        .poll(async () => {
          await page.keyboard.press('Tab');
          return list.evaluate((el) => el === document.activeElement);
        })
        .toBe(true);

      // Through the Restore Center and back: the moved items are gone, the failed one stays ticked.
      await dialog.getByRole('button', { name: tx.openRestore, exact: true }).click();
      await page.waitForSelector('[data-stage="restore"] [data-testid="restore-page"]');
      await page.getByRole('button', { name: tx.back, exact: true }).click();
      await page.waitForSelector('[data-stage="results"] [data-testid="results-page"]');
      await expect.poll(() => page.getByTestId('results-sidebar').getByRole('button', { name: tx.node, exact: true }).count()).toBe(1);
      expect(await page.getByTestId('results-sidebar').getByRole('button', { name: tx.rust, exact: true }).count()).toBe(1);
      expect((await page.getByTestId('results-safety-sums').innerText()).replace(/\n/g, '')).toContain(tx.total);
      await openNodeModules(page);
      expect(
        await page.getByTestId('results-finding-row').evaluateAll((rows) => rows.map((r) => r.getAttribute('data-finding-id'))),
      ).toEqual(['cli']);
      expect(await page.getByRole('checkbox', { name: tx.select('Rust'), exact: true }).getAttribute('data-state')).toBe('checked');
      expect(await page.getByRole('checkbox', { name: tx.select('Node / Frontend'), exact: true }).getAttribute('data-state')).toBe(
        'unchecked',
      );
      const footerText = await footer(page).innerText();
      for (const part of tx.footer) expect(footerText).toContain(part);

      // "Release Now" acts on what is left.
      await page.getByRole('button', { name: tx.releaseNow, exact: true }).click();
      await expect.poll(() => releaseCalls(page)).toEqual([['web', 'api', 'locked'], ['locked']]);
    },
  );

  it('after a stop, what moved before it leaves and the rest stays selected', async () => {
    const page = await startReleasable('en-US', { reclaim_apply: { held: true, error: 'cleanup cancelled' } });
    await releaseNow(page).click();
    const dialog = page.getByTestId('release-dialog');
    await dialog.waitFor();
    // What the restore area holds by then: web moved by this release, cli by one an hour before.
    const at = Math.floor((await page.evaluate(() => Date.now())) / 1000);
    const held = (path: string, deletedAt: number) => ({
      id: `t-${deletedAt}`,
      original_path: path,
      payload_path: 'payload',
      rule_id: 'development_cache_node_frontend',
      title: 'node_modules',
      size_bytes: 300 * MiB,
      file_count: 2,
      deleted_at: deletedAt,
      expires_at: deletedAt + 86_400,
      risk_level: 'Safe',
      safety_level: 'Safe',
    });
    await setAnswer(page, 'restore_list', {
      value: { entries: [held('/Users/me/work/web/node_modules', at), held('/Users/me/work/cli/node_modules', at - 3600)] },
    });
    await dialog.getByRole('button', { name: 'Stop release' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await footer(page).innerText()).toContain('4 items selected');
    await release(page, 'reclaim_apply');
    await expect.poll(async () => (await footer(page).innerText()).includes('3 items selected')).toBe(true);
    expect(await countOf(page, 'restore_list')).toBe(1);
    expect(await page.getByTestId('results-sidebar').getByRole('button', { name: 'Node / Frontend 0.3 GiB', exact: true }).count()).toBe(1);
    await releaseNow(page).click();
    await expect
      .poll(() => releaseCalls(page))
      .toEqual([
        ['web', 'api', 'cli', 'locked'],
        ['api', 'cli', 'locked'],
      ]);
  });
});

describe('what the results name', () => {
  // A home neither under /home nor under /Users, a folder beside it that
  // begins with its name, and an item made by listing /tmp.
  const home = '/var/home/ann';
  const claude = finding('claude-tmp', {
    category: 'AiTools',
    ai_tool_key: 'claude',
    name: 'Claude Code temporary files',
    path: '/tmp/claude-*',
    reclaim_paths: ['/tmp/claude-1234', '/tmp/claude-abcd'],
    size_bytes: 3.2 * MiB,
  });
  const mine = finding('nm-ann', { path: `${home}/work/app/node_modules`, size_bytes: 999 * 1024 });
  const beside = finding('nm-anna', { path: '/var/home/anna/work/app/node_modules', size_bytes: 51 * MiB, safety_level: 'Caution' });
  const texts = {
    'en-US': {
      expand: (label: string) => `Expand ${label} details`,
      aiTools: 'AI Tools',
      select: (label: string) => `Select ${label}`,
      open: (path: string) => `Open folder ${path}`,
      more: (path: string, count: number) => `${path} and ${count} more`,
      free: '4.2 MB will be freed',
      release: 'Release Now',
      done: 'Reclaimed 3.2 MB of space',
    },
    'zh-CN': {
      expand: (label: string) => `展开 ${label} 详情`,
      aiTools: 'AI 工具',
      select: (label: string) => `选择 ${label}`,
      open: (path: string) => `打开文件夹 ${path}`,
      more: (path: string, count: number) => `${path} 及另外 ${count} 个路径`,
      free: '4.2 MB 可释放',
      release: '立即释放',
      done: '成功释放 3.2 MB 空间',
    },
  };

  it.each(['en-US', 'zh-CN'] as const)('in %s: each moved path of a pattern item, the home as "~", and small sizes', async (language) => {
    const tx = texts[language];
    const page = await start({
      settings: { locale_mode: language },
      answers: {
        home_folder: { value: home },
        development_cache_scan: { held: true, value: { report: scanReport([beside, claude, mine]) } },
        reclaim_apply: { value: reclaimAnswer({ 'claude-tmp': 3.2 * MiB }) },
      },
    });
    const press = (name: string) => page.getByRole('button', { name, exact: true }).click();
    const row = (id: string) => page.locator(`[data-testid="results-finding-row"][data-finding-id="${id}"]`);
    expect(await footer(page).textContent()).toContain(tx.free);

    // The pattern item: one line per moved path, none of them the pattern.
    await described(page, tx.expand(tx.aiTools)).click();
    await described(page, tx.expand('Claude Code temporary files')).click();
    expect(await row('claude-tmp').locator('label').allTextContents()).toEqual(['/tmp/claude-1234', '3.2 MB', '/tmp/claude-abcd']);
    expect(
      await page.getByRole('checkbox', { name: tx.select(tx.more('/tmp/claude-1234', 1)), exact: true }).getAttribute('data-state'),
    ).toBe('checked');
    expect(await page.getByTestId('results-inspector-path').locator('li').allTextContents()).toEqual([
      '/tmp/claude-1234',
      '/tmp/claude-abcd',
    ]);
    expect(await page.evaluate(() => document.body.innerHTML.includes('claude-*'))).toBe(false);
    await row('claude-tmp').locator('label').nth(2).hover();
    await expect.poll(() => tooltip(page).textContent()).toBe('/tmp/claude-abcd');
    await press(tx.open('/tmp/claude-abcd'));
    await expect.poll(() => lastRequest(page, 'open_path')).toEqual({ path: '/tmp/claude-abcd' });

    // The home the backend named is "~"; the folder beside it is not.
    await described(page, tx.expand('Node / Frontend')).click();
    await described(page, tx.expand('node_modules')).click();
    expect(await row('nm-ann').locator('label').allTextContents()).toEqual(['~/work/app/node_modules', '999 KB']);
    expect(await row('nm-anna').locator('label').allTextContents()).toEqual(['/var/home/.../app/node_modules', '51 MB']);
    expect(await page.getByRole('checkbox', { name: tx.select('/var/home/anna/work/app/node_modules'), exact: true }).count()).toBe(1);
    expect(await page.getByRole('checkbox', { name: tx.select('~/work/app/node_modules'), exact: true }).count()).toBe(1);

    await page.getByRole('checkbox', { name: tx.select('~/work/app/node_modules'), exact: true }).click();
    await page.getByRole('button', { name: tx.release, exact: true }).click();
    await expect.poll(() => page.getByTestId('release-dialog').getAttribute('data-status')).toBe('done');
    expect(await page.getByTestId('release-dialog').textContent()).toContain(tx.done);
    expect(await lastRequest(page, 'reclaim_apply')).toEqual({ finding_ids: ['claude-tmp'], mode: 'MoveToTrash' });
  });
});
