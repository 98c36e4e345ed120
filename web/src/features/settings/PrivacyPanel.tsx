import type { SettingsPanelProps } from './panelProps';

/** The `exclude` tab's content: the Full Disk Access row and the folder scopes. Not built yet, so it shows nothing. */
export function PrivacyPanel(_props: SettingsPanelProps) {
  return null;
}
