// Path tests of the smoke run, by components: a trailing or repeated "/" and
// "." do not count, and a path that climbs with ".." is never inside anything.

function components(path: string): string[] | null {
  if (!path.startsWith('/')) return null;
  const names = path.split('/').filter((name) => name !== '' && name !== '.');
  return names.includes('..') ? null : names;
}

/** True when `path` is `root` or lies below it; both must be absolute. */
export function isInside(path: string, root: string): boolean {
  const p = components(path);
  const r = components(root);
  if (!p || !r || p.length < r.length) return false;
  return r.every((name, i) => p[i] === name);
}

/** True when /proc/self/mounts (its text) shows /tmp as the tmpfs that tests/tools/private-tmp mounts. */
export function privateTmpMounted(mounts: string): boolean {
  return mounts.split('\n').some((line) => {
    const [source, target, type] = line.split(' ');
    return source === 'private-tmp' && target === '/tmp' && type === 'tmpfs';
  });
}
