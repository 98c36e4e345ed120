// The accessibility audit's walk (axe-core from npm) over every view, dialog
// face and settings tab, reached the way a user reaches them; on the way,
// where the focus goes after each change of view.
import AxeBuilder from '@axe-core/playwright';
import type { Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import { SETTINGS_TABS } from '../../../src/features/settings/settingsModel';
import { catalogues, type Language } from '../../../src/i18n/i18n';
import type { RestoreEntry } from '../../../src/lib/types';
import { described } from './described';
import {
  cleanupProgress,
  countOf,
  emit,
  finding,
  GiB,
  reclaimAnswer,
  release,
  scanProgress,
  scanReport,
  SCAN_PROGRESS,
  setAnswer,
  soon,
} from './road';
import { useBuiltPageSuite, type BuiltPageSuite } from './suite';

type Tree = { [name: string]: Tree | string };
/** A catalogue text with its placeholders filled in. */
function text(language: Language, key: string, values: Record<string, string | number> = {}): string {
  let node: Tree | string = catalogues[language] as Tree;
  for (const part of key.split('.')) node = (node as Tree)[part]!;
  return (node as string).replace(/\{\{(\w+)\}\}/g, (_m, name: string) => String(values[name]));
}

const NOW = 1_772_884_800;
const items = [
  finding('node-app', { size_bytes: 2 * GiB }),
  finding('rust-target', { category: 'Rust', name: 'target', size_bytes: 3 * GiB, path: '/Users/me/work/app/target' }),
  finding('py-venv', { category: 'Python', name: '.venv', safety_level: 'Caution', size_bytes: GiB, path: '/Users/me/work/py/.venv' }),
];
const entries: RestoreEntry[] = [
  {
    id: 'rust-a',
    original_path: '/Users/me/work/app/target',
    payload_path: 'payload',
    rule_id: 'rust_target_dir',
    title: 'target',
    size_bytes: 2 * GiB,
    file_count: 3,
    deleted_at: NOW - 3600,
    expires_at: NOW + 3 * 86_400,
    risk_level: 'Safe',
    safety_level: 'Safe',
  },
  {
    id: 'node-a',
    original_path: '/Users/me/work/web/node_modules',
    payload_path: 'payload',
    rule_id: 'node_node_modules_project',
    title: 'node_modules',
    size_bytes: GiB,
    file_count: 3,
    deleted_at: NOW - 7200,
    expires_at: NOW + 86_400,
    risk_level: 'Caution',
    safety_level: 'Caution',
  },
];

interface Violation {
  where: string;
  rule: string;
  impact: string;
  target: string;
  summary: string;
}

/** Waits until the page stands still: no finite animation or transition runs (the loaders turn for ever). */
async function still(page: Page): Promise<void> {
  await page.waitForFunction(() =>
    document.getAnimations().every((a) => a.playState !== 'running' || a.effect?.getTiming().iterations === Infinity),
  );
}

/** Waits for `stage` to be the one stage shown, its code in, entered and at rest. */
async function atStage(page: Page, stage: string): Promise<void> {
  await page.waitForFunction((name) => {
    const stages = [...document.querySelectorAll<HTMLElement>('[data-stage]')];
    const only = stages.length === 1 ? stages[0]! : null;
    if (only?.dataset.stage !== name || only.querySelector(':scope > [role="status"]')) return false;
    const style = getComputedStyle(only);
    return style.opacity === '1' && (style.transform === 'none' || style.transform === 'matrix(1, 0, 0, 1, 0, 0)');
  }, stage);
  await still(page);
}

/** What has the focus: a heading's level and text, or the element's role and name as far as the page tells. */
const focused = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null;
    if (!el || el === document.body) return 'body';
    if (/^H[1-6]$/.test(el.tagName)) return `${el.tagName.toLowerCase()} ${el.textContent}`;
    return `${el.getAttribute('role') ?? el.tagName.toLowerCase()} ${el.getAttribute('aria-label') ?? el.textContent}`;
  });

