import { useTranslation } from 'react-i18next';
import { useLocale } from '../../app/LocaleProvider';
import { useTheme } from '../../app/ThemeProvider';
import type { AppSettings } from '../../lib/types';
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
  onThemeModeChange(mode: string): void;
  onLocaleModeChange(mode: string): void;
}

/** Theme, language and the menu-bar switch; theme and language change the page only once stored. */
export function AppearanceRows({ config, basicConfigDisabled, onPatchConfig, onThemeModeChange, onLocaleModeChange }: AppearanceRowsProps) {
  const { t } = useTranslation();
  const saveThenApply = (patch: Partial<AppSettings>, apply: () => void) => {
    void onPatchConfig(patch).then((saved) => {
      if (saved) apply();
    });
  };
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
          onValueChange={(mode) => saveThenApply({ theme_mode: mode }, () => onThemeModeChange(mode))}
        />
        <SelectRow
          label={t('settings.general.languageLabel')}
          value={config.locale_mode}
          options={localeOptions}
          disabled={basicConfigDisabled}
          onValueChange={(mode) => saveThenApply({ locale_mode: mode }, () => onLocaleModeChange(mode))}
        />
        <SwitchRow
          label={t('settings.general.showMacosMenuBar')}
          checked={config.macos_menu_bar_enabled}
          disabled={basicConfigDisabled}
          onCheckedChange={(on) => void onPatchConfig({ macos_menu_bar_enabled: on })}
        />
      </div>
    </SettingsSection>
  );
}

/** The `appearance` tab's content, wired to the shell's theme and language. */
export function AppearancePanel({ config, saving, persistConfigPatch }: SettingsPanelProps) {
  const { setThemeMode } = useTheme();
  const { setLocaleMode } = useLocale();
  return (
    <AppearanceRows
      config={config}
      basicConfigDisabled={saving}
      onPatchConfig={persistConfigPatch}
      onThemeModeChange={(mode) => {
        setThemeMode(mode);
        rememberThemeMode(mode);
      }}
      onLocaleModeChange={setLocaleMode}
    />
  );
}
