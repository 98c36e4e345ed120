// Text forms of sizes, numbers, dates and paths shared by every view, in
// either language. Sizes count in units of 1024.
import type { Language } from '../i18n/i18n';
import type { DevelopmentCacheScanFailure } from './types';

const KiB = 1024;
const MiB = 1024 * KiB;
const GiB = 1024 * MiB;

// Rounds halves up; the tiny offset keeps 1.45 (stored as 1.4499…) a half.
function roundHalfUp(value: number, decimals: number): number {
  const f = 10 ** decimals;
  return Math.round(value * f + 1e-9) / f;
}

/** A whole number when within 0.05 of one, else one decimal, halves up. */
function tenths(value: number): string {
  const whole = Math.round(value);
  return Math.abs(value - whole) < 0.05 ? String(whole) : roundHalfUp(value, 1).toFixed(1);
}

/**
 * Every size the page shows. GiB (TiB from 1024 GiB) with at most one
 * decimal; a size that would read "0 GiB" without being zero is given in MB,
 * or in KB below 1 MB, so that nothing but zero ever reads as nothing.
 */
export function formatBytes(bytes: number): string {
  if (bytes === 0) return '0 GiB';
  const size = Math.abs(bytes);
  const sign = bytes < 0 ? '-' : '';
  let v = size / GiB;
  let unit = 'GiB';
  if (v >= 1024) {
    v /= 1024;
    unit = 'TiB';
  } else if (v < 0.05) {
    if (size >= MiB) {
      v = size / MiB;
      unit = 'MB';
    } else {
      v = size / KiB;
      unit = 'KB';
      if (v < 0.05) return bytes < 0 ? '> -0.1 KB' : '< 0.1 KB';
    }
  }
  return `${sign}${tenths(v)} ${unit}`;
}

/** The local calendar date of Unix seconds as YYYY-MM-DD; "—" for none. */
export function formatDate(seconds: number | null | undefined): string {
  if (!seconds) return '—';
  const d = new Date(seconds * 1000);
  const two = (n: number) => String(n).padStart(2, '0');
  return `${String(d.getFullYear()).padStart(4, '0')}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

// One formatter per language and kind for the page's life: making one loads
// the language's data, and the page's first date formatter alone takes tens
// of milliseconds.
function perLanguage<T>(make: (language: Language) => T): (language: Language) => T {
  const made = new Map<Language, T>();
  return (language) => {
    let value = made.get(language);
    if (value === undefined) {
      value = make(language);
      made.set(language, value);
    }
    return value;
  };
}

const dateTimeFormatOf = perLanguage(
  (language) =>
    new Intl.DateTimeFormat(language, {
      year: 'numeric',
      month: '2-digit',
      day: '2-digit',
      hour: '2-digit',
      minute: '2-digit',
      second: '2-digit',
      hourCycle: 'h23',
    }),
);

const countFormatOf = perLanguage((language) => new Intl.NumberFormat(language, { maximumFractionDigits: 0 }));

/** Unix seconds as the language's date and time text, on a 24-hour clock; "—" for a time that is none. */
export function formatDateTime(seconds: number, language: Language): string {
  const date = new Date(seconds * 1000);
  return Number.isNaN(date.getTime()) ? '—' : dateTimeFormatOf(language).format(date);
}

/** Makes the language's date formatter ahead of a view's first rows; a later call costs nothing. */
export function prepareDateTimeFormat(language: Language): void {
  dateTimeFormatOf(language);
}

/** Unix seconds as the language's calendar date; "—" for a number that is not finite. */
export function formatCalendarDate(seconds: number, language: Language): string {
  if (!Number.isFinite(seconds)) return '—';
  return new Date(seconds * 1000).toLocaleDateString(language);
}

/** A count with the language's digit grouping; one that is not a whole number of things reads 0. */
export function formatCount(count: number, language: Language): string {
  return countFormatOf(language).format(Number.isFinite(count) && count > 0 ? Math.floor(count) : 0);
}

const fallbackHome = /^\/(?:Users|home)\/[^/]+/;

/**
 * The home folder at the start of a path (forward slashes) as "~", on a
 * component boundary: "/home/ann" is not the start of "/home/anna". While the
 * backend has not named the home folder (`home` null), a folder directly
 * under "/Users" or "/home" stands for it.
 */
export function homeAsTilde(path: string, home: string | null): string {
  if (home === null) return path.replace(fallbackHome, '~');
  const prefix = home.replace(/\\/g, '/').replace(/\/+$/, '');
  if (prefix === '') return path;
  if (path === prefix) return '~';
  return path.startsWith(`${prefix}/`) ? `~${path.slice(prefix.length)}` : path;
}

/** Forward slashes, no trailing slash, and the home folder as "~". */
export function displayPath(path: string, home: string | null): string {
  return homeAsTilde(path.replace(/\\/g, '/').replace(/\/+$/, ''), home);
}

/** At most five parts: longer paths keep their head and their last two parts around "/.../". */
export function shortenPath(path: string, home: string | null): string {
  const text = displayPath(path, home);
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
