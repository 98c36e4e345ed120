import { ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import { platformStore, selectIsMacos } from '../../stores/platformStore';
import { Button } from '../../ui/Button';
import { Checkbox } from '../../ui/Checkbox';
import type { SettingsPanelProps } from './panelProps';
import { FULL_DISK_ACCESS_PANE, PRIVACY_PERMISSIONS, openPrivacySettingsPane, withScope } from './privacyModel';
import { SettingsSection } from './SettingsSection';

/**
 * The `exclude` tab's content: the disk access row and the folder scopes. On
 * macOS the row opens Full Disk Access and "Get access" the folder's privacy
 * pane; elsewhere there is no such gate: the row only says so, and "Get
 * access" unlocks the switch alone.
 */
export function PrivacyPanel({ config, saving, persistConfigPatch }: SettingsPanelProps) {
  const { t } = useTranslation();
  const macos = useStore(platformStore, selectIsMacos);
  // Lives with the tab: a folder is allowed only after "Get access" in this visit.
  const [unlocked, setUnlocked] = useState<ReadonlySet<string>>(() => new Set());
  const allowed = config.allowed_privacy_scoped_dirs;

  const getAccess = (scope: string, pane: string) => {
    setUnlocked((previous) => new Set(previous).add(scope));
    if (macos) openPrivacySettingsPane(pane);
  };
  const onAllowedScopesChange = (list: string[]) => void persistConfigPatch({ allowed_privacy_scoped_dirs: list });

  return (
    <SettingsSection
      title={t('settings.rules.privacy.title')}
      description={t(macos ? 'settings.rules.privacy.description' : 'settings.rules.privacy.foldersDescription')}
    >
      <div className="orlo-privacy-list">
        <div className="orlo-privacy-row">
          <div className="orlo-privacy-copy">
            <p className="orlo-privacy-title">
              <ShieldCheck className="orlo-privacy-title-icon" aria-hidden />
              <span>{t(macos ? 'settings.rules.fullDiskTitle' : 'settings.rules.readAccessTitle')}</span>
            </p>
            <p className="orlo-privacy-description">
              {t(macos ? 'settings.rules.fullDiskDescription' : 'settings.rules.readAccessDescription')}
            </p>
          </div>
          {macos && (
            <Button
              variant="outline"
              size="sm"
              className="orlo-privacy-button shrink-0 text-primary"
              aria-label={t('settings.rules.openFullDiskAccess')}
              disabled={saving}
              onClick={() => openPrivacySettingsPane(FULL_DISK_ACCESS_PANE)}
            >
              {t('settings.rules.openFullDiskAccess')}
            </Button>
          )}
        </div>
        {PRIVACY_PERMISSIONS.map((entry) => {
          const title = t(entry.titleKey);
          const on = allowed.includes(entry.scope);
          return (
            <div key={entry.key} className="orlo-privacy-row" data-scope={entry.scope}>
              <div className="orlo-privacy-copy">
                <p className="orlo-privacy-title">{title}</p>
                <p className="orlo-privacy-description">{t(entry.descriptionKey)}</p>
              </div>
              <div className="orlo-privacy-actions shrink-0 items-center">
                <Button
                  variant="outline"
                  size="sm"
                  className="orlo-privacy-button min-w-[72px] text-primary"
                  // Five rows read "Get access": the name starts with that and then tells the rows apart.
                  aria-label={`${t('settings.rules.openPermission')} ${t(
                    macos ? 'settings.rules.openPrivacyPermission' : 'settings.rules.unlockPrivacyPermission',
                    { permission: title },
                  )}`}
                  disabled={saving}
                  onClick={() => getAccess(entry.scope, entry.settingsPane)}
                >
                  {t('settings.rules.openPermission')}
                </Button>
                <Checkbox
                  className="orlo-checkbox-switch"
                  checked={on}
                  aria-label={t('settings.rules.allowPrivacyScopeScan', { permission: title })}
                  disabled={saving || (!on && !unlocked.has(entry.scope))}
                  onCheckedChange={(next) => onAllowedScopesChange(withScope(allowed, entry.scope, next === true))}
                />
              </div>
            </div>
          );
        })}
      </div>
    </SettingsSection>
  );
}
