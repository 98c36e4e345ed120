import { Suspense, useCallback, useEffect, useState } from 'react';
import { LoadingFallback } from '../features/workspace/LoadingFallback';
import { preloadable, whenIdle } from '../features/workspace/preload';
import { preloadStageViews } from '../features/workspace/StageRenderer';
import { Workspace } from '../features/workspace/Workspace';
import { api } from '../lib/api';
import { scanStore } from '../stores/scanStore';
import { WindowDragRegion } from './WindowDragRegion';

const settingsPage = preloadable(() => import('../features/settings/SettingsPage'));
const SettingsPage = settingsPage.View;

/** Every view's code, loaded once the first view is drawn and the page is idle. */
function preloadViews(): void {
  void preloadStageViews();
  void settingsPage.preload();
}

export const FULL_DISK_ACCESS_PANE = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

/** Opens the Full Disk Access pane; nothing is awaited or shown, a refusal included. */
export function openSystemSettings(): void {
  api.openExternalUrl(FULL_DISK_ACCESS_PANE).catch(() => undefined);
}

async function readSettingsIntoStore(): Promise<boolean> {
  const store = scanStore.getState();
  try {
    const settings = await api.configRead();
    store.setRoots(settings.project_roots);
    store.setEnabledDevelopmentCategories(settings.enabled_development_categories);
    store.setAiToolRules(settings.ai_tool_rules);
    store.setDefaultSelectCautionItems(settings.default_select_caution_items);
    return settings.auto_update_enabled;
  } catch {
    store.setRoots([]);
    store.setEnabledDevelopmentCategories([]);
    store.setAiToolRules([]);
    store.setDefaultSelectCautionItems(false);
    return false;
  }
}

export function AppShell() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsInitialTab, setSettingsInitialTab] = useState('rules');
  const [configLoaded, setConfigLoaded] = useState(false);
  const [autoUpdateEnabled, setAutoUpdateEnabled] = useState(false);

  const openSettings = useCallback((tab: string = 'rules') => {
    setSettingsInitialTab(tab);
    setSettingsOpen(true);
    // The settings view may turn automatic updates off: until the read on its
    // closing answers, the toolbar it closes to must not start a silent run.
    setAutoUpdateEnabled(false);
  }, []);

  const closeSettingsToHome = useCallback(() => {
    setSettingsInitialTab('rules');
    setSettingsOpen(false);
  }, []);

  useEffect(() => whenIdle(preloadViews), []);

  useEffect(() => {
    void readSettingsIntoStore().then((auto) => {
      setAutoUpdateEnabled(auto);
      setConfigLoaded(true);
    });
  }, []);

  // Once loaded, the settings are read again whenever the workspace is shown.
  useEffect(() => {
    if (!configLoaded || settingsOpen) return;
    void readSettingsIntoStore().then(setAutoUpdateEnabled);
  }, [configLoaded, settingsOpen]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      // Desktops often keep Super for themselves, so Ctrl+"," opens the settings too.
      if ((event.metaKey || event.ctrlKey) && event.key === ',') {
        event.preventDefault();
        openSettings('rules');
      } else if (event.key === 'Escape') {
        closeSettingsToHome();
      }
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [openSettings, closeSettingsToHome]);

  return (
    <div className="relative h-full w-full">
      <WindowDragRegion />
      {settingsOpen ? (
        <Suspense fallback={<LoadingFallback />}>
          <SettingsPage initialTab={settingsInitialTab} onBack={closeSettingsToHome} />
        </Suspense>
      ) : (
        <Workspace
          configLoaded={configLoaded}
          autoUpdateEnabled={autoUpdateEnabled}
          onOpenSettings={openSettings}
          onOpenSystemSettings={openSystemSettings}
        />
      )}
    </div>
  );
}
