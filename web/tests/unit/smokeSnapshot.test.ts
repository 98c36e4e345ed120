import { describe, expect, it } from 'vitest';
import { differences, type Entry, type Snapshot, subtree, without } from '../smoke/fixture';

const dir = (mode = 0o755): Entry => ({ type: 'dir', mode, size: 0, sha256: null, target: null });
const file = (sha256: string, mode = 0o644, size = 3): Entry => ({ type: 'file', mode, size, sha256, target: null });
const link = (target: string): Entry => ({ type: 'link', mode: 0o777, size: 0, sha256: null, target });

const home: Snapshot = new Map([
  ['', dir(0o700)],
  ['app', dir()],
  ['app/node_modules', dir()],
  ['app/node_modules/a.js', file('aa')],
  ['app/node_modules/.bin/a', link('../a.js')],
  ['app/main.js', file('mm')],
]);

describe('the road compares a tree with its snapshot', () => {
  it.each([
    ['the same tree', home, []],
    ['a file gone', without(home, ['app/main.js']), ['missing: app/main.js']],
    ['other content', new Map([...home, ['app/main.js', file('xx')]]), ['changed: app/main.js: file 644 3 mm became file 644 3 xx']],
    ['another mode', new Map([...home, ['app/main.js', file('mm', 0o444)]]), ['changed: app/main.js: file 644 3 mm became file 444 3 mm']],
    [
      'a link followed',
      new Map([...home, ['app/node_modules/.bin/a', file('aa')]]),
      ['changed: app/node_modules/.bin/a: link 777 -> ../a.js became file 644 3 aa'],
    ],
    [
      'another link target',
      new Map([...home, ['app/node_modules/.bin/a', link('/a.js')]]),
      ['changed: app/node_modules/.bin/a: link 777 -> ../a.js became link 777 -> /a.js'],
    ],
    ['a new file', new Map([...home, ['app/new', file('nn')]]), ['new: app/new']],
    ['the root', new Map([...home, ['', dir()]]), ['changed: .: dir 700 became dir 755']],
  ] as const)('%s', (_, actual, lines) => {
    expect(differences(home, actual as Snapshot)).toEqual(lines);
  });

  it('takes a subtree as its own root and leaves one out whole', () => {
    expect([...subtree(home, 'app/node_modules')]).toEqual([
      ['', dir()],
      ['a.js', file('aa')],
      ['.bin/a', link('../a.js')],
    ]);
    expect([...without(home, ['app/node_modules']).keys()]).toEqual(['', 'app', 'app/main.js']);
    // A name that merely begins like the left-out folder stays.
    expect([...without(home, ['app/main']).keys()]).toEqual([...home.keys()]);
  });
});
