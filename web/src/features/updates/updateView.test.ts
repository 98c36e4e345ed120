import { describe, expect, it } from 'vitest';
import { i18n, type Language } from '../../i18n/i18n';
import { describeUpdate, isShown } from './updateView';
import type { UpdaterSnapshot, UpdateState } from './useUpdater';

const base: UpdaterSnapshot = {
  state: 'idle',
  currentVersion: '0.1.19',
  targetVersion: '0.2.0',
  errorMessage: 'boom',
  progressPercent: null,
};

// Each case: the machine's fields, then the label and tooltip in en-US and zh-CN.
const cases: [string, Partial<UpdaterSnapshot>, Record<Language, [string, string]>][] = [
  ['idle', {}, { 'en-US': ['Check for updates', 'Check whether an update is available'], 'zh-CN': ['检查更新', '检查是否有可用更新'] }],
  [
    'checking',
    { state: 'checking' },
    { 'en-US': ['Checking for updates', 'Checking for available updates'], 'zh-CN': ['检查更新中', '正在检查更新'] },
  ],
  [
    'available',
    { state: 'available' },
    {
      'en-US': ['Update to 0.2.0', 'Version 0.2.0 is available. Click to install.'],
      'zh-CN': ['更新到 0.2.0', '发现版本 0.2.0，点击安装'],
    },
  ],
  [
    'downloading, no total',
    { state: 'downloading' },
    { 'en-US': ['Downloading update', 'Downloading update'], 'zh-CN': ['更新下载中', '正在下载更新'] },
  ],
  [
    'downloading 37 %',
    { state: 'downloading', progressPercent: 37 },
    { 'en-US': ['Updating 37%', 'Downloading update 37%'], 'zh-CN': ['更新 37%', '正在下载更新 37%'] },
  ],
  [
    'downloading 99.6 %',
    { state: 'downloading', progressPercent: 99.6 },
    { 'en-US': ['Updating 100%', 'Downloading update 100%'], 'zh-CN': ['更新 100%', '正在下载更新 100%'] },
  ],
  [
    'more received than announced',
    { state: 'downloading', progressPercent: 140 },
    { 'en-US': ['Updating 100%', 'Downloading update 100%'], 'zh-CN': ['更新 100%', '正在下载更新 100%'] },
  ],
  [
    'a value below zero',
    { state: 'downloading', progressPercent: -4.2 },
    { 'en-US': ['Updating 0%', 'Downloading update 0%'], 'zh-CN': ['更新 0%', '正在下载更新 0%'] },
  ],
  [
    'an endless value',
    { state: 'downloading', progressPercent: Infinity },
    { 'en-US': ['Updating 100%', 'Downloading update 100%'], 'zh-CN': ['更新 100%', '正在下载更新 100%'] },
  ],
  [
    'installing',
    { state: 'installing', progressPercent: 100 },
    { 'en-US': ['Installing update', 'Download complete. Installing update.'], 'zh-CN': ['正在安装更新', '下载完成，正在安装更新'] },
  ],
  [
    'completed',
    { state: 'completed' },
    {
      'en-US': ['Restart to update', 'Update installed. Restart the app to apply it.'],
      'zh-CN': ['重启更新', '更新已安装，重启应用后生效'],
    },
  ],
  ['restarting', { state: 'restarting' }, { 'en-US': ['Restarting', 'Restarting the app'], 'zh-CN': ['正在重启', '正在重启应用'] }],
  [
    'failed',
    { state: 'failed', errorMessage: 'update service is unavailable: updater plugin is disabled' },
    {
      'en-US': ['Update failed', 'Update failed: update service is unavailable: updater plugin is disabled'],
      'zh-CN': ['更新失败', '更新失败：update service is unavailable: updater plugin is disabled'],
    },
  ],
];

describe.each<Language>(['en-US', 'zh-CN'])('texts in %s', (language) => {
  const t = i18n.getFixedT(language);
  it.each(cases.map(([name, fields, texts]) => [name, fields, texts[language]] as const))('%s', (_name, fields, texts) => {
    const view = describeUpdate({ ...base, ...fields });
    expect([t(view.labelKey, view.params), t(view.tooltipKey, view.params)]).toEqual(texts);
  });
});

describe('looks', () => {
  it.each<[UpdateState, string, string, boolean, boolean]>([
    ['idle', 'refresh', 'muted', false, false],
    ['checking', 'refresh', 'muted', true, false],
    ['available', 'download', 'primary', false, true],
    ['downloading', 'refresh', 'muted', true, false],
    ['installing', 'refresh', 'muted', true, false],
    ['completed', 'restart', 'success', false, true],
    ['restarting', 'restart', 'success', true, true],
    ['failed', 'failed', 'destructive', false, true],
  ])('%s: icon %s, tone %s, busy %s, in the toolbar %s', (state, icon, tone, busy, inTopbar) => {
    expect(describeUpdate({ ...base, state })).toMatchObject({ icon, tone, busy });
    expect([isShown(state, 'topbar'), isShown(state, 'settings')]).toEqual([inTopbar, true]);
  });
});
