import { api } from '../../lib/api';

export interface PrivacyPermission {
  key: string;
  /** The value stored in `allowed_privacy_scoped_dirs`. */
  scope: string;
  settingsPane: string;
  titleKey: string;
  descriptionKey: string;
}

const permission = (key: string, scope: string, settingsPane: string): PrivacyPermission => ({
  key,
  scope,
  settingsPane,
  titleKey: `settings.rules.privacy.${key}.title`,
  descriptionKey: `settings.rules.privacy.${key}.description`,
});

/** The protected home folders a scan may be allowed to enter, in display order. */
export const PRIVACY_PERMISSIONS: readonly PrivacyPermission[] = [
  permission('desktopFolder', 'desktop', 'Privacy_DesktopFolder'),
  permission('documentsFolder', 'documents', 'Privacy_DocumentsFolder'),
  permission('downloadsFolder', 'downloads', 'Privacy_DownloadsFolder'),
  permission('photosLibrary', 'photos', 'Privacy_Photos'),
  permission('mediaLibrary', 'media', 'Privacy_MediaLibrary'),
];

export const FULL_DISK_ACCESS_PANE = 'Privacy_AllFiles';

const paneUrlPrefix = 'x-apple.systempreferences:com.apple.preference.security?';

/**
 * Asks the backend to open a macOS privacy pane; the page asks only on macOS,
 * and the backend refuses such links elsewhere. A failure is not told, since
 * the folder switches work all the same.
 */
export function openPrivacySettingsPane(pane: string): void {
  api.openExternalUrl(`${paneUrlPrefix}${pane}`).catch(() => undefined);
}

/** The list with `scope` switched on or off; the first of equal entries is kept. */
export function withScope(list: readonly string[], scope: string, allowed: boolean): string[] {
  if (!allowed) return list.filter((entry) => entry !== scope);
  return [...new Set([...list, scope])];
}
