import type { DiskOverviewResponse } from '../../lib/types';
import { Placeholder } from '../Placeholder';

export interface IdlePageProps {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
  hasConfiguredRoots: boolean;
  scanRunning: boolean;
  onStartScan(): void;
}

export function IdlePage(_props: IdlePageProps) {
  return <Placeholder name="IdlePage" />;
}
