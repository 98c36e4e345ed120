import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { PageOptions } from './support/browser';
import { defaultSettings, type FakeAnswer, type FakeCall } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();
type Settings = typeof defaultSettings;
const english = { locale_mode: 'en-US' };
const paneUrl = (pane: string) => `x-apple.systempreferences:com.apple.preference.security?${pane}`;
/** These suites show the macOS forms: the backend says it runs there (the Linux forms have a suite of their own). */
const macos = { full_disk_access_status: { value: { status: 'granted', granted: true, platform: 'macos' } } };
const RESTRICTED = 'update service is unavailable: updater plugin is disabled';

type FakeWindow = {
  __fake: {
    calls: FakeCall[];
    answer(cmd: string, plan: FakeAnswer): void;
    release(cmd: string): number;
  };
};

/** Opens the page on macOS and the settings view on the tab named `tabName`, its read answered. */
async function openTab(tabName: string, options: PageOptions = {}): Promise<Page> {
  const { page } = await suite.open({ ...options, answers: { ...macos, ...options.answers } });
  page.setDefaultTimeout(5_000);
  await page.goto(suite.server.origin);
  await openSettingsOn(page, tabName);
  return page;
}

/** From the workspace, opens the settings view on a tab. */
async function openSettingsOn(page: Page, tabName: string): Promise<void> {
  await page.waitForSelector('[data-testid="workspace"]');
  await page.keyboard.press('Control+Comma');
  await page.getByTestId('settings-rule-list').waitFor();
  await visit(page, tabName);
}

