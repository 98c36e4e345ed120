import { i18n } from '../i18n/i18n';

export { errorText } from './bridge';

const permissionWords = ['permission denied', 'operation not permitted', 'not permitted'];
const networkWords = ['network', 'timed out', 'timeout', 'connection', 'dns', 'offline', 'refused', 'unreachable'];
const filesystemWords = [
  'io error',
  'os error',
  'filesystem',
  'file system',
  'invalid path',
  'path too long',
  'filename too long',
  'no such file',
  'read-only file system',
];

export type ErrorClass = 'permission' | 'network' | 'filesystem' | 'generic';

function holdsAny(text: string, words: string[]): boolean {
  const lower = text.toLowerCase();
  return words.some((w) => lower.includes(w));
}

export function isPermissionIssue(text: string): boolean {
  return holdsAny(text, permissionWords);
}

/** Classes are tried in a fixed order, so a permission text that also names an OS error stays a permission text. */
export function classifyError(text: string): ErrorClass {
  if (holdsAny(text, permissionWords)) return 'permission';
  if (holdsAny(text, networkWords)) return 'network';
  if (holdsAny(text, filesystemWords)) return 'filesystem';
  return 'generic';
}

/** The path a failure text names, or null. */
export function extractInaccessiblePath(text: string): string | null {
  const at = text.indexOf(' at ');
  if (at >= 0) {
    const start = at + ' at '.length;
    const end = text.indexOf(': ', start);
    if (end > start) return text.slice(start, end);
  }
  const quoted = /['"]([/~][^'"]+)['"]/.exec(text);
  return quoted?.[1] ?? null;
}

/**
 * Advice for a failure text in the current language, or null for a text of no
 * known class. A refusal is met by Full Disk Access on macOS only; elsewhere
 * by the files' own permissions (`macos` false while the system is unknown).
 */
export function buildErrorSuggestion(text: string, macos: boolean): string | null {
  const kind = classifyError(text);
  if (kind === 'generic') return null;
  if (kind === 'permission' && !macos) return i18n.t('scanClean.errorSuggestions.unreadable');
  return i18n.t(`scanClean.errorSuggestions.${kind}`);
}
