import { describe, expect, it } from 'vitest';
import { i18n, type Language } from '../../i18n/i18n';
import { defaultEnabledDevelopmentCategories } from '../../lib/developmentCategories';
import type { DevelopmentCacheCategory } from '../../lib/types';
import {
  elapsedSeconds,
  elapsedText,
  fileCountText,
  followEndOffset,
  isNearListEnd,
  measurePathWindow,
  scanAnnouncement,
  scanDisplayPath,
  scopeSummary,
} from './scanStatus';

const en = i18n.getFixedT('en-US');
const zh = i18n.getFixedT('zh-CN');

describe('scopeSummary', () => {
  it.each<[string, readonly DevelopmentCacheCategory[], string, string]>([
    [
      'the nine defaults: the first three and the total',
      defaultEnabledDevelopmentCategories,
      'Scope: Node / Frontend、Rust、Go and 9 categories',
      '范围：Node / Frontend、Rust、Go等 9 类',
    ],
    [
      'four: the count starts above three',
      ['Rust', 'Go', 'Python', 'Docker'],
      'Scope: Rust、Go、Python and 4 categories',
      '范围：Rust、Go、Python等 4 类',
    ],
    ['three: all of them', ['AiTools', 'SystemCache', 'Ide'], 'Scope: AI Tools、System Cache、IDE', '范围：AI 工具、系统缓存、IDE'],
    ['one', ['JavaJvm'], 'Scope: Java / JVM', '范围：Java / JVM'],
    ['none: the default scope', [], 'Scope: development cache', '范围：开发缓存'],
  ])('%s', (_case, categories, english, chinese) => {
    expect(scopeSummary(categories, en)).toBe(english);
    expect(scopeSummary(categories, zh)).toBe(chinese);
  });

  it('keeps the given order rather than the category order', () => {
    expect(scopeSummary(['Go', 'NodeFrontend'], en)).toBe('Scope: Go、Node / Frontend');
  });
});

describe('scanAnnouncement', () => {
  it.each<[string, boolean, number, string, string]>([
    [
      'running: the stage, the whole percentage and the files',
      false,
      37.9,
      'Scan in progress · 37% · 1,234 files',
      '扫描进行中 · 37% · 1,234 个文件',
    ],
    ['a percentage past the ends is held to them', false, 140, 'Scan in progress · 100% · 1,234 files', '扫描进行中 · 100% · 1,234 个文件'],
    [
      'a percentage that is not a number reads 0',
      false,
      Number.NaN,
      'Scan in progress · 0% · 1,234 files',
      '扫描进行中 · 0% · 1,234 个文件',
    ],
    ['done: all of it, whatever the last report said', true, 12, '100% · 1,234 files', '100% · 1,234 个文件'],
  ])('%s', (_case, done, percent, english, chinese) => {
    expect(scanAnnouncement(done, percent, fileCountText(1234, 'en-US', en), en)).toBe(english);
    expect(scanAnnouncement(done, percent, fileCountText(1234, 'zh-CN', zh), zh)).toBe(chinese);
  });
});

describe('elapsed time', () => {
  const start = 1_700_000_000_000;
  it.each<[string, number, number | null, number]>([
    ['just started', start, start, 0],
    ['rounds down', start + 59_999, start, 59],
    ['a full minute', start + 60_000, start, 60],
    ['a start in the future', start - 5_000, start, 0],
    ['no start', start, null, 0],
    ['a start that is not a number', start, Number.NaN, 0],
  ])('%s', (_case, now, startedAt, seconds) => {
    expect(elapsedSeconds(now, startedAt)).toBe(seconds);
  });

  it.each<[number, string, string]>([
    [0, '0 sec', '0 秒'],
    [59, '59 sec', '59 秒'],
    [60, '1 min 0 sec', '1 分 0 秒'],
    [61, '1 min 1 sec', '1 分 1 秒'],
    [3_725, '62 min 5 sec', '62 分 5 秒'],
  ])('%i seconds read %j', (seconds, english, chinese) => {
    expect(elapsedText(seconds, en)).toBe(english);
    expect(elapsedText(seconds, zh)).toBe(chinese);
  });
});

