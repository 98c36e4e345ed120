import { afterEach, describe, expect, it } from 'vitest';
import { changeLanguage } from '../i18n/i18n';
import { buildErrorSuggestion, classifyError, extractInaccessiblePath, isPermissionIssue } from './errors';

describe('error texts', () => {
  afterEach(() => changeLanguage('zh-CN'));

  it.each([
    ['Permission denied (os error 13)', 'permission'],
    ['Operation NOT permitted', 'permission'],
    ['request timed out', 'network'],
    ['Connection refused', 'network'],
    ['No such file or directory (os error 2)', 'filesystem'],
    ['IO error for operation on /x: busy', 'filesystem'],
    ['Read-only file system', 'filesystem'],
    ['扫描失败', 'generic'],
    ['Scan already in progress', 'generic'],
  ])('%s is %s', (text, kind) => {
    expect(classifyError(text)).toBe(kind);
    expect(isPermissionIssue(text)).toBe(kind === 'permission');
  });

  it.each([
    ['failed at /Users/me/Library/Mail: Permission denied', '/Users/me/Library/Mail'],
    ['IO error at x: y at /z: w', 'x'],
    ['cannot open "~/Library/Caches" now', '~/Library/Caches'],
    ["cannot open 'a' then '/opt/x\" here", '/opt/x'],
    ['cannot open "/" or "relative"', null],
    ['a failure at : nothing and no quotes', null],
    ['permission denied', null],
  ])('path in %j is %j', (text, path) => {
    expect(extractInaccessiblePath(text)).toBe(path);
  });

  it.each([
    ['en-US', 'Permission denied', true, 'Grant Full Disk Access and retry the operation.'],
    ['en-US', 'Permission denied', false, 'Make sure your account can read this path, then retry.'],
    ['zh-CN', 'Operation not permitted', false, '请确认当前用户可以读取该路径后重试。'],
    ['zh-CN', 'network unreachable', false, '请检查网络连接后重试。'],
    ['en-US', 'no such file', true, 'Check path accessibility or disk state, then retry.'],
    ['en-US', '只有中文', false, null],
  ])('suggestion in %s for %j (macOS: %s)', (language, text, macos, suggestion) => {
    changeLanguage(language);
    expect(buildErrorSuggestion(text, macos)).toBe(suggestion);
  });
});
