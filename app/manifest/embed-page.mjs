#!/usr/bin/env node
// Compiles a page folder into a C++ source: one table from "/relative/path"
// to the file's Brotli stream (quality 11, window 2^22), its length and its
// XXH3-64, sorted by key; files with the same bytes share one stream. Fails
// (exit 1, a line on stderr) unless the entry document /index.html opens its
// <head> with the Content-Security-Policy meta, whose policy text it records.
//   node embed-page.mjs --hash-tool XXH3_SUM --out FILE.cpp PAGE_DIR
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { lstatSync, readFileSync, readdirSync, renameSync, writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

function fail(text) {
  process.stderr.write(`embed-page: ${text}\n`);
  process.exit(1);
}

function parseArgs(argv) {
  const args = { hashTool: null, out: null, dir: null };
  for (let i = 0; i < argv.length; i++) {
    if (argv[i] === '--hash-tool') args.hashTool = argv[++i];
    else if (argv[i] === '--out') args.out = argv[++i];
    else if (args.dir === null) args.dir = argv[i];
    else fail(`unexpected argument ${argv[i]}`);
  }
  if (!args.hashTool || !args.out || !args.dir) fail('usage: embed-page.mjs --hash-tool XXH3_SUM --out FILE.cpp PAGE_DIR');
  return args;
}

// Every regular file below `dir`; a link or any other kind of entry is refused,
// so what is embedded is exactly what the folder holds.
function listFiles(dir) {
  const found = [];
  const visit = (folder) => {
    for (const name of readdirSync(folder)) {
      const path = join(folder, name);
      const st = lstatSync(path);
      if (st.isDirectory()) visit(path);
      else if (st.isFile()) found.push(path);
      else fail(`${path} is neither a file nor a folder`);
    }
  };
  visit(dir);
  return found;
}

function keyOf(dir, path) {
  const key = '/' + relative(dir, path).split(sep).join('/');
  // Keys are looked up byte for byte from request paths: keep them plain.
  if (!/^(\/[A-Za-z0-9_.@+-]+)+$/.test(key) || key.split('/').some((c) => c === '.' || c === '..')) {
    fail(`${path}: a file name the page may not use`);
  }
  return key;
}

function decodeAttribute(text) {
  return text
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}

// The policy of the meta that must stand first in <head>.
function entryPolicy(html) {
  const head = /<head(\s[^>]*)?>/i.exec(html);
  if (!head) fail('/index.html has no <head> to open with the Content-Security-Policy meta');
  const rest = html.slice(head.index + head[0].length).replace(/^\s*/, '');
  const meta = /^<meta http-equiv="Content-Security-Policy"\s+content="([^"]*)"\s*\/?>/.exec(rest);
  if (!meta) fail('/index.html: the first element in <head> must be <meta http-equiv="Content-Security-Policy" content="…">');
  const policy = decodeAttribute(meta[1]).trim();
  if (policy === '') fail('/index.html: the Content-Security-Policy meta is empty');
  // The loopback backend sends it as a header too.
  if (/[\x00-\x1f\x7f]/.test(policy)) fail('/index.html: the Content-Security-Policy holds control characters');
  return policy;
}

// A C++ string literal over several lines: printable ASCII as it is, every
// other byte as a three-digit octal escape, which never runs into the next
// character.
function cppString(bytes, indent) {
  const lines = [];
  let line = '';
  for (const b of bytes) {
    let piece;
    if (b === 0x22) piece = '\\"';
    else if (b === 0x5c) piece = '\\\\';
    else if (b === 0x3f) piece = '\\?';
    else if (b >= 0x20 && b < 0x7f) piece = String.fromCharCode(b);
    else piece = '\\' + b.toString(8).padStart(3, '0');
    line += piece;
    if (line.length >= 100) {
      lines.push(line);
      line = '';
    }
  }
  if (line !== '' || lines.length === 0) lines.push(line);
  return lines.map((l) => `${indent}"${l}"`).join('\n');
}

function main() {
  const args = parseArgs(process.argv.slice(2));
  const paths = listFiles(args.dir);
  const files = paths.map((path) => ({ path, key: keyOf(args.dir, path), bytes: readFileSync(path) }));
  files.sort((a, b) => Buffer.compare(Buffer.from(a.key), Buffer.from(b.key)));

  const entry = files.find((f) => f.key === '/index.html');
  if (!entry) fail(`${args.dir} has no index.html`);
  const policy = entryPolicy(entry.bytes.toString('utf8'));

  const hashes = execFileSync(args.hashTool, files.map((f) => f.path), { encoding: 'utf8' })
    .split('\n')
    .filter((l) => l !== '');
  if (hashes.length !== files.length || !hashes.every((h) => /^[0-9a-f]{16}$/.test(h))) fail('the hash tool answered something else');

  const streams = [];
  const streamOf = new Map();
  for (const [i, f] of files.entries()) {
    f.hash = hashes[i];
    const digest = createHash('sha256').update(f.bytes).digest('hex');
    if (!streamOf.has(digest)) {
      const compressed = brotliCompressSync(f.bytes, {
        params: {
          [constants.BROTLI_PARAM_QUALITY]: 11,
          [constants.BROTLI_PARAM_LGWIN]: 22,
          [constants.BROTLI_PARAM_SIZE_HINT]: f.bytes.length,
        },
      });
      streamOf.set(digest, streams.length);
      streams.push(compressed);
    }
    f.stream = streamOf.get(digest);
  }

  const out = [];
  out.push('// Generated by app/manifest/embed-page.mjs from the page folder; not to be edited.');
  out.push('#include "manifest/embedded.h"');
  out.push('');
  out.push('namespace vantor::manifest {');
  out.push('namespace {');
  out.push('');
  for (const [i, s] of streams.entries()) {
    out.push(`constexpr char kStream${i}[] =`);
    out.push(cppString(s, '    ') + ';');
  }
  out.push('');
  out.push('constexpr EmbeddedFile kFiles[] = {');
  for (const f of files) {
    const n = streams[f.stream].length;
    out.push(`    {"${f.key}", {kStream${f.stream}, ${n}}, ${f.bytes.length}, 0x${f.hash}ULL},`);
  }
  out.push('};');
  out.push('');
  out.push('constexpr std::string_view kEntryPolicy =');
  out.push(cppString(Buffer.from(policy, 'utf8'), '    ') + ';');
  out.push('');
  out.push('}  // namespace');
  out.push('');
  out.push('std::span<const EmbeddedFile> embedded_files() { return kFiles; }');
  out.push('std::string_view entry_policy() { return kEntryPolicy; }');
  out.push('');
  out.push('}  // namespace vantor::manifest');
  out.push('');

  // A build stopped halfway leaves no half-written source behind.
  const temporary = `${args.out}.tmp`;
  writeFileSync(temporary, out.join('\n'));
  renameSync(temporary, args.out);
}

main();
