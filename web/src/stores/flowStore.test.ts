import { describe, expect, it } from 'vitest';
import { remainingRevealMs, resolveStage, showsWindowToolbar, type FlowStage } from './flowStore';

describe('resolveStage', () => {
  it.each<[FlowStage, boolean, boolean, string]>([
    // The Restore Center wins even over a scan that is showing.
    ['restore', true, true, 'restore'],
    ['restore', false, false, 'restore'],
    ['home', true, false, 'scanning'],
    ['results', true, true, 'scanning'],
    ['home', false, true, 'idle'],
    ['results', false, true, 'results'],
    ['scanning', false, true, 'results'],
    // A failed scan leaves the flow at scanning with nothing to show: home.
    ['scanning', false, false, 'idle'],
    ['results', false, false, 'idle'],
  ])('flow %s, scanning shown %s, report %s: %s', (flowStage, shouldShowScanningStage, hasReport, stage) => {
    expect(resolveStage({ flowStage, shouldShowScanningStage, hasReport })).toBe(stage);
  });

  it('shows the toolbar on the home and scanning stages only', () => {
    const stages = ['idle', 'scanning', 'results', 'restore'] as const;
    expect(stages.filter(showsWindowToolbar)).toEqual(['idle', 'scanning']);
  });
});

describe('remainingRevealMs', () => {
  it.each<[number, number | null, number]>([
    [10_300, 10_000, 1_500],
    [10_000, 10_000, 1_800],
    [11_800, 10_000, 0],
    [15_000, 10_000, 0],
    [10_000, null, 0],
    // A start in the future (a clock that stepped back) never waits longer than the minimum.
    [10_000, 20_000, 1_800],
    [10_000, Number.NaN, 0],
  ])('at %d after a start at %s: %d ms', (now, startedAt, left) => {
    expect(remainingRevealMs(now, startedAt)).toBe(left);
  });
});