/** Enters a tab and waits for its read to answer. */
async function visit(page: Page, tabName: string): Promise<void> {
  await tab(page, tabName).click();
  await page.getByTestId('settings-content-scroll').getByRole('heading').first().waitFor();
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((name) => (window as unknown as FakeWindow).__fake.calls.filter((c) => c.cmd === name).map((c) => c.args), cmd);
const count = async (page: Page, cmd: string) => (await calls(page, cmd)).length;
/** The requests of every config_update so far. */
const saves = async (page: Page) => (await calls(page, 'config_update')).map((a) => (a as { request: Settings }).request);
const lastSave = async (page: Page) => (await saves(page)).at(-1);
const answer = (page: Page, cmd: string, plan: FakeAnswer) =>
  page.evaluate(([name, p]) => (window as unknown as FakeWindow).__fake.answer(name, p), [cmd, plan] as const);
const release = (page: Page, cmd: string) => page.evaluate((name) => (window as unknown as FakeWindow).__fake.release(name), cmd);
const theme = (page: Page) => page.evaluate(() => document.documentElement.getAttribute('data-theme'));
const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

const tab = (page: Page, name: string) => page.getByTestId('settings-page').locator('nav').getByRole('button', { name, exact: true });
const button = (page: Page, name: string) => page.getByRole('button', { name, exact: true });
const toggle = (page: Page, name: string) => page.getByRole('switch', { name, exact: true });
const select = (page: Page, name: string) => page.getByRole('combobox', { name, exact: true });
const isOn = async (control: Locator) => (await control.getAttribute('aria-checked')) === 'true';
const status = (page: Page) => page.getByTestId('settings-status');

/** Opens a select and picks the option; the popup closes on the choice. */
async function choose(page: Page, label: string, option: string): Promise<void> {
  await select(page, label).click();
  await page.getByRole('option', { name: option, exact: true }).click();
  await page.getByRole('listbox').waitFor({ state: 'detached' });
}

const texts = {
  'en-US': {
    tabs: { appearance: 'Appearance', privacy: 'Disk permissions', updates: 'Updates' },
    privacy: {
      description:
        'This page only manages macOS disk and folder permissions. Scan folders and exclusions are configured under Development.',
      rows: [
        'Some rules require Full Disk Access',
        'Desktop folder',
        'Documents folder',
        'Downloads folder',
        'Photos Library',
        'Media Library',
      ],
      media: 'Music and Movies are included only after you explicitly authorize them; scans skip them when not authorized.',
      openFull: 'Open Full Disk Access settings',
      getAccess: 'Get access',
      openDesktop: 'Get access Open Desktop folder authorization settings',
      allowDesktop: 'Allow scanning Desktop folder after authorization',
    },
    themeMode: 'Theme mode',
    themes: ['System', 'Light', 'Dark'],
    language: 'Language',
    languages: ['System', 'English', 'Simplified Chinese'],
    currentLanguage: 'English',
    menuBar: 'Show in macOS menu bar',
    updates: {
      title: 'Version updates',
      autoCheck: 'Automatically check for updates',
      manual: 'Manual check',
      current: 'Current version',
      check: 'Check for updates',
    },
  },
  'zh-CN': {
    tabs: { appearance: '外观', privacy: '磁盘权限', updates: '版本更新' },
    privacy: {
      description: '这里只管理 macOS 磁盘和文件夹权限；扫描目录和排除规则在开发页设置。',
      rows: ['部分规则需要完全磁盘访问权限', '桌面目录', '文稿目录', '下载目录', '照片图库', '媒体资料库'],
      media: '仅在你明确允许后才包含音乐和影片目录；扫描时未授权会跳过。',
      openFull: '打开完全磁盘访问设置',
      getAccess: '获取授权',
      openDesktop: '获取授权 打开桌面目录授权设置',
      allowDesktop: '已授权后允许扫描桌面目录',
    },
    themeMode: '主题模式',
    themes: ['跟随系统', '浅色', '深色'],
    language: '语言',
    languages: ['跟随系统', 'English', '简体中文'],
    currentLanguage: '简体中文',
    menuBar: '在 macOS 菜单栏显示',
    updates: { title: '版本更新', autoCheck: '自动检查更新', manual: '手动检查', current: '当前版本', check: '检查更新' },
  },
};

describe('the three tabs in each language', () => {
  it.each(Object.entries(texts))('in %s: their texts, "English" untranslated, and no update check on opening', async (language, tx) => {
    const page = await openTab(tx.tabs.privacy, { settings: { locale_mode: language } });
    const content = page.getByTestId('settings-content-scroll');
    expect(await content.getByRole('heading').allTextContents()).toEqual([tx.tabs.privacy]);
    await content.getByText(tx.privacy.description, { exact: true }).waitFor();
    expect(await content.locator('.orlo-privacy-title').allTextContents()).toEqual(tx.privacy.rows);
    await content.getByText(tx.privacy.media, { exact: true }).waitFor();
    expect(await button(page, tx.privacy.openFull).textContent()).toBe(tx.privacy.openFull);
    expect(await button(page, tx.privacy.openDesktop).textContent()).toBe(tx.privacy.getAccess);
    // Named first by what they show, then by the folder each one is for.
    expect(await page.getByRole('button', { name: new RegExp(`^${tx.privacy.getAccess} `) }).count()).toBe(5);
    await toggle(page, tx.privacy.allowDesktop).waitFor();

    await visit(page, tx.tabs.appearance);
    expect(await content.getByRole('heading').allTextContents()).toEqual([tx.tabs.appearance]);
    expect(await select(page, tx.themeMode).textContent()).toBe(tx.themes[0]);
    await select(page, tx.themeMode).click();
    expect(await page.getByRole('option').allTextContents()).toEqual(tx.themes);
    // Picking the current option closes the popup and saves nothing.
    await page.getByRole('option', { name: tx.themes[0], exact: true }).click();
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    expect(await select(page, tx.language).textContent()).toBe(tx.currentLanguage);
    await select(page, tx.language).click();
    expect(await page.getByRole('option').allTextContents()).toEqual(tx.languages);
    await page.getByRole('option', { name: tx.currentLanguage, exact: true }).click();
    await page.getByRole('listbox').waitFor({ state: 'detached' });
    expect(await isOn(toggle(page, tx.menuBar))).toBe(true);

    await visit(page, tx.tabs.updates);
    expect(await content.getByRole('heading').allTextContents()).toEqual([tx.updates.title]);
    expect(await isOn(toggle(page, tx.updates.autoCheck))).toBe(false);
    await content.getByText(tx.updates.manual, { exact: true }).waitFor();
    await content.getByText(tx.updates.current, { exact: true }).waitFor();
    const control = page.getByTestId('update-control-settings');
    expect(await control.getByTestId('update-current-version').textContent()).toBe('v0.1.19');
    expect(await control.getByRole('button').textContent()).toBe(tx.updates.check);
    await frames(page);
    expect(await count(page, 'update_check')).toBe(0);
    expect(await count(page, 'open_external_url')).toBe(0);
    expect(await count(page, 'config_update')).toBe(0);
  });
});

describe('Disk permissions', () => {
  const allow = (title: string) => `Allow scanning ${title} after authorization`;
  const getAccess = (title: string) => `Get access Open ${title} authorization settings`;

  it('unlocks a folder per visit even when the pane cannot open, and saves the scopes in the order allowed', async () => {
    const page = await openTab('Disk permissions', { settings: english });
    await answer(page, 'open_external_url', { error: 'failed to open external url: exit status 1' });
    const folders = ['Desktop folder', 'Documents folder', 'Downloads folder', 'Photos Library', 'Media Library'];
    for (const title of folders) expect(await toggle(page, allow(title)).isDisabled()).toBe(true);

    await button(page, 'Open Full Disk Access settings').click();
    await button(page, getAccess('Desktop folder')).click();
    await expect
      .poll(() => calls(page, 'open_external_url'))
      .toEqual([{ request: { url: paneUrl('Privacy_AllFiles') } }, { request: { url: paneUrl('Privacy_DesktopFolder') } }]);
    // The refusal is not shown, and only the pressed row opens up.
    await frames(page);
    expect(await status(page).count()).toBe(0);
    expect(await toggle(page, allow('Desktop folder')).isEnabled()).toBe(true);
    expect(await toggle(page, allow('Documents folder')).isDisabled()).toBe(true);

    // While a save runs every control of the tab waits for it.
    await answer(page, 'config_update', { held: true });
    await toggle(page, allow('Desktop folder')).click();
    await expect.poll(() => count(page, 'config_update')).toBe(1);
    expect(await isOn(toggle(page, allow('Desktop folder')))).toBe(true);
    for (const name of ['Open Full Disk Access settings', getAccess('Documents folder')]) {
      expect(await button(page, name).isDisabled()).toBe(true);
    }
    expect(await toggle(page, allow('Desktop folder')).isDisabled()).toBe(true);
    await answer(page, 'config_update', {});
    expect(await release(page, 'config_update')).toBe(1);
    await status(page).getByText('Current configuration saved', { exact: true }).waitFor();

    await button(page, getAccess('Documents folder')).click();
    await toggle(page, allow('Documents folder')).click();
    await expect.poll(() => count(page, 'config_update')).toBe(2);
    const [first, second] = await saves(page);
    expect(first).toEqual({ ...defaultSettings, ...english, allowed_privacy_scoped_dirs: ['desktop'] });
    expect(second?.allowed_privacy_scoped_dirs).toEqual(['desktop', 'documents']);
    await expect.poll(() => button(page, getAccess('Documents folder')).isEnabled()).toBe(true);
    expect(await calls(page, 'open_external_url')).toContainEqual({ request: { url: paneUrl('Privacy_DocumentsFolder') } });

    // A new visit forgets what was unlocked; an allowed folder can still be switched off.
    await visit(page, 'Appearance');
    await visit(page, 'Disk permissions');
    expect(await isOn(toggle(page, allow('Documents folder')))).toBe(true);
    await button(page, getAccess('Photos Library')).waitFor();
    expect(await toggle(page, allow('Photos Library')).isDisabled()).toBe(true);
    await toggle(page, allow('Desktop folder')).click();
    await expect.poll(() => count(page, 'config_update')).toBe(3);
    expect((await lastSave(page))?.allowed_privacy_scoped_dirs).toEqual(['documents']);
    await expect.poll(() => isOn(toggle(page, allow('Desktop folder')))).toBe(false);
    await expect.poll(() => toggle(page, allow('Desktop folder')).isDisabled()).toBe(true);
  });
});

describe('Appearance', () => {
  it('applies theme and language once stored, keeps them on a failure, saves the menu-bar switch, remembers the theme', async () => {
    const page = await openTab('Appearance', { settings: english });
    expect(await theme(page)).toBe('light');

    await answer(page, 'config_update', { held: true });
    await choose(page, 'Theme mode', 'Dark');
    await expect.poll(() => count(page, 'config_update')).toBe(1);
    expect(await lastSave(page)).toEqual({ ...defaultSettings, ...english, theme_mode: 'dark' });
    expect(await select(page, 'Theme mode').textContent()).toBe('Dark');
    expect(await select(page, 'Language').isDisabled()).toBe(true);
    await frames(page);
    expect(await theme(page)).toBe('light');
    await answer(page, 'config_update', {});
    await release(page, 'config_update');
    await expect.poll(() => theme(page)).toBe('dark');
    expect(await page.evaluate(() => window.localStorage.getItem('van-tor-theme-mode'))).toBe('dark');

    // A refused save shows the stored value again and changes nothing on the page.
    const refusal = 'failed to write config: permission denied';
    await answer(page, 'config_update', { error: refusal });
    await choose(page, 'Theme mode', 'Light');
    await status(page).getByText(refusal, { exact: true }).waitFor();
    expect(await select(page, 'Theme mode').textContent()).toBe('Dark');
    expect(await theme(page)).toBe('dark');
    await choose(page, 'Language', 'Simplified Chinese');
    await expect.poll(() => count(page, 'config_update')).toBe(3);
    await frames(page);
    expect(await select(page, 'Language').textContent()).toBe('English');
    expect(await tab(page, 'Appearance').count()).toBe(1);

    // The menu-bar switch shows its new value at once and flips back on a refusal.
    await answer(page, 'config_update', { held: true, error: refusal });
    await toggle(page, 'Show in macOS menu bar').click();
    await expect.poll(() => count(page, 'config_update')).toBe(4);
    expect((await lastSave(page))?.macos_menu_bar_enabled).toBe(false);
    expect(await isOn(toggle(page, 'Show in macOS menu bar'))).toBe(false);
    await release(page, 'config_update');
    await expect.poll(() => isOn(toggle(page, 'Show in macOS menu bar'))).toBe(true);
    await answer(page, 'config_update', {});
    await toggle(page, 'Show in macOS menu bar').click();
    await status(page).getByText('Current configuration saved', { exact: true }).waitFor();
    expect(await isOn(toggle(page, 'Show in macOS menu bar'))).toBe(false);

    // The language switches once stored; the saved text keeps the language it answered in.
    await answer(page, 'config_update', { held: true });
    await choose(page, 'Language', 'Simplified Chinese');
    await frames(page);
    expect(await tab(page, 'Appearance').count()).toBe(1);
    await answer(page, 'config_update', {});
    await release(page, 'config_update');
    await tab(page, '外观').waitFor();
    expect(await status(page).textContent()).toBe('Current configuration saved');
    expect(await select(page, '语言').textContent()).toBe('简体中文');
    expect(await lastSave(page)).toEqual({ ...defaultSettings, theme_mode: 'dark', macos_menu_bar_enabled: false, locale_mode: 'zh-CN' });
    await choose(page, '语言', 'English');
    await tab(page, 'Appearance').waitFor();
    expect(await status(page).textContent()).toBe('已保存当前配置');
    // "System" follows the language the webview reports (this context's zh-CN).
    await choose(page, 'Language', 'System');
    await tab(page, '外观').waitFor();
    expect((await lastSave(page))?.locale_mode).toBe('system');

    // The next start paints the saved theme from its first frame.
    await page.addInitScript(() => {
      const w = window as unknown as { __firstFrameTheme?: string | null };
      requestAnimationFrame(() => (w.__firstFrameTheme = document.documentElement.getAttribute('data-theme')));
    });
    await page.reload();
    await page.waitForSelector('[data-testid="workspace"]');
    expect(await page.evaluate(() => (window as unknown as { __firstFrameTheme?: string | null }).__firstFrameTheme)).toBe('dark');

    // A storage that refuses to write leaves the saved theme applied all the same.
    await page.addInitScript(() => {
      Storage.prototype.setItem = () => {
        throw new DOMException('quota exceeded', 'QuotaExceededError');
      };
    });
    await page.reload();
    await openSettingsOn(page, 'Appearance');
    await choose(page, 'Theme mode', 'Dark');
    await status(page).getByText('Current configuration saved', { exact: true }).waitFor();
    await expect.poll(() => theme(page)).toBe('dark');
    expect(await select(page, 'Theme mode').textContent()).toBe('Dark');
    expect(await lastSave(page)).toMatchObject({ theme_mode: 'dark' });
  });
});

describe('Updates', () => {
  it('keeps the manual check enabled through a save and shows a restriction as a failure', async () => {
    const restricted = { current_version: 'v0.1.19', available: false, target_version: null, restriction_reason: RESTRICTED };
    const page = await openTab('Updates', { settings: english, answers: { update_check: { value: restricted } } });
    const control = page.getByTestId('update-control-settings').getByRole('button');

    await answer(page, 'config_update', { held: true });
    await toggle(page, 'Automatically check for updates').click();
    await expect.poll(() => count(page, 'config_update')).toBe(1);
    expect((await lastSave(page))?.auto_update_enabled).toBe(true);
    expect(await toggle(page, 'Automatically check for updates').isDisabled()).toBe(true);
    expect(await control.isEnabled()).toBe(true);
    // The switch turned on in this tab starts no check here.
    await frames(page);
    expect(await count(page, 'update_check')).toBe(0);

    await control.click();
    await expect.poll(() => control.textContent()).toBe('Update failed');
    expect(await control.getAttribute('title')).toBe(`Update failed: ${RESTRICTED}`);
    expect(await calls(page, 'update_check')).toEqual([{ request: {} }]);
    await answer(page, 'config_update', {});
    await release(page, 'config_update');
    await status(page).getByText('Current configuration saved', { exact: true }).waitFor();
    // The answered save leaves the control as it was.
    expect(await control.textContent()).toBe('Update failed');
    expect(await control.isEnabled()).toBe(true);

    // A new visit starts the control over.
    await visit(page, 'Appearance');
    await visit(page, 'Updates');
    expect(await control.textContent()).toBe('Check for updates');
    expect(await count(page, 'update_check')).toBe(1);
  });
});
