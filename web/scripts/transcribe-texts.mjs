#!/usr/bin/env node
// Transcribes the interface texts from the page's design text into the two
// catalogues, byte for byte. Run by hand when that text changes:
//   node scripts/transcribe-texts.mjs <page texts .md> [--check]
// --check compares with the committed catalogues instead of writing them.
// Exits non-zero on any mismatch, unreadable cell or key-set difference.
import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const webDir = resolve(here, '..');
const args = process.argv.slice(2);
const check = args.includes('--check');
const source = args.find((a) => !a.startsWith('--'));
if (!source) {
  console.error('usage: node scripts/transcribe-texts.mjs <page texts .md> [--check]');
  process.exit(2);
}
const outDir = resolve(webDir, 'src/i18n/locales');

const lines = readFileSync(source, 'utf8').split('\n');
const problems = [];

function cells(line) {
  const inner = line.trim().replace(/^\|/, '').replace(/\|$/, '');
  return inner.split('|').map((c) => c.trim());
}
function code(cell) {
  const m = /^`([^`]+)`$/.exec(cell);
  return m ? m[1] : null;
}
function quoted(cell) {
  const m = /^"(.*)"$/.exec(cell);
  return m ? m[1] : null;
}
// `"en" / "zh"`: split on the quoted separator so texts holding " / " stay whole.
function pair(cell) {
  const m = /^"(.*)" \/ "(.*)"$/.exec(cell);
  if (!m || m[1].includes('" / "')) return null;
  return [m[1], m[2]];
}

// Every table: [header cells, [row cells...], line number of the header].
const tables = [];
for (let i = 0; i < lines.length; i++) {
  if (lines[i].startsWith('|') && lines[i + 1]?.startsWith('|---')) {
    const rows = [];
    let j = i + 2;
    for (; j < lines.length && lines[j].startsWith('|'); j++) rows.push(cells(lines[j]));
    tables.push({ header: cells(lines[i]), rows, line: i + 1 });
    i = j;
  }
}

// key -> { en, zh, where: [line...] }
const found = new Map();
function add(key, en, zh, line) {
  if (en === null || zh === null) {
    problems.push(`line ${line}: unreadable texts for ${key}`);
    return;
  }
  const seen = found.get(key);
  if (!seen) {
    found.set(key, { en, zh, where: [line] });
  } else if (seen.en !== en || seen.zh !== zh) {
    problems.push(`mismatch for ${key}: lines ${seen.where.join(', ')} vs ${line}`);
  } else {
    seen.where.push(line);
  }
}

let inventory = null;
for (const t of tables) {
  const h = t.header.join(' | ');
  const rowLine = (r) => t.line + 2 + t.rows.indexOf(r);
  const col = (name) => t.header.indexOf(name);
  if (h === 'group | keys | shown by | names') {
    inventory = t;
    continue;
  }
  const keyCol = ['key', 'Key', 'label key'].map(col).find((c) => c >= 0);
  const enCol = col('en-US');
  const zhCol = col('zh-CN');
  if (keyCol !== undefined && enCol >= 0 && zhCol >= 0) {
    // `key | en-US | zh-CN` (with or without `where`), the restore-source
    // table (rule ids second), the safety tables (label key second or third).
    for (const r of t.rows) {
      const key = code(r[keyCol]);
      if (!key) continue;
      add(key, quoted(r[enCol]), quoted(r[zhCol]), rowLine(r));
    }
  } else if (col('title (en-US)') >= 0 && col('title (zh-CN)') >= 0 && col('value') === 0) {
    // The development-category table: the title key is built from the value.
    for (const r of t.rows) {
      const value = code(r[0]);
      add(`workspace.category.${value}.title`, quoted(r[col('title (en-US)')]), quoted(r[col('title (zh-CN)')]), rowLine(r));
    }
  } else if (h.startsWith('category | title en-US / zh-CN | description en-US / zh-CN')) {
    for (const r of t.rows) {
      const value = code(r[0]);
      const title = pair(r[1]);
      const desc = pair(r[2]);
      add(`workspace.category.${value}.title`, title?.[0] ?? null, title?.[1] ?? null, rowLine(r));
      add(`workspace.category.${value}.description`, desc?.[0] ?? null, desc?.[1] ?? null, rowLine(r));
    }
  } else if (col('title key') >= 0 && col('en-US and zh-CN title') >= 0) {
    for (const r of t.rows) {
      const key = code(r[col('title key')]);
      const text = quoted(r[col('en-US and zh-CN title')]);
      add(key, text, text, rowLine(r));
    }
  }
}

if (!inventory) {
  console.error('key inventory table not found');
  process.exit(1);
}
const expected = [];
for (const r of inventory.rows) {
  const group = code(r[0]);
  const names = r[3].split(',').map((n) => n.trim());
  if (names.length !== Number(r[1])) problems.push(`inventory ${group}: ${names.length} names, ${r[1]} announced`);
  for (const n of names) expected.push(`${group}.${n}`);
}
for (const k of expected) if (!found.has(k)) problems.push(`no texts for ${k}`);
for (const k of found.keys()) if (!expected.includes(k)) problems.push(`texts for ${k}, which the inventory lacks`);

function tree(lang) {
  const root = {};
  for (const key of expected) {
    const entry = found.get(key);
    if (!entry) continue;
    const path = key.split('.');
    let node = root;
    for (const name of path.slice(0, -1)) node = node[name] ??= {};
    node[path.at(-1)] = entry[lang];
  }
  return JSON.stringify(root, null, 2) + '\n';
}

const outputs = { 'en-US.json': tree('en'), 'zh-CN.json': tree('zh') };
for (const [name, text] of Object.entries(outputs)) {
  const file = resolve(outDir, name);
  if (check) {
    let current = '';
    try {
      current = readFileSync(file, 'utf8');
    } catch {
      // reported below as a difference
    }
    if (current !== text) problems.push(`${name} differs from the transcription`);
  } else {
    writeFileSync(file, text);
  }
}

const repeated = [...found.values()].filter((e) => e.where.length > 1).length;
console.log(`keys: ${found.size} transcribed, ${expected.length} in the inventory, ${repeated} quoted more than once`);
console.log(`mismatches: ${problems.length}`);
for (const p of problems) console.log(`  ${p}`);
process.exit(problems.length === 0 ? 0 : 1);
