// @vitest-environment jsdom
import { act } from 'react';
import { createRoot, type Root } from 'react-dom/client';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { changeLanguage } from '../../i18n/i18n';
import { buildEnvironmentGroups } from '../../lib/grouping';
import { copyText, openPath } from '../../lib/system';
import type {
  DevelopmentCacheCategory,
  DevelopmentCacheScanFailure,
  DevelopmentCacheScanItem,
  Platform,
  ScheduledScanHistoryEntry,
} from '../../lib/types';
import { flowStore } from '../../stores/flowStore';
import { homeStore } from '../../stores/homeStore';
import { platformStore, resetPlatformStore } from '../../stores/platformStore';
import { initialApplyProgress, reclaimStore, type CleanupDialog, type ReclaimFields } from '../../stores/reclaimStore';
import { scanStore } from '../../stores/scanStore';
import { resetSettingsStore } from '../../stores/settingsStore';
import { giveSettings } from '../../stores/storeTestKit';
import { reportOf } from '../../testing/scanReport';
import ResultsPage from './ResultsPage';
import { finding, GiB, historyEntry, MiB } from '../../testing/resultFixtures';

vi.mock('../../lib/system', () => ({
  openPath: vi.fn(() => Promise.reject(new Error('directory does not exist: /x'))),
  copyText: vi.fn(() => Promise.resolve()),
}));

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const markupName = '<img src=x onerror="alert(1)">';
const markupPath = '/Users/me/a/b/c/<b onclick=x>bold<b>/cache';

const items: DevelopmentCacheScanItem[] = [
  finding('n1', { size_bytes: 30 * MiB }),
  finding('n2', { size_bytes: 10 * MiB, safety_level: 'Caution' }),
  finding('n3', { name: '.cache', size_bytes: 5 * MiB, safety_level: 'Danger', path: '/Users/me/.cache/n3' }),
  finding('r1', { category: 'Rust', name: 'target', size_bytes: 40 * MiB, safety_level: 'Danger' }),
  finding('a1', { category: 'AiTools', ai_tool_key: 'codex', name: 'sessions', size_bytes: 8 * MiB, path: '/Users/me/.codex/sessions' }),
  finding('a2', { category: 'AiTools', ai_tool_key: 'someone-else', name: 'sessions', size_bytes: 2 * MiB, path: '/Users/me/.x/sessions' }),
  finding('p1', { category: 'Python', name: markupName, size_bytes: 3 * MiB, path: markupPath }),
  finding('z1', { category: 'Bogus' as DevelopmentCacheCategory, name: 'ghost-item', size_bytes: 90 * MiB }),
];
const enabled: DevelopmentCacheCategory[] = ['NodeFrontend', 'Rust', 'AiTools', 'Python'];

const idleDialog = (): CleanupDialog => ({
  status: 'idle',
  progress: initialApplyProgress(),
  reclaimedBytes: 0,
  failedCount: 0,
  failures: [],
  errorMessage: '',
  applyInFlight: false,
});

/** The release store's fields that show `dialog`: a finished release holds its figures in its result. */
function reclaimFieldsOf(dialog: CleanupDialog): ReclaimFields {
  const result =
    dialog.status === 'done'
      ? { success_count: 0, failed_count: dialog.failedCount, reclaimed_bytes: dialog.reclaimedBytes, entries: [] }
      : null;
  return {
    applyStatus: dialog.status,
    applyProgress: dialog.progress,
    applyErrorMessage: dialog.errorMessage,
    applyInFlight: dialog.applyInFlight,
    result,
  };
}

// The view's buttons reach the flow's actions; the selection's toggle stays the flow's own.
const callbacks = () => ({
  onCancelCleanup: vi.fn(),
  onImmediateRelease: vi.fn(),
  onOpenCleanupRestore: vi.fn(),
  onOpenSystemSettings: vi.fn(),
  onReturnHomeAfterCleanup: vi.fn(),
  onRestartScan: vi.fn(),
  onBack: vi.fn(),
});

