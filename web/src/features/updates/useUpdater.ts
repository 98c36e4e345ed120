import { useEffect } from 'react';
import { useStore } from 'zustand';
import { createStore, type StoreApi } from 'zustand/vanilla';
import { api, type Api } from '../../lib/api';
import { errorText, listen as bridgeListen, type EventHandler, type Unsubscribe } from '../../lib/bridge';
import { RunSlot } from '../../lib/run';
import type { UpdateDownloadProgressPayload, UpdateInstallStartedPayload } from '../../lib/types';

/** The version written into the page: the manifest's, until the backend tells another. */
export const PAGE_VERSION = '0.1.19';

export const DOWNLOAD_PROGRESS_EVENT = 'update:download-progress';
export const INSTALL_STARTED_EVENT = 'update:install-started';

export type UpdateState = 'idle' | 'checking' | 'available' | 'downloading' | 'installing' | 'completed' | 'restarting' | 'failed';

export interface UpdaterSnapshot {
  state: UpdateState;
  currentVersion: string;
  targetVersion: string;
  errorMessage: string;
  progressPercent: number | null;
}

export interface CheckOptions {
  autoInstall?: boolean;
  silent?: boolean;
}

export interface InstallOptions {
  silent?: boolean;
}

export interface UpdaterDeps {
  api: Pick<Api, 'updateCheck' | 'updateInstall' | 'updateRestart'>;
  listen<P>(event: string, handler: EventHandler<P>): Promise<Unsubscribe>;
}

/** Removes one leading lower-case "v"; anything that is not a text counts as empty. */
export function normalizeVersion(value: unknown): string {
  if (typeof value !== 'string') return '';
  return value.startsWith('v') ? value.slice(1) : value;
}

const initialSnapshot = (): UpdaterSnapshot => ({
  state: 'idle',
  currentVersion: PAGE_VERSION,
  targetVersion: '',
  errorMessage: '',
  progressPercent: null,
});

function field(value: unknown, key: string): unknown {
  return value !== null && typeof value === 'object' ? (value as Record<string, unknown>)[key] : undefined;
}

function percentOf(value: unknown): number | null {
  return typeof value === 'number' && !Number.isNaN(value) ? value : null;
}

export interface Updater extends UpdaterSnapshot {
  checkForUpdates(options?: CheckOptions): Promise<void>;
  install(options?: InstallOptions): Promise<void>;
  restart(): Promise<void>;
  /** What pressing the button does in the current state. */
  press(): void;
}

export interface UpdaterState extends Updater {
  /** Starts a showing: the state begins afresh and both events are subscribed. */
  start(): void;
  /** Ends the showing: its subscriptions end and nothing that arrives later is applied. */
  stop(): void;
}

export type UpdaterStore = StoreApi<UpdaterState>;

/**
 * The update machine of the shown control. `start` and `stop` bracket a
 * showing, one at a time; outside a showing every action does nothing. The
 * state is the store's, so a second press in the same tick already sees the
 * busy state.
 */
