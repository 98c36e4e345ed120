import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { LoadingFallback } from '../features/workspace/LoadingFallback';
import { preloadable, whenIdle } from '../features/workspace/preload';
import { Workspace } from '../features/workspace/Workspace';
import { api } from '../lib/api';
import { isMacos, platformStore } from '../stores/platformStore';
import { selectAutoUpdateEnabled, settingsStore } from '../stores/settingsStore';
import type { UpdateControl } from '../ui/updateControl';
import { preloadStageViews, stageViews } from './stageViews';
import { WindowDragRegion } from './WindowDragRegion';

const settingsPage = preloadable(() => import('../features/settings/SettingsPage'));
const SettingsPage = settingsPage.View;

// Loaded beside the first view rather than in it: the control is hidden in
// most of its states, and the first view's bytes are counted.
const UpdateButton: UpdateControl = lazy(() => import('../features/updates/UpdateButton').then((m) => ({ default: m.UpdateButton })));

/** Every view's code, loaded once the first view is drawn and the page is idle. */
function preloadViews(): void {
  void preloadStageViews();
  void settingsPage.preload();
}

export const FULL_DISK_ACCESS_PANE = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';

/**
 * Where a refused path leads: on macOS its Full Disk Access pane (nothing is
 * awaited or shown, a refusal included); elsewhere, where no such pane exists,
 * the Disk permissions tab, which says what the scan may read.
 */
export function openSystemSettings(openSettings: (tab: string) => void): void {
  if (isMacos(platformStore.getState().platform)) api.openExternalUrl(FULL_DISK_ACCESS_PANE).catch(() => undefined);
  else openSettings('exclude');
}

export function AppShell() {
  const [settingsOpen, setSettingsOpen] = useState(false);
  const [settingsInitialTab, setSettingsInitialTab] = useState('rules');
  const configLoaded = useStore(settingsStore, (s) => s.loaded);
  const autoUpdateEnabled = useStore(settingsStore, selectAutoUpdateEnabled);
  // Mirrors `settingsOpen` for the handlers, which must not read again when it was closed.
  const open = useRef(false);

  const openSettings = useCallback((tab: string = 'rules') => {
    setSettingsInitialTab(tab);
    open.current = true;
    setSettingsOpen(true);
  }, []);

  const openDiskAccess = useCallback(() => openSystemSettings(openSettings), [openSettings]);

  const closeSettingsToHome = useCallback(() => {
    setSettingsInitialTab('rules');
    // The settings view may have turned automatic updates off: the read goes
    // out before the workspace mounts, so its toolbar waits for the answer.
    if (open.current)
      void settingsStore
        .getState()
        .read()
        .catch(() => undefined);
    open.current = false;
    setSettingsOpen(false);
  }, []);

  useEffect(() => {
    void settingsStore.getState().load();
  }, []);

  useEffect(() => whenIdle(preloadViews), []);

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
          <SettingsPage initialTab={settingsInitialTab} updateControl={UpdateButton} onBack={closeSettingsToHome} />
        </Suspense>
      ) : (
        <Workspace
          configLoaded={configLoaded}
          autoUpdateEnabled={autoUpdateEnabled}
          updateControl={UpdateButton}
          onOpenSettings={openSettings}
          onOpenSystemSettings={openDiskAccess}
          views={stageViews}
        />
      )}
    </div>
  );
}
