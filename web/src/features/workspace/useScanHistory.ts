import { useCallback, useEffect, useRef, useState } from 'react';
import { api } from '../../lib/api';
import { errorText } from '../../lib/errors';
import type { ScheduledScanHistoryEntry } from '../../lib/types';
import type { FlowStage } from './resolveStage';

export interface ScanHistory {
  scanHistory: readonly ScheduledScanHistoryEntry[];
  scanHistoryLoading: boolean;
  scanHistoryErrorMessage: string;
  /** The next entry into results with a report reads the history again. */
  markScanHistoryStale(): void;
  /** Empties the list and marks it stale; a shown error text stays until the next read. */
  clearScanHistory(): void;
}

/**
 * The results view's scan history: read once each time the results stage is
 * entered with a report, and again only after it is marked stale.
 */
export function useScanHistory(flowStage: FlowStage, hasReport: boolean): ScanHistory {
  const [scanHistory, setScanHistory] = useState<readonly ScheduledScanHistoryEntry[]>([]);
  const [scanHistoryLoading, setLoading] = useState(false);
  const [scanHistoryErrorMessage, setErrorMessage] = useState('');
  // Stale marks count up; the list is loaded when the last finished read began
  // at the current count, so a mark made during a read is not lost.
  const [generation, setGeneration] = useState(0);
  const [loadedGeneration, setLoadedGeneration] = useState(-1);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (!hasReport || flowStage !== 'results' || scanHistoryLoading || loadedGeneration === generation) return;
    const readFor = generation;
    setLoading(true);
    setErrorMessage('');
    api
      .scheduledScanHistory()
      .then(
        (answer) => {
          if (!mounted.current) return;
          setScanHistory(Array.isArray(answer?.entries) ? answer.entries : []);
        },
        (error: unknown) => {
          if (mounted.current) setErrorMessage(errorText(error));
        },
      )
      .finally(() => {
        if (!mounted.current) return;
        setLoadedGeneration(readFor);
        setLoading(false);
      });
  }, [flowStage, hasReport, scanHistoryLoading, loadedGeneration, generation]);

  const markScanHistoryStale = useCallback(() => setGeneration((g) => g + 1), []);
  const clearScanHistory = useCallback(() => {
    setScanHistory([]);
    setGeneration((g) => g + 1);
  }, []);

  return { scanHistory, scanHistoryLoading, scanHistoryErrorMessage, markScanHistoryStale, clearScanHistory };
}
