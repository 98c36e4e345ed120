// @vitest-environment jsdom
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { flowStore } from '../../stores/flowStore';
import { homeStore } from '../../stores/homeStore';
import { resetSettingsStore } from '../../stores/settingsStore';
import { giveSettings } from '../../stores/storeTestKit';
import { initialScanFields, scanStore } from '../../stores/scanStore';
import { useTestRoot } from '../../testing/testRoot';
import ScanningPage, { ScanningPageView, ScanStatusPanelView } from './ScanningPage';
import { ElapsedTimeTile } from './ScanStatusPanel';

const start = 1_700_000_000_000;

// Registered before the test root: these run before its mount and after its
// unmount, so the store and the clock are put back once nothing is mounted.
beforeEach(() => {
  vi.useFakeTimers({ now: start, toFake: ['setInterval', 'clearInterval', 'Date', 'requestAnimationFrame', 'cancelAnimationFrame'] });
  changeLanguage('en-US');
});

afterEach(() => {
  scanStore.setState(initialScanFields());
  homeStore.setState({ home: null });
  vi.useRealTimers();
});

const view = useTestRoot();
const { render } = view;
const nextFrame = () => act(() => vi.advanceTimersToNextFrame());
const find = (selector: string) => view.container.querySelector<HTMLElement>(selector);
const text = (testId: string) => find(`[data-testid="${testId}"]`)?.lastElementChild?.textContent;
const pathList = () => find('[data-testid="scan-status-path-list"]');
const rows = () => [...view.container.querySelectorAll<HTMLElement>('[role="listitem"]')];
const paths = (count: number, from = 0) => Array.from({ length: count }, (_, i) => `/Users/dev/p${from + i}`);

describe('ScanningPageView', () => {
  it('shows the title and scope and hands Back and Pause to their actions', () => {
    const onBack = vi.fn();
    const onCancel = vi.fn();
    render(
      <ScanningPageView
        statusLabel="Scanning development cache..."
        selectedCategories={['Rust', 'Go']}
        onBack={onBack}
        onCancel={onCancel}
        scanStatusPanel={<p data-testid="slot-content" />}
      />,
    );
    // The view's main landmark; it is no live region: its path list would flood a screen reader.
    const view = find('main.orlo-scanning-stage-page');
    expect(view).not.toBeNull();
    expect(view?.closest('[aria-live]')).toBeNull();
    const strip = find('[data-testid="workspace-scanning-command-strip"]');
    expect(strip?.querySelector('h1')?.textContent).toBe('Scan in progress');
    expect(strip?.querySelector('p')?.textContent).toBe('Scope: Rust、Go');
    expect(strip?.querySelectorAll('.orlo-scan-loader > *')).toHaveLength(3);
    expect(find('[data-testid="scan-status-panel-frame"] [data-testid="slot-content"]')).not.toBeNull();

    act(() => find('button[aria-label="Back"]')?.click());
    expect([onBack.mock.calls.length, onCancel.mock.calls.length]).toEqual([1, 0]);
    act(() => find('button[aria-label="Pause scan"]')?.click());
    expect([onBack.mock.calls.length, onCancel.mock.calls.length]).toEqual([1, 1]);
    expect(find('button[aria-label="Pause scan"]')?.textContent).toBe('Pause');
  });

  it('reads the default scope without categories', () => {
    render(<ScanningPageView statusLabel="" onBack={vi.fn()} onCancel={vi.fn()} scanStatusPanel={null} />);
    expect(find('[data-testid="workspace-scanning-command-strip"] p')?.textContent).toBe('Scope: development cache');
  });
});

