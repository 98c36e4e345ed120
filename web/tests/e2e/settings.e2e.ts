import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { PageOptions } from './support/browser';
import { defaultSettings, type FakeAnswer, type FakeCall } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();
type Settings = typeof defaultSettings;
const english = { locale_mode: 'en-US' };

type FakeWindow = {
  __fake: {
    calls: FakeCall[];
    answer(cmd: string, plan: FakeAnswer): void;
    release(cmd: string): number;
    settings(): Settings;
  };
};

/** Opens the page and the settings view on the Development tab, its read answered. */
async function openSettings(options: PageOptions = {}): Promise<Page> {
  const { page } = await suite.open(options);
  // A step that waits for something the page never shows fails soon, not at the test's end.
  page.setDefaultTimeout(5_000);
  await page.goto(suite.server.origin);
  await page.waitForSelector('[data-testid="workspace"]');
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
  return page;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((name) => (window as unknown as FakeWindow).__fake.calls.filter((c) => c.cmd === name), cmd);
const count = async (page: Page, cmd: string) => (await calls(page, cmd)).length;
/** The requests of every config_update so far. */
const saves = async (page: Page) => (await calls(page, 'config_update')).map((c) => (c.args as { request: Settings }).request);
const answer = (page: Page, cmd: string, plan: FakeAnswer) =>
  page.evaluate(([name, p]) => (window as unknown as FakeWindow).__fake.answer(name, p), [cmd, plan] as const);
const release = (page: Page, cmd: string) => page.evaluate((name) => (window as unknown as FakeWindow).__fake.release(name), cmd);
const stored = (page: Page) => page.evaluate(() => (window as unknown as FakeWindow).__fake.settings());
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const tab = (page: Page, name: string) => page.getByTestId('settings-page').locator('nav').getByRole('button', { name, exact: true });
const toggle = (page: Page, title: string) => page.getByRole('switch', { name: `Enable or disable ${title} scan`, exact: true });
const isOn = async (control: Locator) => (await control.getAttribute('aria-checked')) === 'true';
const status = (page: Page) => page.getByTestId('settings-status');
/** The text colour as painted, and the danger colour of the theme, painted the same way. */
const colourOf = (target: Locator) =>
  target.evaluate((el) => {
    const probe = document.createElement('span');
    probe.style.color = 'hsl(var(--destructive))';
    document.body.append(probe);
    const danger = getComputedStyle(probe).color;
    probe.remove();
    return { text: getComputedStyle(el).color, danger };
  });

/** Waits until the fake has received `n` calls of `cmd`. */
const received = (page: Page, cmd: string, n: number) => expect.poll(() => count(page, cmd)).toBe(n);

const texts = {
  'en-US': {
    back: 'Back',
    tabs: ['Development', 'AI', 'System', 'Appearance', 'Disk permissions', 'Updates'],
    loading: 'Loading settings...',
    saved: 'Current configuration saved',
    title: 'Scan rules',
    codex: 'Scan paths: ~/.codex、/tmp/codex-*.',
    toggleRust: 'Enable or disable Rust scan',
    marker: 'Full Disk Access required',
    systemCache: 'System Cache',
    chips: ['Scan folders: ~/', 'Excluded folders: ~/Applications and 2 total', 'Excluded files: *.app'],
    edit: 'Edit',
  },
  'zh-CN': {
    back: '返回',
    tabs: ['开发', 'AI', '系统', '外观', '磁盘权限', '版本更新'],
    loading: '正在加载设置…',
    saved: '已保存当前配置',
    title: '扫描规则',
    codex: '扫描路径：~/.codex、/tmp/codex-*。',
    toggleRust: '启用或禁用 Rust 扫描',
    marker: '需要完全磁盘访问权限',
    systemCache: '系统缓存',
    chips: ['扫描目录: ~/', '排除目录: ~/Applications 等 2 项', '排除文件: *.app'],
    edit: '编辑',
  },
};

describe('settings frame', () => {
  it.each(Object.entries(texts))(
    'in %s: the sidebar, a read on every visit with the loading card, and the saved text',
    async (language, tx) => {
      // On macOS, where the System rows that need Full Disk Access say so.
      const macos = { full_disk_access_status: { value: { status: 'granted', granted: true, platform: 'macos' } } };
      const page = await openSettings({ settings: { locale_mode: language }, answers: macos });
      const nav = page.getByTestId('settings-page').locator('nav');
      expect(await nav.getByRole('button').allTextContents()).toEqual([tx.back, ...tx.tabs]);
      expect(await nav.locator('[aria-current="page"]').textContent()).toBe(tx.tabs[0]);
      expect(await page.getByRole('heading', { name: tx.title }).count()).toBe(1);
      expect(await page.getByTestId('settings-scan-summary').locator('span').allTextContents()).toEqual(tx.chips);
      expect(await page.getByTestId('settings-scan-summary').locator('span').first().getAttribute('title')).toBe(tx.chips[0]);

      // Each visit reads anew and shows the loading card until the answer.
      const reads = await count(page, 'config_read');
      await answer(page, 'config_read', { held: true });
      await tab(page, tx.tabs[1]!).click();
      await page.getByText(tx.loading, { exact: true }).waitFor();
      expect(await nav.locator('[aria-current="page"]').textContent()).toBe(tx.tabs[1]);
      await answer(page, 'config_read', {});
      expect(await release(page, 'config_read')).toBe(1);
      await page.getByText(tx.codex, { exact: true }).waitFor();
      // The shortcut again keeps the tab that is showing.
      await page.keyboard.press('Control+Comma');
      await frames(page);
      expect(await nav.locator('[aria-current="page"]').textContent()).toBe(tx.tabs[1]);
      await tab(page, tx.tabs[2]!).click();
      await page.getByText(tx.systemCache, { exact: true }).waitFor();
      expect(await page.getByText(tx.marker, { exact: true }).count()).toBe(2);
      await tab(page, tx.tabs[0]!).click();
      await page.getByRole('switch', { name: tx.toggleRust }).click();
      await status(page).getByText(tx.saved, { exact: true }).waitFor();
      // The Development rows carry no marker.
      expect(await page.getByText(tx.marker, { exact: true }).count()).toBe(0);
      expect(await count(page, 'config_read')).toBe(reads + 3);

      // Another tab starts without the status card.
      await tab(page, tx.tabs[3]!).click();
      await page.getByTestId('settings-content-scroll').getByRole('heading', { name: tx.tabs[3] }).waitFor();
      expect(await status(page).count()).toBe(0);

      await button(page, tx.back).click();
      await page.getByTestId('workspace').waitFor();
    },
  );
});

describe('scan-rule switches', () => {
  // The nine keys without a control hold values off the defaults, so a save
  // that rebuilds instead of copying them shows.
  const untouched = {
    scan_parallelism: 3,
    custom_rules_file: '/etc/vantor/rules.toml',
    disk_monitor_enabled: false,
    disk_monitor_interval_seconds: 90,
    disk_monitor_threshold_percent: 40,
    scheduled_scan_enabled: true,
    scheduled_scan_interval_seconds: 7200,
    scheduled_scan_notify_on_result: false,
    default_select_caution_items: true,
  };
  const base: Settings = {
    ...defaultSettings,
    ...english,
    ...untouched,
    enabled_development_categories: ['Ide', 'AiTools', 'Rust', 'NodeFrontend'],
    ai_tool_rules: [
      { key: 'codex', scan_enabled: true, cleanup_enabled: false },
      { key: 'claude', scan_enabled: true, cleanup_enabled: true },
    ],
  };

  it('each switch sends the whole settings with its one change; failed saves flip it back; failed reads', async () => {
    const page = await openSettings({ settings: base });
    /** Presses the switch and checks that save `n` is the stored settings before it with `change` over them. */
    const expectSave = async (title: string, n: number, change: Partial<Settings>) => {
      const before = await stored(page);
      await toggle(page, title).click();
      await received(page, 'config_update', n);
      const request = (await saves(page))[n - 1]!;
      expect(Object.keys(request)).toEqual(Object.keys(defaultSettings));
      expect(request).toEqual({ ...before, ...change });
    };

    expect(await isOn(toggle(page, 'Rust'))).toBe(true);
    expect(await isOn(toggle(page, 'Go'))).toBe(false);
    await expectSave('Go', 1, { enabled_development_categories: ['NodeFrontend', 'Rust', 'Go', 'AiTools', 'Ide'] });
    await status(page).getByText('Current configuration saved', { exact: true }).waitFor();
    expect(await isOn(toggle(page, 'Go'))).toBe(true);

    await tab(page, 'System').click();
    await expectSave('Docker', 2, { enabled_development_categories: ['NodeFrontend', 'Rust', 'Go', 'Docker', 'AiTools', 'Ide'] });

    await tab(page, 'AI').click();
    // Codex has cleanup off, so its switch is off; Aider has no entry, so it is on.
    expect(await isOn(toggle(page, 'Codex'))).toBe(false);
    expect(await isOn(toggle(page, 'Aider'))).toBe(true);
    await expectSave('Codex', 3, {
      ai_tool_rules: [
        { key: 'codex', scan_enabled: true, cleanup_enabled: true },
        { key: 'claude', scan_enabled: true, cleanup_enabled: true },
      ],
    });
    await status(page).waitFor();
    await expectSave('Aider', 4, {
      ai_tool_rules: [
        { key: 'codex', scan_enabled: true, cleanup_enabled: true },
        { key: 'claude', scan_enabled: true, cleanup_enabled: true },
        { key: 'aider', scan_enabled: false, cleanup_enabled: false },
      ],
    });
    await expect.poll(() => isOn(toggle(page, 'Aider'))).toBe(false);
    const final = await stored(page);
    expect(final).toMatchObject(untouched);
    expect(final.enabled_development_categories).toContain('AiTools');

    // A stored value the backend rejects fails every save with its text; a
    // failed save flips the very switch back.
    await answer(page, 'config_read', { value: { ...final, disk_monitor_interval_seconds: 0 } });
    await tab(page, 'Development').click();
    await toggle(page, 'Rust').click();
    const text = 'disk monitor interval must be greater than 0 seconds';
    await status(page).getByText(text, { exact: true }).waitFor();
    expect(await isOn(toggle(page, 'Rust'))).toBe(true);
    const { text: colour, danger } = await colourOf(status(page).locator('p'));
    expect(colour).toBe(danger);

    await tab(page, 'AI').click();
    await toggle(page, 'Gemini').click();
    await status(page).getByText(text, { exact: true }).waitFor();
    expect(await isOn(toggle(page, 'Gemini'))).toBe(true);
    expect(await stored(page)).toEqual(final);

    await answer(page, 'config_update', { error: 'failed to write config: No space left on device (os error 28)' });
    await toggle(page, 'Claude').click();
    await status(page).getByText('failed to write config: No space left on device (os error 28)', { exact: true }).waitFor();
    expect(await isOn(toggle(page, 'Claude'))).toBe(true);
    expect(await count(page, 'config_update')).toBe(7);

    // Failed reads, with and without a text: a danger card, never the loading text.
    for (const [error, shown] of [
      ['failed to lock service: poisoned', 'failed to lock service: poisoned'],
      ['', 'Failed to read settings'],
    ] as const) {
      await answer(page, 'config_read', { error });
      await tab(page, 'System').click();
      await tab(page, 'Development').click();
      const card = page.getByTestId('settings-read-failed');
      await card.getByText(shown, { exact: true }).waitFor();
      const painted = await colourOf(card.locator('p'));
      expect(painted.text).toBe(painted.danger);
      expect(await page.getByText('Loading settings...').count()).toBe(0);
      expect(await page.getByTestId('settings-rule-list').count()).toBe(0);
    }
  });
});

describe('saves in the order sent', () => {
  const enabled = async (page: Page) => (await stored(page)).enabled_development_categories;
  const lastSave = async (page: Page) => (await saves(page)).at(-1)!.enabled_development_categories;
  const offAll = async (page: Page, titles: string[]) => {
    for (const title of titles) expect(await isOn(toggle(page, title))).toBe(false);
  };

  it('quick switches with held answers all land, none flips back meanwhile, and the next read sees them', async () => {
    const page = await openSettings({ settings: english });
    const all = defaultSettings.enabled_development_categories;

    // The first answer held: the second save carries both changes.
    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Rust').click();
    await received(page, 'config_update', 1);
    await answer(page, 'config_update', {});
    await toggle(page, 'Go').click();
    await received(page, 'config_update', 2);
    expect(await lastSave(page)).toEqual(all.filter((c) => c !== 'Rust' && c !== 'Go'));
    await offAll(page, ['Rust', 'Go']);
    expect(await release(page, 'config_update')).toBe(1);
    await status(page).getByText('Current configuration saved').waitFor();
    await offAll(page, ['Rust', 'Go']);
    expect(await enabled(page)).toEqual(all.filter((c) => c !== 'Rust' && c !== 'Go'));

    // Both answers held: a third switch pressed between them is kept.
    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Python').click();
    await toggle(page, 'Homebrew').click();
    await received(page, 'config_update', 4);
    expect(await release(page, 'config_update')).toBe(1);
    await status(page).getByText('Current configuration saved').waitFor();
    await offAll(page, ['Python', 'Homebrew']);
    await answer(page, 'config_update', {});
    await toggle(page, 'IDE').click();
    await received(page, 'config_update', 5);
    const three = ['Rust', 'Go', 'Python', 'Homebrew', 'Ide'];
    expect(await lastSave(page)).toEqual(all.filter((c) => !three.includes(c)));
    await offAll(page, ['Python', 'Homebrew', 'IDE']);
    expect(await release(page, 'config_update')).toBe(1);
    await expect.poll(() => enabled(page)).toEqual(all.filter((c) => !three.includes(c)));
    await frames(page);
    await offAll(page, ['Rust', 'Go', 'Python', 'Homebrew', 'IDE']);

    // A tab entered while two saves run reads after both.
    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Rust').click();
    await toggle(page, 'Homebrew').click();
    await received(page, 'config_update', 7);
    await tab(page, 'System').click();
    await page.getByText('Loading settings...').waitFor();
    expect(await release(page, 'config_update')).toBe(1);
    await expect.poll(() => release(page, 'config_update')).toBe(1);
    await toggle(page, 'Docker').waitFor();
    await tab(page, 'Development').click();
    await expect.poll(() => isOn(toggle(page, 'Rust'))).toBe(true);
    expect(await isOn(toggle(page, 'Homebrew'))).toBe(true);
    await offAll(page, ['Go', 'Python', 'IDE']);

    // Saves still running when Escape closes the view reach the next scan.
    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Python').click();
    await toggle(page, 'Rust').click();
    await received(page, 'config_update', 9);
    const reads = await count(page, 'config_read');
    await page.keyboard.press('Escape');
    await page.getByTestId('workspace-idle-actions').waitFor();
    await received(page, 'config_read', reads + 1);
    await release(page, 'config_update');
    await expect.poll(() => release(page, 'config_update')).toBe(1);
    await frames(page);
    await answer(page, 'development_cache_scan', { held: true });
    await page.getByTestId('workspace-idle-actions').getByRole('button').click();
    await received(page, 'development_cache_scan', 1);
    const scan = (await calls(page, 'development_cache_scan'))[0]!.args as { request: { categories: string[] } };
    expect(scan.request.categories).toEqual(['NodeFrontend', 'Python', 'JavaJvm', 'Homebrew', 'AiTools', 'Xcode']);
  });
});

describe('scan settings', () => {
  const entries = (card: Locator) => card.locator('.orlo-settings-subitem').allTextContents();
  const pathCards = (page: Page) => page.locator('section section .orlo-settings-item');

  it('an empty scan-folder list is held as "~/" in Development only; equal folders; controls locked while saving', async () => {
    const page = await openSettings({ settings: { ...english, project_roots: [] } });
    expect(await page.getByTestId('settings-scan-summary').locator('span').first().textContent()).toBe('Scan folders: ~/');
    await toggle(page, 'Go').click();
    await received(page, 'config_update', 1);
    expect((await saves(page))[0]!.project_roots).toEqual(['~/']);
    await status(page).getByText('Current configuration saved').waitFor();

    await answer(page, 'config_read', { value: { ...defaultSettings, ...english, project_roots: [] } });
    await tab(page, 'AI').click();
    await toggle(page, 'Codex').click();
    await received(page, 'config_update', 2);
    expect((await saves(page))[1]!.project_roots).toEqual([]);
    await status(page).getByText('scan.project_roots must not be empty').waitFor();

    // Two equal scan folders: removing one would remove both and is refused.
    await answer(page, 'config_read', { value: { ...defaultSettings, ...english, project_roots: ['~/code', '~/code'] } });
    await tab(page, 'Development').click();
    await button(page, 'Edit').click();
    const remove = page.getByRole('button', { name: 'Remove scan folder ~/code' });
    expect(await remove.count()).toBe(2);
    await remove.first().click();
    await frames(page);
    expect(await count(page, 'config_update')).toBe(2);
    expect(await remove.count()).toBe(2);

    // While a save runs the controls that save are locked; switches, tabs and Back are not.
    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Rust').click();
    await received(page, 'config_update', 3);
    for (const name of ['Edit', 'Add scan folder', 'Add excluded folder', 'Add excluded file', 'Remove scan folder ~/code']) {
      expect(await page.getByRole('button', { name, exact: true }).first().isDisabled()).toBe(true);
    }
    expect(await toggle(page, 'Go').isEnabled()).toBe(true);
    expect(await button(page, 'Back').isEnabled()).toBe(true);
    expect(await tab(page, 'AI').isEnabled()).toBe(true);
    await release(page, 'config_update');
    await expect.poll(() => button(page, 'Edit').isEnabled()).toBe(true);
  });

  it('the folder picker, removals and their rules, and the pattern entry', async () => {
    const page = await openSettings({
      settings: { ...english, exclude_paths: ['/a', '/b', '/a'] },
      answers: { pick_path: { value: '/home/me/src' } },
    });
    const edit = button(page, 'Edit');
    expect(await edit.getAttribute('title')).toBe('Edit');
    await edit.click();
    const [roots, excluded] = [pathCards(page).nth(0), pathCards(page).nth(1)];
    expect(await entries(roots)).toEqual(['~/Remove scan folder ~/']);
    expect(await roots.getByRole('button', { name: 'Remove scan folder ~/' }).isDisabled()).toBe(true);

    await button(page, 'Add scan folder').click();
    await received(page, 'config_update', 1);
    expect((await calls(page, 'pick_path'))[0]!.args).toEqual({ request: { kind: 'directory' } });
    expect((await saves(page))[0]!.project_roots).toEqual(['~/', '/home/me/src']);
    await status(page).getByText('Current configuration saved').waitFor();
    expect(await roots.getByRole('button', { name: 'Remove scan folder ~/' }).isEnabled()).toBe(true);
    expect(await page.getByTestId('settings-scan-summary').locator('span').first().textContent()).toBe('Scan folders: ~/ and 2 total');

    // A cancel and a duplicate send nothing but clear the status card.
    for (const plan of [{ value: null }, { value: '/home/me/src' }]) {
      await answer(page, 'pick_path', plan);
      await button(page, 'Add scan folder').click();
      await expect.poll(() => status(page).count()).toBe(0);
    }
    await answer(page, 'pick_path', { error: 'failed to open path picker: no display' });
    await button(page, 'Add excluded folder').click();
    await status(page).getByText('failed to open path picker: no display', { exact: true }).waitFor();
    expect(await count(page, 'pick_path')).toBe(4);
    expect(await count(page, 'config_update')).toBe(1);

    // A removal removes every equal entry; the excluded folders may empty.
    await excluded.getByRole('button', { name: 'Remove excluded folder /a' }).first().click();
    await received(page, 'config_update', 2);
    expect((await saves(page))[1]!.exclude_paths).toEqual(['/b']);
    await excluded.getByRole('button', { name: 'Remove excluded folder /b' }).click();
    await received(page, 'config_update', 3);
    await excluded.getByText('No exclusion items', { exact: true }).waitFor();
    expect(await page.getByTestId('settings-scan-summary').locator('span').nth(1).textContent()).toBe('Excluded folders: None');

    // A failed removal brings the entry back.
    await answer(page, 'config_update', { error: 'failed to write config: read-only file system' });
    await roots.getByRole('button', { name: 'Remove scan folder /home/me/src' }).click();
    await status(page).getByText('failed to write config: read-only file system').waitFor();
    expect(await entries(roots)).toEqual(['~/Remove scan folder ~/', '/home/me/srcRemove scan folder /home/me/src']);

    // Leaving the tab collapses the scan settings.
    await tab(page, 'AI').click();
    await tab(page, 'Development').click();
    await page.getByTestId('settings-rule-list').waitFor();
    expect(await pathCards(page).count()).toBe(0);
    expect(await edit.getAttribute('aria-expanded')).toBe('false');

    // The pattern entry: trimmed, Enter saves, empty and duplicate close, a
    // failure keeps it open, Escape closes the whole view.
    await answer(page, 'config_update', {});
    await button(page, 'Edit').click();
    const field = page.getByRole('textbox', { name: 'Excluded file glob' });
    const patterns = pathCards(page).nth(2);

    await button(page, 'Add excluded file').click();
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(true);
    expect(await field.getAttribute('placeholder')).toBe('For example, *.app');
    expect(await button(page, 'Save').isDisabled()).toBe(true);
    await field.fill('  *.log  ');
    await field.press('Enter');
    await received(page, 'config_update', 5);
    expect((await saves(page))[4]!.exclude_patterns).toEqual(['*.app', '*.log']);
    await expect.poll(() => field.count()).toBe(0);
    expect(await entries(patterns)).toEqual(['*.appRemove excluded file *.app', '*.logRemove excluded file *.log']);

    // Empty and duplicate: closed without a save or a message change.
    for (const text of ['   ', '*.app']) {
      await button(page, 'Add excluded file').click();
      await field.fill(text);
      await field.press('Enter');
      await expect.poll(() => field.count()).toBe(0);
    }
    expect(await count(page, 'config_update')).toBe(5);
    expect(await status(page).textContent()).toBe('Current configuration saved');
    await button(page, 'Add excluded file').click();
    await field.fill('*.tmp');
    await button(page, 'Cancel').click();
    await expect.poll(() => field.count()).toBe(0);
    await button(page, 'Add excluded file').click();
    expect(await field.inputValue()).toBe('');

    await answer(page, 'config_update', { error: 'failed to write config: disk full' });
    await field.fill('*.iso');
    await button(page, 'Save').click();
    await status(page).getByText('failed to write config: disk full').waitFor();
    expect(await field.inputValue()).toBe('*.iso');
    expect(await entries(patterns)).toHaveLength(2);

    await field.press('Escape');
    await page.getByTestId('workspace').waitFor();
    expect(await count(page, 'config_update')).toBe(6);
  });
});
