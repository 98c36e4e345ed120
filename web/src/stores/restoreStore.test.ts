import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RestoreEntry } from '../lib/types';
import { restoreStore, type RestoreFields } from './restoreStore';

type Cmd = 'restore_list' | 'restore_apply' | 'restore_delete';

// Every command waits until the test answers or fails it, oldest first.
const pending: { cmd: Cmd; arg: unknown; resolve(v: unknown): void; reject(e: unknown): void }[] = [];
const sent: [Cmd, unknown][] = [];

function scripted(cmd: Cmd) {
  return (arg?: unknown) =>
    new Promise((resolve, reject) => {
      sent.push([cmd, arg]);
      pending.push({ cmd, arg, resolve, reject });
    });
}

vi.mock('../lib/api', () => ({
  api: {
    restoreList: scripted('restore_list'),
    restoreApply: scripted('restore_apply'),
    restoreDelete: scripted('restore_delete'),
  },
}));

function take(cmd: Cmd) {
  const i = pending.findIndex((p) => p.cmd === cmd);
  if (i < 0) throw new Error(`no pending ${cmd}`);
  return pending.splice(i, 1)[0]!;
}

const entry = (id: string): RestoreEntry => ({
  id,
  original_path: `/Users/me/work/${id}`,
  payload_path: 'payload',
  rule_id: 'rust_target_dir',
  title: id,
  size_bytes: 1024,
  file_count: 1,
  deleted_at: 1_700_000_000,
  expires_at: 1_700_600_000,
  risk_level: 'Safe',
  safety_level: 'Safe',
});
const listing = (...ids: string[]) => ({ entries: ids.map(entry) });

// One step of a sequence: an action of the store, or the scripted backend's reply.
type Step =
  | ['list' | 'restore' | 'delete' | 'reset']
  | ['toggle', string]
  | ['select', string[]]
  | ['answer', Cmd, unknown]
  | ['fail', Cmd, unknown]
  | ['state', Partial<RestoreFields>];

const state = () => restoreStore.getState();

async function run(steps: readonly Step[]): Promise<void> {
  for (const step of steps) {
    switch (step[0]) {
      case 'list':
        void state().fetchList();
        break;
      case 'restore':
        void state().applyRestore();
        break;
      case 'delete':
        void state().deleteSelected();
        break;
      case 'reset':
        state().reset();
        break;
      case 'toggle':
        state().toggleEntry(step[1]);
        break;
      case 'select':
        state().setSelectedIds(step[1]);
        break;
      case 'answer':
        take(step[1]).resolve(step[2]);
        break;
      case 'fail':
        take(step[1]).reject(step[2]);
        break;
      case 'state':
        restoreStore.setState(step[1]);
        break;
    }
    for (let i = 0; i < 5; i++) await Promise.resolve();
  }
}

const fields = (): RestoreFields => {
  const { listStatus, applyStatus, errorMessage, result, entries, selectedIds } = state();
  return { listStatus, applyStatus, errorMessage, result, entries, selectedIds };
};
const ids = () => state().entries.map((e) => e.id);

// Three listed entries a, b, c, of which c and a are selected in that order.
const listedABC: Step[] = [['list'], ['answer', 'restore_list', listing('a', 'b', 'c')], ['toggle', 'c'], ['toggle', 'a']];

afterEach(() => {
  state().reset();
  pending.length = 0;
  sent.length = 0;
});

describe('restoreStore listing', () => {
  it.each<[string, Step[], Partial<RestoreFields>, string[]]>([
    [
      'keeps the still-listed selection in its order',
      [...listedABC, ['toggle', 'b'], ['list'], ['answer', 'restore_list', listing('d', 'b', 'a')]],
      { listStatus: 'done', selectedIds: ['a', 'b'], errorMessage: '' },
      ['d', 'b', 'a'],
    ],
    [
      'filters the selection current when the answer arrives',
      [...listedABC, ['list'], ['toggle', 'b'], ['toggle', 'c'], ['answer', 'restore_list', listing('a', 'b', 'c')]],
      { selectedIds: ['a', 'b'] },
      ['a', 'b', 'c'],
    ],
    [
      'an empty area is done without an error',
      [['list'], ['answer', 'restore_list', listing()]],
      { listStatus: 'done', errorMessage: '' },
      [],
    ],
    [
      'a failure empties list and selection with the error text',
      [...listedABC, ['list'], ['fail', 'restore_list', new Error('failed to parse manifest: /h/.vantor/x/manifest.json')]],
      { listStatus: 'error', selectedIds: [], errorMessage: 'failed to parse manifest: /h/.vantor/x/manifest.json' },
      [],
    ],
    [
      'a failure that is no error value gives its text',
      [['list'], ['fail', 'restore_list', 'failed to lock service: poisoned']],
      { errorMessage: 'failed to lock service: poisoned' },
      [],
    ],
    [
      'while it runs, entries, selection and the action state stay; error and result are cleared',
      [
        ...listedABC,
        [
          'state',
          { applyStatus: 'error', errorMessage: 'old', result: { restoredCount: 1, deletedCount: 0, failedCount: 0, failures: [] } },
        ],
        ['list'],
      ],
      { listStatus: 'loading', applyStatus: 'error', errorMessage: '', result: null, selectedIds: ['c', 'a'] },
      ['a', 'b', 'c'],
    ],
    [
      'a late answer after reset still fills the list',
      [['list'], ['reset'], ['answer', 'restore_list', listing('a')]],
      { listStatus: 'done', selectedIds: [] },
      ['a'],
    ],
    ['an answer without a list lists nothing', [['list'], ['answer', 'restore_list', null]], { listStatus: 'done' }, []],
  ])('%s', async (_name, steps, expected, listed) => {
    await run(steps);
    expect(fields()).toMatchObject(expected);
    expect(ids()).toEqual(listed);
  });
});

