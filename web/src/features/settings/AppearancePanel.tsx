import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import type { AppSettings } from '../../lib/types';
import { platformStore, selectIsMacos } from '../../stores/platformStore';
import type { SettingsPanelProps } from './panelProps';
import { SelectRow, SwitchRow } from './settingsRows';
import { SettingsSection } from './SettingsSection';

/** Where the boot script looks for the theme to paint before the page runs. */
export const THEME_STORAGE_KEY = 'van-tor-theme-mode';

/** Remembers the saved theme for the next start; a storage that refuses changes nothing of the save. */
export function rememberThemeMode(mode: string): void {
  try {
    window.localStorage.setItem(THEME_STORAGE_KEY, mode);
  } catch {
    // The next start then follows the boot script's default until settings are read.
  }
}

export interface AppearanceRowsProps {
  config: AppSettings;
  basicConfigDisabled: boolean;
  onPatchConfig(patch: Partial<AppSettings>): Promise<boolean>;
}

/**
 * Theme, language and the menu-bar switch (the system tray's icon off macOS).
 * Theme and language change the page only once stored: the page follows the
 * settings store, which takes the answer.
 */
export function AppearanceRows({ config, basicConfigDisabled, onPatchConfig }: AppearanceRowsProps) {
  const { t } = useTranslation();
  const macos = useStore(platformStore, selectIsMacos);
  const themeOptions = [
    { value: 'system', label: t('settings.general.mode.system') },
    { value: 'light', label: t('settings.general.mode.light') },
    { value: 'dark', label: t('settings.general.mode.dark') },
  ];
  const localeOptions = [
    { value: 'system', label: t('settings.general.mode.system') },
    { value: 'en-US', label: 'English' },
    { value: 'zh-CN', label: t('settings.general.language.zhCN') },
  ];
  return (
    <SettingsSection title={t('settings.tabs.appearance')}>
      <div className="orlo-settings-item-list">
        <SelectRow
          label={t('settings.general.themeMode')}
          value={config.theme_mode}
          options={themeOptions}
          disabled={basicConfigDisabled}
          onValueChange={(mode) =>
            void onPatchConfig({ theme_mode: mode }).then((saved) => {
              if (saved) rememberThemeMode(mode);
            })
          }
        />
        <SelectRow
          label={t('settings.general.languageLabel')}
          value={config.locale_mode}
          options={localeOptions}
          disabled={basicConfigDisabled}
          onValueChange={(mode) => void onPatchConfig({ locale_mode: mode })}
        />
        <SwitchRow
          label={t(macos ? 'settings.general.showMacosMenuBar' : 'settings.general.showInTray')}
          checked={config.macos_menu_bar_enabled}
          disabled={basicConfigDisabled}
          onCheckedChange={(on) => void onPatchConfig({ macos_menu_bar_enabled: on })}
        />
      </div>
    </SettingsSection>
  );
}

/** The `appearance` tab's content. */
export function AppearancePanel({ config, saving, persistConfigPatch }: SettingsPanelProps) {
  return <AppearanceRows config={config} basicConfigDisabled={saving} onPatchConfig={persistConfigPatch} />;
}
