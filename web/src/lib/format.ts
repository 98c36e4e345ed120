// Text forms of sizes, dates and paths shared by every view. Sizes count in
// units of 1024.
import type { DevelopmentCacheScanFailure } from './types';

const MiB = 1024 * 1024;
const GiB = 1024 * MiB;

// Rounds halves up; the tiny offset keeps 1.45 (stored as 1.4499…) a half.
function roundHalfUp(value: number, decimals: number): number {
  const f = 10 ** decimals;
  return Math.round(value * f + 1e-9) / f;
}

export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 GiB';
  let v = Math.abs(bytes) / GiB;
  let unit = 'GiB';
  if (v >= 1024) {
    v /= 1024;
    unit = 'TiB';
  }
  const whole = Math.round(v);
  const text = Math.abs(v - whole) < 0.05 ? String(whole) : roundHalfUp(v, 1).toFixed(1);
  const sign = bytes < 0 && Number(text) !== 0 ? '-' : '';
  return `${sign}${text} ${unit}`;
}

export function formatSizeMb(bytes: number): string {
  if (bytes >= GiB) return formatBytes(bytes);
  if (bytes === 0) return '0 MB';
  if (bytes < MiB) return '< 1 MB';
  const m = bytes / MiB;
  if (m < 10) return `${roundHalfUp(m, 1).toFixed(1).replace(/\.0$/, '')} MB`;
  return `${roundHalfUp(m, 0)} MB`;
}

/** The local calendar date of Unix seconds as YYYY-MM-DD; "—" for none. */
export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

/** Forward slashes, no trailing slash, and a home folder ("/Users/<name>", "/home/<name>") as "~". */
export function displayPath(path: string): string {
  return path
    .replace(/\\/g, '/')
    .replace(/\/+$/, '')
    .replace(/^\/(?:Users|home)\/[^/]+/, '~');
}

/** At most five parts: longer paths keep their head and their last two parts around "/.../". */
export function shortenPath(path: string): string {
  const text = displayPath(path);
  const parts = text.split('/').filter((p) => p.length > 0);
  if (parts.length <= 5) return text;
  const tail = parts.slice(-2).join('/');
  if (text.startsWith('/')) return `/${parts.slice(0, 2).join('/')}/.../${tail}`;
  return `${parts.slice(0, 3).join('/')}/.../${tail}`;
}

const refusalWords = ['operation not permitted', 'permission denied', 'not permitted'];

/** The paths the permission notice names: refused ones, the walked path where the message gives it, each once. */
export function permissionFailurePaths(failures: readonly DevelopmentCacheScanFailure[]): string[] {
  const paths: string[] = [];
  for (const f of failures) {
    const lower = f.message.toLowerCase();
    if (!refusalWords.some((w) => lower.includes(w))) continue;
    let path = f.path;
    const marker = f.message.indexOf('operation on ');
    if (marker >= 0) {
      const start = marker + 'operation on '.length;
      const end = f.message.indexOf(': ', start + 1);
      if (end > start) path = f.message.slice(start, end);
    }
    if (!paths.includes(path)) paths.push(path);
  }
  return paths;
}