export function createUpdaterStore(deps: UpdaterDeps = { api, listen: bridgeListen }): UpdaterStore {
  const showings = new RunSlot(deps.listen);
  // The install under way was started silently: its events move no state.
  let quiet = false;
  let subscribed: Promise<void> = Promise.resolve();

  return createStore<UpdaterState>()((set, get) => {
    const onDownloadProgress = (payload: UpdateDownloadProgressPayload) =>
      set({
        targetVersion: normalizeVersion(field(payload, 'target_version')),
        progressPercent: percentOf(field(payload, 'progress_percent')),
        ...(quiet ? {} : { state: 'downloading' as const }),
      });

    const onInstallStarted = (payload: UpdateInstallStartedPayload) =>
      set({
        targetVersion: normalizeVersion(field(payload, 'target_version')),
        progressPercent: 100,
        ...(quiet ? {} : { state: 'installing' as const }),
      });

    return {
      ...initialSnapshot(),

      start() {
        const showing = showings.start();
        quiet = false;
        const subscribe = <P>(event: string, handler: (payload: P) => void) =>
          showing.listen<P>(event, handler).then(
            () => undefined,
            () => undefined,
          );
        subscribed = Promise.all([
          subscribe<UpdateDownloadProgressPayload>(DOWNLOAD_PROGRESS_EVENT, onDownloadProgress),
          subscribe<UpdateInstallStartedPayload>(INSTALL_STARTED_EVENT, onInstallStarted),
        ]).then(() => undefined);
        set(initialSnapshot());
      },

      stop: () => showings.end(),

      async checkForUpdates({ autoInstall = false, silent = false }: CheckOptions = {}) {
        const showing = showings.current;
        if (!showing) return;
        set({
          ...(silent ? {} : { state: 'checking' as const }),
          errorMessage: '',
          targetVersion: '',
          progressPercent: null,
        });
        const outcome = await showing.call(deps.api.updateCheck());
        if (!outcome) return;
        if (!outcome.ok) {
          set({
            errorMessage: errorText(outcome.error),
            currentVersion: get().currentVersion || PAGE_VERSION,
            state: silent ? 'idle' : 'failed',
          });
          return;
        }
        const answer: unknown = outcome.value;
        const current = field(answer, 'current_version');
        if (typeof current === 'string') set({ currentVersion: normalizeVersion(current) });
        const target = normalizeVersion(field(answer, 'target_version'));
        const reason = field(answer, 'restriction_reason');
        if (field(answer, 'available') === true && target !== '') {
          set({ targetVersion: target });
          if (autoInstall) {
            await get().install({ silent: true });
            return;
          }
          set({ state: 'available' });
        } else if (typeof reason === 'string' && reason !== '') {
          set({ errorMessage: reason, state: silent ? 'idle' : 'failed' });
        } else {
          set({ state: 'idle' });
        }
      },

      async install({ silent = false }: InstallOptions = {}) {
        const showing = showings.current;
        if (!showing) return;
        quiet = silent;
        set({ ...(silent ? {} : { state: 'downloading' as const }), errorMessage: '' });
        try {
          // The first progress event must find the subscriptions in place.
          await subscribed;
          if (!showing.active) return;
          const outcome = await showing.call(deps.api.updateInstall());
          if (!outcome) return;
          if (!outcome.ok) {
            set({ errorMessage: errorText(outcome.error), state: silent ? 'idle' : 'failed' });
            return;
          }
          const answer: unknown = outcome.value;
          if (field(answer, 'installed') === true) {
            const version = normalizeVersion(field(answer, 'target_version')) || get().targetVersion;
            set({ targetVersion: version, currentVersion: version || get().currentVersion, state: 'completed' });
          } else {
            set({ state: 'idle' });
          }
        } finally {
          if (showing.active) quiet = false;
        }
      },

      async restart() {
        const showing = showings.current;
        if (!showing) return;
        set({ state: 'restarting', errorMessage: '' });
        const outcome = await showing.call(deps.api.updateRestart());
        if (outcome && !outcome.ok) set({ errorMessage: errorText(outcome.error), state: 'failed' });
      },

      press() {
        const { state, install, restart, checkForUpdates } = get();
        if (state === 'available') void install();
        else if (state === 'completed') void restart();
        else if (state === 'idle' || state === 'failed') void checkForUpdates();
      },
    };
  });
}

/** The page's update control: only one is shown at a time, in the toolbar or in the settings. */
export const updaterStore = createUpdaterStore();

/**
 * The update control's machine for as long as the calling component is shown.
 * With `autoCheckEnabled` it runs the silent check-and-install once on showing
 * and again each time the flag turns true.
 */
export function useUpdater(autoCheckEnabled = false, store: UpdaterStore = updaterStore): Updater {
  const updater = useStore(store);
  useEffect(() => {
    store.getState().start();
    return () => store.getState().stop();
  }, [store]);
  useEffect(() => {
    if (autoCheckEnabled) void store.getState().checkForUpdates({ autoInstall: true, silent: true });
  }, [autoCheckEnabled, store]);
  return updater;
}
