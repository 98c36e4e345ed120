import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { detachBackend, scriptedBackend, settle, type ScriptedBackend } from '../../stores/storeTestKit';
import { createUpdaterStore, type UpdaterSnapshot, type UpdaterStore, type UpdateState } from './useUpdater';

const PROGRESS = 'update:download-progress';
const STARTED = 'update:install-started';
const RESTRICTED = 'update service is unavailable: updater plugin is disabled';

const offer = (target = 'v0.2.0') => ({ current_version: 'v0.1.19', available: true, target_version: target, restriction_reason: null });
const nothing = { current_version: '0.1.19', available: false, target_version: null, restriction_reason: null };
const restricted = { ...nothing, restriction_reason: RESTRICTED };
const progress = (percent: number | null) => ({
  target_version: 'v0.2.0',
  downloaded_bytes: 1,
  total_bytes: null,
  progress_percent: percent,
});

type Step = ['press'] | ['auto'] | ['answer', string, unknown] | ['fail', string, string] | ['emit', string, unknown];

let backend: ScriptedBackend;
let store: UpdaterStore;
const machine = () => store.getState();
const snapshot = (): UpdaterSnapshot => {
  const { state, currentVersion, targetVersion, errorMessage, progressPercent } = machine();
  return { state, currentVersion, targetVersion, errorMessage, progressPercent };
};

beforeEach(async () => {
  backend = scriptedBackend();
  store = createUpdaterStore();
  machine().start();
  await settle();
});

afterEach(() => {
  machine().stop();
  detachBackend();
});

/** Runs the steps and gives the state after each one. */
async function run(steps: Step[]): Promise<UpdateState[]> {
  const seen: UpdateState[] = [];
  for (const step of steps) {
    if (step[0] === 'press') machine().press();
    else if (step[0] === 'auto') void machine().checkForUpdates({ autoInstall: true, silent: true });
    else if (step[0] === 'answer') backend.answer(step[1], step[2]);
    else if (step[0] === 'fail') backend.fail(step[1], step[2]);
    else backend.emit(step[1], step[2]);
    await settle();
    seen.push(snapshot().state);
  }
  return seen;
}

const toAvailable: Step[] = [['press'], ['answer', 'update_check', offer()]];
const toCompleted: Step[] = [...toAvailable, ['press'], ['answer', 'update_install', { installed: true, target_version: 'v0.2.0' }]];

describe('the update machine', () => {
  it.each<[string, Step[], UpdateState[], Partial<UpdaterSnapshot>]>([
    ['a check offering a newer version', toAvailable, ['checking', 'available'], { targetVersion: '0.2.0', currentVersion: '0.1.19' }],
    [
      'a check with a restriction reason',
      [['press'], ['answer', 'update_check', restricted]],
      ['checking', 'failed'],
      { errorMessage: RESTRICTED },
    ],
    [
      'a failed check',
      [['press'], ['fail', 'update_check', 'failed to parse current version: x']],
      ['checking', 'failed'],
      { errorMessage: 'failed to parse current version: x' },
    ],
    [
      'a check offering nothing',
      [['press'], ['answer', 'update_check', nothing]],
      ['checking', 'idle'],
      { errorMessage: '', targetVersion: '' },
    ],
    ['an offer without a version', [['press'], ['answer', 'update_check', offer('')]], ['checking', 'idle'], {}],
    [
      'an install that succeeds',
      toCompleted,
      ['checking', 'available', 'downloading', 'completed'],
      { currentVersion: '0.2.0', targetVersion: '0.2.0' },
    ],
    [
      'an install answering no version keeps the offered one',
      [...toAvailable, ['press'], ['answer', 'update_install', { installed: true, target_version: null }]],
      ['checking', 'available', 'downloading', 'completed'],
      { currentVersion: '0.2.0' },
    ],
    [
      'an install with installed false',
      [...toAvailable, ['press'], ['answer', 'update_install', { installed: false, target_version: null }]],
      ['checking', 'available', 'downloading', 'idle'],
      { currentVersion: '0.1.19' },
    ],
    [
      'a failed install',
      [...toAvailable, ['press'], ['fail', 'update_install', 'Download request failed with status: 404']],
      ['checking', 'available', 'downloading', 'failed'],
      { errorMessage: 'Download request failed with status: 404' },
    ],
    [
      'the events of an install the user started',
      [...toAvailable, ['press'], ['emit', PROGRESS, progress(37)], ['emit', STARTED, { target_version: 'v0.2.0' }]],
      ['checking', 'available', 'downloading', 'downloading', 'installing'],
      { progressPercent: 100 },
    ],
    [
      'a progress event with no install running',
      [['emit', PROGRESS, progress(null)]],
      ['downloading'],
      { progressPercent: null, targetVersion: '0.2.0' },
    ],
    [
      'an install start with no install running',
      [['emit', STARTED, { target_version: '0.3.0' }]],
      ['installing'],
      { targetVersion: '0.3.0' },
    ],
    [
      'a failed restart, then a fresh check',
      [...toCompleted, ['press'], ['fail', 'update_restart', 'restart refused'], ['press']],
      ['checking', 'available', 'downloading', 'completed', 'restarting', 'failed', 'checking'],
      { errorMessage: '' },
    ],
  ])('%s', async (_name, steps, states, fields) => {
    expect(await run(steps)).toEqual(states);
    expect(snapshot()).toMatchObject(fields);
  });

  it('sends every command with an empty request, and a restart only once it completed', async () => {
    await run([...toCompleted, ['press']]);
    expect(backend.commands()).toEqual(['update_check', 'update_install', 'update_restart']);
    expect(backend.calls.filter((c) => c.cmd.startsWith('update_')).map((c) => c.args)).toEqual([
      { request: {} },
      { request: {} },
      { request: {} },
    ]);
    // Restarting stays busy until the application goes.
    backend.answer('update_restart', null);
    await settle();
    expect(snapshot().state).toBe('restarting');
  });

  it('ignores presses while busy', async () => {
    machine().press();
    machine().press();
    await run([['answer', 'update_check', offer()], ['press'], ['press']]);
    expect(backend.commands()).toEqual(['update_check', 'update_install']);
  });

  it('keeps the last known version after a failed check, or the page version when none is known', async () => {
    await run([
      ['press'],
      ['answer', 'update_check', { ...nothing, current_version: 'v0.1.20' }],
      ['press'],
      ['fail', 'update_check', 'x'],
    ]);
    expect(snapshot().currentVersion).toBe('0.1.20');
    await run([['press'], ['answer', 'update_check', { ...nothing, current_version: '' }]]);
    expect(snapshot().currentVersion).toBe('');
    await run([['press'], ['fail', 'update_check', 'x']]);
    expect(snapshot().currentVersion).toBe('0.1.19');
  });

  it.each([
    ['v0.2.0', '0.2.0'],
    ['vv1', 'v1'],
    ['V1.0', 'V1.0'],
    ['0.2.0v', '0.2.0v'],
  ])('shows the offered %j as %j', async (offered, shown) => {
    await run([['press'], ['answer', 'update_check', offer(offered)]]);
    expect(snapshot().targetVersion).toBe(shown);
  });

  it('clears the message, target and percentage when a check starts', async () => {
    await run([['auto'], ['answer', 'update_check', offer()], ['emit', PROGRESS, progress(50)], ['fail', 'update_install', 'x']]);
    expect(snapshot()).toMatchObject({ state: 'idle', errorMessage: 'x', targetVersion: '0.2.0', progressPercent: 50 });
    machine().press();
    expect(snapshot()).toMatchObject({ state: 'checking', errorMessage: '', targetVersion: '', progressPercent: null });
  });
});

