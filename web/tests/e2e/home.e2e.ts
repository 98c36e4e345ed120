import type { Locator, Page } from 'playwright-core';
import { describe, expect, it } from 'vitest';
import type { PageOptions } from './support/browser';
import { defaultSettings, type FakeAnswer, type FakeCall } from './support/fakeBackend';
import { useBuiltPageSuite } from './support/suite';

const suite = useBuiltPageSuite();
const english = { locale_mode: 'en-US' };
const fullDiskAccessPane = 'x-apple.systempreferences:com.apple.preference.security?Privacy_AllFiles';
/** The backend's answer on macOS, where Full Disk Access is a setting of the system. */
const onMacos = (granted = true): FakeAnswer => ({
  value: { status: granted ? 'granted' : 'denied', granted, platform: 'macos' },
});

/** Opens the page on the fake clock: the arcs' motion runs on its frames, so it must be in place before any script. */
async function start(options: PageOptions = {}): Promise<Page> {
  const { page } = await suite.open(options);
  await page.clock.install();
  await page.goto(suite.server.origin);
  await page.getByTestId('workspace-disk-overview').waitFor();
  return page;
}

const calls = (page: Page, cmd: string) =>
  page.evaluate((name) => (window as unknown as { __fake: { calls: FakeCall[] } }).__fake.calls.filter((c) => c.cmd === name), cmd);

const answer = (page: Page, cmd: string, plan: FakeAnswer) =>
  page.evaluate(([name, p]) => (window as unknown as { __fake: { answer(c: string, p: FakeAnswer): void } }).__fake.answer(name, p), [
    cmd,
    plan,
  ] as const);

const frames = (page: Page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));

/** Stroke, line ends and the painted dash offset of the track, the glow arc and the usage arc. */
const arcs = (page: Page) =>
  page.getByTestId('workspace-disk-overview').evaluate((ring) =>
    [...ring.querySelectorAll('circle')].map((c) => {
      const style = getComputedStyle(c);
      return { stroke: c.getAttribute('stroke'), cap: style.strokeLinecap, offset: parseFloat(style.strokeDashoffset) };
    }),
  );

const timedOutReport = {
  items: [],
  categories: [],
  total_size_bytes: 0,
  total_file_count: 0,
  scanned_path_count: 3,
  failed_path_count: 0,
  skipped_path_count: 0,
  failures_truncated: false,
  started_at: 0,
  duration_ms: 600_000,
  cancelled: false,
  timed_out: true,
  statistics_complete: false,
  failures: [],
};

/** Starts a scan that ends the given way and waits until the banner shows the expected message line. */
async function failScan(page: Page, startLabel: string, plan: FakeAnswer, line: string): Promise<Locator> {
  await answer(page, 'development_cache_scan', plan);
  await page.getByRole('button', { name: startLabel, exact: true }).click();
  const banner = page.getByRole('alert');
  // Bounded, so a wrong message line fails here rather than at the test's time limit.
  await banner.getByText(line, { exact: true }).waitFor({ timeout: 5000 });
  return banner;
}