interface Fixture {
  items?: DevelopmentCacheScanItem[];
  initial?: string[];
  dialog?: CleanupDialog;
  scanFailures?: DevelopmentCacheScanFailure[];
  history?: { scanHistory?: ScheduledScanHistoryEntry[]; scanHistoryLoading?: boolean; scanHistoryErrorMessage?: string };
}

const pristineFlow = flowStore.getState();

/** Puts the report, the selection, the release and the history into the stores the view reads. */
function arrange({ items: reportItems = items, initial = [], dialog = idleDialog(), scanFailures = [], history = {} }: Fixture) {
  const handlers = callbacks();
  scanStore.setState({
    status: 'done',
    report: reportOf(reportItems, {
      scanned_path_count: 3,
      failed_path_count: 1,
      skipped_path_count: 2,
      duration_ms: 65_000,
      failures: scanFailures,
    }),
    selectedFindingIds: initial,
  });
  giveSettings({ enabled_development_categories: enabled });
  reclaimStore.setState(reclaimFieldsOf(dialog));
  flowStore.setState({
    scanHistory: [],
    scanHistoryLoading: false,
    scanHistoryErrorMessage: '',
    ...history,
    cancelRelease: handlers.onCancelCleanup,
    release: handlers.onImmediateRelease,
    openRestoreAfterRelease: handlers.onOpenCleanupRestore,
    openSystemSettings: handlers.onOpenSystemSettings,
    returnHomeAfterRelease: handlers.onReturnHomeAfterCleanup,
    restartScan: handlers.onRestartScan,
    returnToHome: handlers.onBack,
  });
  return handlers;
}

let container: HTMLDivElement;
let root: Root;
const pristineScan = scanStore.getState();
const pristineReclaim = reclaimStore.getState();

beforeEach(() => {
  changeLanguage('en-US');
  giveSettings({ ai_tool_rules: [{ key: 'codex', scan_enabled: true, cleanup_enabled: false }] });
  container = document.createElement('div');
  document.body.append(container);
  root = createRoot(container);
});

afterEach(() => {
  act(() => root.unmount());
  vi.useRealTimers();
  container.remove();
  scanStore.setState(pristineScan, true);
  reclaimStore.setState(pristineReclaim, true);
  flowStore.setState(pristineFlow, true);
  resetSettingsStore();
  resetPlatformStore();
  homeStore.setState({ home: null });
  changeLanguage('zh-CN');
});

function render(fixture: Fixture = {}) {
  const handlers = arrange(fixture);
  act(() => root.render(<ResultsPage />));
  return handlers;
}

const withText = (attribute: 'aria-label' | 'aria-description', text: string) =>
  [...document.querySelectorAll<HTMLElement>(`[${attribute}]`)].find((e) => e.getAttribute(attribute) === text);
const labelled = (label: string) => withText('aria-label', label);
const found = (attribute: 'aria-label' | 'aria-description', text: string) => {
  const element = withText(attribute, text);
  if (!element) throw new Error(`nothing with ${attribute} ${text}`);
  return element;
};
const byLabel = (label: string) => found('aria-label', label);
// Buttons named by what they show carry the catalogue's wording of their action as their description.
const byDescription = (description: string) => found('aria-description', description);
const click = (element: Element) => act(() => (element as HTMLElement).click());
const state = (label: string) => {
  const box = byLabel(label);
  return box.hasAttribute('disabled') ? 'disabled' : box.getAttribute('data-state');
};
const footerText = () => container.querySelector('[data-testid="results-footer"]')?.textContent ?? '';
const expand = (label: string) => click(byDescription(`Expand ${label} details`));