/** Runs axe on the page as it stands; also counts the view's level-one headings and main landmarks. */
async function audit(page: Page, where: string, out: Violation[], contrast: Violation[]): Promise<void> {
  await still(page);
  const marks = await page.evaluate(() => ({ h1: document.querySelectorAll('h1').length, main: document.querySelectorAll('main').length }));
  expect(marks, where).toEqual({ h1: 1, main: 1 });
  const result = await new AxeBuilder({ page: page as never })
    .withTags(['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'wcag22aa', 'best-practice', 'experimental'])
    .analyze();
  for (const v of result.violations)
    for (const node of v.nodes) {
      const record = {
        where,
        rule: v.id,
        impact: node.impact ?? v.impact ?? '',
        target: node.target.join(' '),
        summary: node.failureSummary ?? '',
      };
      // Text in the palette's own colours is left to the palette; what else is
      // reported must be of no more than minor weight.
      if (v.id === 'color-contrast') contrast.push(record);
      else if (record.impact !== 'minor') out.push(record);
    }
}

/**
 * Walks the page in `language` and `theme` from the home view through a scan,
 * its results, the three faces of the release dialog, the Restore Center and
 * its delete confirmation to the six settings tabs, with axe run on each;
 * the focus is checked after each change of view and inside the dialog.
 */
export async function auditWalk(suite: BuiltPageSuite, language: Language, theme: 'light' | 'dark'): Promise<void> {
  const t = (key: string, values?: Record<string, string | number>) => text(language, key, values);
  const other: Language = language === 'en-US' ? 'zh-CN' : 'en-US';
  const violations: Violation[] = [];
  const contrast: Violation[] = [];
  const { page } = await suite.open({
    colorScheme: theme,
    settings: { locale_mode: language },
    answers: {
      development_cache_scan: { held: true, value: { report: scanReport(items) } },
      reclaim_apply: { held: true, value: reclaimAnswer({ 'node-app': 2 * GiB, 'rust-target': 3 * GiB }) },
      restore_list: { value: { entries } },
      scheduled_scan_history: { value: { entries: [] } },
    },
  });
  const check = (where: string) => audit(page, where, violations, contrast);
  /** The view of `stage` is shown, with the focus on its heading. */
  const shown = async (stage: string, headingKey: string) => {
    await atStage(page, stage);
    await soon(() => focused(page)).toBe(`h1 ${t(headingKey)}`);
  };
  page.setDefaultTimeout(10_000);
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.goto(suite.server.origin);
  const start = page.getByRole('button', { name: t('workspace.common.startScan'), exact: true });
  await start.waitFor();
  expect(await page.evaluate(() => document.documentElement.lang)).toBe(language === 'en-US' ? 'en' : 'zh-CN');
  await shown('idle', 'workspace.idle.availableSpace');
  await check('home');

  // By keyboard: from the heading, the start button is the next stop.
  await page.clock.install();
  await page.clock.setFixedTime(NOW * 1000);
  await page.keyboard.press('Tab');
  expect(await focused(page)).toBe(`button ${t('workspace.common.startScan')}`);
  await page.keyboard.press('Enter');
  await soon(() => countOf(page, 'development_cache_scan')).toBe(1);
  for (let i = 0; i < 5; i++)
    await emit(page, SCAN_PROGRESS, scanProgress({ current_path: `/Users/me/work/p${i}`, progress_percent: i * 10 + 1 }));
  await shown('scanning', 'workspace.scanning.title');
  await check('scanning');

  await page.clock.setFixedTime(NOW * 1000 + 1_800);
  await release(page, 'development_cache_scan');
  await shown('results', 'workspace.results.sectionTitle');
  await check('results');
  await described(page, t('workspace.results.expandDetailsLabel', { label: t('workspace.category.NodeFrontend.title') })).click();
  await described(page, t('workspace.results.expandDetailsLabel', { label: 'node_modules' })).click();
  await check('results expanded');

  // The release dialog: an ordinary modal dialog that takes the focus to its
  // face's title, keeps it inside and refuses Escape.
  const dialog = page.getByRole('dialog');
  /** The dialog shows the face of `status`, with the focus on its title. */
  const face = async (status: string, titleKey: string) => {
    await soon(() => dialog.getAttribute('data-status')).toBe(status);
    await soon(() => focused(page)).toBe(`h2 ${t(titleKey)}`);
    await check(`release ${status}`);
  };
  const releaseNow = page.getByRole('button', { name: t('workspace.results.immediateRelease'), exact: true, includeHidden: true });
  await releaseNow.click();
  await soon(() => dialog.getAttribute('data-status')).toBe('running');
  expect(await page.getByRole('alertdialog').count()).toBe(0);
  await emit(
    page,
    'cleanup:progress',
    cleanupProgress(
      { type: 'Processing' },
      { total_items: 2, completed_items: 1, total_bytes: 100, completed_bytes: 40, current_item: '/Users/me/work/app/target' },
    ),
  );
  await face('running', 'workspace.cleaning.title');
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    expect(await focused(page)).toBe(`button ${t('workspace.cleaning.stop')}`);
  }
  await page.keyboard.press('Escape');
  expect(await dialog.getAttribute('data-status')).toBe('running');
  await release(page, 'reclaim_apply');
  await face('done', 'workspace.cleanupSuccess.title');

  await dialog.getByRole('button', { name: t('workspace.cleanupSuccess.openRestoreCenter') }).click();
  await shown('restore', 'workspace.restore.title');
  const row = t('workspace.restore.selectEntryLabel', { title: 'target' });
  await page.getByRole('row', { name: row }).waitFor();
  await check('restore center');
  await page.getByRole('checkbox', { name: row }).click();
  await page.getByRole('button', { name: t('workspace.restore.deleteSelected') }).click();
  await page.getByRole('alertdialog').waitFor();
  await check('delete confirmation');
  await page.keyboard.press('Escape');
  await page.getByRole('alertdialog').waitFor({ state: 'detached' });

  await page.getByRole('button', { name: t('workspace.common.back'), exact: true }).click();
  await shown('results', 'workspace.results.sectionTitle');
  await setAnswer(page, 'reclaim_apply', { held: true, error: 'Permission denied: /Users/me/work/app/target' });
  await page
    .getByRole('checkbox', { name: t('workspace.results.selectLabel', { label: t('workspace.category.Python.title') }), exact: true })
    .click();
  await releaseNow.click();
  await soon(() => dialog.getAttribute('data-status')).toBe('running');
  await release(page, 'reclaim_apply');
  await face('error', 'workspace.cleanupSuccess.releaseFailed');
  await dialog.getByRole('button', { name: t('workspace.cleanupSuccess.returnHome') }).click();
  await shown('idle', 'workspace.idle.availableSpace');

  // The settings view's heading is not drawn; it names the tab it opened on.
  await page.getByRole('button', { name: t('settings.openSettings'), exact: true }).click();
  await soon(() => focused(page)).toBe(`h1 ${t('settings.tabs.rulesDevelopment')}`);
  for (const tab of SETTINGS_TABS) {
    await page.locator(`[data-testid="settings-page"] [data-tab="${tab.id}"]`).click();
    await soon(() => page.locator('[data-testid="settings-page"] [aria-current="page"]').getAttribute('data-tab')).toBe(tab.id);
    await page.getByTestId('settings-loading').waitFor({ state: 'detached' });
    expect(await page.locator('h1').textContent()).toBe(t(tab.labelKey));
    await check(`settings ${tab.id}`);
  }

  // The document's language follows a change made in the settings at once.
  await page.locator('[data-testid="settings-page"] [data-tab="appearance"]').click();
  await page.getByRole('combobox', { name: t('settings.general.languageLabel'), exact: true }).click();
  await page
    .getByRole('option', { name: other === 'en-US' ? 'English' : text(language, 'settings.general.language.zhCN'), exact: true })
    .click();
  await soon(() => page.evaluate(() => document.documentElement.lang)).toBe(other === 'en-US' ? 'en' : 'zh-CN');

  if (process.env.VANTOR_A11Y_CONTRAST) {
    const { appendFileSync } = await import('node:fs');
    const lines = contrast.map((c) => `${language} ${theme} | ${c.where} | ${c.target} | ${c.summary.replace(/\s+/g, ' ')}`);
    appendFileSync(process.env.VANTOR_A11Y_CONTRAST, `${lines.join('\n')}\n`);
  }
  expect(violations).toEqual([]);
}

/** The audit of the page in `language`, in both themes: one browser suite file each. */
export function describeAudit(language: Language): void {
  const suite = useBuiltPageSuite();
  describe(`accessibility in ${language}`, () => {
    it.each(['light', 'dark'] as const)(
      'in the %s theme: every view, dialog face and settings tab passes the audit, and the focus follows each change of view',
      (theme) => auditWalk(suite, language, theme),
      300_000,
    );
  });
}
