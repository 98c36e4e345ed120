import { describe, expect, it } from 'vitest';
import { isInside, privateTmpMounted } from '../smoke/paths';

describe('the smoke run decides a finding lies in its fixture', () => {
  it.each([
    ['/tmp/page-smoke/home', '/tmp/page-smoke/home', true],
    ['/tmp/page-smoke/home/projects/demo/node_modules', '/tmp/page-smoke/home', true],
    ['/tmp/page-smoke/home/', '/tmp/page-smoke/home', true],
    ['/tmp//page-smoke/./home/x', '/tmp/page-smoke/home/', true],
    // A sibling that shares the name's start is outside.
    ['/tmp/page-smoke/home2/x', '/tmp/page-smoke/home', false],
    ['/tmp/page-smoke', '/tmp/page-smoke/home', false],
    ['/tmp/page-smoke/home/../../etc', '/tmp/page-smoke/home', false],
    ['tmp/page-smoke/home/x', '/tmp/page-smoke/home', false],
    ['/root/.cache/x', '/tmp/page-smoke/home', false],
  ])('%s in %s: %s', (path, root, inside) => {
    expect(isInside(path, root)).toBe(inside);
  });
});

describe('the smoke run finds the private /tmp', () => {
  it.each([
    ['private-tmp /tmp tmpfs rw,nosuid,nodev 0 0', true],
    ['tmpfs /tmp tmpfs rw 0 0', false],
    ['private-tmp /tmp/x tmpfs rw 0 0', false],
    ['/dev/sda1 / ext4 rw 0 0', false],
  ])('%s: %s', (line, found) => {
    expect(privateTmpMounted(`sysfs /sys sysfs rw 0 0\n${line}\n`)).toBe(found);
  });
});