describe('ScanStatusPanelView', () => {
  it('has no path list before the first path and counts from 0', () => {
    render(<ScanStatusPanelView recentPaths={[]} scannedFileCount={0} scanStartedAt={start} />);
    expect(find('section[role="region"]')?.getAttribute('aria-label')).toBe('Scan status');
    expect(text('scan-elapsed-time')).toBe('0 sec');
    expect(text('scan-file-count')).toBe('0 files');
    expect(pathList()).toBeNull();
  });

  it('lists the displayed paths oldest first, each whole in its tooltip', () => {
    const recent = ['准备扫描开发环境缓存', '/Users/dev/code/app/node_modules', 'C:\\repo\\target'];
    render(<ScanStatusPanelView recentPaths={recent} scannedFileCount={1_234_567} scanStartedAt={start} />);
    expect(pathList()?.getAttribute('aria-label')).toBe('Recently scanned files');
    expect(pathList()?.tabIndex).toBe(0);
    expect(rows().map((r) => [r.textContent, r.title])).toEqual([
      ['准备扫描开发环境缓存', '准备扫描开发环境缓存'],
      ['~/code/app/node_modules', '~/code/app/node_modules'],
      ['C:/repo/target', 'C:/repo/target'],
    ]);
    expect(rows().map((r) => r.classList.contains('border-t'))).toEqual([false, true, true]);
    expect(text('scan-file-count')).toBe('1,234,567 files');
  });

  it('follows the language for the count and the clock', () => {
    render(<ScanStatusPanelView recentPaths={[]} scannedFileCount={1_234_567} scanStartedAt={start - 3_725_000} />);
    act(() => changeLanguage('zh-CN'));
    expect(text('scan-file-count')).toBe('1,234,567 个文件');
    expect(text('scan-elapsed-time')).toBe('62 分 5 秒');
  });
});

describe('ElapsedTimeTile', () => {
  it('re-reads the clock every 500 ms', () => {
    render(<ElapsedTimeTile scanStartedAt={start - 58_600} />);
    expect(text('scan-elapsed-time')).toBe('58 sec');
    act(() => vi.advanceTimersByTime(499));
    expect(text('scan-elapsed-time')).toBe('58 sec');
    act(() => vi.advanceTimersByTime(1));
    expect(text('scan-elapsed-time')).toBe('59 sec');
    act(() => vi.advanceTimersByTime(1_000));
    expect(text('scan-elapsed-time')).toBe('1 min 0 sec');
  });

  it.each([
    ['a start in the future', start + 10_000],
    ['no start', null],
  ])('reads 0 sec with %s', (_case, startedAt) => {
    render(<ElapsedTimeTile scanStartedAt={startedAt} />);
    act(() => vi.advanceTimersByTime(2_000));
    expect(text('scan-elapsed-time')).toBe('0 sec');
  });
});

