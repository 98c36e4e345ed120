import type { UpdaterSnapshot, UpdateState } from './useUpdater';

export type UpdatePlacement = 'topbar' | 'settings';
export type UpdateIcon = 'refresh' | 'download' | 'restart' | 'failed';
export type UpdateTone = 'muted' | 'primary' | 'success' | 'destructive';

export interface UpdateView {
  labelKey: string;
  tooltipKey: string;
  /** Placeholder values of both texts. */
  params: { version: string; percent?: number; message: string };
  icon: UpdateIcon;
  tone: UpdateTone;
  busy: boolean;
}

const looks: Record<UpdateState, { icon: UpdateIcon; tone: UpdateTone; busy: boolean; inTopbar: boolean }> = {
  idle: { icon: 'refresh', tone: 'muted', busy: false, inTopbar: false },
  checking: { icon: 'refresh', tone: 'muted', busy: true, inTopbar: false },
  available: { icon: 'download', tone: 'primary', busy: false, inTopbar: true },
  downloading: { icon: 'refresh', tone: 'muted', busy: true, inTopbar: false },
  installing: { icon: 'refresh', tone: 'muted', busy: true, inTopbar: false },
  completed: { icon: 'restart', tone: 'success', busy: false, inTopbar: true },
  restarting: { icon: 'restart', tone: 'success', busy: true, inTopbar: true },
  failed: { icon: 'failed', tone: 'destructive', busy: false, inTopbar: true },
};

/**
 * The whole percentage shown for a download, or null while it is unknown. A
 * server may send more than it announced, so the value is held to 0..100
 * before it is rounded.
 */
export function displayPercent(value: number | null): number | null {
  if (value === null || Number.isNaN(value)) return null;
  return Math.round(Math.min(100, Math.max(0, value)));
}

export function isShown(state: UpdateState, placement: UpdatePlacement): boolean {
  return placement === 'settings' || looks[state].inTopbar;
}

export function describeUpdate({ state, targetVersion, errorMessage, progressPercent }: UpdaterSnapshot): UpdateView {
  const percent = state === 'downloading' ? displayPercent(progressPercent) : null;
  const withNumber = percent !== null;
  const { icon, tone, busy } = looks[state];
  return {
    labelKey: `update.status.${state}${withNumber ? 'Progress' : ''}`,
    tooltipKey: `update.tooltip.${state}${withNumber ? 'Progress' : ''}`,
    params: { version: targetVersion, message: errorMessage, ...(withNumber ? { percent } : {}) },
    icon,
    tone,
    busy,
  };
}