describe('restoreStore selection', () => {
  it.each<[string, Step[], string[]]>([
    [
      'toggle appends and removes',
      [
        ['toggle', 'b'],
        ['toggle', 'a'],
        ['toggle', 'b'],
      ],
      ['a'],
    ],
    [
      'toggle twice moves a selected id to the end',
      [
        ['toggle', 'a'],
        ['toggle', 'b'],
        ['toggle', 'a'],
        ['toggle', 'a'],
      ],
      ['b', 'a'],
    ],
    ['setSelectedIds keeps listed ids once each, in the given order', [['select', ['c', 'x', 'a', 'c', 'a']]], ['c', 'a']],
    [
      'setSelectedIds replaces the selection',
      [
        ['toggle', 'a'],
        ['select', ['b']],
      ],
      ['b'],
    ],
  ])('%s', async (_name, steps, selected) => {
    await run([['list'], ['answer', 'restore_list', listing('a', 'b', 'c')], ...steps]);
    expect(state().selectedIds).toEqual(selected);
  });
});

const lockFailure = new Error('failed to lock service: poisoned');

describe.each([
  ['restore', 'restore_apply', (n: number) => ({ restoredCount: n, deletedCount: 0 })],
  ['delete', 'restore_delete', (n: number) => ({ restoredCount: 0, deletedCount: n })],
] as const)('restoreStore %s', (action, cmd, counts) => {
  it('with nothing selected sends nothing and changes nothing', async () => {
    await run([['list'], ['answer', 'restore_list', listing('a')]]);
    const before = fields();
    await run([[action]]);
    expect(sent.map(([c]) => c)).toEqual(['restore_list']);
    expect(fields()).toEqual(before);
  });

  it.each<[string, Step[], Partial<RestoreFields>, string[]]>([
    [
      'removes what succeeded; failed entries stay listed and selected',
      [[action], ['answer', cmd, { succeeded: ['c'], failed: [['a', 'restore target already exists: /x']] }]],
      {
        applyStatus: 'done',
        selectedIds: ['a'],
        result: {
          ...counts(1),
          failedCount: 1,
          failures: [{ id: 'a', title: 'a', originalPath: '/Users/me/work/a', message: 'restore target already exists: /x' }],
        },
      },
      ['a', 'b'],
    ],
    [
      'every id failed keeps list and selection',
      [
        [action],
        [
          'answer',
          cmd,
          {
            succeeded: [],
            failed: [
              ['c', 'x'],
              ['a', 'y'],
            ],
          },
        ],
      ],
      {
        applyStatus: 'done',
        selectedIds: ['c', 'a'],
        result: {
          ...counts(0),
          failedCount: 2,
          failures: [
            { id: 'c', title: 'c', originalPath: '/Users/me/work/c', message: 'x' },
            { id: 'a', title: 'a', originalPath: '/Users/me/work/a', message: 'y' },
          ],
        },
      },
      ['a', 'b', 'c'],
    ],
    [
      'a whole-call failure keeps list and selection with the text',
      [[action], ['fail', cmd, lockFailure]],
      { applyStatus: 'error', errorMessage: 'failed to lock service: poisoned', result: null, selectedIds: ['c', 'a'] },
      ['a', 'b', 'c'],
    ],
    [
      'while it runs, the listing state stays; error and result are cleared',
      [['state', { errorMessage: 'old', result: { restoredCount: 3, deletedCount: 0, failedCount: 0, failures: [] } }], [action]],
      { applyStatus: 'loading', listStatus: 'done', errorMessage: '', result: null },
      ['a', 'b', 'c'],
    ],
    [
      'the answer applies to the list current when it arrives',
      [[action], ['list'], ['answer', 'restore_list', listing('e', 'a', 'b')], ['answer', cmd, { succeeded: ['a'], failed: [] }]],
      { applyStatus: 'done', selectedIds: ['c'] },
      ['e', 'b'],
    ],
    [
      'a late answer after reset still sets its outcome',
      [[action], ['reset'], ['answer', cmd, { succeeded: ['c'], failed: [['a', 'x']] }]],
      {
        applyStatus: 'done',
        listStatus: 'idle',
        selectedIds: ['a'],
        // Nothing is listed any more: the id names the entry.
        result: { ...counts(1), failedCount: 1, failures: [{ id: 'a', title: 'a', originalPath: '', message: 'x' }] },
      },
      [],
    ],
  ])('%s', async (_name, steps, expected, listed) => {
    await run([...listedABC, ...steps]);
    expect(fields()).toMatchObject(expected);
    expect(ids()).toEqual(listed);
    expect(sent.filter(([c]) => c === cmd)).toEqual([[cmd, ['c', 'a']]]);
    // No action lists the area again by itself.
    expect(sent.filter(([c]) => c === 'restore_list').length).toBe(steps.some((s) => s[0] === 'list') ? 2 : 1);
  });
});
