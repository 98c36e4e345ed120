import { afterEach, describe, expect, it } from 'vitest';
import { api } from './api';
import { Bridge, setBridge } from './bridge';
import { currentWindow, resetWindowLayout } from './shell';
import type { AppSettings } from './types';

interface Sent {
  id: number;
  cmd: string;
  args?: unknown;
}

// Answers every call at once, with `answers[cmd]` or null, or fails it.
function install(answers: Record<string, unknown> = {}, failures: Record<string, unknown> = {}) {
  const sent: Sent[] = [];
  const bridge: Bridge = new Bridge({
    send(text) {
      const m = JSON.parse(text) as Sent;
      sent.push(m);
      queueMicrotask(() =>
        bridge.deliver(
          JSON.stringify(
            m.cmd in failures ? { id: m.id, ok: false, error: failures[m.cmd] } : { id: m.id, ok: true, value: answers[m.cmd] ?? null },
          ),
        ),
      );
    },
  });
  setBridge(bridge);
  return sent;
}

afterEach(() => setBridge(null));

const settings = { theme_mode: 'dark' } as AppSettings;

describe('api', () => {
  it.each<[string, () => Promise<unknown>, string, unknown]>([
    [
      'developmentCacheScan',
      () => api.developmentCacheScan({ roots: ['~/'], categories: ['Rust'] }),
      'development_cache_scan',
      { request: { roots: ['~/'], categories: ['Rust'] } },
    ],
    ['cancelDevelopmentCacheScan', () => api.cancelDevelopmentCacheScan(), 'cancel_development_cache_scan', undefined],
    ['fullDiskAccessStatus', () => api.fullDiskAccessStatus(), 'full_disk_access_status', undefined],
    ['diskOverview', () => api.diskOverview(), 'disk_overview', undefined],
    ['homeFolder', () => api.homeFolder(), 'home_folder', undefined],
    ['scheduledScanHistory', () => api.scheduledScanHistory(), 'scheduled_scan_history', undefined],
    ['reclaimApply', () => api.reclaimApply(['a', 'b']), 'reclaim_apply', { request: { finding_ids: ['a', 'b'], mode: 'MoveToTrash' } }],
    ['cancelCleanup', () => api.cancelCleanup(), 'cancel_cleanup', undefined],
    ['configRead', () => api.configRead(), 'config_read', undefined],
    ['configUpdate', () => api.configUpdate(settings), 'config_update', { request: settings }],
    ['pickPath', () => api.pickPath('directory'), 'pick_path', { request: { kind: 'directory' } }],
    [
      'openExternalUrl',
      () => api.openExternalUrl('x-apple.systempreferences:x'),
      'open_external_url',
      { request: { url: 'x-apple.systempreferences:x' } },
    ],
    ['openPath', () => api.openPath('/p'), 'open_path', { request: { path: '/p' } }],
    ['restoreList', () => api.restoreList(), 'restore_list', undefined],
    ['restoreApply', () => api.restoreApply(['t1']), 'restore_apply', { request: { trash_ids: ['t1'] } }],
    ['restoreDelete', () => api.restoreDelete(['t2']), 'restore_delete', { request: { trash_ids: ['t2'] } }],
    ['updateCheck', () => api.updateCheck(), 'update_check', { request: {} }],
    ['updateInstall', () => api.updateInstall(), 'update_install', { request: {} }],
    ['updateRestart', () => api.updateRestart(), 'update_restart', { request: {} }],
  ])('%s sends %s with its exact arguments', async (_name, run, cmd, args) => {
    const sent = install();
    await run();
    expect(sent).toHaveLength(1);
    expect(sent[0]?.cmd).toBe(cmd);
    if (args === undefined) expect(sent[0]).not.toHaveProperty('args');
    else expect(sent[0]?.args).toEqual(args);
  });

  it('has exactly the nineteen wrappers', () => {
    expect(Object.keys(api)).toHaveLength(19);
  });

  it('hands the whole answer over and a failure as its text', async () => {
    install(
      { full_disk_access_status: { status: 'granted', granted: true } },
      { config_read: 'failed to lock service: x', disk_overview: { message: 'm' } },
    );
    await expect(api.fullDiskAccessStatus()).resolves.toEqual({ status: 'granted', granted: true });
    await expect(api.configRead()).rejects.toBe('failed to lock service: x');
    await expect(api.diskOverview()).rejects.toBe('{"message":"m"}');
  });
});

describe('window operations', () => {
  it.each<[string, () => Promise<unknown>, string, unknown]>([
    ['startDragging', () => currentWindow.startDragging(), 'plugin:window|start_dragging', { label: 'main' }],
    ['leaveFullscreen', () => currentWindow.leaveFullscreen(), 'plugin:window|set_fullscreen', { label: 'main', value: false }],
    ['isMaximized', () => currentWindow.isMaximized(), 'plugin:window|is_maximized', { label: 'main' }],
    ['unmaximize', () => currentWindow.unmaximize(), 'plugin:window|unmaximize', { label: 'main' }],
    ['setResetSize', () => currentWindow.setResetSize(), 'plugin:window|set_size', { label: 'main', width: 960, height: 680 }],
    ['center', () => currentWindow.center(), 'plugin:window|center', { label: 'main' }],
  ])('%s sends %s', async (_name, run, cmd, args) => {
    const sent = install();
    await run();
    expect(sent).toEqual([{ id: 1, cmd, args }]);
  });

  it.each([
    [true, ['set_fullscreen', 'is_maximized', 'unmaximize', 'set_size', 'center']],
    [false, ['set_fullscreen', 'is_maximized', 'set_size', 'center']],
  ])('resetWindowLayout when maximized is %s', async (maximized, expected) => {
    const sent = install({ 'plugin:window|is_maximized': maximized });
    await resetWindowLayout();
    expect(sent.map((m) => m.cmd.replace('plugin:window|', ''))).toEqual(expected);
  });
});
