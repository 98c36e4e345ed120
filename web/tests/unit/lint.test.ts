// The page's own lint rules, run through ESLint on small sources placed in
// the folders of src/ they would sit in.
import { resolve } from 'node:path';
import { Linter } from 'eslint';
import { describe, expect, it } from 'vitest';
import { commandNames, vantorPlugin } from '../../tooling/eslintLayers.js';

const src = resolve(__dirname, '../../src');

function lint(file: string, code: string, rule: 'layers' | 'commands', options: object[] = []): string[] {
  const linter = new Linter({ configType: 'flat' });
  const messages = linter.verify(
    code,
    [
      {
        files: ['**/*.ts'],
        languageOptions: { ecmaVersion: 'latest', sourceType: 'module' },
        plugins: { vantor: vantorPlugin },
        rules: { [`vantor/${rule}`]: ['error', ...options] },
      },
    ],
    resolve(src, file),
  );
  return messages.map((m) => m.message);
}

describe('the import rule', () => {
  it.each<[string, string, string | null]>([
    [
      'features/scan/View.ts',
      '../results/CategoryList',
      'a feature never imports another feature (features/scan imports features/results)',
    ],
    [
      'features/scan/View.ts',
      '../../features/restore/RestorePage',
      'a feature never imports another feature (features/scan imports features/restore)',
    ],
    ['features/scan/View.ts', '../../app/StageRenderer', 'a feature never imports app/ (features/scan imports it)'],
    ['features/scan/View.ts', './scanStatus', null],
    ['features/scan/View.ts', '../../lib/format', null],
    ['features/scan/View.ts', '../../stores/scanStore', null],
    ['features/scan/View.ts', '../../ui/Button', null],
    ['stores/scanStore.ts', '../features/results/resultsModel', 'stores import no view (stores import features/results)'],
    ['stores/scanStore.ts', '../ui/Button', 'stores import no view (stores import ui)'],
    ['stores/scanStore.ts', '../app/AppShell', 'stores import no view (stores import app)'],
    ['stores/scanStore.ts', '../lib/api', null],
    ['ui/Button.ts', '../lib/format', 'ui/ imports neither lib/ nor stores (ui imports lib)'],
    ['ui/Button.ts', '../stores/homeStore', 'ui/ imports neither lib/ nor stores (ui imports stores)'],
    ['ui/Button.ts', './mergeClasses', null],
    ['app/AppShell.ts', '../features/settings/SettingsPage', null],
  ])('%s importing %s: %s', (file, source, refusal) => {
    const code = `import { x } from '${source}';\nexport { y } from '${source}';\nexport const z = () => import('${source}');\n`;
    expect(lint(file, code, 'layers')).toEqual(refusal ? [refusal, refusal, refusal] : []);
  });

  it('lets through an import on the list of those allowed for now, and only that one', () => {
    const code = `import { a } from '../../app/StageRenderer';\nimport { b } from '../../app/ErrorBoundary';\n`;
    const allowed = [{ from: 'src/features/workspace/Workspace', to: 'src/app/StageRenderer' }];
    expect(lint('features/workspace/Workspace.ts', code, 'layers', [{ allowed }])).toEqual([
      'a feature never imports app/ (features/workspace imports it)',
    ]);
  });
});

describe('the command-name rule', () => {
  it('reads the names lib/api sends', () => {
    const names = commandNames();
    expect(names).toContain('development_cache_scan');
    expect(names).toContain('config_update');
    expect(names).not.toContain('plugin:event|listen');
  });

  it.each<[string, string, string[]]>([
    ['stores/scanStore.ts', `bridge.invoke('development_cache_scan');`, ['only lib/api spells a command name ("development_cache_scan")']],
    ['features/settings/Panel.ts', 'const cmd = `config_update`;', ['only lib/api spells a command name ("config_update")']],
    ['features/settings/Panel.ts', `const key = 'workspace.settings.title';`, []],
    ['lib/api.ts', `call('development_cache_scan');`, []],
  ])('%s: %s', (file, code, messages) => {
    expect(lint(file, code, 'commands')).toEqual(messages);
  });
});