describe('check boxes', () => {
  it('follow the selection rules, and a Danger finding ticked alone survives its group', () => {
    render();
    expect(state('Select Node / Frontend')).toBe('unchecked');
    expect(state('Select Rust')).toBe('disabled');

    click(byLabel('Select Node / Frontend'));
    expect(state('Select Node / Frontend')).toBe('checked');
    expect(footerText()).toContain('2 items selected');

    expand('Node / Frontend');
    expect(state('Select .cache')).toBe('disabled');
    expand('.cache');
    click(byLabel('Select ~/.cache/n3'));
    expect(state('Select ~/.cache/n3')).toBe('checked');
    expect(state('Select Node / Frontend')).toBe('checked');
    expect(footerText()).toContain('3 items selected');

    // The ticked group leaves with its selectable findings only.
    click(byLabel('Select Node / Frontend'));
    expect(state('Select Node / Frontend')).toBe('unchecked');
    expect(state('Select ~/.cache/n3')).toBe('checked');
    expect(footerText()).toContain('1 items selected');

    expand('node_modules');
    click(byLabel('Select ~/work/n1/node_modules'));
    expect(state('Select node_modules')).toBe('indeterminate');
    expect(state('Select Node / Frontend')).toBe('indeterminate');
    click(byLabel('Select Node / Frontend'));
    expect(state('Select Node / Frontend')).toBe('checked');
    expect(state('Select ~/work/n2/node_modules')).toBe('checked');
  });

  it('keep a group whose findings are all Danger disabled while each finding can be ticked', () => {
    render();
    expand('Rust');
    expect(state('Select target')).toBe('disabled');
    expand('target');
    click(byLabel('Select ~/work/r1/node_modules'));
    expect(state('Select ~/work/r1/node_modules')).toBe('checked');
    expect(state('Select Rust')).toBe('disabled');
  });

  it('toggle an enabled finding from its path and size, and a disabled one from nothing', () => {
    // a1's tool may not be cleaned: even preselected it shows unticked.
    render({ initial: ['a1'] });
    expect(state('Select AI Tools')).toBe('unchecked');
    expand('AI Tools');
    expand('sessions');
    const rows = [...container.querySelectorAll<HTMLElement>('[data-testid="results-finding-row"]')];
    const row = (id: string) => rows.find((r) => r.dataset.findingId === id)!;
    const labels = (id: string) => [...row(id).querySelectorAll('label')];

    expect(state('Select ~/.codex/sessions')).toBe('disabled');
    for (const label of labels('a1')) click(label);
    expect(state('Select ~/.codex/sessions')).toBe('disabled');
    expect(footerText()).toContain('1 items selected');

    const [path, size] = labels('a2');
    click(path!);
    expect(state('Select ~/.x/sessions')).toBe('checked');
    expect(state('Select AI Tools')).toBe('checked');
    click(size!);
    expect(state('Select ~/.x/sessions')).toBe('unchecked');
  });
});

