import { Suspense } from 'react';
import { useTranslation } from 'react-i18next';
import { settingsRowClass } from '../../ui/guiClasses';
import type { UpdateControl } from '../../ui/updateControl';
import type { SettingsPanelProps } from './panelProps';
import { SwitchRow } from './settingsRows';
import { SettingsSection } from './SettingsSection';

/** The `updates` tab's content: the automatic-check switch and the manual check. */
export function UpdatesPanel({
  config,
  saving,
  persistConfigPatch,
  updateControl: UpdateButton,
}: SettingsPanelProps & { updateControl: UpdateControl }) {
  const { t } = useTranslation();
  return (
    <SettingsSection title={t('settings.updates.title')}>
      <div className="orlo-settings-item-list">
        <SwitchRow
          label={t('settings.updates.autoCheck')}
          checked={config.auto_update_enabled}
          disabled={saving}
          onCheckedChange={(on) => void persistConfigPatch({ auto_update_enabled: on })}
        />
        <div className={settingsRowClass}>
          <span className="text-[13px] font-medium text-foreground">{t('settings.updates.manual.title')}</span>
          <div className="flex items-center gap-3">
            <span className="text-xs font-medium text-muted-foreground">{t('settings.updates.currentVersion')}</span>
            {/* Checks only when pressed, and a save of this tab never disables it. */}
            <Suspense fallback={null}>
              <UpdateButton placement="settings" />
            </Suspense>
          </div>
        </div>
      </div>
    </SettingsSection>
  );
}
