// The page's own lint rules: which folder of src/ may import which, and that
// only lib/api spells a command name.
import { readFileSync } from 'node:fs';
import { dirname, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const src = resolve(web, 'src');

/** The folder of src/ a file belongs to: "features/<name>", "app", "stores", "ui", "lib", …; null outside src/. */
export function areaOf(file) {
  const rel = relative(src, file);
  if (rel.startsWith('..')) return null;
  const [top, second] = rel.split(/[\\/]/);
  if (top === 'features' && second) return `features/${second}`;
  return top ?? null;
}

/** Why an import from area `from` of area `to` is refused; null when it is allowed. */
export function refusal(from, to) {
  if (!from || !to || from === to) return null;
  if (from.startsWith('features/')) {
    if (to.startsWith('features/')) return `a feature never imports another feature (${from} imports ${to})`;
    if (to === 'app') return `a feature never imports app/ (${from} imports it)`;
  }
  if (from === 'stores' && (to.startsWith('features/') || to === 'app' || to === 'ui')) {
    return `stores import no view (stores import ${to})`;
  }
  if (from === 'ui' && (to === 'lib' || to === 'stores')) return `ui/ imports neither lib/ nor stores (ui imports ${to})`;
  return null;
}

function sourceNodes(node) {
  return node.source && typeof node.source.value === 'string' ? [node.source] : [];
}

/**
 * @param {{ allowed?: readonly { from: string; to: string }[] }} options
 *   `allowed`: imports let through for now, as paths under web/ of the
 *   importing file and of the imported module without its extension.
 */
const layers = {
  meta: {
    type: 'problem',
    schema: [
      {
        type: 'object',
        properties: {
          allowed: { type: 'array', items: { type: 'object', properties: { from: { type: 'string' }, to: { type: 'string' } } } },
        },
        additionalProperties: false,
      },
    ],
    messages: { refused: '{{why}}' },
  },
  create(context) {
    const file = context.filename;
    const from = areaOf(file);
    if (!from) return {};
    const allowed = context.options[0]?.allowed ?? [];
    const check = (source) => {
      if (!source.value.startsWith('.')) return;
      const target = resolve(dirname(file), source.value);
      const why = refusal(from, areaOf(target));
      if (!why) return;
      const fromRel = relative(web, file).replace(/\.[jt]sx?$/, '');
      const toRel = relative(web, target).replace(/\.[jt]sx?$/, '');
      if (allowed.some((a) => a.from === fromRel && a.to === toRel)) return;
      context.report({ node: source, messageId: 'refused', data: { why } });
    };
    return {
      ImportDeclaration: (node) => sourceNodes(node).forEach(check),
      ExportNamedDeclaration: (node) => sourceNodes(node).forEach(check),
      ExportAllDeclaration: (node) => sourceNodes(node).forEach(check),
      ImportExpression: (node) => {
        if (node.source.type === 'Literal' && typeof node.source.value === 'string') check(node.source);
      },
    };
  },
};

/** The command names lib/api sends, read from its `call('…')` lines. */
export function commandNames(apiSource = readFileSync(resolve(src, 'lib', 'api.ts'), 'utf8')) {
  return new Set([...apiSource.matchAll(/\bcall(?:<[^>]*>)?\(\s*'([a-z0-9_]+)'/g)].map((m) => m[1]));
}

let names = null;

const commands = {
  meta: {
    type: 'problem',
    schema: [],
    messages: { spelled: 'only lib/api spells a command name ("{{name}}")' },
  },
  create(context) {
    if (areaOf(context.filename) === null || relative(src, context.filename).replace(/\\/g, '/') === 'lib/api.ts') return {};
    names ??= commandNames();
    const check = (node, text) => {
      if (names.has(text)) context.report({ node, messageId: 'spelled', data: { name: text } });
    };
    return {
      Literal: (node) => {
        if (typeof node.value === 'string') check(node, node.value);
      },
      TemplateElement: (node) => check(node, node.value.cooked ?? ''),
    };
  },
};

export const vantorPlugin = { rules: { layers, commands } };