describe('report texts', () => {
  it('show names and paths literally, hide unknown categories, and open or copy the unshortened path quietly', async () => {
    render();
    expand('Python');
    expand(markupName);
    const page = container.textContent ?? '';
    expect(page).toContain(markupName);
    expect(page).toContain('~/a/b/.../<b onclick=x>bold<b>/cache');
    expect(container.querySelector('img, b')).toBeNull();
    expect(page).not.toContain('ghost-item');

    click(byLabel('Open folder ~/a/b/c/<b onclick=x>bold<b>/cache'));
    click(byLabel('Copy path ~/a/b/c/<b onclick=x>bold<b>/cache'));
    await act(async () => undefined);
    expect(openPath).toHaveBeenCalledWith(markupPath);
    expect(copyText).toHaveBeenCalledWith(markupPath);
    expect(container.textContent).toBe(page);
  });

  // jsdom lays nothing out, so its rows take no room and all of them are in view;
  // the browser suite checks that only the rows in view are drawn.
  const drawnIds = (selector: string, id: (row: HTMLElement) => string | undefined) =>
    [...container.querySelectorAll<HTMLElement>(selector)].map(id);

  it('draw at most 120 rows of a large scan item, in list order, and its check box takes all of them', () => {
    const many = Array.from({ length: 150 }, (_, i) =>
      finding(`m${i}`, { size_bytes: (200 - i) * MiB, path: `/Users/me/p${i}/node_modules` }),
    );
    render({ items: many });
    expand('Node / Frontend');
    expand('node_modules');
    expect(drawnIds('[data-testid="results-finding-row"]', (r) => r.dataset.findingId)).toEqual(many.slice(0, 120).map((f) => f.id));
    expect(container.querySelector('[data-testid="results-findings-limit"]')?.textContent).toBe(
      'Showing the first 120 items. The remaining 30 stay selected to avoid slow expansion.',
    );
    click(byLabel('Select node_modules'));
    expect(footerText()).toContain('150 items selected');
  });

  it('draw the scan items of a large group in list order, with their check boxes', () => {
    const many = Array.from({ length: 30 }, (_, i) => finding(`s${i}`, { name: `cache-${i}`, size_bytes: (100 - i) * MiB }));
    render({ items: many });
    expand('Node / Frontend');
    const group = buildEnvironmentGroups({ items: many, categories: [] }, enabled).find((g) => g.category === 'NodeFrontend')!;
    expect(group.scanItems).toHaveLength(30);
    expect(drawnIds('[data-testid="results-scan-item"]', (r) => r.dataset.scanItemKey)).toEqual(group.scanItems.map((item) => item.key));
    click(byLabel('Select cache-29'));
    expect(footerText()).toContain('1 items selected');
    expect(byLabel('Select cache-29').getAttribute('aria-checked')).toBe('true');
  });

  it('summarise the scan in the header', () => {
    render();
    expect(container.querySelector('[data-testid="results-summary"]')?.textContent).toBe(
      '3 succeeded · 1 failed · 2 skipped · 1 min 5 sec',
    );
  });
});

describe('header buttons', () => {
  const entry = historyEntry(1, 'ManualDevelopmentCacheScan');
  it.each<[string, Fixture['history'], boolean]>([
    ['no history and nothing pending hides it', {}, false],
    ['a read under way shows it', { scanHistoryLoading: true }, true],
    ['a failed read shows it', { scanHistoryErrorMessage: 'failed to lock history' }, true],
    ['an entry shows it', { scanHistory: [entry] }, true],
  ])('history button: %s', (_name, history, shown) => {
    render({ history });
    expect(labelled('Recent scan history') !== undefined).toBe(shown);
  });

  it.each<[Platform | null, string]>([
    ['macos', '7 paths were not counted because of macOS permissions'],
    ['linux', '7 paths were not counted because your account cannot read them'],
    // Until the backend has told the system, no macOS text.
    [null, '7 paths were not counted because your account cannot read them'],
  ])('permission button on %s counts every refused path as %j and opens the system settings', (platform, title) => {
    platformStore.setState({ platform });
    const failures = Array.from({ length: 7 }, (_, i) => ({
      path: `/p${i}`,
      message: `IO error for operation on /p${i}: Operation not permitted (os error 1)`,
    }));
    const handlers = render({ scanFailures: [...failures, { path: '/q', message: 'No such file' }] });
    const button = byLabel(title);
    expect(button.getAttribute('title')).toBe(title);
    click(button);
    expect(handlers.onOpenSystemSettings).toHaveBeenCalledTimes(1);
  });
});

