// @vitest-environment jsdom
import { describe, expect, it, vi } from 'vitest';

// Motion reads the frame clock when it loads, so the fake one must be in place first.
vi.hoisted(() => {
  vi.useFakeTimers({ toFake: ['requestAnimationFrame', 'cancelAnimationFrame', 'performance', 'setTimeout', 'clearTimeout', 'Date'] });
});

import { act } from 'react';
import { changeLanguage } from '../../i18n/i18n';
import type { DiskOverviewResponse } from '../../lib/types';
import { DiskOverviewRing, splitValueUnit, type DiskOverviewRingProps } from './DiskOverviewRing';
import { useTestRoot } from '../../testing/testRoot';

const GiB = 1024 ** 3;
const disk = (used_percent: number, total = 500 * GiB, available = 465.7 * GiB): DiskOverviewResponse => ({
  total_bytes: total,
  available_bytes: available,
  used_bytes: total - available,
  used_percent,
});

const root = useTestRoot();
const show = (props: DiskOverviewRingProps) => root.render(<DiskOverviewRing {...props} />);

const advance = (ms: number) => act(() => void vi.advanceTimersByTime(ms));
const arc = (name: 'track' | 'glow' | 'usage') => root.container.querySelector<SVGCircleElement>(`[data-arc="${name}"]`)!;
// What the browser paints: the animated style value, else the first render's attribute.
function offset(name: 'glow' | 'usage'): number {
  const el = arc(name);
  return Number(el.style.strokeDashoffset || el.getAttribute('stroke-dashoffset'));
}
const text = (testId: string) => root.container.querySelector(`[data-testid="${testId}"]`)?.textContent ?? null;

function centre() {
  const total = root.container.querySelector('[data-testid="disk-total"]')!;
  return {
    available: [text('disk-available-value'), text('disk-available-unit')],
    totalLabel: total.previousElementSibling?.textContent,
    total: [...total.children].map((c) => c.textContent),
    totalTitle: total.getAttribute('title'),
  };
}

describe('splitValueUnit', () => {
  it.each([
    ['465.7 GiB', '465.7', 'GiB'],
    ['Read failed', 'Read', 'failed'],
    ['Unavailable', 'Unavailable', ''],
    ['读取失败', '读取失败', ''],
    ['', '', ''],
    ['1 024.5 TiB', '1 024.5', 'TiB'],
    // Nothing before the last blank: the whole text stays the value.
    [' GiB', ' GiB', 'GiB'],
  ])('%j is value %j and unit %j', (input, value, unit) => {
    expect(splitValueUnit(input)).toEqual({ value, unit });
  });
});

describe('DiskOverviewRing texts', () => {
  it.each([
    [
      'before the answer',
      { diskInfo: null, diskErrorMessage: '', diskInfoLoading: true },
      { available: ['--', null], totalLabel: 'Total', total: ['Loading'], totalTitle: null },
    ],
    [
      'after a failure',
      { diskInfo: null, diskErrorMessage: 'failed to read disk capacity', diskInfoLoading: false },
      { available: ['Unavailable', null], totalLabel: 'Total', total: ['Read', 'failed'], totalTitle: 'failed to read disk capacity' },
    ],
    [
      'with the answer',
      { diskInfo: disk(37.5), diskErrorMessage: '', diskInfoLoading: false },
      { available: ['465.7', 'GiB'], totalLabel: 'Total', total: ['500', 'GiB'], totalTitle: null },
    ],
    [
      // A stale error text does not hide an answer that did arrive.
      'with an answer and an error text',
      { diskInfo: disk(10, 2048 * GiB, 1.5 * GiB), diskErrorMessage: 'older failure', diskInfoLoading: false },
      { available: ['1.5', 'GiB'], totalLabel: 'Total', total: ['2', 'TiB'], totalTitle: null },
    ],
    [
      'neither loading nor answered',
      { diskInfo: null, diskErrorMessage: '', diskInfoLoading: false },
      { available: ['--', null], totalLabel: 'Total', total: ['Unavailable'], totalTitle: null },
    ],
  ])('in English %s', (_, props, expected) => {
    changeLanguage('en-US');
    show(props);
    expect(centre()).toEqual(expected);
    expect(root.container.querySelector('section')?.getAttribute('aria-label')).toBe('Available space');
  });

  it('in Chinese labels the total without the placeholder and keeps a failure text whole', () => {
    show({ diskInfo: null, diskErrorMessage: '<b>读取</b> 错误', diskInfoLoading: false });
    expect(centre()).toEqual({ available: ['不可用', null], totalLabel: '总容量', total: ['读取失败'], totalTitle: '<b>读取</b> 错误' });
    expect(root.container.querySelector('b')).toBeNull();
  });
});

