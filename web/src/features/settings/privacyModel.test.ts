import { afterEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import { openPrivacySettingsPane, withScope } from './privacyModel';

describe('withScope', () => {
  it.each([
    ['appends after what is stored', ['desktop'], 'documents', true, ['desktop', 'documents']],
    ['does not repeat a stored scope', ['desktop', 'documents'], 'desktop', true, ['desktop', 'documents']],
    ['keeps the first of stored repeats', ['media', 'desktop', 'media'], 'photos', true, ['media', 'desktop', 'photos']],
    ['removes every equal entry', ['media', 'desktop', 'media'], 'media', false, ['desktop']],
    ['leaves a list without the scope alone', ['desktop'], 'photos', false, ['desktop']],
  ])('%s', (_name, list, scope, allowed, expected) => {
    expect(withScope(list, scope, allowed)).toEqual(expected);
  });
});

describe('openPrivacySettingsPane', () => {
  afterEach(() => vi.restoreAllMocks());

  it('asks for the pane by its URL and swallows a refusal', async () => {
    const open = vi.spyOn(api, 'openExternalUrl').mockRejectedValue(new Error('external url is not allowed'));
    openPrivacySettingsPane('Privacy_AllFiles');
    expect(open).toHaveBeenCalledWith('x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles');
    // An unhandled rejection would fail the run.
    await Promise.resolve();
  });
});
