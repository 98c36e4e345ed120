import { ArrowLeft, Bot, CodeXml, FolderCog, HardDrive, Palette, RefreshCw, type LucideIcon } from 'lucide-react';
import { useEffect, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { Button } from '../../ui/Button';
import { mergeClasses } from '../../ui/mergeClasses';
import { ViewHeading } from '../../ui/ViewHeading';
import { AppearancePanel } from './AppearancePanel';
import type { SettingsPanelProps } from './panelProps';
import { PathSettingsSection } from './PathSettingsSection';
import { PrivacyPanel } from './PrivacyPanel';
import { RulesPanel } from './RulesPanel';
import { SettingsErrorText, SettingsMessageCard, SettingsStatusMessage } from './SettingsSection';
import { SETTINGS_TABS, resolveSettingsTab, type SettingsTabId } from './settingsModel';
import { UpdatesPanel } from './UpdatesPanel';
import { useSettingsConfig } from './useSettingsConfig';
import type { UpdateControl } from '../../ui/updateControl';

const tabIcons: Record<SettingsTabId, LucideIcon> = {
  rules: CodeXml,
  'rules-ai': Bot,
  'rules-system': HardDrive,
  appearance: Palette,
  exclude: FolderCog,
  updates: RefreshCw,
};

export interface SettingsPageProps {
  /** One of the six tab ids; anything else opens the Development tab. */
  initialTab?: string;
  /** The Updates tab's manual check. */
  updateControl: UpdateControl;
  onBack(): void;
}

export default function SettingsPage({ initialTab = 'rules', updateControl, onBack }: SettingsPageProps) {
  const { t } = useTranslation();
  const [activeTab, setActiveTab] = useState(initialTab);
  useEffect(() => setActiveTab(initialTab), [initialTab]);
  const active = resolveSettingsTab(activeTab);

  const tabButton = (id: SettingsTabId, labelKey: string) => {
    const Icon = tabIcons[id];
    const current = id === active;
    return (
      <button
        key={id}
        type="button"
        data-tab={id}
        aria-label={t(labelKey)}
        aria-current={current ? 'page' : undefined}
        onClick={() => setActiveTab(id)}
        className={mergeClasses(
          'flex h-8 w-full items-center gap-2 rounded-[10px] px-2.5 text-left text-xs font-semibold transition-colors',
          current ? 'bg-primary/12 text-primary' : 'text-muted-foreground hover:bg-primary/12 hover:text-primary',
        )}
      >
        <Icon className="size-4 shrink-0" aria-hidden />
        <span>{t(labelKey)}</span>
      </button>
    );
  };

  return (
    <div className="orlo-command-ui orlo-settings-layout h-full w-full overflow-hidden" data-testid="settings-page">
      <nav className="orlo-settings-sidebar flex flex-col border-r border-border">
        <Button variant="ghost" className="mb-4 h-8 w-full justify-start" aria-label={t('settings.back')} onClick={onBack}>
          <ArrowLeft aria-hidden />
          <span>{t('settings.back')}</span>
        </Button>
        <div className="flex flex-col gap-3">
          <div className="flex flex-col gap-1">
            {SETTINGS_TABS.filter((tab) => tab.group === 1).map((tab) => tabButton(tab.id, tab.labelKey))}
          </div>
          <div className="flex flex-col gap-1 border-t border-border pt-3">
            {SETTINGS_TABS.filter((tab) => tab.group === 2).map((tab) => tabButton(tab.id, tab.labelKey))}
          </div>
        </div>
      </nav>
      {/* The scroll area begins below the window's drag strip, so nothing scrolls up under it. */}
      <main className="orlo-settings-main pt-8">
        {/* Not drawn: the sidebar shows the tab, the panel its own section titles. */}
        <ViewHeading className="sr-only">{t(SETTINGS_TABS.find((tab) => tab.id === active)?.labelKey ?? '')}</ViewHeading>
        <div className="flex min-h-0 flex-1 flex-col px-4 [scrollbar-width:thin]" data-testid="settings-content-scroll">
          {/* Keyed by tab: every visit starts a fresh copy and reads again. */}
          <SettingsContent key={active} mode={active} updateControl={updateControl} />
        </div>
      </main>
    </div>
  );
}

/** One tab: its own read of the settings, then its panel and the status card. */
export function SettingsContent({ mode, updateControl }: { mode: SettingsTabId; updateControl: UpdateControl }) {
  const { t } = useTranslation();
  const settings = useSettingsConfig(mode, t);
  const [scanSettingsExpanded, setScanSettingsExpanded] = useState(false);
  const { config, loading, errorMessage, message, saving } = settings;

  if (loading) {
    return (
      <div className="flex w-full flex-col">
        <SettingsMessageCard testId="settings-loading">
          <p className="text-xs text-muted-foreground">{t('settings.general.loading')}</p>
        </SettingsMessageCard>
      </div>
    );
  }
  if (!config) {
    return (
      <div className="flex w-full flex-col">
        <SettingsMessageCard testId="settings-read-failed">
          <SettingsErrorText text={errorMessage || t('settings.general.readFailed')} />
        </SettingsMessageCard>
      </div>
    );
  }

  const panelProps: SettingsPanelProps = {
    config,
    mode,
    setConfig: settings.setConfig,
    persistedConfig: settings.persistedConfig,
    saving,
    persistConfig: settings.persistConfig,
    persistConfigPatch: settings.persistConfigPatch,
    selectPath: settings.selectPath,
  };
  let panel;
  let fitted = false;
  if (mode === 'appearance') panel = <AppearancePanel {...panelProps} />;
  else if (mode === 'exclude') panel = <PrivacyPanel {...panelProps} />;
  else if (mode === 'updates') panel = <UpdatesPanel {...panelProps} updateControl={updateControl} />;
  else {
    fitted = !scanSettingsExpanded;
    panel = (
      <RulesPanel
        config={config}
        mode={mode}
        saving={saving}
        onPatchConfig={settings.persistConfigPatch}
        pathSettingsSection={
          <PathSettingsSection
            config={config}
            setConfig={settings.setConfig}
            persistConfig={settings.persistConfig}
            selectPath={settings.selectPath}
            basicConfigDisabled={saving}
          />
        }
        scanSettingsExpanded={scanSettingsExpanded}
        onScanSettingsExpandedChange={setScanSettingsExpanded}
      />
    );
  }
  // A rule tab fits the view and its rule list scrolls, keeping the status
  // card in view; open scan settings and the other tabs scroll as a whole.
  return (
    <div className={mergeClasses('flex w-full flex-col gap-3', fitted ? 'min-h-0 flex-1' : 'min-h-full shrink-0')}>
      {panel}
      <SettingsStatusMessage message={message} errorMessage={errorMessage} />
    </div>
  );
}