describe('the path list', () => {
  // jsdom lays nothing out: the list is 500 px high and as tall inside as its box says.
  function sizeList(height = 500) {
    const list = pathList()!;
    Object.defineProperty(list, 'clientHeight', { configurable: true, get: () => height });
    Object.defineProperty(list, 'scrollHeight', {
      configurable: true,
      get: () => Number.parseFloat((list.firstElementChild as HTMLElement).style.height),
    });
    return list;
  }
  const scrollTo = (list: HTMLElement, top: number) =>
    act(() => {
      list.scrollTop = top;
      list.dispatchEvent(new Event('scroll'));
    });
  const shownIndexes = () => rows().map((r) => Number(r.getAttribute('aria-posinset')) - 1);
  const panel = (recent: string[], files: number) => (
    <ScanStatusPanelView recentPaths={recent} scannedFileCount={files} scanStartedAt={start} />
  );

  it('draws every row until measured, then only the window, inside a box of all rows', () => {
    render(panel(paths(240), 1));
    expect(rows()).toHaveLength(240);
    const list = sizeList();
    nextFrame();
    expect(list.scrollTop).toBe(5_256);
    expect(shownIndexes()).toEqual(Array.from({ length: 29 }, (_, i) => 211 + i));
    const box = list.firstElementChild as HTMLElement;
    const spacers = [box.firstElementChild as HTMLElement, box.lastElementChild as HTMLElement];
    expect([box.style.height, ...spacers.map((s) => s.style.height)]).toEqual(['5760px', '5064px', '0px']);

    scrollTo(list, 0);
    expect(shownIndexes()).toEqual(Array.from({ length: 37 }, (_, i) => i));
    expect(spacers.map((s) => s.style.height)).toEqual(['0px', '4872px']);
  });

  it('stops following when scrolled up and resumes within one row of the end', () => {
    render(panel(paths(100), 1));
    const list = sizeList();
    nextFrame();
    expect(list.scrollTop).toBe(1_896);

    scrollTo(list, 1_000);
    render(panel(paths(101), 2));
    nextFrame();
    expect(list.scrollTop).toBe(1_000);

    // 2424 - 500 - 1900 = 24: close enough to the end.
    scrollTo(list, 1_900);
    render(panel(paths(102), 3));
    nextFrame();
    expect(list.scrollTop).toBe(1_944);
  });

  it('keeps following when its own scroll arrives after more rows', () => {
    render(panel(paths(100), 1));
    const list = sizeList();
    nextFrame();
    expect(list.scrollTop).toBe(1_896);
    // The event of the list's own scroll comes once a row was already added.
    render(panel(paths(101), 2));
    act(() => list.dispatchEvent(new Event('scroll')));
    nextFrame();
    expect(list.scrollTop).toBe(1_920);
  });

  it('follows a full list whose oldest row gives way, on a change of the file count alone', () => {
    render(panel(paths(240), 1));
    const list = sizeList();
    nextFrame();
    render(panel(paths(240, 1), 2));
    list.scrollTop = 0; // moved by nothing the list would notice
    nextFrame();
    expect(list.scrollTop).toBe(5_256);
    expect(rows().at(-1)?.textContent).toBe('~/p240');
  });

  it('drops a pending frame for a newer change and cancels everything when unmounted', () => {
    render(panel(paths(100), 1));
    const list = sizeList();
    render(panel(paths(110), 2));
    render(panel(paths(120), 3));
    expect(vi.getTimerCount()).toBe(2); // the clock and one frame
    nextFrame();
    expect(list.scrollTop).toBe(2_376);
    render(panel(paths(130), 4));
    view.unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('ScanningPage', () => {
  it("shows the store's paths and count at once and follows them", () => {
    scanStore.setState({ recentPaths: ['/home/dev/a'], scannedFileCount: 42 });
    render(<ScanningPage />);
    expect(rows().map((r) => r.textContent)).toEqual(['~/a']);
    expect(text('scan-file-count')).toBe('42 files');
    act(() => scanStore.setState({ recentPaths: ['/home/dev/a', '/home/dev/b'], scannedFileCount: 1_000 }));
    expect(rows().map((r) => r.textContent)).toEqual(['~/a', '~/b']);
    expect(text('scan-file-count')).toBe('1,000 files');
  });

  it('shows the home folder the backend named as "~", and only that folder', () => {
    homeStore.setState({ home: '/var/home/dev' });
    scanStore.setState({ recentPaths: ['/var/home/dev/a/node_modules', '/var/home/developer/b', '/home/dev/c'], scannedFileCount: 3 });
    render(<ScanningPage />);
    expect(rows().map((r) => r.textContent)).toEqual(['~/a/node_modules', '/var/home/developer/b', '/home/dev/c']);
    expect(rows().map((r) => r.title)).toEqual(['~/a/node_modules', '/var/home/developer/b', '/home/dev/c']);
  });

  it("names the store's categories and hands Back and Pause to the flow", () => {
    const actions = { hideScan: vi.fn(), cancelScan: vi.fn() };
    const pristine = flowStore.getState();
    flowStore.setState(actions);
    giveSettings({ enabled_development_categories: ['Rust'] });
    try {
      render(<ScanningPage />);
      const strip = find('[data-testid="workspace-scanning-command-strip"]');
      expect(strip?.querySelector('p')?.textContent).toContain('Rust');
      const press = (label: string) => act(() => strip?.querySelector<HTMLButtonElement>(`button[aria-label="${label}"]`)?.click());
      press('Back');
      press('Pause scan');
      expect([actions.hideScan.mock.calls.length, actions.cancelScan.mock.calls.length]).toEqual([1, 1]);
    } finally {
      flowStore.setState(pristine, true);
      resetSettingsStore();
    }
  });
});
