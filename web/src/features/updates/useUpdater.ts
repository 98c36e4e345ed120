import { useEffect, useState, useSyncExternalStore } from 'react';
import { api, type Api } from '../../lib/api';
import { errorText, listen as bridgeListen, type EventHandler, type Unsubscribe } from '../../lib/bridge';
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

// One showing of the control. Answers and events of a showing that ended
// change nothing; a subscription that completes after it is ended at once.
interface Showing {
  alive: boolean;
  unsubscribes: Unsubscribe[];
  subscribed: Promise<void>;
}

/**
 * The update machine of one shown control. `start` and `stop` bracket a
 * showing; the state is kept in this object so that a second press in the
 * same tick already sees the busy state.
 */
export class UpdateMachine {
  private snapshot = initialSnapshot();
  private silent = false;
  private showing: Showing | null = null;
  private readonly watchers = new Set<() => void>();

  constructor(private readonly deps: UpdaterDeps = { api, listen: bridgeListen }) {}

  readonly getSnapshot = (): UpdaterSnapshot => this.snapshot;

  readonly subscribe = (watcher: () => void): (() => void) => {
    this.watchers.add(watcher);
    return () => this.watchers.delete(watcher);
  };

  /** Starts a showing: the state begins afresh and both events are subscribed. */
  start(): void {
    this.stop();
    this.snapshot = initialSnapshot();
    this.silent = false;
    const showing: Showing = { alive: true, unsubscribes: [], subscribed: Promise.resolve() };
    this.showing = showing;
    const subscribe = <P>(event: string, handler: (payload: P) => void) =>
      this.deps
        .listen<P>(event, (e) => {
          if (showing.alive) handler(e.payload);
        })
        .then(
          (unsubscribe) => {
            if (showing.alive) showing.unsubscribes.push(unsubscribe);
            else unsubscribe();
          },
          () => undefined,
        );
    showing.subscribed = Promise.all([
      subscribe<UpdateDownloadProgressPayload>(DOWNLOAD_PROGRESS_EVENT, (p) => this.onDownloadProgress(p)),
      subscribe<UpdateInstallStartedPayload>(INSTALL_STARTED_EVENT, (p) => this.onInstallStarted(p)),
    ]).then(() => undefined);
    this.emit();
  }

  /** Ends the showing: its subscriptions end and nothing that arrives later is applied. */
  stop(): void {
    const showing = this.showing;
    if (!showing) return;
    this.showing = null;
    showing.alive = false;
    for (const unsubscribe of showing.unsubscribes.splice(0)) unsubscribe();
  }

  async checkForUpdates({ autoInstall = false, silent = false }: CheckOptions = {}): Promise<void> {
    const showing = this.showing;
    if (!showing) return;
    this.update({
      ...(silent ? {} : { state: 'checking' as const }),
      errorMessage: '',
      targetVersion: '',
      progressPercent: null,
    });
    let answer: unknown;
    try {
      answer = await this.deps.api.updateCheck();
    } catch (failure) {
      if (!showing.alive) return;
      this.update({
        errorMessage: errorText(failure),
        currentVersion: this.snapshot.currentVersion || PAGE_VERSION,
        state: silent ? 'idle' : 'failed',
      });
      return;
    }
    if (!showing.alive) return;
    const current = field(answer, 'current_version');
    if (typeof current === 'string') this.update({ currentVersion: normalizeVersion(current) });
    const target = normalizeVersion(field(answer, 'target_version'));
    const reason = field(answer, 'restriction_reason');
    if (field(answer, 'available') === true && target !== '') {
      this.update({ targetVersion: target });
      if (autoInstall) {
        await this.install({ silent: true });
        return;
      }
      this.update({ state: 'available' });
    } else if (typeof reason === 'string' && reason !== '') {
      this.update({ errorMessage: reason, state: silent ? 'idle' : 'failed' });
    } else {
      this.update({ state: 'idle' });
    }
  }

  async install({ silent = false }: InstallOptions = {}): Promise<void> {
    const showing = this.showing;
    if (!showing) return;
    this.silent = silent;
    this.update({ ...(silent ? {} : { state: 'downloading' as const }), errorMessage: '' });
    try {
      // The first progress event must find the subscriptions in place.
      await showing.subscribed;
      if (!showing.alive) return;
      const answer = await this.deps.api.updateInstall();
      if (!showing.alive) return;
      if (field(answer, 'installed') === true) {
        const version = normalizeVersion(field(answer, 'target_version')) || this.snapshot.targetVersion;
        this.update({
          targetVersion: version,
          currentVersion: version || this.snapshot.currentVersion,
          state: 'completed',
        });
      } else {
        this.update({ state: 'idle' });
      }
    } catch (failure) {
      if (showing.alive) this.update({ errorMessage: errorText(failure), state: silent ? 'idle' : 'failed' });
    } finally {
      if (showing.alive) this.silent = false;
    }
  }

  async restart(): Promise<void> {
    const showing = this.showing;
    if (!showing) return;
    this.update({ state: 'restarting', errorMessage: '' });
    try {
      await this.deps.api.updateRestart();
    } catch (failure) {
      if (showing.alive) this.update({ errorMessage: errorText(failure), state: 'failed' });
    }
  }

  /** What pressing the button does in the current state. */
  press(): void {
    const { state } = this.snapshot;
    if (state === 'available') void this.install();
    else if (state === 'completed') void this.restart();
    else if (state === 'idle' || state === 'failed') void this.checkForUpdates();
  }

  private onDownloadProgress(payload: UpdateDownloadProgressPayload): void {
    this.update({
      targetVersion: normalizeVersion(field(payload, 'target_version')),
      progressPercent: percentOf(field(payload, 'progress_percent')),
      ...(this.silent ? {} : { state: 'downloading' as const }),
    });
  }

  private onInstallStarted(payload: UpdateInstallStartedPayload): void {
    this.update({
      targetVersion: normalizeVersion(field(payload, 'target_version')),
      progressPercent: 100,
      ...(this.silent ? {} : { state: 'installing' as const }),
    });
  }

  private update(change: Partial<UpdaterSnapshot>): void {
    this.snapshot = { ...this.snapshot, ...change };
    this.emit();
  }

  private emit(): void {
    for (const watcher of [...this.watchers]) watcher();
  }
}

export interface Updater extends UpdaterSnapshot {
  checkForUpdates(options?: CheckOptions): Promise<void>;
  install(options?: InstallOptions): Promise<void>;
  restart(): Promise<void>;
  press(): void;
}

/**
 * The update control's machine for as long as the calling component is shown.
 * With `autoCheckEnabled` it runs the silent check-and-install once on showing
 * and again each time the flag turns true.
 */
export function useUpdater(autoCheckEnabled = false): Updater {
  const [machine] = useState(() => new UpdateMachine());
  const snapshot = useSyncExternalStore(machine.subscribe, machine.getSnapshot);
  useEffect(() => {
    machine.start();
    return () => machine.stop();
  }, [machine]);
  useEffect(() => {
    if (autoCheckEnabled) void machine.checkForUpdates({ autoInstall: true, silent: true });
  }, [autoCheckEnabled, machine]);
  return {
    ...snapshot,
    checkForUpdates: (options) => machine.checkForUpdates(options),
    install: (options) => machine.install(options),
    restart: () => machine.restart(),
    press: () => machine.press(),
  };
}
