import type { SettingsPanelProps } from './panelProps';

/** The `updates` tab's content: the automatic-check switch and the manual check. Not built yet, so it shows nothing. */
export function UpdatesPanel(_props: SettingsPanelProps) {
  return null;
}
