#!/usr/bin/env node
// Draws the desktop icon, the product artwork of artwork.mjs (a light rounded
// square, a blue ring open towards the upper right, trailed by three dots),
// as an SVG document of vector shapes on its 64 x 64 grid. The build renders
// the icon theme's bitmaps from it; the output is the same on every run.
//   node make-app-icon.mjs FILE.svg
import { mkdirSync, renameSync, writeFileSync } from 'node:fs';
import { dirname } from 'node:path';
import { artworkSize, colours, dots, ring, tile } from './artwork.mjs';

const num = (v) => String(Number(v.toFixed(4)));
const hex = (rgb) => '#' + rgb.map((c) => c.toString(16).padStart(2, '0')).join('');

// A point of the ring at `radius` and `degrees` (y upwards, as artwork.mjs
// measures), in the document's coordinates (y downwards).
function at(radius, degrees) {
  const a = (degrees * Math.PI) / 180;
  return `${num(ring.cx + radius * Math.cos(a))} ${num(ring.cy - radius * Math.sin(a))}`;
}

// The ring without its opening: along the outer edge from the opening's
// upper end the long way round (counter-clockwise on screen), across, and
// back along the inner edge.
const { inner, outer, openFrom, openTo } = ring;
const ringPath = [
  `M ${at(outer, openTo)}`,
  `A ${outer} ${outer} 0 1 0 ${at(outer, openFrom)}`,
  `L ${at(inner, openFrom)}`,
  `A ${inner} ${inner} 0 1 1 ${at(inner, openTo)}`,
  'Z',
].join(' ');

const s = artworkSize;
const e = tile.edge;
const svg = [
  `<svg xmlns="http://www.w3.org/2000/svg" width="${s}" height="${s}" viewBox="0 0 ${s} ${s}">`,
  `  <rect width="${s}" height="${s}" rx="${tile.radius}" fill="${hex(colours.tileEdge)}"/>`,
  `  <rect x="${e}" y="${e}" width="${s - 2 * e}" height="${s - 2 * e}" rx="${tile.radius - e}" fill="${hex(colours.tile)}"/>`,
  `  <path d="${ringPath}" fill="${hex(colours.blue)}"/>`,
  ...dots.map(([x, y, r]) => `  <circle cx="${num(x)}" cy="${num(y)}" r="${num(r)}" fill="${hex(colours.blue)}"/>`),
  '</svg>',
  '',
].join('\n');

const out = process.argv[2];
if (!out) {
  process.stderr.write('usage: make-app-icon.mjs FILE.svg\n');
  process.exit(1);
}
mkdirSync(dirname(out), { recursive: true });
writeFileSync(`${out}.tmp`, svg);
renameSync(`${out}.tmp`, out);
