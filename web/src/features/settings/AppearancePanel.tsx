import type { SettingsPanelProps } from './panelProps';

/** The `appearance` tab's content: theme, language and the menu-bar switch. Not built yet, so it shows nothing. */
export function AppearancePanel(_props: SettingsPanelProps) {
  return null;
}
