// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import type { DiskOverviewResponse } from '../../lib/types';
import { held, settle } from './testing';
import { useDiskInfo, type DiskInfo } from './useDiskInfo';

let root: Root;
let seen: DiskInfo;
const overview: DiskOverviewResponse = { total_bytes: 500, available_bytes: 200, used_bytes: 300, used_percent: 60 };

function Probe() {
  seen = useDiskInfo();
  return null;
}

beforeEach(() => {
  root = createRoot(document.createElement('div'));
});

afterEach(() => act(() => root.unmount()));

describe('useDiskInfo', () => {
  it('is loading until its one call answers', async () => {
    const answer = held<DiskOverviewResponse>();
    vi.spyOn(api, 'diskOverview').mockReturnValue(answer.promise);
    act(() => root.render(<Probe />));
    expect(seen).toEqual({ diskInfo: null, diskErrorMessage: '', diskInfoLoading: true });
    answer.resolve(overview);
    await settle();
    act(() => root.render(<Probe />));
    await settle();
    expect(seen).toEqual({ diskInfo: overview, diskErrorMessage: '', diskInfoLoading: false });
    expect(api.diskOverview).toHaveBeenCalledTimes(1);
  });

  it('shows a failure and does not retry; a new mount reads again', async () => {
    vi.spyOn(api, 'diskOverview').mockRejectedValueOnce('failed to read disk capacity').mockResolvedValue(overview);
    act(() => root.render(<Probe />));
    await settle();
    expect(seen).toEqual({ diskInfo: null, diskErrorMessage: 'failed to read disk capacity', diskInfoLoading: false });
    await settle();
    expect(api.diskOverview).toHaveBeenCalledTimes(1);
    act(() => root.unmount());
    root = createRoot(document.createElement('div'));
    act(() => root.render(<Probe />));
    await settle();
    expect(seen.diskInfo).toEqual(overview);
    expect(api.diskOverview).toHaveBeenCalledTimes(2);
  });

  it('drops an answer that arrives after unmount', async () => {
    const answer = held<DiskOverviewResponse>();
    vi.spyOn(api, 'diskOverview').mockReturnValue(answer.promise);
    const errors = vi.spyOn(console, 'error');
    act(() => root.render(<Probe />));
    act(() => root.unmount());
    root = createRoot(document.createElement('div'));
    answer.resolve(overview);
    await settle();
    expect(seen.diskInfoLoading).toBe(true);
    expect(errors).not.toHaveBeenCalled();
  });
});