describe('release now', () => {
  const running = { ...idleDialog(), status: 'running' as const };
  it.each<[string, string[], CleanupDialog, boolean]>([
    ['enabled with a selection that has bytes', ['n1'], idleDialog(), true],
    ['disabled with nothing selected', [], idleDialog(), false],
    ['disabled when only zero-byte findings are selected', ['zero'], idleDialog(), false],
    ['disabled while a release runs', ['n1'], running, false],
    ['disabled while a stopped release has not answered', ['n1'], { ...idleDialog(), applyInFlight: true }, false],
  ])('%s', (_name, initial, dialog, enabledNow) => {
    const handlers = render({ items: [...items, finding('zero', { size_bytes: 0 })], initial, dialog });
    const button = [...container.querySelectorAll('button')].find((b) => b.textContent === 'Release Now')!;
    expect(button.disabled).toBe(!enabledNow);
    click(button);
    expect(handlers.onImmediateRelease).toHaveBeenCalledTimes(enabledNow ? 1 : 0);
  });
});

describe('release dialog', () => {
  const dialogText = () => document.querySelector('[data-testid="release-dialog"]')?.textContent ?? null;
  const dialogButton = (text: string) =>
    [...document.querySelectorAll<HTMLButtonElement>('[data-testid="release-dialog"] button')].find((b) => b.textContent === text)!;

  it('is closed while idle', () => {
    render();
    expect(dialogText()).toBeNull();
  });

  it('shows the running figures held to their ranges, the current item as text, and stops', () => {
    const progress = {
      ...initialApplyProgress(),
      progressPercent: 103.4,
      totalItems: 2,
      completedItems: 3,
      completedBytes: 0,
      elapsedTime: 65,
      currentItem: '<i>/x</i>',
    };
    const handlers = render({ dialog: { ...idleDialog(), status: 'running', progress } });
    expect(document.querySelector('[data-testid="release-percent"]')?.textContent).toBe('100%');
    expect(document.querySelector('[data-testid="release-current-item"]')?.textContent).toBe('<i>/x</i>');
    expect(dialogText()).toContain('Remaining entries0');
    expect(dialogText()).toContain('01:05');
    expect(document.querySelector('[data-testid="release-dialog"] i')).toBeNull();
    click(dialogButton('Stop release'));
    expect(handlers.onCancelCleanup).toHaveBeenCalledTimes(1);
  });

  it.each<[string, number, string | null]>([
    ['no failures', 0, null],
    ['some failures', 2, '2 release items failed'],
  ])('done face with %s', (_name, failedCount, failedLine) => {
    const progress = { ...initialApplyProgress(), completedItems: 4, elapsedTime: 6000 };
    const handlers = render({ dialog: { ...idleDialog(), status: 'done', progress, reclaimedBytes: 3 * 1024 * MiB, failedCount } });
    expect(dialogText()).toContain('Reclaimed 3 GiB of space');
    expect(dialogText()).toContain('Processed entries4');
    expect(dialogText()).toContain('100:00');
    expect(dialogText()?.includes('release items failed')).toBe(failedLine !== null);
    click(dialogButton('Home'));
    click(dialogButton('View Restore Center'));
    expect(handlers.onReturnHomeAfterCleanup).toHaveBeenCalledTimes(1);
    expect(handlers.onOpenCleanupRestore).toHaveBeenCalledTimes(1);
  });

  it('error face shows the failure text literally and leads home', () => {
    const errorMessage = 'Selected findings are no longer available. Rescan before cleanup: <b>n1</b>';
    const handlers = render({ dialog: { ...idleDialog(), status: 'error', errorMessage } });
    expect(dialogText()).toBe(`Release failed${errorMessage}Home`);
    click(dialogButton('Home'));
    expect(handlers.onReturnHomeAfterCleanup).toHaveBeenCalledTimes(1);
  });
});

