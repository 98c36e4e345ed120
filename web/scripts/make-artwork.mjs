#!/usr/bin/env node
// Draws the product artwork (app/manifest/artwork.mjs) as a 64 x 64 PNG and
// wraps it in the SVG document served as both /favicon.svg and /logo.svg. Run by hand; the
// output is committed and the same on every run.
import { writeFileSync } from 'node:fs';
import { dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { artworkSize, pixelRgba } from '../../app/manifest/artwork.mjs';

const size = artworkSize;

const rows = [];
for (let y = 0; y < size; y++) {
  const row = [0]; // filter type: none
  for (let x = 0; x < size; x++) row.push(...pixelRgba(x, y, 1));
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
