// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { ScanErrorBanner, scanErrorBannerInputs } from './ScanErrorBanner';
import { useTestRoot } from '../../testing/testRoot';

const root = useTestRoot();

/** Derives the inputs as the workspace does and renders the banner in the given language, on macOS unless told. */
function show(language: string, message: string, macos = true) {
  changeLanguage(language);
  const onOpenSystemSettings = vi.fn();
  root.render(<ScanErrorBanner {...scanErrorBannerInputs(message, macos)} onOpenSystemSettings={onOpenSystemSettings} />);
  const alert = root.container.querySelector('[role="alert"]')!;
  return {
    onOpenSystemSettings,
    title: alert.querySelector('p')?.textContent,
    line: root.container.querySelector('[data-testid="scan-error-message"]')?.textContent,
    pill: root.container.querySelector<HTMLButtonElement>('button'),
  };
}

const mailRefused = 'Operation not permitted (os error 1) at /Users/dev/Library/Mail: read_dir';
const safariDenied = "Permission denied while reading '~/Library/Safari'";
const missingFile = 'No such file or directory (os error 2) at /Users/dev/gone: stat';
const joinFailed = 'failed to join scan task: worker panicked';
const timedOutEn = 'Scan timed out. No partial results were saved.';
const timedOutZh = '扫描超时，未保存部分结果。';

describe('ScanErrorBanner', () => {
  it.each([
    ['en-US', mailRefused, 'Grant Full Disk Access and retry the operation. (/Users/dev/Library/Mail)', true],
    ['zh-CN', mailRefused, '请授予完全磁盘访问权限后重试。（/Users/dev/Library/Mail）', true],
    ['en-US', safariDenied, 'Grant Full Disk Access and retry the operation. (~/Library/Safari)', true],
    ['zh-CN', safariDenied, '请授予完全磁盘访问权限后重试。（~/Library/Safari）', true],
    ['en-US', 'permission denied', 'Grant Full Disk Access and retry the operation.', true],
    // A path is only named for a refusal, even when the text carries one.
    ['en-US', missingFile, 'Check path accessibility or disk state, then retry.', false],
    ['zh-CN', missingFile, '请检查路径可访问性或磁盘状态后重试。', false],
    ['en-US', 'connection refused by update host', 'Check your network connection and retry.', false],
    ['en-US', joinFailed, joinFailed, false],
    ['zh-CN', joinFailed, joinFailed, false],
    ['zh-CN', '扫描任务失败', '扫描任务失败', false],
    // The store's own time-out text stands alone, in whichever language it was made.
    ['en-US', timedOutEn, timedOutEn, false],
    ['zh-CN', timedOutEn, timedOutEn, false],
    ['en-US', timedOutZh, timedOutZh, false],
    ['zh-CN', timedOutZh, timedOutZh, false],
  ])('in %s, %j shows %j (permission button: %s)', (language, message, line, withPill) => {
    const banner = show(language, message);
    expect(banner.title).toBe(language === 'en-US' ? 'Scan failed' : '扫描失败');
    expect(banner.line).toBe(line);
    expect(banner.pill !== null).toBe(withPill);
  });

  it.each([
    ['en-US', mailRefused, 'Make sure your account can read this path, then retry. (/Users/dev/Library/Mail)', true],
    ['zh-CN', safariDenied, '请确认当前用户可以读取该路径后重试。（~/Library/Safari）', true],
    ['en-US', missingFile, 'Check path accessibility or disk state, then retry.', false],
  ])('off macOS, in %s, %j shows %j and no Full Disk Access (permission button: %s)', (language, message, line, withPill) => {
    const banner = show(language, message, false);
    expect(banner.line).toBe(line);
    expect(banner.pill !== null).toBe(withPill);
  });

  it.each([
    ['en-US', 'Disk permission required'],
    ['zh-CN', '需要磁盘权限'],
  ])('in %s the permission button is labelled %j and opens the system settings', (language, label) => {
    const banner = show(language, mailRefused);
    expect(banner.pill?.textContent).toBe(label);
    expect(banner.pill?.getAttribute('aria-label')).toBe(label);
    expect(banner.onOpenSystemSettings).not.toHaveBeenCalled();
    act(() => banner.pill?.click());
    expect(banner.onOpenSystemSettings).toHaveBeenCalledTimes(1);
  });

  it.each([
    [
      'a refusal',
      '<img src=x onerror="alert(1)"> permission denied at /tmp/<b>x</b>: open',
      'Grant Full Disk Access and retry the operation. (/tmp/<b>x</b>)',
    ],
    ['a plain text', '<script>boom()</script> & <i>gone</i>', '<script>boom()</script> & <i>gone</i>'],
    ['placeholders', 'worker said {{path}} at {{value}}', 'worker said {{path}} at {{value}}'],
  ])('shows markup in %s literally', (_, message, line) => {
    const banner = show('en-US', message);
    expect(banner.line).toBe(line);
    expect(root.container.querySelector('img, b, i, script')).toBeNull();
  });
});

describe('scanErrorBannerInputs', () => {
  it.each([
    ['en-US', timedOutEn],
    ['en-US', timedOutZh],
    ['zh-CN', timedOutEn],
    ['zh-CN', timedOutZh],
  ])('under %s gives the time-out text %j no suggestion, path or button', (language, message) => {
    changeLanguage(language);
    expect(scanErrorBannerInputs(message, true)).toEqual({
      scanErrorMessage: message,
      errorSuggestion: undefined,
      permissionPath: null,
      showPermissionAction: false,
    });
  });

  it.each([
    [mailRefused, '/Users/dev/Library/Mail', true],
    [safariDenied, '~/Library/Safari', true],
    ['not permitted', null, true],
    [missingFile, null, false],
    ['', null, false],
    // The time-out text with more around it is an ordinary network failure.
    [`${timedOutEn} (retry)`, null, false],
  ])('%j names the path %j, permission button %s', (message, path, action) => {
    const inputs = scanErrorBannerInputs(message, true);
    expect([inputs.permissionPath, inputs.showPermissionAction]).toEqual([path, action]);
  });
});