describe('sidebar', () => {
  it('lists all eleven groups, enabled first, and marks the expanded one current', () => {
    render();
    const entries = [...container.querySelectorAll<HTMLButtonElement>('[data-testid="results-sidebar"] nav button')];
    // Each is named by what it shows, its title and size; the catalogue's wording describes it.
    expect(entries.map((b) => b.hasAttribute('aria-label'))).toEqual(entries.map(() => false));
    expect(entries.map((b) => b.textContent)).toEqual([
      'Node / Frontend 45 MB',
      'Rust 40 MB',
      'AI Tools 10 MB',
      'Python 3 MB',
      'Go 0 GiB',
      'Java / JVM 0 GiB',
      'Homebrew 0 GiB',
      'Docker 0 GiB',
      'Xcode 0 GiB',
      'IDE 0 GiB',
      'System Cache 0 GiB',
    ]);
    expect(entries.map((b) => b.getAttribute('aria-description'))).toEqual([
      'Filter source Node / Frontend, 45 MB',
      'Filter source Rust, 40 MB',
      'Filter source AI Tools, 10 MB',
      'Filter source Python, 3 MB',
      'Filter source Go, 0 GiB',
      'Filter source Java / JVM, 0 GiB',
      'Filter source Homebrew, 0 GiB',
      'Filter source Docker, 0 GiB',
      'Filter source Xcode, 0 GiB',
      'Filter source IDE, 0 GiB',
      'Filter source System Cache, 0 GiB',
    ]);
    expect(entries.filter((b) => b.disabled)).toHaveLength(7);
    click(entries[1]!);
    expect(entries[1]!.getAttribute('aria-current')).toBe('true');
    expect(byDescription('Collapse Rust details').getAttribute('aria-expanded')).toBe('true');
    click(byDescription('Collapse Rust details'));
    expect(entries[1]!.hasAttribute('aria-current')).toBe(false);
  });
});

describe('path tooltip', () => {
  const tips = () => [...document.querySelectorAll('[role="tooltip"]')].map((e) => e.textContent);
  const pathOf = (id: string) => container.querySelector<HTMLElement>(`[data-finding-id="${id}"] label`)!;
  const pointer = (type: 'pointerover' | 'pointerout', target: Element, relatedTarget: Element | null = null) =>
    act(() => {
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, relatedTarget }));
    });

  it('is one tip that follows the path under the pointer, shows the full path as text, and goes with its row', () => {
    render();
    expand('Python');
    expand(markupName);
    pointer('pointerover', pathOf('p1'));
    expect(tips()).toEqual(['~/a/b/c/<b onclick=x>bold<b>/cache']);
    expect(document.querySelector('[role="tooltip"] b')).toBeNull();
    pointer('pointerout', pathOf('p1'), pathOf('p1').closest('li'));
    expect(tips()).toEqual([]);

    expand('Node / Frontend');
    expand('node_modules');
    pointer('pointerover', pathOf('n1'));
    pointer('pointerover', pathOf('n2'));
    expect(tips()).toEqual(['~/work/n2/node_modules']);
    // Closing the scan item takes the tip along, though no pointer left it.
    click(byDescription('Collapse node_modules details'));
    expect(tips()).toEqual([]);
  });

  it('closes on a press, a scroll and Escape', () => {
    render();
    expand('Node / Frontend');
    expand('node_modules');
    const closers: (() => void)[] = [
      () => window.dispatchEvent(new MouseEvent('pointerdown')),
      () => container.querySelector('[data-testid="results-category-list"]')!.dispatchEvent(new Event('scroll')),
      () => window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' })),
    ];
    for (const close of closers) {
      pointer('pointerover', pathOf('n1'));
      expect(tips()).toHaveLength(1);
      act(close);
      expect(tips()).toEqual([]);
      pointer('pointerout', pathOf('n1'), null);
    }
  });
});

