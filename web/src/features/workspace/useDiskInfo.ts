import { useEffect, useState } from 'react';
import { api } from '../../lib/api';
import { errorText } from '../../lib/errors';
import type { DiskOverviewResponse } from '../../lib/types';

export interface DiskInfo {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
}

/**
 * The home volume's overview, read once per mount of the workspace: no retry,
 * no refresh; an answer after unmount is dropped.
 */
export function useDiskInfo(): DiskInfo {
  const [state, setState] = useState<DiskInfo>({ diskInfo: null, diskErrorMessage: '', diskInfoLoading: true });
  useEffect(() => {
    let alive = true;
    api.diskOverview().then(
      (diskInfo) => {
        if (alive) setState({ diskInfo: diskInfo ?? null, diskErrorMessage: '', diskInfoLoading: false });
      },
      (error: unknown) => {
        if (alive) setState((s) => ({ ...s, diskErrorMessage: errorText(error), diskInfoLoading: false }));
      },
    );
    return () => {
      alive = false;
    };
  }, []);
  return state;
}
