// Options of the fake backend (fake-backend.js), which stands in for the
// shell's WebKit message handler inside the page.
import type { AppSettings } from '../../../src/lib/types';
import { newSettingsFile } from '../../../src/testing/newSettings';

/** Without value, error or reply the command keeps its default answer, only timed differently. */
export interface FakeAnswer {
  value?: unknown;
  error?: string;
  /** Runs inside the page: its result is the value, what it throws the error. */
  reply?: (args: Record<string, unknown>) => unknown;
  delayMs?: number;
  /**
   * Answer only when the test calls window.__fake.release(cmd). config_read
   * and config_update answer one at a time in arrival order, so a held one
   * holds every later one of the two (each is held, or not, by the plan it
   * arrived under, and waits for its own release once it is first in line).
   */
  held?: boolean;
}

export interface FakeConfig {
  answers?: Record<string, FakeAnswer>;
  maximized?: boolean;
}

/** The page's time (Date.now), so under page.clock it is the fake clock's. */
export interface FakeCall {
  cmd: string;
  args?: unknown;
  at: number;
}

export interface FakeSubscription {
  op: 'listen' | 'unlisten';
  event: string;
  id: number;
  at: number;
}

/** window.__fake, the handle the fake backend leaves in the page. */
export interface FakeHandle {
  calls: FakeCall[];
  subscriptions: FakeSubscription[];
  answer(cmd: string, plan: FakeAnswer): void;
  release(cmd: string): number;
  /** The stored settings: what config_read answers, replaced by each config_update the fake accepts. */
  settings(): typeof defaultSettings;
  setMaximized(value: boolean): void;
  emit(event: string, payload: unknown): void;
  emitSequence(steps: { event: string; payload: unknown; afterMs?: number }[]): void;
}

/** The fake's configuration as script text: replies are functions, which JSON cannot carry. */
export function configScript(config: FakeConfig & { settings: unknown }): string {
  const answers = Object.entries(config.answers ?? {}).map(([cmd, plan]) => {
    const { reply, ...rest } = plan;
    const data = JSON.stringify(rest).slice(1, -1);
    const fn = reply ? `reply: (${reply.toString()})` : '';
    return `${JSON.stringify(cmd)}: {${[data, fn].filter(Boolean).join(', ')}}`;
  });
  return `window.__fakeConfig = { maximized: ${JSON.stringify(!!config.maximized)}, settings: ${JSON.stringify(
    config.settings,
  )}, answers: {${answers.join(', ')}} };`;
}

/** A new settings file's values; config_update checks its request as the command does before storing it. */
export const defaultSettings: AppSettings = newSettingsFile;
