// The product artwork, once: a light rounded square, a blue ring open towards
// the upper right, trailed by three dots, drawn on a 64 x 64 grid. The page's
// images (web/scripts/make-artwork.mjs) and the window icon
// (make-window-icon.mjs) sample it; the desktop icon (make-app-icon.mjs)
// draws the same shapes as vectors, so all show the same picture.

export const artworkSize = 64;
const samples = 4; // per axis and pixel, for smooth edges

// Colours as [r, g, b].
export const colours = {
  tile: [238, 244, 255],
  tileEdge: [200, 218, 246],
  blue: [63, 127, 217],
};

// The tile fills the grid with rounded corners; its outermost `edge` units
// are drawn in tileEdge.
export const tile = { radius: 14, edge: 1 };

// The ring: its centre, inner and outer radius, and the opening between two
// angles in degrees, counter-clockwise from the right with y upwards.
export const ring = { cx: 30, cy: 34, inner: 13, outer: 19, openFrom: 12, openTo: 78 };

// The dots, [x, y, radius], along the opening's middle (45 degrees).
export const dots = [
  [22, 2.8],
  [27.5, 2.2],
  [32, 1.7],
].map(([d, r]) => [ring.cx + d * Math.cos(Math.PI / 4), ring.cy - d * Math.sin(Math.PI / 4), r]);

function insideRoundedSquare(x, y, inset, radius) {
  const lo = inset + radius;
  const hi = artworkSize - inset - radius;
  const dx = Math.max(lo - x, 0, x - hi);
  const dy = Math.max(lo - y, 0, y - hi);
  return dx * dx + dy * dy <= radius * radius;
}

// Colour at one point of the artwork, or null outside the tile.
function sample(x, y) {
  if (!insideRoundedSquare(x, y, 0, tile.radius)) return null;
  const dx = x - ring.cx;
  const dy = ring.cy - y;
  const dist = Math.hypot(dx, dy);
  const angle = (Math.atan2(dy, dx) * 180) / Math.PI;
  if (dist >= ring.inner && dist <= ring.outer && !(angle > ring.openFrom && angle < ring.openTo)) return colours.blue;
  for (const [px, py, r] of dots) if (Math.hypot(x - px, y - py) <= r) return colours.blue;
  return insideRoundedSquare(x, y, tile.edge, tile.radius - tile.edge) ? colours.tile : colours.tileEdge;
}

// Straight 8-bit [r, g, b, a] of pixel (x, y) of an image `scale` artwork
// units per pixel (1: 64 x 64, 2: 32 x 32), averaged over its samples.
export function pixelRgba(x, y, scale) {
  const sum = [0, 0, 0];
  let covered = 0;
  for (let sy = 0; sy < samples; sy++) {
    for (let sx = 0; sx < samples; sx++) {
      const c = sample((x + (sx + 0.5) / samples) * scale, (y + (sy + 0.5) / samples) * scale);
      if (c) {
        for (let k = 0; k < 3; k++) sum[k] += c[k];
        covered += 1;
      }
    }
  }
  const rgb = sum.map((v) => (covered ? Math.round(v / covered) : 0));
  return [...rgb, Math.round((255 * covered) / (samples * samples))];
}
