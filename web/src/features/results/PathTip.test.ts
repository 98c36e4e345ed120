import { describe, expect, it } from 'vitest';
import { placeTip } from './PathTip';

const view = { width: 1000, height: 800 };
const tip = { width: 300, height: 40 };

describe('placeTip', () => {
  it.each([
    ['above, at the start of the path, with room', { left: 100, top: 300, bottom: 320 }, { left: 100, top: 254, side: 'top' }],
    ['below when the path is at the top edge', { left: 100, top: 20, bottom: 40 }, { left: 100, top: 46, side: 'bottom' }],
    ['inside the right edge', { left: 900, top: 300, bottom: 320 }, { left: 692, top: 254, side: 'top' }],
    ['inside the left edge', { left: -50, top: 300, bottom: 320 }, { left: 8, top: 254, side: 'top' }],
  ])('%s', (_name, anchor, expected) => {
    expect(placeTip(anchor, tip, view)).toEqual(expected);
  });

  it('stays above, held inside the window, when neither side has room', () => {
    expect(placeTip({ left: 10, top: 20, bottom: 790 }, tip, view)).toEqual({ left: 10, top: 8, side: 'top' });
  });
});
