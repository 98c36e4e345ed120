// The Restore Center: reached from the toolbar, it lists the restore area
// once per showing and restores or permanently deletes the selected items.
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { RestoreEntry } from '../../src/lib/types';
import type { PageOptions } from './support/browser';
import {
  countOf,
  displayFrame,
  hasTokenColour,
  lastRequest,
  release,
  runStageMotionOnPageClock,
  sent,
  setAnswer,
  soon,
  stepToStage,
} from './support/road';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;
// 2026-03-07 12:00:00 UTC, the page clock's time once the workspace is shown.
const NOW = 1_772_884_800;
const HOUR = 3600;
const DAY = 24 * HOUR;

function restoreEntry(id: string, over: Partial<RestoreEntry> = {}): RestoreEntry {
  return {
    id,
    original_path: `/Users/me/work/${id}`,
    payload_path: 'payload',
    rule_id: 'rust_target_dir',
    title: id,
    size_bytes: GiB,
    file_count: 3,
    deleted_at: NOW - HOUR,
    expires_at: NOW + 3 * DAY,
    risk_level: 'Safe',
    safety_level: 'Safe',
    ...over,
  };
}

const markupTitle = '<img src=x onerror="document.title=1">';
const markupPath = '/Users/me/lab/<b onclick=x>bold</b>/cache';

// Newest first, as the area lists them.
const entries: RestoreEntry[] = [
  restoreEntry('go-mod', {
    rule_id: 'go_pkg_mod',
    title: 'pkg/mod',
    size_bytes: GiB / 2,
    original_path: '/Users/me/go/pkg/mod',
    expires_at: NOW + 25 * HOUR + 1800,
  }),
  restoreEntry('rust-a', {
    title: 'target',
    size_bytes: 2 * GiB,
    original_path: '/Users/me/work/a/b/c/d/app/target',
    safety_level: 'Caution',
  }),
  restoreEntry('dev-node', {
    rule_id: 'development_cache_node_frontend',
    title: 'node_modules',
    size_bytes: 20 * MiB,
    safety_level: 'Danger',
    expires_at: NOW + 30,
  }),
  restoreEntry('go-bin', { rule_id: 'go_binaries', title: 'bin', size_bytes: GiB, deleted_at: NOW - DAY }),
  restoreEntry('markup', { rule_id: 'trash_empty', title: markupTitle, size_bytes: 100 * MiB, original_path: markupPath }),
];

const texts = {
  'en-US': {
    restoreCenter: 'Restore Center',
    back: 'Back',
    row: (title: string) => `Select restore item ${title}`,
    selectAll: 'Select all',
    refresh: 'Refresh',
    restore: 'Restore selected',
    restoring: 'Restoring...',
    delete: 'Delete selected',
    heading: 'Restore items',
    subtitle: 'Review, restore, or permanently delete items kept during cleanup',
    columns: ['Name', 'Type', 'Size', 'Moved in', 'Deletes in'],
    sources: ['Restore Center items\n5 · 3.6 GiB', 'Rust\n1 · 2 GiB', 'Go\n2 · 1.5 GiB', 'Trash\n1 · 0.1 GiB', 'Unknown source\n1 · 20 MB'],
    footer: ['Selected', '2 · 3 GiB'],
    badges: ['Safe', 'Caution', 'Danger', 'Safe', 'Safe'],
    countdowns: ['1d 1h left', '3d 0h left', '1m left', '3d 0h left', '3d 0h left'],
    movedIn: '03/07/2026, 11:00:00',
    purgeAt: 'Permanently deletes at 03/10/2026, 12:00:00',
    dialog: [
      'Delete Restore Center items?',
      'Permanently delete 2 selected Restore Center items (3 GiB). This cannot be undone.',
      'Cancel',
      'Permanently delete',
    ],
    restored: 'Restored 1 items',
    emptyTitle: 'No restorable items',
  },
  'zh-CN': {
    restoreCenter: '恢复中心',
    back: '返回',
    row: (title: string) => `选择恢复项目 ${title}`,
    selectAll: '全选',
    refresh: '刷新',
    restore: '恢复所选',
    restoring: '恢复中…',
    delete: '永久删除所选',
    heading: '恢复项目',
    subtitle: '查看、恢复或永久删除清理时保留的项目',
    columns: ['名称', '类型', '大小', '回收时间', '彻底删除倒计时'],
    sources: ['恢复中心项目\n5 · 3.6 GiB', 'Rust\n1 · 2 GiB', 'Go\n2 · 1.5 GiB', '废纸篓\n1 · 0.1 GiB', '未知来源\n1 · 20 MB'],
    footer: ['已选择', '2 · 3 GiB'],
    badges: ['Safe', 'Caution', 'Danger', 'Safe', 'Safe'],
    countdowns: ['剩 1 天 1 小时', '剩 3 天 0 小时', '剩 1 分钟', '剩 3 天 0 小时', '剩 3 天 0 小时'],
    movedIn: '2026/03/07 11:00:00',
    purgeAt: '将于 2026/03/10 12:00:00 彻底删除',
    dialog: ['删除恢复中心项目？', '永久删除选中的 2 个恢复中心项目（3 GiB）。此操作无法撤销。', '取消', '永久删除'],
    restored: '已恢复 1 项',
    emptyTitle: '没有可恢复项目',
  },
};
type Language = keyof typeof texts;
const en = texts['en-US'];

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const row = (page: Page, title: string, language: Language = 'en-US') =>
  page.getByRole('row', { name: texts[language].row(title), exact: true });
