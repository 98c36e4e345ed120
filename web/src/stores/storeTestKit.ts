// A scripted backend and display frames for the store tests: commands wait
// until the test answers them, events go out when the test emits them.
import { Bridge, setBridge } from '../lib/bridge';
import type { AppSettings } from '../lib/types';
import { newSettingsFile } from '../testing/newSettings';
import type { FrameScheduler } from './scanStore';
import { settingsStore } from './settingsStore';

interface Call {
  id: number;
  cmd: string;
  args?: { request?: unknown; event?: string; id?: number };
}

const LISTEN = 'plugin:event|listen';
const UNLISTEN = 'plugin:event|unlisten';

export class ScriptedBackend {
  readonly calls: Call[] = [];
  readonly bridge: Bridge;
  /** When true, subscriptions wait for `answerOldest(LISTEN…)` like any command. */
  holdListens = false;
  private readonly answered = new Set<number>();
  private readonly listeners = new Map<number, string>();
  private nextListener = 1;

  constructor() {
    this.bridge = new Bridge({ send: (text) => this.receive(JSON.parse(text) as Call) });
    setBridge(this.bridge);
  }

  /** The page's commands in the order they were sent, subscriptions left out. */
  commands(): string[] {
    return this.calls.filter((c) => !c.cmd.startsWith('plugin:event|')).map((c) => c.cmd);
  }

  /** Every call's name in order, subscriptions as "listen <event>" / "unlisten <event>". */
  story(): string[] {
    return this.calls.map((c) => (c.cmd === LISTEN ? `listen ${c.args?.event}` : c.cmd === UNLISTEN ? `unlisten ${c.args?.event}` : c.cmd));
  }

  requestOf(cmd: string): unknown {
    return this.calls.find((c) => c.cmd === cmd)?.args?.request;
  }

  /** Subscriptions to `event` that are in place and not ended. */
  active(event: string): number {
    return [...this.listeners.values()].filter((e) => e === event).length;
  }

  /** Answers the oldest unanswered call of `cmd`. */
  answer(cmd: string, value: unknown): void {
    this.settle(cmd, { ok: true, value });
  }

  fail(cmd: string, error: unknown): void {
    this.settle(cmd, { ok: false, error });
  }

  emit(event: string, payload: unknown): void {
    this.bridge.deliver(JSON.stringify({ event, payload }));
  }

  pending(cmd: string): number {
    return this.calls.filter((c) => c.cmd === cmd && !this.answered.has(c.id)).length;
  }

  answerListen(): void {
    this.settle(LISTEN, { ok: true, value: null });
  }

  private receive(call: Call): void {
    this.calls.push(call);
    if (call.cmd === UNLISTEN) {
      this.listeners.delete(call.args?.id ?? -1);
      this.reply(call, { ok: true, value: null });
    } else if (call.cmd === LISTEN && !this.holdListens) {
      this.settle(LISTEN, { ok: true, value: null });
    }
  }

  private settle(cmd: string, message: { ok: true; value: unknown } | { ok: false; error: unknown }): void {
    const call = this.calls.find((c) => c.cmd === cmd && !this.answered.has(c.id));
    if (!call) throw new Error(`no unanswered call of ${cmd}`);
    if (cmd === LISTEN && message.ok) {
      const id = this.nextListener++;
      this.listeners.set(id, call.args?.event ?? '');
      message = { ok: true, value: id };
    }
    this.reply(call, message);
  }

  private reply(call: Call, message: object): void {
    this.answered.add(call.id);
    this.bridge.deliver(JSON.stringify({ id: call.id, ...message }));
  }
}

export function scriptedBackend(): ScriptedBackend {
  return new ScriptedBackend();
}

export function detachBackend(): void {
  setBridge(null);
}

/** Lets every promise step that is ready run. */
export async function settle(): Promise<void> {
  for (let i = 0; i < 20; i++) await Promise.resolve();
}

export interface ScriptedFrames extends FrameScheduler {
  pending(): number;
  /** Runs the callbacks requested so far, as one display frame. */
  run(): void;
}

export function scriptedFrames(): ScriptedFrames {
  const queue = new Map<number, () => void>();
  let next = 1;
  return {
    request(callback) {
      const id = next++;
      queue.set(id, callback);
      return id;
    },
    cancel(handle) {
      queue.delete(handle as number);
    },
    pending: () => queue.size,
    run() {
      const callbacks = [...queue.values()];
      queue.clear();
      for (const callback of callbacks) callback();
    },
  };
}

/** A new settings file's values, but no scan folder, exclusion or AI-tool entry. */
export const testSettings: AppSettings = {
  ...newSettingsFile,
  project_roots: [],
  exclude_paths: [],
  exclude_patterns: [],
  ai_tool_rules: [],
};

/** Puts `patch` over the settings held (or `testSettings`), as a read that answered. */
export function giveSettings(patch: Partial<AppSettings>): void {
  const held = settingsStore.getState().settings ?? testSettings;
  settingsStore.setState({ settings: { ...held, ...patch }, loaded: true, readFailed: false });
}