describe('fileCountText', () => {
  it.each<[Language, number, string]>([
    ['en-US', 1_234_567, '1,234,567 files'],
    ['zh-CN', 1_234_567, '1,234,567 个文件'],
    ['en-US', 0, '0 files'],
    ['en-US', 999, '999 files'],
    ['en-US', 12.7, '12 files'],
    ['en-US', -3, '0 files'],
    ['en-US', Number.NaN, '0 files'],
    ['en-US', Number.POSITIVE_INFINITY, '0 files'],
  ])('%s: %d reads %j', (locale, count, text) => {
    expect(fileCountText(count, locale, i18n.getFixedT(locale))).toBe(text);
  });
});

describe('scanDisplayPath', () => {
  it.each([
    ['/Users/dev/code/app/node_modules', '~/code/app/node_modules'],
    ['/Users/dev', '~'],
    ['/Users/dev/', '~/'],
    ['/home/dev/x', '~/x'],
    ['/home/dev/target/', '~/target/'],
    ['C:\\repo\\target', 'C:/repo/target'],
    ['C:\\repo\\target\\', 'C:/repo/target/'],
    ['/Volumes/Data/x', '/Volumes/Data/x'],
    ['/Users/', '/Users/'],
    ['/srv/Users/dev/x', '/srv/Users/dev/x'],
    ['/Usersdev/x', '/Usersdev/x'],
    ['/Users/dev//x', '~//x'],
    ['/Users/開発者/项目/node_modules', '~/项目/node_modules'],
    ['准备扫描开发环境缓存', '准备扫描开发环境缓存'],
  ])('%j is shown as %j while the home folder is not known', (path, shown) => {
    expect(scanDisplayPath(path, null)).toBe(shown);
  });

  it.each([
    ['/var/home/dev/code/app/node_modules', '~/code/app/node_modules'],
    ['/var/home/dev/', '~/'],
    ['C:\\var\\home\\dev\\x', 'C:/var/home/dev/x'],
    ['/var/home/developer/x', '/var/home/developer/x'],
    ['/Users/dev/x', '/Users/dev/x'],
  ])('%j is shown as %j once the home folder is /var/home/dev', (path, shown) => {
    expect(scanDisplayPath(path, '/var/home/dev')).toBe(shown);
  });
});

describe('the path list window', () => {
  it.each([
    ['at the top of a 500 px list', 0, 500, 240, { start: 0, end: 37 }],
    ['scrolled to the end of 240 rows', 5_256, 500, 240, { start: 211, end: 240 }],
    ['a list shorter than its window', 100, 500, 10, { start: 0, end: 10 }],
    ['an offset inside the overscan', 191, 500, 240, { start: 0, end: 37 }],
    ['the first row past the overscan', 216, 500, 240, { start: 1, end: 38 }],
    ['a height of whole rows', 240, 480, 240, { start: 2, end: 38 }],
    ['a part row counts as a row', 240, 481, 240, { start: 2, end: 39 }],
    ['no height yet', 0, 0, 240, { start: 0, end: 16 }],
  ])('%s', (_case, scrollTop, clientHeight, count, window) => {
    expect(measurePathWindow(scrollTop, clientHeight, count)).toEqual(window);
  });

  it.each([
    [5_760, 500, 5_256, true],
    [5_760, 500, 5_236, true],
    [5_760, 500, 5_235, false],
    [300, 500, 0, true],
  ])('scroll height %i, height %i, offset %i: at the end %s', (scrollHeight, clientHeight, scrollTop, near) => {
    expect(isNearListEnd(scrollHeight, clientHeight, scrollTop)).toBe(near);
  });

  it.each([
    ['240 rows in 500 px end 4 px short', 5_760, 500, 5_256],
    ['whole rows reach the very end', 5_760, 480, 5_280],
    ['a list that fits does not scroll', 300, 500, 0],
  ])('%s', (_case, scrollHeight, clientHeight, offset) => {
    expect(followEndOffset(scrollHeight, clientHeight)).toBe(offset);
  });
});
