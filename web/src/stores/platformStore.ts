// The desktop system the backend runs on, learnt from the first Full Disk
// Access answer of the page's start (the system does not change while the
// page runs). The texts that name the system's settings, and the ways to
// them, follow it; until it is known, and on every system but macOS, the page
// names no macOS setting and hands out no macOS pane.
import { create } from 'zustand';
import type { FullDiskAccessStatusResponse, Platform } from '../lib/types';

export interface PlatformState {
  /** Null until the backend has told it. */
  platform: Platform | null;
}

export const platformStore = create<PlatformState>()(() => ({ platform: null }));

/** Takes the system from an answer, once: later answers say the same and change nothing. */
export function learnPlatform(answer: FullDiskAccessStatusResponse | null | undefined): void {
  if (platformStore.getState().platform !== null) return;
  const platform = answer?.platform;
  if (platform === 'linux' || platform === 'macos') platformStore.setState({ platform });
}

/** True only once the backend said macOS: its privacy panes and texts apply. */
export const isMacos = (platform: Platform | null): boolean => platform === 'macos';
export const selectIsMacos = (s: PlatformState): boolean => isMacos(s.platform);

/** Forgets the system (tests only). */
export function resetPlatformStore(): void {
  platformStore.setState({ platform: null });
}
