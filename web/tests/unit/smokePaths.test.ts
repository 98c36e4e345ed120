import { describe, expect, it } from 'vitest';
import { isInside, outsideFixture, privateTmpMounted } from '../smoke/paths';

describe('the road decides a path lies in a root', () => {
  it.each([
    ['/tmp/page-road/home', '/tmp/page-road/home', true],
    ['/tmp/page-road/home/projects/demo/node_modules', '/tmp/page-road/home', true],
    ['/tmp/page-road/home/', '/tmp/page-road/home', true],
    ['/tmp//page-road/./home/x', '/tmp/page-road/home/', true],
    // A sibling that shares the name's start is outside.
    ['/tmp/page-road/home2/x', '/tmp/page-road/home', false],
    ['/tmp/page-road', '/tmp/page-road/home', false],
    ['/tmp/page-road/home/../../etc', '/tmp/page-road/home', false],
    ['tmp/page-road/home/x', '/tmp/page-road/home', false],
    ['/root/.cache/x', '/tmp/page-road/home', false],
  ])('%s in %s: %s', (path, root, inside) => {
    expect(isInside(path, root)).toBe(inside);
  });
});

describe('the road refuses to release a path outside its fixture', () => {
  // The road's fixture; the bench's, a home inside a tree bound into the private /tmp.
  const fixtures = {
    road: { roots: ['/tmp/road/home', '/tmp/road/tmp', '/tmp'], foreign: ['/tmp/build', '/tmp/road/driver'] },
    bench: { roots: ['/tmp/bench/home', '/tmp/bench/tmp', '/tmp'], foreign: ['/tmp/bench', '/tmp/driver'] },
  };
  it.each([
    ['road', '/tmp/road/home/projects/a/node_modules', true],
    ['road', '/tmp/codex-e2e', true],
    ['road', '/tmp/codex-*', true],
    // A root itself, and the trees bound into the private /tmp, never.
    ['road', '/tmp/road/home', false],
    ['road', '/tmp/road/home/', false],
    ['road', '/tmp/road', false],
    ['road', '/tmp', false],
    ['road', '/tmp/build/bin', false],
    ['road', '/tmp/build', false],
    ['road', '/tmp/road/driver/.cache', false],
    ['road', '/root/.cache/pip', false],
    ['road', '/tmp/road/home/../../../etc', false],
    ['bench', '/tmp/bench/home/projects/a/node_modules', true],
    ['bench', '/tmp/bench/tmp/codex-1', true],
    ['bench', '/tmp/codex-1', true],
    // The rest of the bound tree is not the fixture's.
    ['bench', '/tmp/bench/dups/a', false],
    ['bench', '/tmp/bench', false],
    ['bench', '/tmp/bench/home', false],
    ['bench', '/tmp/driver/.cache', false],
  ] as const)('%s: %s: %s', (fixture, path, inside) => {
    const { roots, foreign } = fixtures[fixture];
    expect(outsideFixture([path], roots, foreign)).toEqual(inside ? [] : [path]);
  });
});

describe('the road finds the private /tmp', () => {
  it.each([
    ['private-tmp /tmp tmpfs rw,nosuid,nodev 0 0', true],
    ['tmpfs /tmp tmpfs rw 0 0', false],
    ['private-tmp /tmp/x tmpfs rw 0 0', false],
    ['/dev/sda1 / ext4 rw 0 0', false],
  ])('%s: %s', (line, found) => {
    expect(privateTmpMounted(`sysfs /sys sysfs rw 0 0\n${line}\n`)).toBe(found);
  });
});
