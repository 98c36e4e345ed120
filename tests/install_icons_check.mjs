#!/usr/bin/env node
// The installed desktop icons: every bitmap the icon theme looks for, at the
// size its folder names, and the scalable one made of vector shapes; the
// 64 x 64 bitmap shows the product artwork (app/manifest/artwork.mjs) as the
// page's images and the window icon sample it.
//   node tests/install_icons_check.mjs HICOLOR_DIR
// Prints what is wrong and exits 1; prints nothing and exits 0 when all holds.
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import { inflateSync } from 'node:zlib';
import { artworkSize, pixelRgba } from '../app/manifest/artwork.mjs';

const sizes = [16, 32, 48, 64, 128, 256];
const faults = [];

// Width, height and straight RGBA rows of an 8-bit RGBA PNG without
// interlacing (what rsvg-convert writes); throws on anything else.
function decodePng(bytes) {
  if (!bytes.subarray(0, 8).equals(Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]))) {
    throw new Error('not a PNG file');
  }
  let width = 0;
  let height = 0;
  const idat = [];
  for (let at = 8; at < bytes.length; ) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.toString('ascii', at + 4, at + 8);
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      if (data[8] !== 8 || data[9] !== 6 || data[12] !== 0) {
        throw new Error(`not 8-bit RGBA without interlacing (depth ${data[8]}, colour type ${data[9]})`);
      }
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const raw = inflateSync(Buffer.concat(idat));
  const stride = width * 4;
  const out = Buffer.alloc(stride * height);
  for (let y = 0; y < height; y++) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let i = 0; i < stride; i++) {
      const a = i >= 4 ? out[y * stride + i - 4] : 0;
      const b = y > 0 ? out[(y - 1) * stride + i] : 0;
      const c = i >= 4 && y > 0 ? out[(y - 1) * stride + i - 4] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const [pa, pb, pc] = [Math.abs(p - a), Math.abs(p - b), Math.abs(p - c)];
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      } else if (filter !== 0) throw new Error(`unknown row filter ${filter}`);
      out[y * stride + i] = (line[i] + predicted) & 0xff;
    }
  }
  return { width, height, rgba: out };
}

// Colour weighted by coverage, so that the colour of a pixel hardly covered
// counts as little as it shows.
const premultiplied = ([r, g, b, a]) => [(r * a) / 255, (g * a) / 255, (b * a) / 255, a];

const hicolor = process.argv[2];
if (!hicolor) {
  process.stderr.write('usage: install_icons_check.mjs HICOLOR_DIR\n');
  process.exit(2);
}

const wanted = [...sizes.map((n) => `${n}x${n}`), 'scalable'].sort();
const present = existsSync(hicolor) ? readdirSync(hicolor).sort() : [];
if (present.join(' ') !== wanted.join(' ')) faults.push(`icon folders: ${present.join(' ')}; expected ${wanted.join(' ')}`);

for (const n of sizes) {
  const file = join(hicolor, `${n}x${n}`, 'apps', 'vantor.png');
  if (!existsSync(file)) {
    faults.push(`${file}: missing`);
    continue;
  }
  let png;
  try {
    png = decodePng(readFileSync(file));
  } catch (error) {
    faults.push(`${file}: ${error.message}`);
    continue;
  }
  if (png.width !== n || png.height !== n) faults.push(`${file}: ${png.width} x ${png.height}, not ${n} x ${n}`);
  if (n !== artworkSize || png.width !== n || png.height !== n) continue;
  // Shapes and colours as the artwork's own samples have them; edges may
  // differ a little, since the renderer covers them exactly.
  let worst = 0;
  let total = 0;
  for (let y = 0; y < n; y++) {
    for (let x = 0; x < n; x++) {
      const want = premultiplied(pixelRgba(x, y, 1));
      const got = premultiplied([...png.rgba.subarray((y * n + x) * 4, (y * n + x) * 4 + 4)]);
      for (let k = 0; k < 4; k++) {
        const d = Math.abs(want[k] - got[k]);
        worst = Math.max(worst, d);
        total += d;
      }
    }
  }
  const mean = total / (n * n * 4);
  if (worst > 48 || mean > 1) {
    faults.push(`${file}: differs from the artwork (worst channel ${worst.toFixed(0)} of 255, mean ${mean.toFixed(2)})`);
  }
}

const svgFile = join(hicolor, 'scalable', 'apps', 'vantor.svg');
if (!existsSync(svgFile)) {
  faults.push(`${svgFile}: missing`);
} else {
  const svg = readFileSync(svgFile, 'utf8');
  if (!/^<svg [^>]*viewBox="0 0 64 64"/.test(svg)) faults.push(`${svgFile}: no SVG document on the artwork's 64 x 64 grid`);
  if (/<image\b|data:/.test(svg)) faults.push(`${svgFile}: holds an embedded image instead of vector shapes`);
  if (!/<path\b/.test(svg) || !/<circle\b/.test(svg)) faults.push(`${svgFile}: the ring or the dots are not drawn`);
}

if (faults.length) {
  process.stderr.write(faults.map((f) => `icons: ${f}\n`).join(''));
  process.exit(1);
}
