import { Play } from 'lucide-react';
import { useTranslation } from 'react-i18next';
import type { DiskOverviewResponse } from '../../lib/types';
import { Button } from '../../ui/Button';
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

/** The start button's text; the controller's start action tests the same facts in the same order. */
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
    <div className="flex h-full w-full min-w-0 items-center justify-center overflow-hidden px-4">
      <div className="flex w-full max-w-[900px] flex-col items-center gap-7 pb-4">
        <DiskOverviewRing diskInfo={diskInfo} diskErrorMessage={diskErrorMessage} diskInfoLoading={diskInfoLoading} />
        <div data-testid="workspace-idle-actions" className="mt-8 flex justify-center">
          <Button className="h-8 w-36 px-3 text-[13px] text-white [&_svg]:text-white" aria-label={label} onClick={onStartScan}>
            <Play className="fill-current" aria-hidden />
            <span className="truncate">{label}</span>
          </Button>
        </div>
        <div className="mt-7 flex w-full justify-center">
          <ScanScopeGroups />
        </div>
      </div>
    </div>
  );
}
