import { afterEach, describe, expect, it } from 'vitest';
import type { FullDiskAccessStatusResponse } from '../lib/types';
import { learnPlatform, platformStore, resetPlatformStore, selectIsMacos } from './platformStore';

const answer = (platform: unknown) => ({ status: 'granted', granted: true, platform }) as FullDiskAccessStatusResponse;

describe('the platform store', () => {
  afterEach(resetPlatformStore);

  it.each<[string, (FullDiskAccessStatusResponse | null | undefined)[], string | null, boolean]>([
    ['nothing told', [], null, false],
    ['Linux', [answer('linux')], 'linux', false],
    ['macOS', [answer('macos')], 'macos', true],
    ['the first of two', [answer('macos'), answer('linux')], 'macos', true],
    ['an answer without a system, then one with', [answer(undefined), null, answer('linux')], 'linux', false],
    ['an unknown system', [answer('windows')], null, false],
  ])('%s gives %s (macOS: %s)', (_case, answers, platform, macos) => {
    for (const a of answers) learnPlatform(a);
    expect(platformStore.getState().platform).toBe(platform);
    expect(selectIsMacos(platformStore.getState())).toBe(macos);
  });
});
