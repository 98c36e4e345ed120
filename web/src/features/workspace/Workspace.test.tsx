// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { api } from '../../lib/api';
import { scanStore } from '../../stores/scanStore';
import { reportOf, resetStores, settle } from './testing';
import type { StageViews } from './StageRenderer';
import { Workspace } from './Workspace';

let homeFails = false;
// Stand-ins for the stage views: what is tested here is what the workspace arranges around them.
const views: StageViews = {
  idle: () => {
    if (homeFails) throw new Error('home view broke');
    return <p data-testid="home-view" />;
  },
  scanning: () => <p data-testid="scanning-view" />,
  results: () => <p data-testid="results-view" />,
  restore: () => <p data-testid="restore-view" />,
};

let container: HTMLDivElement;
let root: Root;
const onOpenSettings = vi.fn();

beforeEach(() => {
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
  resetStores();
  homeFails = false;
  onOpenSettings.mockClear();
  vi.spyOn(api, 'fullDiskAccessStatus').mockResolvedValue({ status: 'granted', granted: true, platform: 'linux' });
  vi.spyOn(api, 'diskOverview').mockRejectedValue('no disk');
  vi.spyOn(api, 'scheduledScanHistory').mockResolvedValue({ entries: [] });
});

afterEach(() => {
  act(() => root.unmount());
  container.remove();
});

async function render() {
  act(() =>
    root.render(
      <Workspace
        configLoaded
        autoUpdateEnabled={false}
        updateControl={() => null}
        onOpenSettings={onOpenSettings}
        onOpenSystemSettings={() => undefined}
        views={views}
      />,
    ),
  );
  await settle();
}

const button = (label: string) => container.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`);
const toolbarLabels = () =>
  [...container.querySelectorAll('[data-testid="window-toolbar"] button')].map((b) => b.getAttribute('aria-label'));

describe('WorkspaceView', () => {
  it('shows the toolbar on the home stage, with no native tooltips, and opens the settings on "rules"', async () => {
    await render();
    expect(container.firstElementChild?.classList.contains('orlo-command-ui')).toBe(true);
    expect(toolbarLabels()).toEqual(['恢复中心', '打开设置']);
    expect(container.querySelectorAll('[data-testid="window-toolbar"] [title]')).toHaveLength(0);
    act(() => button('打开设置')?.click());
    expect(onOpenSettings).toHaveBeenCalledWith('rules');
  });

  it.each([
    ['the Restore Center', () => act(() => button('恢复中心')?.click())],
    ['the results', () => act(() => scanStore.setState({ status: 'done', report: reportOf([]), scanStartedAt: 0 }))],
  ])('hides the toolbar on %s', async (_stage, go) => {
    await render();
    go();
    await settle();
    expect(toolbarLabels()).toEqual([]);
  });

  it('shows the scan error banner only while a failed scan holds no report', async () => {
    await render();
    expect(container.querySelector('[role="alert"]')).toBeNull();
    // A generic failure text is shown as it stands, markup included.
    act(() => scanStore.setState({ status: 'error', errorMessage: '<i>worker gone</i>' }));
    expect(container.querySelector('[role="alert"]')?.textContent).toContain('<i>worker gone</i>');
    act(() => scanStore.setState({ report: reportOf([]) }));
    expect(container.querySelector('[role="alert"]')).toBeNull();
  });

  it('puts a broken stage view behind the stage error panel, the toolbar still usable', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined);
    homeFails = true;
    await render();
    expect(container.querySelector('[data-testid="stage-error-panel"] pre')?.textContent).toBe('home view broke');
    expect(toolbarLabels()).toEqual(['恢复中心', '打开设置']);
    homeFails = false;
    const back = [...container.querySelectorAll('[data-testid="stage-error-panel"] button')].find((b) => b.textContent === '返回');
    act(() => (back as HTMLButtonElement).click());
    expect(container.querySelector('[data-testid="stage-error-panel"]')).toBeNull();
    expect(container.querySelector('[data-testid="home-view"]')).not.toBeNull();
  });
});
