import { afterEach, describe, expect, it } from 'vitest';
import { homeStore } from './homeStore';
import { detachBackend, scriptedBackend, settle } from './storeTestKit';

afterEach(() => {
  detachBackend();
  homeStore.setState({ home: null });
});

describe('home folder', () => {
  it.each<[string, { value: unknown } | { error: string }, string | null]>([
    ['an absolute path is kept', { value: '/var/home/ann' }, '/var/home/ann'],
    ['the root folder is kept as it is', { value: '/' }, '/'],
    ['a relative path is not a home', { value: 'ann' }, null],
    ['an empty text is not a home', { value: '' }, null],
    ['null is not a home', { value: null }, null],
    ['a failure leaves it unknown', { error: 'failed to lock service: poisoned' }, null],
  ])('%s', async (_name, answer, home) => {
    const backend = scriptedBackend();
    const loading = homeStore.getState().load();
    expect(backend.commands()).toEqual(['home_folder']);
    if ('value' in answer) backend.answer('home_folder', answer.value);
    else backend.fail('home_folder', answer.error);
    await loading;
    await settle();
    expect(homeStore.getState().home).toBe(home);
  });
});
