// Path tests of the runs of the real program, by components: a trailing or repeated "/" and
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

/**
 * The paths that may not be released: those below none of `roots`, a root
 * itself or a folder above one, and those at or below one of `foreign`
 * (folders that lie in a root but are not the fixture's) unless they lie in
 * a root below that folder (a fixture home inside a bound tree).
 */
export function outsideFixture(paths: readonly string[], roots: readonly string[], foreign: readonly string[]): string[] {
  const ownedWithin = (path: string, dir: string) =>
    roots.some((root) => isInside(root, dir) && !isInside(dir, root) && isInside(path, root));
  return paths.filter(
    (path) =>
      !roots.some((root) => isInside(path, root)) ||
      roots.some((root) => isInside(root, path)) ||
      foreign.some((dir) => isInside(path, dir) && !ownedWithin(path, dir)),
  );
}

/** True when /proc/self/mounts (its text) shows /tmp as the tmpfs that tests/tools/private-tmp mounts. */
export function privateTmpMounted(mounts: string): boolean {
  return mounts.split('\n').some((line) => {
    const [source, target, type] = line.split(' ');
    return source === 'private-tmp' && target === '/tmp' && type === 'tmpfs';
  });
}
