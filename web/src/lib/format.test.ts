import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Language } from '../i18n/i18n';
import {
  displayPath,
  formatBytes,
  formatCalendarDate,
  formatDate,
  formatDateTime,
  homeAsTilde,
  permissionFailurePaths,
  shortenPath,
} from './format';

const KiB = 1024;
const MiB = 1024 ** 2;
const GiB = 1024 ** 3;
const TiB = 1024 ** 4;

describe('sizes', () => {
  it.each([
    [0, '0 GiB'],
    [52 * MiB, '0.1 GiB'],
    [512 * MiB, '0.5 GiB'],
    [1.96 * GiB, '2 GiB'],
    [2.25 * GiB, '2.3 GiB'],
    [1.45 * GiB, '1.5 GiB'],
    [1023.97 * GiB, '1024 GiB'],
    [1024 * GiB, '1 TiB'],
    [2000 * TiB, '2000 TiB'],
    [-2.25 * GiB, '-2.3 GiB'],
  ])('formatBytes(%d) is %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  // What would read "0 GiB" without being zero: MB below 0.05 GiB, KB below 1 MB.
  it.each([
    [0, '0 GiB'],
    [1, '< 0.1 KB'],
    [51, '< 0.1 KB'],
    [52, '0.1 KB'],
    [999 * KiB, '999 KB'],
    [1.5 * KiB, '1.5 KB'],
    [MiB - 1, '1024 KB'],
    [MiB, '1 MB'],
    [1.5 * MiB, '1.5 MB'],
    [2 * MiB, '2 MB'],
    [3.2 * MiB, '3.2 MB'],
    [9.96 * MiB, '10 MB'],
    [10.5 * MiB, '10.5 MB'],
    [50 * MiB, '50 MB'],
    [51 * MiB, '51 MB'],
    [Math.floor(0.05 * GiB), '51.2 MB'],
    [0.05 * GiB, '0.1 GiB'],
    [Math.ceil(0.05 * GiB), '0.1 GiB'],
    [GiB - 1, '1 GiB'],
    [2 * GiB, '2 GiB'],
    [3.2 * GiB, '3.2 GiB'],
    [-10 * MiB, '-10 MB'],
    [-1, '> -0.1 KB'],
  ])('formatBytes(%d) of a small size is %s', (bytes, text) => expect(formatBytes(bytes)).toBe(text));
});

describe('dates', () => {
  // The suite runs with TZ=UTC; this case pins a zone where the UTC day differs.
  let zone: string | undefined;
  beforeAll(() => {
    zone = process.env.TZ;
    process.env.TZ = 'Asia/Shanghai';
  });
  afterAll(() => {
    process.env.TZ = zone;
  });

  it.each([
    [null, '—'],
    [undefined, '—'],
    [0, '—'],
    [1_700_000_000, '2023-11-15'],
    [1_704_038_400, '2024-01-01'],
  ])('formatDate(%j) is %s', (seconds, text) => expect(formatDate(seconds)).toBe(text));

  it.each<[Language, number, string]>([
    ['en-US', 1_700_000_000, '11/15/2023'],
    ['zh-CN', 1_700_000_000, '2023/11/15'],
    ['en-US', Number.NaN, '—'],
    ['zh-CN', Number.POSITIVE_INFINITY, '—'],
  ])('formatCalendarDate in %s of %d is %s', (language, seconds, text) => expect(formatCalendarDate(seconds, language)).toBe(text));

  it.each<Language>(['en-US', 'zh-CN'])('formatDateTime writes the local time on a 24-hour clock in %s', (language) => {
    // 2023-11-14 22:13:20 UTC.
    expect(formatDateTime(1_700_000_000, language)).toContain('06:13:20');
    expect(formatDateTime(1_700_000_000, language)).toContain('2023');
    expect(formatDateTime(Number.NaN, language)).toBe('—');
  });
});

describe('paths', () => {
  it.each([
    ['/Users/me/Projects/web/app/node_modules', '~/Projects/web/app/node_modules'],
    ['/Users/me/Library/Caches/com.example/x/y', '~/Library/Caches/.../x/y'],
    ['/opt/homebrew/var/cache/x/y', '/opt/homebrew/.../x/y'],
    ['/Users/me/', '~'],
    ['/Users/Shared/data/a', '~/data/a'],
    ['/home/dev/.cache/pip/http/a/b', '~/.cache/pip/.../a/b'],
    ['/home/dev', '~'],
    ['C:\\Users\\me\\x\\', 'C:/Users/me/x'],
    ['/Usersx/me/a', '/Usersx/me/a'],
  ])('shortenPath(%s) is %s while the home folder is not known', (path, text) => expect(shortenPath(path, null)).toBe(text));

  it('displayPath keeps long paths whole', () => {
    expect(displayPath('/Users/me/a/b/c/d/e/f/', null)).toBe('~/a/b/c/d/e/f');
  });

  // Once the backend has named it, the home folder alone is "~", wherever it lies.
  it.each([
    ['/var/home/ann', '/var/home/ann/code/app/node_modules', '~/code/app/node_modules'],
    ['/var/home/ann', '/var/home/ann', '~'],
    ['/var/home/ann', '/var/home/ann/', '~'],
    ['/var/home/ann', '/var/home/anna/x', '/var/home/anna/x'],
    ['/var/home/ann', '/var/home/ann-old/x', '/var/home/ann-old/x'],
    ['/var/home/ann', '/Users/ann/x', '/Users/ann/x'],
    ['/var/home/ann', '/home/ann/x', '/home/ann/x'],
    ['/var/home/ann', '/srv/var/home/ann/x', '/srv/var/home/ann/x'],
    ['/var/home/ann/', '/var/home/ann/x', '~/x'],
    ['/root', '/root/.cache/pip', '~/.cache/pip'],
    ['/root', '/rootfs/a', '/rootfs/a'],
    ['/home/ann', '/home/ann/p', '~/p'],
    ['/home/ann', '/home/anna/p', '/home/anna/p'],
    ['/Users/me', '/Users/Shared/data/a', '/Users/Shared/data/a'],
    ['/', '/etc/hosts', '/etc/hosts'],
    ['/var/home/ann', '/var/home/ann/Library/Caches/com.example/x/y', '~/Library/Caches/.../x/y'],
    ['/var/home/ann', '/var/home/anna/Library/Caches/com.example/x/y', '/var/home/.../x/y'],
  ])('with the home %s, shortenPath(%s) is %s', (home, path, text) => expect(shortenPath(path, home)).toBe(text));

  it.each([
    ['/var/home/ann', '/var/home/ann/a/b/c/d/e/f/', '~/a/b/c/d/e/f'],
    ['/var/home/ann', '/var/home/anna/a/b/c/d/e/f', '/var/home/anna/a/b/c/d/e/f'],
  ])('with the home %s, displayPath(%s) is %s', (home, path, text) => expect(displayPath(path, home)).toBe(text));

  // The scanning view keeps everything else as reported, a trailing "/" included.
  it.each<[string | null, string, string]>([
    ['/var/home/ann', '/var/home/ann/', '~/'],
    ['/var/home/ann', '/var/home/ann/x/', '~/x/'],
    ['/var/home/ann', '/var/home/annx/', '/var/home/annx/'],
    ['/var/home/ann', '准备扫描开发环境缓存', '准备扫描开发环境缓存'],
    [null, '/Users/dev/x/', '~/x/'],
    [null, '/home/dev', '~'],
    [null, '/srv/x', '/srv/x'],
  ])('with the home %j, homeAsTilde(%s) is %s', (home, path, text) => expect(homeAsTilde(path, home)).toBe(text));

  it('names the walked path of refused failures, each once', () => {
    const failures = [
      { path: '/p', message: 'IO error for operation on /p/q: Permission denied (os error 13)' },
      { path: '/r', message: 'IO error for operation on /p/q: Operation not permitted' },
      { path: '/s', message: '/s: not permitted' },
      { path: '/t', message: 'IO error for operation on /t/u: No such file or directory' },
      { path: '~/Library/Caches', message: 'permission denied: Full Disk Access is required for the System Cache scan.' },
    ];
    expect(permissionFailurePaths(failures)).toEqual(['/p/q', '/s', '~/Library/Caches']);
  });
});
