import type { SafetyLevel } from './types';

export interface SafetyLevelInfo {
  value: SafetyLevel;
  rank: number;
  labelKey: string;
  /** Border, background and text classes of badges and the inspector's safety box. */
  toneClasses: string;
}

export const safetyLevels: Record<SafetyLevel, SafetyLevelInfo> = {
  Safe: { value: 'Safe', rank: 0, labelKey: 'workspace.safety.Safe', toneClasses: 'border-success bg-success-soft text-success' },
  Caution: {
    value: 'Caution',
    rank: 1,
    labelKey: 'workspace.safety.Caution',
    toneClasses: 'border-warning bg-warning-soft text-warning',
  },
  Danger: {
    value: 'Danger',
    rank: 2,
    labelKey: 'workspace.safety.Danger',
    toneClasses: 'border-destructive/25 bg-destructive/12 text-destructive',
  },
};

function rank(level: SafetyLevel): number {
  return safetyLevels[level]?.rank ?? 0;
}

/** The level of higher rank; on equal rank the first one stays. */
export function worseSafetyLevel(a: SafetyLevel, b: SafetyLevel): SafetyLevel {
  return rank(b) > rank(a) ? b : a;
}