describe('sizes', () => {
  // One formatter for every size of the view: nothing but zero reads "0 GiB".
  const sizes: [number, string][] = [
    [0, '0 GiB'],
    [1, '< 0.1 KB'],
    [999 * 1024, '999 KB'],
    [3.2 * MiB, '3.2 MB'],
    [51 * MiB, '51 MB'],
    // The store holds whole bytes, as the backend sends them.
    [Math.ceil(0.05 * GiB), '0.1 GiB'],
    [2 * GiB, '2 GiB'],
  ];
  const texts = {
    'en-US': (size: string) => ({
      footer: `${size} will be freed`,
      done: `Reclaimed ${size} of space`,
      source: `Filter source Node / Frontend, ${size}`,
      group: `Selected cleanup ${size} · ${size} total`,
      released: `Released space${size}`,
    }),
    'zh-CN': (size: string) => ({
      footer: `${size} 可释放`,
      done: `成功释放 ${size} 空间`,
      source: `筛选来源 Node / Frontend，${size}`,
      group: `已选清理 ${size} · 总量 ${size}`,
      released: `已释放空间${size}`,
    }),
  };
  const cases = (['en-US', 'zh-CN'] as const).flatMap((language) => sizes.map(([bytes, size]) => [language, bytes, size] as const));
  const text = (selector: string) => document.querySelector(selector)?.textContent ?? '';

  it.each(cases)(
    'in %s, %d bytes read %s in the footer, the sidebar, the group, the row, the inspector and both dialog faces',
    (language, bytes, size) => {
      changeLanguage(language);
      const want = texts[language](size);
      const only = [finding('s', { size_bytes: bytes, dir_count: 0 })];
      const progress = { ...initialApplyProgress(), completedBytes: bytes };
      render({ items: only, initial: ['s'], dialog: { ...idleDialog(), status: 'running', progress } });
      expect(footerText()).toContain(want.footer);
      expect(withText('aria-description', want.source)).toBeDefined();
      expect(text('[data-testid="results-safety-sums"]')).toContain(size);
      expect(text('[data-testid="release-dialog"]')).toContain(want.released);
      if (bytes > 0) {
        // A group at zero is not listed, nor its rows.
        expect(text('[data-testid="results-group"]')).toContain(want.group);
        expect(text('[data-testid="results-inspector"]')).toContain(size);
        click(byDescription(language === 'en-US' ? 'Expand Node / Frontend details' : '展开 Node / Frontend 详情'));
        click(byDescription(language === 'en-US' ? 'Expand node_modules details' : '展开 node_modules 详情'));
        expect([...document.querySelectorAll('[data-finding-id="s"] label')].map((l) => l.textContent)).toEqual([
          '~/work/s/node_modules',
          size,
        ]);
      }
      render({ items: only, initial: ['s'], dialog: { ...idleDialog(), status: 'done', reclaimedBytes: bytes } });
      expect(text('[data-testid="release-dialog"]')).toContain(want.done);
    },
  );
});

