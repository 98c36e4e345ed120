import { describe, expect, it } from 'vitest';
import { idEnd, pathHash, restoreTempPath } from '../smoke/area';

describe('the kill table names the restore area as the program does', () => {
  const path = '/tmp/page-kill/fixtures/kill/tmp/codex-run.log';

  it('hashes a path with FNV-1a 64 of its UTF-8 bytes, as in an id the program made', () => {
    expect(['', 'a', 'ü', path].map(pathHash)).toEqual([
      '14695981039346656037',
      '12638187200555641996',
      '775193114114000874',
      '2237544145423706388',
    ]);
  });

  it('finds the entry of a path whatever second it moved in, and its copy back beside it', () => {
    const id = `000000006b23564b${idEnd(path)}`;
    expect(id).toBe('000000006b23564b-2237544145423706388-codex-run.log');
    expect(restoreTempPath(path, id)).toBe('/tmp/page-kill/fixtures/kill/tmp/.vantor-restore-000000006b23564b-2237544145423706388');
  });
});
