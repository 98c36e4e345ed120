import { readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { catalogues, changeLanguage, currentLanguage, detectSystemLocale, i18n, mapLanguage, resolveLocale } from './i18n';

const placeholderNames = new Set(
  'count size path label value minutes seconds hours days findings files dirs version percent message permission category categories paths first scanned failed skipped duration trigger bytes delta title restored deleted deletedAt failedSuffix level'.split(
    ' ',
  ),
);

type Tree = { [name: string]: Tree | string };

function leaves(tree: Tree, prefix = ''): Map<string, unknown> {
  const out = new Map<string, unknown>();
  for (const [name, value] of Object.entries(tree)) {
    const key = prefix ? `${prefix}.${name}` : name;
    if (value !== null && typeof value === 'object') for (const [k, v] of leaves(value, key)) out.set(k, v);
    else out.set(key, value);
  }
  return out;
}

function placeholders(text: string): string[] {
  return [...text.matchAll(/\{\{\s*([^}\s]+)\s*\}\}/g)].map((m) => m[1] ?? '').sort();
}

const en = leaves(catalogues['en-US'] as Tree);
const zh = leaves(catalogues['zh-CN'] as Tree);

describe('catalogues', () => {
  it('hold the same 280 keys, every leaf a text', () => {
    expect(en.size).toBe(280);
    expect([...zh.keys()].sort()).toEqual([...en.keys()].sort());
    for (const v of [...en.values(), ...zh.values()]) expect(typeof v).toBe('string');
  });

  it('use the same known placeholders in both languages', () => {
    const used = new Set<string>();
    for (const [key, text] of en) {
      const names = placeholders(text as string);
      expect(placeholders(zh.get(key) as string), key).toEqual(names);
      for (const n of names) used.add(n);
    }
    for (const n of used) expect(placeholderNames.has(n), n).toBe(true);
  });

  it('hold every key the page names whole in its sources', () => {
    // Keys built at run time (a template, or a group's prefix ending in ".") are the data's; the rest are spelled out.
    const src = join(__dirname, '..');
    const files = readdirSync(src, { recursive: true, encoding: 'utf8' }).filter(
      (f) => /\.tsx?$/.test(f) && !/\.test\.tsx?$/.test(f) && !f.startsWith('testing'),
    );
    const named = new Set<string>();
    for (const file of files) {
      const text = readFileSync(join(src, file), 'utf8');
      for (const m of text.matchAll(/['"`]((?:workspace|settings|update|scanClean|errorBoundary)\.[A-Za-z0-9.]*[A-Za-z0-9])['"`]/g)) {
        named.add(m[1] ?? '');
      }
    }
    expect(named.size).toBeGreaterThan(150);
    const missing = [...named].filter((key) => !en.has(key) || !zh.has(key));
    expect(missing).toEqual([]);
  });

  it('keep the restore-area safety texts in English in the Chinese catalogue', () => {
    expect(zh.get('workspace.restore.safety.caution')).toBe('Caution');
    expect(zh.get('workspace.safety.Caution')).toBe('谨慎');
  });
});

describe('lookup', () => {
  afterEach(() => {
    changeLanguage('zh-CN');
  });

  it.each([
    ['current language', 'en-US', 'workspace.common.back', {}, 'Back'],
    ['Chinese by default', 'zh-CN', 'workspace.common.back', {}, '返回'],
    ['a placeholder with blanks', 'en-US', 'workspace.common.fileCount', { count: 1 }, '1 files'],
    ['a missing value stays visible', 'en-US', 'workspace.idle.totalCapacity', {}, 'Total {{value}}'],
    ['markup stays literal', 'en-US', 'workspace.error.pathSuffix', { path: '<b>&x</b>' }, ' (<b>&x</b>)'],
    ['a missing key shows its path', 'en-US', 'workspace.results.nothing', {}, 'workspace.results.nothing'],
    ['the caller default stands in', 'en-US', 'workspace.results.nothing', { defaultValue: 'Java / JVM' }, 'Java / JVM'],
  ])('%s', (_name, language, key, values, expected) => {
    changeLanguage(language);
    expect(i18n.t(key, values)).toBe(expected);
  });

  it('treats blanks inside braces as nothing and takes Chinese, before the caller default, for a key English lacks', () => {
    i18n.addResource('zh-CN', 'translation', 'onlyChinese.text', '共 {{ count }} 项');
    changeLanguage('en-US');
    expect(i18n.t('onlyChinese.text', { count: 3 })).toBe('共 3 项');
    expect(i18n.t('onlyChinese.text', { count: 3, defaultValue: 'Default' })).toBe('共 3 项');
    expect(i18n.t('onlyChinese.text')).toBe('共 {{ count }} 项');
  });
});

describe('languages', () => {
  it.each([
    ['en-US', 'en-US'],
    ['zh-CN', 'zh-CN'],
    ['en-GB', 'en-US'],
    ['zh-TW', 'zh-CN'],
    ['fr-FR', 'zh-CN'],
    ['', 'zh-CN'],
  ])('%s is shown as %s', (given, expected) => {
    expect(mapLanguage(given)).toBe(expected);
    changeLanguage(given);
    expect(currentLanguage()).toBe(expected);
    changeLanguage('zh-CN');
  });

  it.each([
    [{ languages: ['en-GB', 'zh-CN'], language: 'zh-CN' }, 'en-US'],
    [{ languages: ['ZH-tw'] }, 'zh-CN'],
    [{ languages: ['fr-FR'] }, 'zh-CN'],
    [{ languages: [], language: 'en-AU' }, 'en-US'],
    [{ languages: [] }, 'zh-CN'],
    [undefined, 'zh-CN'],
  ])('detectSystemLocale(%j) is %s', (nav, expected) => {
    expect(detectSystemLocale(nav)).toBe(expected);
  });

  it('resolves "system" from the browser and passes other modes on', () => {
    expect(resolveLocale('en-US')).toBe('en-US');
    expect(resolveLocale('de')).toBe('de');
    expect(['en-US', 'zh-CN']).toContain(resolveLocale('system'));
  });
});