describe('paths', () => {
  // An item made by listing a folder: its path is a pattern, its reclaim paths are what a release moves.
  const pattern = finding('claude-tmp', {
    category: 'AiTools',
    ai_tool_key: 'claude',
    name: 'Claude Code temporary files',
    path: '/tmp/claude-*',
    reclaim_paths: ['/tmp/claude-1234', '/tmp/claude-abcd-cwd'],
    size_bytes: 6 * MiB,
  });
  const userCache = (home: string, count: number) =>
    finding('user-cache', {
      category: 'AiTools',
      name: 'User cache',
      path: `${home}/Library/Caches`,
      reclaim_paths: Array.from({ length: count }, (_, i) => `${home}/Library/Caches/com.example.app${i}`),
      size_bytes: 9 * MiB,
    });
  const rowOf = (id: string) => container.querySelector<HTMLElement>(`[data-testid="results-finding-row"][data-finding-id="${id}"]`)!;
  const inspected = () => [...container.querySelectorAll('[data-testid="results-inspector-path"] li')].map((li) => li.textContent);
  const tips = () => [...document.querySelectorAll('[role="tooltip"]')].map((e) => e.textContent);

  it('of an item made by listing a folder are its reclaim paths, each with its own tooltip and buttons, never its pattern', async () => {
    render({ items: [pattern] });
    expand('AI Tools');
    expand('Claude Code temporary files');
    const row = rowOf('claude-tmp');
    expect([...row.querySelectorAll('label')].map((l) => l.textContent)).toEqual(['/tmp/claude-1234', '6 MB', '/tmp/claude-abcd-cwd']);
    expect(state('Select /tmp/claude-1234 and 1 more')).toBe('unchecked');
    expect(inspected()).toEqual(['/tmp/claude-1234', '/tmp/claude-abcd-cwd']);
    expect(container.textContent).not.toContain('claude-*');
    expect(new XMLSerializer().serializeToString(document.body)).not.toContain('claude-*');

    // Each path's label is the check box's too.
    click(row.querySelectorAll('label')[2]!);
    expect(state('Select /tmp/claude-1234 and 1 more')).toBe('checked');

    const second = row.querySelectorAll('label')[2]!;
    act(() => {
      second.dispatchEvent(new MouseEvent('pointerover', { bubbles: true }));
    });
    expect(tips()).toEqual(['/tmp/claude-abcd-cwd']);

    click(byLabel('Open folder /tmp/claude-abcd-cwd'));
    click(byLabel('Copy path /tmp/claude-1234'));
    await act(async () => undefined);
    expect(vi.mocked(openPath).mock.calls.at(-1)).toEqual(['/tmp/claude-abcd-cwd']);
    expect(vi.mocked(copyText).mock.calls.at(-1)).toEqual(['/tmp/claude-1234']);
    expect(labelled('Open folder /tmp/claude-*')).toBeUndefined();
  });

  it('of an item with 130 reclaim paths draw 120 in its row and in the inspector, and say how many more move', () => {
    homeStore.setState({ home: '/var/home/ann' });
    render({ items: [pattern, userCache('/var/home/ann', 130)] });
    expand('AI Tools');
    expand('User cache');
    const row = rowOf('user-cache');
    const paths = [...row.querySelectorAll('label')].filter((l) => l.hasAttribute('data-path-tip'));
    expect(paths).toHaveLength(120);
    expect(paths[119]!.textContent).toBe('~/Library/Caches/com.example.app119');
    const more = 'Showing the first 120 paths. The remaining 10 are moved with this item too.';
    expect(row.querySelector('[data-testid="results-paths-limit"]')?.textContent).toBe(more);
    expect(state('Select ~/Library/Caches/com.example.app0 and 129 more')).toBe('unchecked');
    // The inspector follows the expanded group's largest finding; its paths stay unshortened.
    expect(inspected()).toHaveLength(120);
    expect(inspected()[0]).toBe('/var/home/ann/Library/Caches/com.example.app0');
    expect(container.querySelector('[data-testid="results-inspector-paths-limit"]')?.textContent).toBe(more);
  });

  it.each<[string, string | null, string, string]>([
    ['a home outside /home and /Users', '/var/home/ann', '/var/home/ann/work/app/node_modules', '~/work/app/node_modules'],
    ['root as its own home', '/root', '/root/work/app/node_modules', '~/work/app/node_modules'],
    ['a folder beside the home that begins with its name', '/home/ann', '/home/anna/work/node_modules', '/home/anna/work/node_modules'],
    ['another user under /Users once the home is known', '/Users/me', '/Users/you/work/node_modules', '/Users/you/work/node_modules'],
    ['a folder under /Users while no home is known', null, '/Users/you/work/node_modules', '~/work/node_modules'],
  ])('with %s (home %j), %s is shown as %s', (_name, home, path, shown) => {
    homeStore.setState({ home });
    render({ items: [finding('h', { path, size_bytes: 4 * MiB })], initial: ['h'] });
    expand('Node / Frontend');
    expand('node_modules');
    expect(rowOf('h').querySelector('label')?.textContent).toBe(shown);
    expect(state(`Select ${shown}`)).toBe('checked');
    expect(labelled(`Open folder ${shown}`)).toBeDefined();
    expect(container.querySelector('[data-testid="results-inspector-path"]')?.textContent).toBe(path);
  });
});
