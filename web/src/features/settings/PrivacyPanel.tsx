import { ShieldCheck } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../ui/Button';
import { Checkbox } from '../../ui/Checkbox';
import type { SettingsPanelProps } from './panelProps';
import { FULL_DISK_ACCESS_PANE, PRIVACY_PERMISSIONS, openPrivacySettingsPane, withScope } from './privacyModel';
import { SettingsSection } from './SettingsSection';

/** The `exclude` tab's content: the Full Disk Access row and the folder scopes. */
export function PrivacyPanel({ config, saving, persistConfigPatch }: SettingsPanelProps) {
  const { t } = useTranslation();
  // Lives with the tab: a folder is allowed only after "Get access" in this visit.
  const [unlocked, setUnlocked] = useState<ReadonlySet<string>>(() => new Set());
  const allowed = config.allowed_privacy_scoped_dirs;

  const getAccess = (scope: string, pane: string) => {
    setUnlocked((previous) => new Set(previous).add(scope));
    openPrivacySettingsPane(pane);
  };
  const onAllowedScopesChange = (list: string[]) => void persistConfigPatch({ allowed_privacy_scoped_dirs: list });

  return (
    <SettingsSection title={t('settings.rules.privacy.title')} description={t('settings.rules.privacy.description')}>
      <div className="orlo-privacy-list">
        <div className="orlo-privacy-row">
          <div className="orlo-privacy-copy">
            <p className="orlo-privacy-title">
              <ShieldCheck className="orlo-privacy-title-icon" aria-hidden />
              <span>{t('settings.rules.fullDiskTitle')}</span>
            </p>
            <p className="orlo-privacy-description">{t('settings.rules.fullDiskDescription')}</p>
          </div>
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
                  aria-label={`${t('settings.rules.openPermission')} ${t('settings.rules.openPrivacyPermission', { permission: title })}`}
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
