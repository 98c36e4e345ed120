#!/usr/bin/env node
// Draws the product artwork (a light rounded square, a blue ring open towards
// the upper right, trailed by three dots) as a 64 x 64 PNG and wraps it in the
// SVG document served as both /favicon.svg and /logo.svg. Run by hand; the
// output is committed and the same on every run.
import { writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';

const size = 64;
const samples = 4; // per axis, for smooth edges

const tile = [238, 244, 255];
const tileEdge = [200, 218, 246];
const blue = [63, 127, 217];

function insideRoundedSquare(x, y, inset, radius) {
  const lo = inset + radius;
  const hi = size - inset - radius;
  const dx = Math.max(lo - x, 0, x - hi);
  const dy = Math.max(lo - y, 0, y - hi);
  return dx * dx + dy * dy <= radius * radius;
}

const cx = 30;
const cy = 34;
const dots = [
  [22, 2.8],
  [27.5, 2.2],
  [32, 1.7],
].map(([d, r]) => [cx + d * Math.cos(Math.PI / 4), cy - d * Math.sin(Math.PI / 4), r]);

// Colour of one sample point, or null outside the tile.
function sample(x, y) {
  if (!insideRoundedSquare(x, y, 0, 14)) return null;
  const dx = x - cx;
  const dy = cy - y;
  const dist = Math.hypot(dx, dy);
  const angle = (Math.atan2(dy, dx) * 180) / Math.PI;
  if (dist >= 13 && dist <= 19 && !(angle > 12 && angle < 78)) return blue;
  for (const [px, py, r] of dots) if (Math.hypot(x - px, y - py) <= r) return blue;
  return insideRoundedSquare(x, y, 1, 13) ? tile : tileEdge;
}

const rows = [];
for (let y = 0; y < size; y++) {
  const row = [0]; // filter type: none
  for (let x = 0; x < size; x++) {
    let r = 0;
    let g = 0;
    let b = 0;
    let a = 0;
    for (let sy = 0; sy < samples; sy++) {
      for (let sx = 0; sx < samples; sx++) {
        const c = sample(x + (sx + 0.5) / samples, y + (sy + 0.5) / samples);
        if (c) {
          r += c[0];
          g += c[1];
          b += c[2];
          a += 1;
        }
      }
    }
    const n = samples * samples;
    row.push(a ? Math.round(r / a) : 0, a ? Math.round(g / a) : 0, a ? Math.round(b / a) : 0, Math.round((255 * a) / n));
  }
  rows.push(Buffer.from(row));
}

const crcTable = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const head = Buffer.alloc(4);
  head.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const tail = Buffer.alloc(4);
  tail.writeUInt32BE(crc32(body));
  return Buffer.concat([head, body, tail]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(size, 0);
ihdr.writeUInt32BE(size, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk('IHDR', ihdr),
  chunk('IDAT', deflateSync(Buffer.concat(rows), { level: 9 })),
  chunk('IEND', Buffer.alloc(0)),
]);

const svg =
  '<svg xmlns="http://www.w3.org/2000/svg" width="64" height="64" viewBox="0 0 64 64" role="img" aria-label="Van Tor icon">' +
  `<image width="64" height="64" href="data:image/png;base64,${png.toString('base64')}"/>` +
  '</svg>\n';

const publicDir = resolve(dirname(fileURLToPath(import.meta.url)), '../public');
for (const name of ['favicon.svg', 'logo.svg']) writeFileSync(resolve(publicDir, name), svg);
console.log(`wrote favicon.svg and logo.svg (${svg.length} bytes each)`);
