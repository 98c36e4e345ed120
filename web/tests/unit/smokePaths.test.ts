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
  const roots = ['/tmp/road/home', '/tmp/road/tmp', '/tmp'];
  const foreign = ['/tmp/build', '/tmp/road/driver'];
  it.each([
    ['/tmp/road/home/projects/a/node_modules', true],
    ['/tmp/codex-e2e', true],
    ['/tmp/codex-*', true],
    // A root itself, and the trees bound into the private /tmp, never.
    ['/tmp/road/home', false],
    ['/tmp/road/home/', false],
    ['/tmp/road', false],
    ['/tmp', false],
    ['/tmp/build/bin', false],
    ['/tmp/build', false],
    ['/tmp/road/driver/.cache', false],
    ['/root/.cache/pip', false],
    ['/tmp/road/home/../../../etc', false],
  ])('%s: %s', (path, inside) => {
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