describe('home view', () => {
  it('draws the ring from the held answer, then reports scan failures in English', async () => {
    const page = await start({ settings: english, answers: { disk_overview: { held: true }, full_disk_access_status: onMacos() } });
    const ring = page.getByRole('region', { name: 'Available space' });
    await expect.poll(() => ring.textContent()).toBe('Available space--TotalLoading');
    const waiting = await arcs(page);
    expect(waiting.map((a) => a.stroke)).toEqual(['rgba(168, 203, 251, 0.34)', 'transparent', 'transparent']);
    expect(waiting.slice(1).map((a) => [a.cap, a.offset])).toEqual([
      ['square', 100],
      ['square', 100],
    ]);

    const now = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(now + 1000);
    await page.evaluate(() => (window as unknown as { __fake: { release(c: string): number } }).__fake.release('disk_overview'));
    await expect.poll(() => ring.textContent()).toBe('Available space200GiBTotal500GiB');
    await page.clock.runFor(120);
    const moving = await arcs(page);
    // The fake's disk is 60 % used: the arcs head for an offset of 40 and are on their way.
    for (const a of moving.slice(1)) {
      expect(a.offset).toBeGreaterThan(40);
      expect(a.offset).toBeLessThan(100);
    }
    await page.clock.runFor(600);
    const present = await arcs(page);
    expect(present[1]).toEqual({ stroke: 'rgba(119, 168, 247, 0.22)', cap: 'square', offset: 40 });
    expect(present[2]).toMatchObject({ cap: 'round', offset: 40 });
    expect(present[2]?.stroke).toMatch(/^url\(#.+\)$/);
    await page.clock.resume();

    expect(await page.getByRole('alert').count()).toBe(0);
    const refused = await failScan(
      page,
      'Start scan',
      { error: 'Operation not permitted (os error 1) at /Users/dev/Library/Mail: read_dir' },
      'Grant Full Disk Access and retry the operation. (/Users/dev/Library/Mail)',
    );
    expect(await refused.textContent()).toBe(
      'Scan failedGrant Full Disk Access and retry the operation. (/Users/dev/Library/Mail)Disk permission required',
    );
    await refused.getByRole('button', { name: 'Disk permission required' }).click();
    await expect
      .poll(async () => (await calls(page, 'open_external_url')).map((c) => c.args))
      .toEqual([{ request: { url: fullDiskAccessPane } }]);
    // The failed scan leaves the home view under the banner, ready to start again.
    expect(await page.getByTestId('workspace-idle-actions').isVisible()).toBe(true);

    const cases: [FakeAnswer, string, boolean][] = [
      [
        { error: "Permission denied while reading '~/Library/Safari'" },
        'Grant Full Disk Access and retry the operation. (~/Library/Safari)',
        true,
      ],
      [
        { error: 'No such file or directory (os error 2) at /Users/dev/gone: stat' },
        'Check path accessibility or disk state, then retry.',
        false,
      ],
      [{ error: 'failed to join scan task: worker <b>panicked</b>' }, 'failed to join scan task: worker <b>panicked</b>', false],
      [{ value: { report: timedOutReport } }, 'Scan timed out. No partial results were saved.', false],
      [{ error: '扫描超时，未保存部分结果。' }, '扫描超时，未保存部分结果。', false],
    ];
    for (const [plan, line, pill] of cases) {
      const banner = await failScan(page, 'Start scan', plan, line);
      const label = pill ? 'Disk permission required' : '';
      expect(await banner.textContent()).toBe(`Scan failed${line}${label}`);
      expect(await banner.getByRole('button').count()).toBe(pill ? 1 : 0);
    }
    expect(await page.locator('[role="alert"] b').count()).toBe(0);
  });

  it('reports scan failures in Chinese, the English time-out text alone', async () => {
    const page = await start({ answers: { full_disk_access_status: onMacos() } });
    const refused = await failScan(
      page,
      '开始扫描',
      { error: 'Operation not permitted (os error 1) at /Users/dev/Library/Mail: read_dir' },
      '请授予完全磁盘访问权限后重试。（/Users/dev/Library/Mail）',
    );
    expect(await refused.textContent()).toBe('扫描失败请授予完全磁盘访问权限后重试。（/Users/dev/Library/Mail）需要磁盘权限');
    await refused.getByRole('button', { name: '需要磁盘权限', exact: true }).click();
    await expect.poll(async () => (await calls(page, 'open_external_url')).length).toBe(1);

    const cases: [FakeAnswer, string][] = [
      [{ error: "permission denied: '~/Library/Safari'" }, '请授予完全磁盘访问权限后重试。（~/Library/Safari）'],
      [{ error: 'Scan timed out. No partial results were saved.' }, 'Scan timed out. No partial results were saved.'],
      [{ value: { report: timedOutReport } }, '扫描超时，未保存部分结果。'],
      [{ error: 'failed to join scan task: worker panicked' }, 'failed to join scan task: worker panicked'],
    ];
    for (const [plan, line] of cases) {
      const banner = await failScan(page, '开始扫描', plan, line);
      const pill = line.includes('~/Library/Safari') ? '需要磁盘权限' : '';
      expect(await banner.textContent()).toBe(`扫描失败${line}${pill}`);
    }
  });

  it.each([
    [
      'en-US',
      'Start scan',
      'Make sure your account can read this path, then retry. (/home/dev/private)',
      'Disk permission required',
      'Disk permissions',
    ],
    ['zh-CN', '开始扫描', '请确认当前用户可以读取该路径后重试。（/home/dev/private）', '需要磁盘权限', '磁盘权限'],
  ])(
    'on Linux, in %s, a refused path asks for read access and leads to the Disk permissions tab, never to a macOS pane',
    async (language, startLabel, line, pill, heading) => {
      const page = await start({ settings: { locale_mode: language } });
      const refused = await failScan(page, startLabel, { error: 'Permission denied (os error 13) at /home/dev/private: read_dir' }, line);
      expect(await refused.textContent()).toBe(`${language === 'en-US' ? 'Scan failed' : '扫描失败'}${line}${pill}`);
      await refused.getByRole('button', { name: pill, exact: true }).click();
      await page.getByTestId('settings-content-scroll').getByRole('heading', { name: heading, exact: true }).waitFor();
      expect(await calls(page, 'open_external_url')).toEqual([]);
    },
  );

  it('shows a failed disk read, waits for Full Disk Access before a scan that needs it, and brings a running scan back', async () => {
    const page = await start({
      settings: { ...english, enabled_development_categories: [...defaultSettings.enabled_development_categories, 'Docker'] },
      answers: {
        disk_overview: { error: 'failed to read disk capacity' },
        full_disk_access_status: onMacos(false),
        development_cache_scan: { held: true },
      },
    });
    const ring = page.getByRole('region', { name: 'Available space' });
    await expect.poll(() => ring.textContent()).toBe('Available spaceUnavailableTotalReadfailed');
    expect(await ring.getByTitle('failed to read disk capacity').textContent()).toBe('Readfailed');
    expect((await arcs(page)).slice(1).map((a) => [a.stroke, a.offset])).toEqual([
      ['transparent', 100],
      ['transparent', 100],
    ]);

    const button = page.getByRole('button', { name: 'Start scan', exact: true });
    await expect.poll(async () => (await calls(page, 'full_disk_access_status')).length).toBe(1);
    await button.click();
    await frames(page);
    expect(await calls(page, 'development_cache_scan')).toEqual([]);
    expect(await button.isEnabled()).toBe(true);

    // The user grants access in the system pane and comes back to the window.
    await answer(page, 'full_disk_access_status', onMacos());
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await expect.poll(async () => (await calls(page, 'full_disk_access_status')).length).toBe(2);
    await frames(page);
    await button.click();
    await expect.poll(async () => (await calls(page, 'development_cache_scan')).length).toBe(1);
    const [scan] = await calls(page, 'development_cache_scan');
    expect(scan?.args).toEqual({
      request: { roots: ['~/'], categories: [...defaultSettings.enabled_development_categories, 'Docker'] },
    });
    await page.locator('[data-stage="scanning"]').waitFor();

    await page.getByRole('button', { name: 'Back', exact: true }).click();
    const progress = page.getByRole('button', { name: 'View scan progress', exact: true });
    await progress.waitFor();
    await progress.click();
    await page.locator('[data-stage="scanning"]').waitFor();
    expect((await calls(page, 'development_cache_scan')).length).toBe(1);
  });

  it('leads to the scan folder settings when no folder is configured', async () => {
    const page = await start({ settings: { project_roots: [] } });
    const button = page.getByRole('button', { name: '配置扫描目录', exact: true });
    expect(await button.textContent()).toBe('配置扫描目录');
    await button.click();
    await page.locator('[data-testid="settings-page"] [aria-current="page"]').waitFor();
    expect(await page.locator('[data-testid="settings-page"] [aria-current="page"]').getAttribute('data-tab')).toBe('rules');
    expect(await calls(page, 'development_cache_scan')).toEqual([]);
  });
});
