// @vitest-environment jsdom
import { act } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { flowStore } from '../../stores/flowStore';
import { initialScanFields, scanStore } from '../../stores/scanStore';
import { resetSettingsStore } from '../../stores/settingsStore';
import { giveSettings } from '../../stores/storeTestKit';
import { IdlePage, IdleView, type IdlePageProps } from './IdlePage';
import { useTestRoot } from '../../testing/testRoot';

const root = useTestRoot();

function show(overrides: Partial<IdlePageProps>) {
  const props: IdlePageProps = {
    diskInfo: null,
    diskErrorMessage: '',
    diskInfoLoading: true,
    hasConfiguredRoots: true,
    scanRunning: false,
    onStartScan: vi.fn(),
    ...overrides,
  };
  root.render(<IdlePage {...props} />);
  return props;
}

const startButton = () => root.container.querySelector<HTMLButtonElement>('[data-testid="workspace-idle-actions"] button')!;

describe('IdlePage', () => {
  it('holds the ring, the start button and the scope groups, in this order', () => {
    show({});
    const ids = [...root.container.querySelectorAll('[data-testid^="workspace-"]')].map((e) => e.getAttribute('data-testid'));
    expect(ids).toEqual(['workspace-disk-overview', 'workspace-idle-actions', 'workspace-scan-context']);
  });

  it.each([
    ['en-US', true, true, 'View scan progress'],
    ['en-US', true, false, 'View scan progress'],
    ['en-US', false, true, 'Start scan'],
    ['en-US', false, false, 'Configure scan folders'],
    ['zh-CN', true, false, '查看扫描进度'],
    ['zh-CN', false, true, '开始扫描'],
    ['zh-CN', false, false, '配置扫描目录'],
  ])('in %s with a scan running %s and roots %s the button reads %j and acts', (language, scanRunning, hasConfiguredRoots, label) => {
    changeLanguage(language);
    const props = show({ scanRunning, hasConfiguredRoots });
    const button = startButton();
    expect(button.textContent).toBe(label);
    expect(button.getAttribute('aria-label')).toBe(label);
    expect(button.disabled).toBe(false);
    act(() => button.click());
    expect(props.onStartScan).toHaveBeenCalledTimes(1);
  });

  it('names the three scope groups with their summaries and tooltips, whatever else changes', () => {
    changeLanguage('en-US');
    show({ hasConfiguredRoots: false });
    const cells = () =>
      [...root.container.querySelectorAll('[data-testid="workspace-scan-context"] > li')].map((li) => [
        li.textContent,
        li.getAttribute('title'),
      ]);
    const expected = [
      ['DevelopmentLanguages, package managers, IDEs', 'Node / Frontend, Rust, Go, Python, Java / JVM, Homebrew, Xcode, IDE'],
      ['AISessions, history, models', 'AI Tools'],
      ['BasicContainers and system cache', 'Docker, System Cache'],
    ];
    expect(cells()).toEqual(expected);
    show({ scanRunning: true, diskInfoLoading: false, diskErrorMessage: 'x' });
    expect(cells()).toEqual(expected);
    expect(root.container.querySelector('[data-testid="workspace-scan-context"] button')).toBeNull();
  });
});

describe('IdleView', () => {
  it("shows the flow's disk and the scan store's facts, and starts through the flow", () => {
    changeLanguage('en-US');
    const pristine = flowStore.getState();
    const startScan = vi.fn();
    flowStore.setState({
      startScan,
      disk: { diskInfo: null, diskErrorMessage: 'failed to read disk capacity', diskInfoLoading: false },
    });
    giveSettings({ project_roots: [] });
    scanStore.setState({ status: 'idle' });
    try {
      root.render(<IdleView />);
      expect(startButton().textContent).toBe('Configure scan folders');
      expect(root.container.querySelector('[data-testid="workspace-disk-overview"] [title]')?.getAttribute('title')).toBe(
        'failed to read disk capacity',
      );
      act(() => {
        giveSettings({ project_roots: ['~/'] });
        scanStore.setState({ status: 'running' });
      });
      expect(startButton().textContent).toBe('View scan progress');
      act(() => startButton().click());
      expect(startScan).toHaveBeenCalledTimes(1);
    } finally {
      flowStore.setState(pristine, true);
      scanStore.setState(initialScanFields());
      resetSettingsStore();
    }
  });
});
