import { useLayoutEffect, useState } from 'react';
import { useStore } from 'zustand';
import {
  flowStore,
  resetFlow,
  setFlowHost,
  stageOf,
  startFlowSession,
  type FlowClock,
  type FlowHost,
  type Stage,
} from '../../stores/flowStore';
import { scanStore } from '../../stores/scanStore';

/**
 * The flow's session for as long as the calling workspace is mounted. The
 * flow is put back to its start before the first render, so that render
 * already shows the stage the held scan puts it on.
 */
export function useFlowSession({ configLoaded, openSettings, openSystemSettings }: FlowHost, clock?: FlowClock): void {
  useState(() => resetFlow(clock));
  useLayoutEffect(() => setFlowHost({ configLoaded, openSettings, openSystemSettings }), [configLoaded, openSettings, openSystemSettings]);
  useLayoutEffect(() => startFlowSession(), []);
}

/** The visible stage. */
export function useStage(): Stage {
  const status = useStore(scanStore, (s) => s.status);
  const hasReport = useStore(scanStore, (s) => s.report !== null);
  return useStore(flowStore, (flow) => stageOf(flow, { status, hasReport }));
}
