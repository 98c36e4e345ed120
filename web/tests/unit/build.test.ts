// Checks the built page in VANTOR_WEB_DIST_DIR (set by CTest) and the sources
// it was built from.
import { createHash } from 'node:crypto';
import { existsSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { BUILD_TEST_TIMEOUT_MS, buildPage } from './buildPage';

const webDir = resolve(__dirname, '../..');
const dist = process.env.VANTOR_WEB_DIST_DIR ?? '';

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

function listing(dir: string): string[] {
  return files(dir)
    .map((f) => relative(dir, f))
    .sort();
}

describe.skipIf(!dist)('built page', () => {
  const html = dist ? readFileSync(join(dist, 'index.html'), 'utf8') : '';
  const assets = dist ? readdirSync(join(dist, 'assets')).sort() : [];

  it('has the entry document, the two images and hashed assets only', () => {
    expect(listing(dist).filter((f) => !f.startsWith('assets/'))).toEqual(['favicon.svg', 'index.html', 'logo.svg']);
    for (const a of assets) expect(a).toMatch(/^[A-Za-z][A-Za-z0-9_]*-[A-Za-z0-9_-]{8}\.(js|css)$/);
    expect(assets.filter((a) => a.endsWith('.css'))).toHaveLength(1);
    expect(
      assets
        .filter((a) => a.startsWith('index-'))
        .map((a) => a.split('.').pop())
        .sort(),
    ).toEqual(['css', 'js']);
    const favicon = readFileSync(join(dist, 'favicon.svg'));
    expect(favicon.equals(readFileSync(join(dist, 'logo.svg')))).toBe(true);
    expect(favicon.toString()).toMatch(/^<svg [^>]*width="64" height="64"[^>]*role="img" aria-label="Van Tor icon"/);
  });

  it('has the policy first, then the boot script, the main module, its preloads and the stylesheet', () => {
    const head = /<head>([\s\S]*?)<\/head>/.exec(html)?.[1] ?? '';
    const tags = [...head.matchAll(/<(meta|title|script|link)\b([^>]*)>/g)].map((m) => {
      const attrs = m[2] ?? '';
      if (m[1] === 'meta') return /http-equiv="Content-Security-Policy"/.test(attrs) ? 'policy' : 'meta';
      if (m[1] === 'script')
        return /type="module"[^>]*src="\/assets\/index-/.test(attrs) ? 'main' : /src=/.test(attrs) ? 'other-script' : 'boot';
      if (m[1] === 'link')
        return /rel="modulepreload"/.test(attrs)
          ? 'preload'
          : /rel="stylesheet" [^>]*href="\/assets\/index-/.test(attrs)
            ? 'stylesheet'
            : 'other-link';
      return m[1] ?? '';
    });
    expect(tags[0]).toBe('policy');
    const order = tags.filter((t) => ['boot', 'main', 'preload', 'stylesheet'].includes(t));
    expect(order.join(' ')).toMatch(/^boot main( preload)* stylesheet$/);
    expect(tags.filter((t) => t.startsWith('other'))).toEqual([]);
    expect(html.indexOf('<meta charset="UTF-8"')).toBeLessThan(1024);
    expect(html).toMatch(/<html lang="en">/);
    expect(html).toMatch(/<title>Van Tor<\/title>/);
    expect(html).toMatch(/<meta name="viewport" content="width=device-width, initial-scale=1"/);
    expect(html.match(/<div id="root"><\/div>/g)).toHaveLength(1);
  });

  it('allows exactly the emitted boot script by its hash', () => {
    const boot = [...html.matchAll(/<script>([\s\S]*?)<\/script>/g)].map((m) => m[1] ?? '');
    expect(boot).toHaveLength(1);
    const hash = createHash('sha256')
      .update(boot[0] ?? '', 'utf8')
      .digest('base64');
    const policy = /<meta http-equiv="Content-Security-Policy" content="([^"]*)"/.exec(html)?.[1];
    expect(policy).toBe(
      `default-src 'self'; script-src 'self' 'sha256-${hash}'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; form-action 'none'`,
    );
  });

  it("keeps the lazy views' code out of the entry's static imports", () => {
    const entry = /src="\/assets\/(index-[^"]+\.js)"/.exec(html)?.[1] ?? '';
    const seen = new Set<string>();
    const visit = (name: string) => {
      if (seen.has(name)) return;
      seen.add(name);
      const code = readFileSync(join(dist, 'assets', name), 'utf8');
      // Static imports only: `import(...)` calls are the lazy edges.
      for (const m of code.matchAll(/(?:^|[;}\s])(?:import|export)\s*(?:[\w*{}\s,$]+from\s*)?["']\.\/([^"']+\.js)["']/g)) visit(m[1] ?? '');
    };
    visit(entry);
    const views = ['ScanningPage', 'ResultsPage', 'RestorePage', 'SettingsPage'];
    for (const name of seen) {
      const code = readFileSync(join(dist, 'assets', name), 'utf8');
      for (const view of views) {
        expect(name.startsWith(`${view}-`), name).toBe(false);
        expect(code.includes(`"${view}"`), `${view} in ${name}`).toBe(false);
      }
    }
    for (const view of views)
      expect(
        assets.some((a) => a.startsWith(`${view}-`)),
        view,
      ).toBe(true);
  });

  it(
    'is the same bytes when built again from the same sources',
    async () => {
      const again = mkdtempSync(join(tmpdir(), 'vantor-web-'));
      try {
        await buildPage(again);
        expect(listing(again)).toEqual(listing(dist));
        for (const f of listing(dist)) {
          expect(readFileSync(join(again, f)).equals(readFileSync(join(dist, f))), f).toBe(true);
        }
      } finally {
        rmSync(again, { recursive: true, force: true });
      }
    },
    BUILD_TEST_TIMEOUT_MS,
  );
});

describe('page sources', () => {
  // Spelled in pieces so this file does not match itself.
  const forbidden = [
    ['inner', 'HTML'],
    ['outer', 'HTML'],
    ['insertAdjacent', 'HTML'],
    ['document', '.write'],
    ['dangerously', 'SetInnerHTML'],
    ['eval', '('],
    ['new ', 'Function'],
  ].map((parts) => parts.join(''));

  it('render every text as text and run no generated code', () => {
    const sources = files(join(webDir, 'src')).filter((f) => /\.(ts|tsx|js|jsx|html|css)$/.test(f));
    expect(sources.length).toBeGreaterThan(10);
    for (const f of [...sources, join(webDir, 'index.html')]) {
      const text = readFileSync(f, 'utf8');
      for (const word of forbidden) expect(text.includes(word), `${word} in ${relative(webDir, f)}`).toBe(false);
    }
  });

  it('exist as the build needs them', () => {
    expect(existsSync(join(webDir, 'public/favicon.svg'))).toBe(true);
  });
});
