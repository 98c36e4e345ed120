// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { restoreStore } from '../../stores/restoreStore';
import { useTestRoot } from '../../testing/testRoot';
import RestorePage from './RestorePage';

const view = useTestRoot();
const pristine = restoreStore.getState();

afterEach(() => restoreStore.setState(pristine, true));

const loadingLine = () => [...view.container.querySelectorAll('p')].some((p) => p.textContent === 'Reading restorable items...');
const emptyArea = () => view.container.querySelector('[data-testid="restore-empty"]') !== null;

describe('RestorePage before its first answer', () => {
  it.each<[string, 'idle' | 'loading', number]>([
    // The flow asked as the change began: the view asks nothing more.
    ['opened through the flow', 'loading', 0],
    ['shown on its own', 'idle', 1],
  ])('%s, reads as listing from its first frame and asks for the listing once in all', (_case, listStatus, asked) => {
    changeLanguage('en-US');
    // As the store's own: the listing starts at once.
    const fetchList = vi.fn(async () => restoreStore.setState({ listStatus: 'loading' }));
    restoreStore.setState({ listStatus, fetchList });
    view.render(<RestorePage />);
    expect([loadingLine(), emptyArea(), fetchList.mock.calls.length]).toEqual([true, false, asked]);
    act(() => restoreStore.setState({ listStatus: 'done', entries: [] }));
    expect([loadingLine(), emptyArea()]).toEqual([false, true]);
  });
});
