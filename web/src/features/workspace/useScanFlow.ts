import { useCallback, useEffect, useRef, useState } from 'react';
import { useStore } from 'zustand';
import { scanStore } from '../../stores/scanStore';
import type { FlowStage } from './resolveStage';

/** The earliest a finished scan's results show, counted from its start. */
export const REVEAL_AFTER_MS = 1800;

/** Time as the reveal sees it; tests hand in a scripted one. */
export interface FlowClock {
  now(): number;
  /** Runs `task` once after `ms`; the returned function drops it. */
  after(ms: number, task: () => void): () => void;
}

export const systemClock: FlowClock = {
  now: () => Date.now(),
  after: (ms, task) => {
    const id = setTimeout(task, ms);
    return () => clearTimeout(id);
  },
};

/** What is left of the reveal wait; a start time that cannot be read waits for nothing. */
export function remainingRevealMs(now: number, scanStartedAt: number | null): number {
  if (scanStartedAt === null) return 0;
  const left = REVEAL_AFTER_MS - (now - scanStartedAt);
  return Number.isFinite(left) ? Math.min(REVEAL_AFTER_MS, Math.max(0, left)) : 0;
}

export interface ScanFlowOptions {
  setFlowStage(stage: FlowStage): void;
  markScanHistoryStale(): void;
  clock?: FlowClock | undefined;
}

export interface ScanFlow {
  hideRunningScan: boolean;
  scanResultReady: boolean;
  scanDurationSeconds: number;
  /** A scan is starting: show its scanning stage until its results may show. */
  beginScanFlow(): void;
  /** Shows the scan that keeps running in the background. */
  showRunningScan(): void;
  /** Leaves the scanning stage for home; the scan keeps running. */
  hideScanToHome(): void;
  /** After a cancel: home, nothing hidden, nothing waiting. */
  endScanFlow(): void;
}

export function useScanFlow({ setFlowStage, markScanHistoryStale, clock = systemClock }: ScanFlowOptions): ScanFlow {
  const report = useStore(scanStore, (s) => s.report);
  const status = useStore(scanStore, (s) => s.status);
  const scanStartedAt = useStore(scanStore, (s) => s.scanStartedAt);
  const [hideRunningScan, setHideRunningScan] = useState(false);
  const [scanResultReady, setScanResultReady] = useState(false);

  // Only a running scan can be hidden; settled during render so no frame
  // shows a stale stage.
  if (hideRunningScan && status !== 'running') setHideRunningScan(false);

  // The reveal must not restart when a caller hands in new functions.
  const latest = useRef({ setFlowStage, markScanHistoryStale, clock });
  latest.current = { setFlowStage, markScanHistoryStale, clock };

  // Runs when a result is applied and on every mount while one is held; the
  // one pending wait goes when its inputs change or the workspace closes.
  useEffect(() => {
    if (!report || status !== 'done') return;
    const { setFlowStage: goTo, markScanHistoryStale: markStale, clock: time } = latest.current;
    const wait = remainingRevealMs(time.now(), scanStartedAt);
    const reveal = () => {
      setScanResultReady(true);
      goTo('results');
    };
    setHideRunningScan(false);
    markStale();
    if (wait === 0) {
      reveal();
      return;
    }
    setScanResultReady(false);
    goTo('scanning');
    return time.after(wait, reveal);
  }, [report, status, scanStartedAt]);

  const beginScanFlow = useCallback(() => {
    setHideRunningScan(false);
    setScanResultReady(false);
    setFlowStage('scanning');
  }, [setFlowStage]);

  const showRunningScan = useCallback(() => {
    setHideRunningScan(false);
    setFlowStage('scanning');
  }, [setFlowStage]);

  const hideScanToHome = useCallback(() => {
    setHideRunningScan(true);
    setFlowStage('home');
  }, [setFlowStage]);

  const endScanFlow = useCallback(() => {
    setHideRunningScan(false);
    setScanResultReady(false);
    setFlowStage('home');
  }, [setFlowStage]);

  const durationMs = report?.duration_ms ?? 0;
  const scanDurationSeconds = Number.isFinite(durationMs) ? Math.max(0, Math.round(durationMs / 1000)) : 0;

  return { hideRunningScan, scanResultReady, scanDurationSeconds, beginScanFlow, showRunningScan, hideScanToHome, endScanFlow };
}