const rowBox = (page: Page, title: string) => row(page, title).getByRole('checkbox');
const sources = (page: Page, language: Language = 'en-US') =>
  page.getByRole('navigation', { name: texts[language].restoreCenter }).getByRole('button');
const source = (page: Page, label: string) => sources(page).filter({ hasText: label });
const selectAll = (page: Page) => page.getByRole('checkbox', { name: en.selectAll, exact: true });
const footerFigures = (page: Page) => page.getByTestId('restore-selected-figures').textContent();
const dialog = (page: Page) => page.getByRole('alertdialog');

/** The titles of the rows shown, in order, with their check marks. */
const rowsShown = (page: Page) =>
  page
    .getByTestId('restore-body')
    .getByRole('row')
    .evaluateAll((rows) =>
      rows.map(
        (r) =>
          `${r.querySelector('[role="checkbox"]')?.getAttribute('aria-checked') === 'true' ? '[x] ' : ''}${r.querySelector('.font-semibold')?.textContent}`,
      ),
    );

const restoreCalls = async (page: Page, cmd: string) =>
  (await page.evaluate(() => (window as unknown as { __fake: { calls: { cmd: string; args?: { request?: unknown } }[] } }).__fake.calls))
    .filter((c) => c.cmd === cmd)
    .map((c) => c.args?.request);

/**
 * Opens the workspace with the page's date standing at NOW and reaches the
 * Restore Center through the toolbar. With `paused`, the page clock stands
 * still too and only the test moves it; otherwise timers and frames run on.
 */
async function openRestore(options: PageOptions & { language?: Language; paused?: boolean } = {}): Promise<Page> {
  const language = options.language ?? 'en-US';
  const { page } = await suite.open({
    ...options,
    settings: { locale_mode: language, ...options.settings },
    answers: { restore_list: { value: { entries } }, ...options.answers },
  });
  page.setDefaultTimeout(5_000);
  if (options.paused) {
    await runStageMotionOnPageClock(page);
    await page.clock.install({ time: (NOW - 20) * 1000 });
  } else {
    await page.clock.setFixedTime(NOW * 1000);
  }
  await page.goto(suite.server.origin);
  await page.waitForSelector('[data-testid="workspace"]');
  if (options.paused) {
    await page.clock.pauseAt(NOW * 1000);
    await stepToStage(page, 'idle');
  }
  await enter(page, language, !!options.paused);
  return page;
}

