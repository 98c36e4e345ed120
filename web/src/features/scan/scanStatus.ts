// The texts and the list geometry of the scanning view, kept apart from the
// components so each rule can be checked on its own.
import type { TFunction } from 'i18next';
import type { Language } from '../../i18n/i18n';
import type { DevelopmentCacheCategory } from '../../lib/types';
import { formatCount, homeAsTilde } from '../../lib/format';

/** At most this many category titles are named before the summary gives a count instead. */
const namedCategoryLimit = 3;
// The same separator in both languages.
const titleSeparator = '、';

/** "Scope: …" over the scanned categories, in their order; the default scope when there are none. */
export function scopeSummary(categories: readonly DevelopmentCacheCategory[], t: TFunction): string {
  const titles = categories.map((category) => t(`workspace.category.${category}.title`));
  if (titles.length > namedCategoryLimit) {
    return t('workspace.scanning.scopeSummaryWithMore', {
      categories: titles.slice(0, namedCategoryLimit).join(titleSeparator),
      count: titles.length,
    });
  }
  const named = titles.length > 0 ? titles.join(titleSeparator) : t('workspace.scanning.defaultScope');
  return t('workspace.scanning.scopeSummary', { categories: named });
}

/** Whole seconds since the start, never below 0; 0 without a start or with a time that is not a number. */
export function elapsedSeconds(now: number, startedAt: number | null): number {
  if (startedAt === null) return 0;
  const seconds = Math.floor((now - startedAt) / 1000);
  return Number.isFinite(seconds) && seconds > 0 ? seconds : 0;
}

/** Seconds below a minute, minutes and seconds from then on; there is no hour unit. */
export function elapsedText(seconds: number, t: TFunction): string {
  if (seconds < 60) return t('workspace.duration.seconds', { seconds });
  return t('workspace.duration.minutesSeconds', { minutes: Math.floor(seconds / 60), seconds: seconds % 60 });
}

/** The count with the language's digit grouping; a count that is not a whole number of files reads 0. */
export function fileCountText(count: number, language: Language, t: TFunction): string {
  return t('workspace.common.fileCount', { count: formatCount(count, language) });
}

/** Forward slashes and the home folder as "~"; everything else, trailing "/" included, as reported. */
export function scanDisplayPath(path: string, home: string | null): string {
  return homeAsTilde(path.replace(/\\/g, '/'), home);
}

export const pathRowHeight = 24;
export const pathOverscan = 8;

export interface PathWindow {
  start: number;
  end: number;
}

/** The rows to draw for a scroll offset and a list height: those in view and the overscan on either side. */
export function measurePathWindow(scrollTop: number, clientHeight: number, count: number): PathWindow {
  const visible = Math.ceil(clientHeight / pathRowHeight);
  const start = Math.max(0, Math.floor(scrollTop / pathRowHeight) - pathOverscan);
  const end = Math.min(count, start + visible + pathOverscan * 2);
  return { start, end };
}

/** Whether the list counts as scrolled to its end: within one row of it. */
export function isNearListEnd(scrollHeight: number, clientHeight: number, scrollTop: number): boolean {
  return scrollHeight - clientHeight - scrollTop <= pathRowHeight;
}

/** The deepest offset in whole rows: the top row is never cut, the newest one by less than a row. */
export function followEndOffset(scrollHeight: number, clientHeight: number): number {
  return Math.floor(Math.max(0, scrollHeight - clientHeight) / pathRowHeight) * pathRowHeight;
}
