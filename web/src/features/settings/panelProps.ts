import type { AppSettings } from '../../lib/types';
import type { SettingsConfig } from './useSettingsConfig';
import type { SettingsTabId } from './settingsModel';

/**
 * What `SettingsContent` hands a tab panel once the tab's read has answered:
 * the working copy and the only operations that change it.
 */
export interface SettingsPanelProps extends Pick<
  SettingsConfig,
  'setConfig' | 'persistedConfig' | 'saving' | 'persistConfig' | 'persistConfigPatch' | 'selectPath'
> {
  config: AppSettings;
  mode: SettingsTabId;
}