describe('DiskOverviewRing arcs', () => {
  const settle = () => advance(1000);

  it.each([
    ['loading', { diskInfo: null, diskErrorMessage: '', diskInfoLoading: true }],
    ['failed', { diskInfo: null, diskErrorMessage: 'failed to read disk capacity', diskInfoLoading: false }],
  ])('draws only the track while %s', (_, props) => {
    show(props);
    settle();
    expect(arc('track').getAttribute('stroke')).toBe('rgba(168, 203, 251, 0.34)');
    for (const name of ['glow', 'usage'] as const) {
      expect(arc(name).getAttribute('stroke')).toBe('transparent');
      expect(arc(name).getAttribute('stroke-linecap')).toBe('square');
      expect(offset(name)).toBe(100);
    }
  });

  it('colours both arcs once the answer is there, the usage arc with the gradient', () => {
    show({ diskInfo: disk(37.5), diskErrorMessage: '', diskInfoLoading: false });
    settle();
    expect(arc('glow').getAttribute('stroke')).toBe('rgba(119, 168, 247, 0.22)');
    expect(arc('glow').getAttribute('stroke-linecap')).toBe('square');
    const gradient = arc('usage')
      .getAttribute('stroke')!
      .match(/^url\(#(.+)\)$/)?.[1];
    const stops = [...root.container.querySelectorAll(`[id="${gradient}"] stop`)].map((s) => [
      s.getAttribute('offset'),
      s.getAttribute('stop-color'),
    ]);
    expect(stops).toEqual([
      ['0%', '#8BB8FA'],
      ['62%', '#77A8F7'],
      ['100%', '#CFE4FD'],
    ]);
    expect(arc('usage').getAttribute('stroke-linecap')).toBe('round');
  });

  it.each([
    [101.2, 0],
    [-4, 100],
    [37.5, 62.5],
    [0, 100],
    [Number.NaN, 100],
    [Number.POSITIVE_INFINITY, 100],
  ])('used_percent %d leaves a dash offset of %d on both arcs', (used, expected) => {
    show({ diskInfo: disk(used), diskErrorMessage: '', diskInfoLoading: false });
    settle();
    expect([offset('glow'), offset('usage')]).toEqual([expected, expected]);
  });

  it('moves from nothing to the share in 0.58 s, and to a new share from where it stands', () => {
    show({ diskInfo: disk(50), diskErrorMessage: '', diskInfoLoading: false });
    expect(offset('usage')).toBe(100);
    advance(100);
    const early = offset('usage');
    // The easing front-loads the motion: a large part is done within the first fifth.
    expect(early).toBeLessThan(80);
    expect(early).toBeGreaterThan(50);
    advance(400);
    expect(offset('usage')).toBeGreaterThan(50);
    advance(100);
    expect(offset('usage')).toBe(50);

    show({ diskInfo: disk(10), diskErrorMessage: '', diskInfoLoading: false });
    advance(16);
    const next = offset('usage');
    expect(next).toBeGreaterThanOrEqual(50);
    expect(next).toBeLessThan(60);
    settle();
    expect([offset('glow'), offset('usage')]).toEqual([90, 90]);
  });

  it('runs from where it stands when the answer arrives after the loading state', () => {
    show({ diskInfo: null, diskErrorMessage: '', diskInfoLoading: true });
    settle();
    show({ diskInfo: disk(80), diskErrorMessage: '', diskInfoLoading: false });
    advance(50);
    expect(offset('usage')).toBeLessThan(100);
    expect(offset('usage')).toBeGreaterThan(20);
    settle();
    expect(offset('usage')).toBe(20);
  });
});
