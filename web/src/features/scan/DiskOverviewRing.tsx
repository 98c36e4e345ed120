import * as m from 'motion/react-m';
import { useId } from 'react';
import { useTranslation } from 'react-i18next';
import { formatBytes } from '../../lib/format';
import type { DiskOverviewResponse } from '../../lib/types';
import { ViewHeading } from '../../ui/ViewHeading';

export interface DiskOverviewRingProps {
  diskInfo: DiskOverviewResponse | null;
  diskErrorMessage: string;
  diskInfoLoading: boolean;
}

export interface ValueUnit {
  value: string;
  unit: string;
}

/** "465.7 GiB" → 465.7 and GiB; a text without blanks is all value. */
export function splitValueUnit(text: string): ValueUnit {
  const pieces = text.split(/\s+/);
  if (pieces.length < 2) return { value: text, unit: '' };
  const value = pieces.slice(0, -1).join(' ');
  return { value: value === '' ? text : value, unit: pieces[pieces.length - 1] ?? '' };
}

/** Share of the circle the arcs cover, 0 to 100; anything the backend cannot mean counts as nothing. */
export function usagePercent(diskInfo: DiskOverviewResponse | null): number {
  const used = diskInfo?.used_percent;
  if (used === undefined || !Number.isFinite(used)) return 0;
  return Math.min(100, Math.max(0, used));
}

export type RingPhase = 'present' | 'failed' | 'waiting';

export function ringPhase({ diskInfo, diskErrorMessage }: DiskOverviewRingProps): RingPhase {
  if (diskInfo) return 'present';
  return diskErrorMessage !== '' ? 'failed' : 'waiting';
}

const arcMotion = { duration: 0.58, ease: [0.2, 0.8, 0.2, 1] as [number, number, number, number] };
const radius = 41.5;
const glowStroke = 'rgba(119, 168, 247, 0.22)';
const trackStroke = 'rgba(168, 203, 251, 0.34)';

function Arcs({ present, percent }: { present: boolean; percent: number }) {
  const gradientId = `orlo-disk-usage-${useId().replace(/[^A-Za-z0-9_-]/g, '')}`;
  const offset = 100 - percent;
  const arc = {
    cx: 50,
    cy: 50,
    r: radius,
    fill: 'none',
    pathLength: 100,
    strokeDasharray: '100 100',
    initial: { strokeDashoffset: 100 },
    animate: { strokeDashoffset: offset },
    transition: arcMotion,
  };
  return (
    // Turned a quarter clockwise: the arc starts at the bottom and grows clockwise.
    <svg viewBox="0 0 100 100" className="absolute inset-2 size-[calc(100%-1rem)] rotate-90" aria-hidden>
      <defs>
        <linearGradient id={gradientId} gradientUnits="userSpaceOnUse" x1="16" y1="16" x2="84" y2="84">
          <stop offset="0%" stopColor="#8BB8FA" />
          <stop offset="62%" stopColor="#77A8F7" />
          <stop offset="100%" stopColor="#CFE4FD" />
        </linearGradient>
      </defs>
      <circle cx={50} cy={50} r={radius} fill="none" pathLength={100} stroke={trackStroke} strokeWidth={4.5} data-arc="track" />
      <m.circle {...arc} stroke={present ? glowStroke : 'transparent'} strokeWidth={6} strokeLinecap="square" data-arc="glow" />
      <m.circle
        {...arc}
        stroke={present ? `url(#${gradientId})` : 'transparent'}
        strokeWidth={4.5}
        strokeLinecap={present ? 'round' : 'square'}
        data-arc="usage"
      />
    </svg>
  );
}

/** How much space is free on the home volume, as a ring around the available size. */
export function DiskOverviewRing(props: DiskOverviewRingProps) {
  const { t } = useTranslation();
  const { diskInfo, diskErrorMessage, diskInfoLoading } = props;
  const phase = ringPhase(props);

  let available = '--';
  let total = t('workspace.idle.unavailable');
  if (diskInfo) {
    available = formatBytes(diskInfo.available_bytes);
    total = formatBytes(diskInfo.total_bytes);
  } else if (phase === 'failed') {
    available = t('workspace.idle.unavailable');
    total = t('workspace.idle.diskReadFailed');
  } else if (diskInfoLoading) {
    total = t('workspace.idle.loading');
  }
  const availableParts = splitValueUnit(available);
  const totalParts = splitValueUnit(total);
  const totalLabel = t('workspace.idle.totalCapacity', { value: '' }).trim();

  return (
    <section
      data-testid="workspace-disk-overview"
      aria-label={t('workspace.idle.availableSpace')}
      className="orlo-disk-ring relative aspect-square w-full max-w-[324px]"
    >
      <div className="orlo-disk-ring-glow absolute inset-0 rounded-full" aria-hidden />
      <div className="orlo-disk-ring-disc absolute inset-3 rounded-full" aria-hidden />
      <Arcs present={phase === 'present'} percent={usagePercent(diskInfo)} />
      <div className="orlo-disk-ring-core absolute inset-[16%] rounded-full" aria-hidden />
      <div className="absolute inset-0 flex items-center justify-center">
        <div className="flex w-full max-w-[208px] flex-col items-center gap-1.5 text-center">
          {/* The home view's heading: what the ring tells is what the view is about. */}
          <ViewHeading className="text-xs font-medium text-muted-foreground">{t('workspace.idle.availableSpace')}</ViewHeading>
          <span className="flex max-w-full items-baseline justify-center gap-1 text-foreground">
            <span className="truncate text-[36px] leading-10 font-semibold tabular-nums" data-testid="disk-available-value">
              {availableParts.value}
            </span>
            {availableParts.unit !== '' && (
              <span className="shrink-0 text-[17px] font-medium text-muted-foreground" data-testid="disk-available-unit">
                {availableParts.unit}
              </span>
            )}
          </span>
          <span className="flex max-w-full items-baseline justify-center gap-1.5 text-xs text-muted-foreground">
            <span className="shrink-0">{totalLabel}</span>
            <span
              className="flex min-w-0 items-baseline gap-1"
              title={phase === 'failed' ? diskErrorMessage : undefined}
              data-testid="disk-total"
            >
              <span className="max-w-[144px] truncate text-[17px] font-semibold text-foreground tabular-nums">{totalParts.value}</span>
              {totalParts.unit !== '' && <span className="shrink-0">{totalParts.unit}</span>}
            </span>
          </span>
        </div>
      </div>
    </section>
  );
}
