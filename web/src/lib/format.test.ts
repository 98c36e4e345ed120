import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { displayPath, formatBytes, formatDate, permissionFailurePaths, shortenPath } from './format';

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
  ])('shortenPath(%s) is %s', (path, text) => expect(shortenPath(path)).toBe(text));

  it('displayPath keeps long paths whole', () => {
    expect(displayPath('/Users/me/a/b/c/d/e/f/')).toBe('~/a/b/c/d/e/f');
  });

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