/** Presses the toolbar's Restore Center button and waits until the view has come in and listed the area. */
async function enter(page: Page, language: Language = 'en-US', paused = true): Promise<void> {
  const before = await countOf(page, 'restore_list');
  await button(page, texts[language].restoreCenter).click();
  if (paused) {
    // The view's code comes in behind a loading face that the page holds for a
    // moment of its own clock, so the clock moves on until the view is there.
    for (let i = 0; (await page.getByTestId('restore-page').count()) === 0; i++) {
      if (i === 40) throw new Error('the Restore Center did not come in');
      await page.clock.runFor(50);
      await displayFrame(page);
    }
    await stepToStage(page, 'restore');
  } else {
    await page.waitForFunction(() => {
      const stage = document.querySelector('[data-stage="restore"]');
      if (!stage?.querySelector('[data-testid="restore-page"]')) return false;
      const style = getComputedStyle(stage);
      return style.opacity === '1' && (style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
    });
  }
  await sent(page, 'restore_list', before + 1);
}

describe('Restore Center', () => {
  it.each(['en-US', 'zh-CN'] as const)('in %s: texts, groups, rows, countdowns and the confirmation', async (language) => {
    const tx = texts[language];
    const page = await openRestore({
      language,
      answers: { restore_list: { value: { entries } }, restore_apply: { value: { succeeded: ['rust-a'], failed: [] } } },
    });
    expect(await page.getByRole('heading', { name: tx.heading }).count()).toBe(1);
    expect(await page.getByText(tx.subtitle, { exact: true }).count()).toBe(1);
    expect(await page.getByRole('columnheader').allInnerTexts()).toEqual(['', ...tx.columns.map((c) => c.toUpperCase()), '']);
    // The listing's answer is drawn in a deferred render, after the frame.
    await expect.poll(() => sources(page, language).allInnerTexts()).toEqual(tx.sources);
    expect(await sources(page, language).first().getAttribute('aria-current')).toBe('true');

    const body = page.getByTestId('restore-body');
    const cells = async (n: number) =>
      body.getByRole('row').evaluateAll((rows, i) => rows.map((r) => r.querySelectorAll('[role="cell"]')[i]!.textContent), n);
    await expect.poll(() => cells(2)).toEqual(tx.badges);
    expect(await cells(3)).toEqual(['0.5 GiB', '2 GiB', '20 MB', '1 GiB', '0.1 GiB']);
    expect(await cells(5)).toEqual(tx.countdowns);
    const rust = row(page, 'target', language);
    expect(await rust.getByRole('cell').nth(4).textContent()).toBe(tx.movedIn);
    expect(await rust.getByRole('cell').nth(5).locator('span').getAttribute('title')).toBe(tx.purgeAt);
    expect(await rust.getByRole('cell').nth(1).innerText()).toBe('target\n~/work/a/.../app/target');
    expect(await rust.getAttribute('title')).toBe('/Users/me/work/a/b/c/d/app/target');

    // Markup from the disk is shown as it is written.
    const markup = row(page, markupTitle, language);
    expect(await markup.getByRole('cell').nth(1).innerText()).toBe(`${markupTitle}\n~/lab/<b onclick=x>bold</b>/cache`);
    expect(await page.locator('[data-testid="restore-page"] img, [data-testid="restore-page"] b').count()).toBe(0);
    expect(await page.title()).not.toBe('1');

    await rust.click();
    await row(page, 'bin', language).getByRole('checkbox').click();
    expect(await page.getByTestId('restore-selection').innerText()).toBe(tx.footer.join('\n') + `\n${tx.restore}\n${tx.delete}`);
    await button(page, tx.delete).click();
    await dialog(page).waitFor();
    expect((await dialog(page).innerText()).split(/\n+/)).toEqual(tx.dialog);
    await page.keyboard.press('Escape');
    await soon(() => dialog(page).count()).toBe(0);
    await button(page, tx.restore).click();
    await soon(() => page.getByTestId('restore-result').textContent()).toBe(tx.restored);
  });

  it('selects by row, check box and select all under a filter, and restores the selection in order', async () => {
    const page = await openRestore({
      answers: {
        restore_list: { value: { entries } },
        restore_apply: {
          held: true,
          value: { succeeded: ['go-bin', 'rust-a'], failed: [['go-mod', 'restore target already exists: /Users/me/go/pkg/mod']] },
        },
      },
    });
    expect(await countOf(page, 'restore_list')).toBe(1);
    expect([await button(page, en.restore).isDisabled(), await button(page, en.delete).isDisabled()]).toEqual([true, true]);

    // A row press and its own check box toggle once each.
    await row(page, 'target').click();
    await rowBox(page, 'bin').click();
    expect(await rowsShown(page)).toEqual(['pkg/mod', '[x] target', 'node_modules', '[x] bin', markupTitle]);
    await rowBox(page, 'bin').click();
    expect(await rowsShown(page)).toEqual(['pkg/mod', '[x] target', 'node_modules', 'bin', markupTitle]);

    // Select all on the Go group selects only Go; the footer counts the hidden Rust entry too.
    // The table follows a filter a moment after the press.
    await source(page, 'Go').click();
    await soon(() => rowsShown(page)).toEqual(['pkg/mod', 'bin']);
    expect(await selectAll(page).getAttribute('aria-checked')).toBe('false');
    await rowBox(page, 'bin').click();
    expect(await selectAll(page).getAttribute('aria-checked')).toBe('mixed');
    await selectAll(page).click();
    expect(await rowsShown(page)).toEqual(['[x] pkg/mod', '[x] bin']);
    expect(await footerFigures(page)).toBe('3 · 3.5 GiB');
    await selectAll(page).click();
    expect(await footerFigures(page)).toBe('1 · 2 GiB');
    await selectAll(page).click();
    await source(page, 'Restore Center items').click();
    await soon(() => rowsShown(page)).toEqual(['[x] pkg/mod', '[x] target', 'node_modules', '[x] bin', markupTitle]);

    // Back to the Go group, then Restore selected twice in a row: one call, in selection order.
    await source(page, 'Go').click();
    await button(page, en.restore).dblclick();
    await sent(page, 'restore_apply');
    expect(await lastRequest(page, 'restore_apply')).toEqual({ trash_ids: ['rust-a', 'go-mod', 'go-bin'] });

    // While it runs only Back and the source buttons work.
    expect(await page.getByRole('button', { name: en.restoring, exact: true }).isDisabled()).toBe(true);
    const disabled = async () =>
      Promise.all([button(page, en.delete), button(page, en.refresh), selectAll(page), rowBox(page, 'bin')].map((b) => b.isDisabled()));
    expect(await disabled()).toEqual([true, true, true, true]);
    expect(await row(page, 'bin').evaluate((r) => getComputedStyle(r).pointerEvents)).toBe('none');
    expect(await button(page, en.back).isDisabled()).toBe(false);
    await source(page, 'Rust').click();
    await source(page, 'Go').click();
    expect(await countOf(page, 'restore_apply')).toBe(1);

    // Partly failed: the banner counts both, the failed entry stays listed and selected.
    await release(page, 'restore_apply');
    await soon(() => page.getByTestId('restore-result').textContent()).toBe('Restored 2 items, 1 failed');
    expect(await rowsShown(page)).toEqual(['[x] pkg/mod']);
    expect(await footerFigures(page)).toBe('1 · 0.5 GiB');
    expect(await button(page, en.restore).isDisabled()).toBe(false);

    // Restoring the group's last entry hands the view back to all entries.
    await setAnswer(page, 'restore_apply', { value: { succeeded: ['go-mod'], failed: [] } });
    await button(page, en.restore).click();
    await soon(() => page.getByTestId('restore-result').textContent()).toBe('Restored 1 items');
    expect(await rowsShown(page)).toEqual(['node_modules', markupTitle]);
    expect(await sources(page).allInnerTexts()).toEqual([
      'Restore Center items\n2 · 0.1 GiB',
      'Trash\n1 · 0.1 GiB',
      'Unknown source\n1 · 20 MB',
    ]);
    expect(await sources(page).first().getAttribute('aria-current')).toBe('true');
    // No action lists the area again by itself.
    expect(await countOf(page, 'restore_list')).toBe(1);
  });

  it('deletes through the confirmation only, with the figures taken when it was asked for', async () => {
    const page = await openRestore({
      answers: {
        restore_list: { value: { entries } },
        restore_delete: {
          value: {
            succeeded: [],
            failed: [
              ['rust-a', 'x'],
              ['go-bin', 'y'],
            ],
          },
        },
      },
    });
    await row(page, 'target').click();
    await row(page, 'bin').click();
    await button(page, en.delete).click();
    const box = dialog(page);
    await box.waitFor();
    expect(await box.getByRole('button').allInnerTexts()).toEqual(['Cancel', 'Permanently delete']);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Cancel');

    // An outside press keeps it open; Escape and Cancel close it; none sends anything.
    await page.mouse.click(5, 600);
    expect(await box.count()).toBe(1);
    await page.keyboard.press('Escape');
    await soon(() => box.count()).toBe(0);
    await button(page, en.delete).click();
    await box.getByRole('button', { name: 'Cancel' }).click();
    await soon(() => box.count()).toBe(0);
    expect(await countOf(page, 'restore_delete')).toBe(0);

    await button(page, en.delete).click();
    expect(await box.innerText()).toContain('Permanently delete 2 selected Restore Center items (3 GiB).');
    await box.getByRole('button', { name: 'Permanently delete' }).click();
    await sent(page, 'restore_delete');
    await soon(() => page.getByTestId('restore-result').textContent()).toBe('Deleted 0 items, 2 failed');
    expect(await box.count()).toBe(0);
    expect(await restoreCalls(page, 'restore_delete')).toEqual([{ trash_ids: ['rust-a', 'go-bin'] }]);
    expect(await rowsShown(page)).toEqual(['pkg/mod', '[x] target', 'node_modules', '[x] bin', markupTitle]);

    // A failed call as a whole: its text in the banner, list and selection kept.
    await setAnswer(page, 'restore_delete', { error: 'failed to lock service: poisoned' });
    await button(page, en.delete).click();
    await box.getByRole('button', { name: 'Permanently delete' }).click();
    await soon(() => page.getByRole('alert').textContent()).toBe('failed to lock service: poisoned');
    expect(await page.getByTestId('restore-result').count()).toBe(0);
    expect(await footerFigures(page)).toBe('2 · 3 GiB');
  });

  it('shows a failed listing, the empty area, and lists again on Refresh', async () => {
    const page = await openRestore({ answers: { restore_list: { error: 'failed to parse manifest: /Users/me/.vantor/x/manifest.json' } } });
    await soon(() => page.getByRole('alert').textContent()).toBe('failed to parse manifest: /Users/me/.vantor/x/manifest.json');
    expect(await page.getByTestId('restore-body').innerText()).toBe('');
    expect(await sources(page).allInnerTexts()).toEqual(['Restore Center items\n0 · 0 GiB']);
    expect(await selectAll(page).isDisabled()).toBe(true);

    await setAnswer(page, 'restore_list', { value: { entries: [] } });
    await button(page, en.refresh).click();
    await page.getByText(en.emptyTitle).waitFor();
    expect(await page.getByRole('alert').count()).toBe(0);
    expect(await sources(page).allInnerTexts()).toEqual(['Restore Center items\n0 · 0 GiB']);

    // A held listing: the line above the rows, and everything but Back and the sources disabled.
    await setAnswer(page, 'restore_list', { value: { entries }, held: true });
    await button(page, en.refresh).click();
    await page.getByText('Reading restorable items...').waitFor();
    expect(await button(page, en.refresh).isDisabled()).toBe(true);
    await release(page, 'restore_list');
    await soon(() => rowsShown(page)).toHaveLength(5);
    expect(await sources(page).allInnerTexts()).toEqual(texts['en-US'].sources);

    // A listing that lacks the filtered group goes back to all entries; the selection keeps what is still listed.
    await source(page, 'Trash').click();
    await row(page, markupTitle).click();
    await source(page, 'Go').click();
    await row(page, 'bin').click();
    await setAnswer(page, 'restore_list', {
      value: { entries: entries.filter((e) => e.id !== 'go-mod' && e.id !== 'go-bin') },
      held: true,
    });
    await button(page, en.refresh).click();
    await page.getByText('Reading restorable items...').waitFor();
    expect(await row(page, 'bin').evaluate((r) => getComputedStyle(r).opacity)).toBe('0.6');
    expect(await button(page, en.back).isDisabled()).toBe(false);
    await release(page, 'restore_list');
    await soon(() => rowsShown(page)).toEqual(['target', 'node_modules', `[x] ${markupTitle}`]);
    expect(await sources(page).first().getAttribute('aria-current')).toBe('true');
    expect(await countOf(page, 'restore_list')).toBe(4);

    // A long area: the body draws the rows in view, the table still counts them all.
    const many = Array.from({ length: 300 }, (_, i) => restoreEntry(`e${i}`, { title: `item ${i}`, size_bytes: MiB }));
    await setAnswer(page, 'restore_list', { value: { entries: many } });
    await button(page, en.refresh).click();
    await row(page, 'item 0').waitFor();
    expect(await page.getByRole('table').getAttribute('aria-rowcount')).toBe('301');
    expect(await row(page, 'item 299').count()).toBe(0);
    await page.getByTestId('restore-body').evaluate((b) => b.scrollTo({ top: b.scrollHeight }));
    await row(page, 'item 299').waitFor();
    expect(await row(page, 'item 299').getAttribute('aria-rowindex')).toBe('301');
    await selectAll(page).click();
    expect(await footerFigures(page)).toBe('300 · 0.3 GiB');
  });

  it('steps the countdowns by the clock while shown, lists again on every showing, and applies a late answer after Back', async () => {
    const page = await openRestore({
      paused: true,
      answers: { restore_list: { value: { entries: [restoreEntry('soon', { title: 'soon', expires_at: NOW + 90 })] } } },
    });
    // The view's one-second ticks, counted from the page's own timers.
    await page.evaluate(() => {
      const w = window as unknown as { __ticks: Set<unknown> };
      w.__ticks = new Set();
      const set = window.setInterval.bind(window);
      const clear = window.clearInterval.bind(window);
      window.setInterval = ((fn: TimerHandler, ms?: number, ...rest: unknown[]) => {
        const id = set(fn, ms, ...rest);
        if (ms === 1000) w.__ticks.add(id);
        return id;
      }) as typeof window.setInterval;
      window.clearInterval = ((id?: number) => {
        w.__ticks.delete(id);
        clear(id);
      }) as typeof window.clearInterval;
    });
    const countdown = () => row(page, 'soon').getByRole('cell').nth(5).textContent();
    const ticks = () => page.evaluate(() => (window as unknown as { __ticks: Set<unknown> }).__ticks.size);
    expect(await countdown()).toBe('2m left');

    // Shown again through Back: a fresh listing and a clock of its own.
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    expect(await ticks()).toBe(0);
    await enter(page);
    expect(await countOf(page, 'restore_list')).toBe(2);
    expect(await ticks()).toBe(1);
    await page.clock.runFor(31_000);
    expect(await countdown()).toBe('1m left');
    await page.clock.runFor(60_000);
    expect(await countdown()).toBe('Expired');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    expect(await ticks()).toBe(0);

    // Back while a restore runs: the store is reset, yet the late answer still applies,
    // so its failed entry is selected again once the view lists it.
    const two = [restoreEntry('one', { title: 'one' }), restoreEntry('two', { title: 'two' })];
    await setAnswer(page, 'restore_list', { value: { entries: two } });
    await setAnswer(page, 'restore_apply', { held: true, value: { succeeded: ['one'], failed: [['two', 'x']] } });
    await enter(page);
    await row(page, 'one').click();
    await row(page, 'two').click();
    await button(page, en.restore).click();
    await sent(page, 'restore_apply');
    await button(page, en.back).click();
    await stepToStage(page, 'idle');
    await release(page, 'restore_apply');
    await setAnswer(page, 'restore_list', { value: { entries: two.slice(1) } });
    await enter(page);
    await soon(() => rowsShown(page)).toEqual(['[x] two']);
    expect(await page.getByTestId('restore-result').count()).toBe(0);
    expect(await button(page, en.restore).isDisabled()).toBe(false);
  });

  it.each([
    ['en-US', 'Restored 1 items, 1 failed', 'Restored 0 items, 1 failed'],
    ['zh-CN', '已恢复 1 项，1 项失败', '已恢复 0 项，1 项失败'],
  ] as const)(
    'in %s: a restore that failed names each failed entry with its reason, in the warning look when some came back, the danger look when none did',
    async (language, some, none) => {
      const tx = texts[language];
      const taken = 'restore target already exists: /Users/me/go/pkg/mod';
      const page = await openRestore({
        language,
        answers: { restore_apply: { value: { succeeded: ['rust-a'], failed: [['go-mod', taken]] } } },
      });
      await row(page, 'target', language).click();
      await row(page, 'pkg/mod', language).click();
      await button(page, tx.restore).click();
      const banner = page.getByTestId('restore-outcome');
      await soon(() => page.getByTestId('restore-result').textContent()).toBe(some);
      expect(await hasTokenColour(page.getByTestId('restore-result'), '--warning')).toBe(true);
      expect(await banner.getAttribute('role')).toBe('alert');
      // Under the line, named by it: the entry's name, where it goes back to, and the answer's message.
      const list = page.getByRole('list', { name: some, exact: true });
      expect(await list.getByRole('listitem').allInnerTexts()).toEqual([`pkg/mod\n~/go/pkg/mod\n${taken}`]);
      expect(await list.getAttribute('tabindex')).toBe('0');

      // Nothing came back: the danger look.
      await setAnswer(page, 'restore_apply', { value: { succeeded: [], failed: [['go-mod', taken]] } });
      await button(page, tx.restore).click();
      await soon(() => page.getByTestId('restore-result').textContent()).toBe(none);
      expect(await hasTokenColour(page.getByTestId('restore-result'), '--danger')).toBe(true);
      expect(await page.getByRole('list', { name: none, exact: true }).getByRole('listitem').allInnerTexts()).toEqual([
        `pkg/mod\n~/go/pkg/mod\n${taken}`,
      ]);
    },
  );

  it.each([
    ['en-US', 'Permanently delete 2 selected Restore Center items (4.2 MB). This cannot be undone.', 'Restore Center items\n4 · 45.2 MB'],
    ['zh-CN', '永久删除选中的 2 个恢复中心项目（4.2 MB）。此操作无法撤销。', '恢复中心项目\n4 · 45.2 MB'],
  ] as const)(
    'in %s: the home the backend names is "~" on its own rows only, and small sizes are never 0 GiB',
    async (language, confirm, all) => {
      const home = '/var/home/ann';
      const node = (id: string, path: string, size_bytes: number) =>
        restoreEntry(id, { rule_id: 'node_node_modules_project', title: 'node_modules', original_path: path, size_bytes });
      const page = await openRestore({
        language,
        answers: {
          home_folder: { value: home },
          restore_list: {
            value: {
              entries: [
                node('a', `${home}/a/node_modules`, 3.2 * MiB),
                node('b', `${home}/b/node_modules`, 999 * 1024),
                node('c', `${home}/c/node_modules`, 1),
                node('d', '/var/home/anna/a/node_modules', 41 * MiB),
              ],
            },
          },
        },
      });
      const body = page.getByTestId('restore-body');
      const cell = (n: number) =>
        body
          .getByRole('row')
          .evaluateAll((rows, i) => rows.map((r) => (r.querySelectorAll('[role="cell"]')[i] as HTMLElement).innerText), n);
      await expect
        .poll(() => cell(1))
        .toEqual([
          'node_modules\n~/a/node_modules',
          'node_modules\n~/b/node_modules',
          'node_modules\n~/c/node_modules',
          'node_modules\n/var/home/anna/a/node_modules',
        ]);
      expect(await cell(3)).toEqual(['3.2 MB', '999 KB', '< 0.1 KB', '41 MB']);
      expect(await body.getByRole('row').first().getAttribute('title')).toBe(`${home}/a/node_modules`);
      expect(await sources(page, language).first().innerText()).toBe(all);

      const boxes = body.getByRole('checkbox');
      await boxes.nth(0).click();
      await boxes.nth(1).click();
      expect(await footerFigures(page)).toBe('2 · 4.2 MB');
      await button(page, texts[language].delete).click();
      expect(await dialog(page).getByText(confirm, { exact: true }).count()).toBe(1);
    },
  );
});
