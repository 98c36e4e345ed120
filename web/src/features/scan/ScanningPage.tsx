import { ArrowLeft, CirclePause } from 'lucide-react';
import { useDeferredValue, useMemo, type ReactNode } from 'react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import type { DevelopmentCacheCategory } from '../../lib/types';
import { flowStore } from '../../stores/flowStore';
import { homeStore } from '../../stores/homeStore';
import { scanStore } from '../../stores/scanStore';
import { selectEnabledDevelopmentCategories, settingsStore } from '../../stores/settingsStore';
import { Button } from '../../ui/Button';
import { ViewHeading } from '../../ui/ViewHeading';
import { ScanLoadingIndicator } from './ScanLoadingIndicator';
import { ScanStatusAnnouncer } from './ScanStatusAnnouncer';
import { ScanStatusPanelView } from './ScanStatusPanel';
import { scopeSummary } from './scanStatus';

export { ScanStatusPanelView } from './ScanStatusPanel';

export interface ScanCommandStripProps {
  scope: string;
  onBack(): void;
  onCancel(): void;
}

export function ScanCommandStrip({ scope, onBack, onCancel }: ScanCommandStripProps) {
  const { t } = useTranslation();
  return (
    <div
      data-testid="workspace-scanning-command-strip"
      className="mt-6 grid min-h-16 shrink-0 grid-cols-[auto_minmax(0,1fr)_auto] items-center gap-4"
    >
      <ScanLoadingIndicator />
      <div className="flex min-w-0 flex-col gap-1">
        <ViewHeading className="glass-title truncate text-lg font-semibold">{t('workspace.scanning.title')}</ViewHeading>
        <p className="truncate text-xs font-medium text-muted-foreground">{scope}</p>
      </div>
      <div className="flex items-center gap-2">
        <Button variant="command" size="sm" aria-label={t('workspace.common.back')} onClick={onBack}>
          <ArrowLeft aria-hidden="true" />
          {t('workspace.common.back')}
        </Button>
        <Button size="sm" aria-label={t('workspace.scanning.cancel')} onClick={onCancel}>
          <CirclePause aria-hidden="true" />
          {t('workspace.scanning.pause')}
        </Button>
      </div>
    </div>
  );
}

export interface ScanningPageViewProps {
  /** The flow's status text; the view shows its own title in its place. */
  statusLabel: string;
  selectedCategories?: readonly DevelopmentCacheCategory[];
  onBack(): void;
  onCancel(): void;
  scanStatusPanel: ReactNode;
}

const noCategories: readonly DevelopmentCacheCategory[] = [];

export function ScanningPageView({ selectedCategories = noCategories, onBack, onCancel, scanStatusPanel }: ScanningPageViewProps) {
  const { t } = useTranslation();
  const scope = useMemo(() => scopeSummary(selectedCategories, t), [selectedCategories, t]);
  return (
    <main className="orlo-scanning-stage-page h-full w-full p-[var(--gui-page-inset)]">
      <ScanCommandStrip scope={scope} onBack={onBack} onCancel={onCancel} />
      <div data-testid="scan-status-panel-frame" className="min-h-0 w-full flex-1 overflow-hidden">
        {scanStatusPanel}
      </div>
    </main>
  );
}

// The one part of the view that follows the scan store.
function ScanStatusPanel({ scanStartedAt }: { scanStartedAt: number | null }) {
  const recentPaths = useDeferredValue(useStore(scanStore, (s) => s.recentPaths));
  const scannedFileCount = useDeferredValue(useStore(scanStore, (s) => s.scannedFileCount));
  const home = useStore(homeStore, (s) => s.home);
  return (
    <>
      <ScanStatusPanelView recentPaths={recentPaths} scannedFileCount={scannedFileCount} scanStartedAt={scanStartedAt} home={home} />
      <ScanStatusAnnouncer />
    </>
  );
}

/** The scanning view over the stores. */
export default function ScanningPage() {
  const { t } = useTranslation();
  const selectedCategories = useStore(settingsStore, selectEnabledDevelopmentCategories);
  const scanStartedAt = useStore(scanStore, (s) => s.scanStartedAt);
  const hideScan = useStore(flowStore, (s) => s.hideScan);
  const cancelScan = useStore(flowStore, (s) => s.cancelScan);
  const panel = useMemo(() => <ScanStatusPanel scanStartedAt={scanStartedAt} />, [scanStartedAt]);
  return (
    <ScanningPageView
      statusLabel={t('workspace.scanning.loading')}
      selectedCategories={selectedCategories}
      onBack={hideScan}
      onCancel={cancelScan}
      scanStatusPanel={panel}
    />
  );
}