describe('the silent automatic run', () => {
  it('stays idle through the check, the events and the install, then completes', async () => {
    const states = await run([
      ['auto'],
      ['answer', 'update_check', offer()],
      ['emit', PROGRESS, progress(10)],
      ['emit', STARTED, { target_version: 'v0.2.0' }],
      ['answer', 'update_install', { installed: true, target_version: 'v0.2.0' }],
    ]);
    expect(states).toEqual(['idle', 'idle', 'idle', 'idle', 'completed']);
    expect(snapshot()).toMatchObject({ currentVersion: '0.2.0', progressPercent: 100 });
    // The silent flag ends with its install: a later event moves the state again.
    expect(await run([['emit', PROGRESS, progress(5)]])).toEqual(['downloading']);
  });

  it.each<[string, Step[], string]>([
    ['a restriction reason', [['answer', 'update_check', restricted]], RESTRICTED],
    ['a failed check', [['fail', 'update_check', 'update checker unavailable: dns']], 'update checker unavailable: dns'],
    [
      'a failed install',
      [
        ['answer', 'update_check', offer()],
        ['fail', 'update_install', 'Download request failed with status: 500'],
      ],
      'Download request failed with status: 500',
    ],
    ['no newer version', [['answer', 'update_check', nothing]], ''],
    [
      'an install with installed false',
      [
        ['answer', 'update_check', offer()],
        ['answer', 'update_install', { installed: false, target_version: null }],
      ],
      '',
    ],
  ])('ends idle after %s, keeping only the message', async (_name, steps, message) => {
    const states = await run([['auto'], ...steps]);
    expect(new Set(states)).toEqual(new Set(['idle']));
    expect(snapshot().errorMessage).toBe(message);
  });
});

describe('a showing', () => {
  it('sends the install only once both subscriptions are in place', async () => {
    machine().stop();
    backend.holdListens = true;
    machine().start();
    void machine().checkForUpdates({ autoInstall: true, silent: true });
    backend.answer('update_check', offer());
    await settle();
    expect(backend.commands()).toEqual(['update_check']);
    backend.answerListen();
    backend.answerListen();
    await settle();
    expect(backend.commands()).toEqual(['update_check', 'update_install']);
  });

  it('ends a subscription that completes after the control went, and applies nothing afterwards', async () => {
    machine().stop();
    await settle();
    expect(backend.active(PROGRESS) + backend.active(STARTED)).toBe(0);
    backend.holdListens = true;
    machine().start();
    machine().press();
    const before = machine();
    machine().stop();
    backend.answerListen();
    backend.answerListen();
    backend.answer('update_check', offer());
    backend.emit(PROGRESS, progress(50));
    await settle();
    expect(backend.active(PROGRESS) + backend.active(STARTED)).toBe(0);
    expect(backend.story().slice(-2).sort()).toEqual([`unlisten ${STARTED}`, `unlisten ${PROGRESS}`].sort());
    expect(machine()).toBe(before);
  });

  it('starts over in idle with the page version and fresh subscriptions when shown again', async () => {
    await run(toCompleted);
    machine().stop();
    machine().start();
    await settle();
    expect(snapshot()).toEqual({ state: 'idle', currentVersion: '0.1.19', targetVersion: '', errorMessage: '', progressPercent: null });
    expect([backend.active(PROGRESS), backend.active(STARTED)]).toEqual([1, 1]);
  });
});
