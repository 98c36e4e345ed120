import { Play } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import { useStore } from 'zustand';
import type { DiskOverviewResponse } from '../../lib/types';
import { flowStore } from '../../stores/flowStore';
import { scanStore } from '../../stores/scanStore';
import { selectProjectRoots, settingsStore } from '../../stores/settingsStore';
import { DiskOverviewRing } from './DiskOverviewRing';
import { ScanScopeGroups } from './ScanScopeGroups';
import './home.css';

export { DiskOverviewRing, splitValueUnit } from './DiskOverviewRing';
export { ScanScopeGroups, scopeGroups } from './ScanScopeGroups';

export interface IdlePageProps {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
  hasConfiguredRoots: boolean;
  scanRunning: boolean;
  onStartScan(): void;
}

/** The start button's own classes over the default `Button` look: at least 144 px, wider for a longer label. */
export const startButtonExtras = 'h-8 min-w-36 px-3 text-[13px] text-white [&_svg]:text-white';

// `Button` with `startButtonExtras`, merged ahead (a unit test holds the two
// equal): the home view is the first one drawn, and merging at run time would
// build the class merger's tables before its first frame.
export const startButtonClasses =
  'inline-flex shrink-0 items-center justify-center gap-2 whitespace-nowrap font-medium outline-none transition-[background-color,border-color,color,box-shadow,transform,opacity] duration-150 ease-[cubic-bezier(0,0,.2,1)] focus-visible:border-ring focus-visible:ring-[3px] focus-visible:ring-focus-ring active:translate-y-px disabled:pointer-events-none disabled:opacity-50 [&_svg]:pointer-events-none [&_svg]:size-4 [&_svg]:shrink-0 border border-primary/20 bg-primary shadow-[0_6px_16px_hsl(var(--primary)/0.18)] hover:bg-primary/92 rounded-[10px] py-1.5 h-8 min-w-36 px-3 text-[13px] text-white [&_svg]:text-white';

/** The start button's text; the flow's start action tests the same facts in the same order. */
export function startScanLabelKey(scanRunning: boolean, hasConfiguredRoots: boolean): string {
  if (scanRunning) return 'workspace.idle.scanInProgress';
  if (hasConfiguredRoots) return 'workspace.common.startScan';
  return 'workspace.idle.configureScanRoots';
}

/** The home view: free space, the one start button and what a scan covers. Holds no state of its own. */
export function IdlePage({ diskInfo, diskErrorMessage, diskInfoLoading, hasConfiguredRoots, scanRunning, onStartScan }: IdlePageProps) {
  const { t } = useTranslation();
  const label = t(startScanLabelKey(scanRunning, hasConfiguredRoots));
  return (
    <main className="flex h-full w-full min-w-0 items-center justify-center overflow-hidden px-4">
      <div className="flex w-full max-w-[900px] flex-col items-center gap-7 pb-4">
        <DiskOverviewRing diskInfo={diskInfo} diskErrorMessage={diskErrorMessage} diskInfoLoading={diskInfoLoading} />
        <div data-testid="workspace-idle-actions" className="mt-8 flex justify-center">
          <button data-slot="button" type="button" className={startButtonClasses} aria-label={label} onClick={onStartScan}>
            <Play className="fill-current" aria-hidden />
            <span className="truncate">{label}</span>
          </button>
        </div>
        <div className="mt-7 flex w-full justify-center">
          <ScanScopeGroups />
        </div>
      </div>
    </main>
  );
}

/** The home view over the stores. */
export function IdleView() {
  const disk = useStore(flowStore, (s) => s.disk);
  const startScan = useStore(flowStore, (s) => s.startScan);
  const hasConfiguredRoots = useStore(settingsStore, (s) => selectProjectRoots(s).length > 0);
  const scanRunning = useStore(scanStore, (s) => s.status === 'running');
  return <IdlePage {...disk} hasConfiguredRoots={hasConfiguredRoots} scanRunning={scanRunning} onStartScan={startScan} />;
}
