// Draws the 256 x 256 application icon (the mark on its tile) into src/generated/ at build time,
// from the same strokes the page draws, so no picture file is kept in the repository.
import { deflateSync } from "node:zlib";
import { existsSync, mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const outPath = join(here, "..", "src", "generated", "128x128@2x.png");
const markPath = join(here, "..", "src", "ui", "mark.ts");
const mtime = (p) => statSync(p).mtimeMs;
if (existsSync(outPath) && mtime(outPath) >= Math.max(mtime(markPath), mtime(fileURLToPath(import.meta.url)))) {
  process.exit(0);
}
const markSource = readFileSync(join(here, "..", "src", "ui", "mark.ts"), "utf8");
const path = (name) => {
  const m = markSource.match(new RegExp(`${name} = "([^"]+)"`));
  if (!m) throw new Error(`make-icon: ${name} not found`);
  return m[1];
};

// Flattens an absolute path of M, H, V, L and Q commands into points.
function flatten(d) {
  const tokens = d.match(/[MHVLQ]|-?\d+(?:\.\d+)?/g);
  const points = [];
  let i = 0;
  let x = 0;
  let y = 0;
  let cmd = "";
  const num = () => Number(tokens[i++]);
  while (i < tokens.length) {
    if (/[MHVLQ]/.test(tokens[i])) cmd = tokens[i++];
    if (cmd === "M" || cmd === "L") [x, y] = [num(), num()];
    else if (cmd === "H") x = num();
    else if (cmd === "V") y = num();
    else if (cmd === "Q") {
      const [cx, cy, ex, ey] = [num(), num(), num(), num()];
      for (let s = 1; s <= 24; s++) {
        const t = s / 24;
        const u = 1 - t;
        points.push([u * u * x + 2 * u * t * cx + t * t * ex, u * u * y + 2 * u * t * cy + t * t * ey]);
      }
      [x, y] = [ex, ey];
      continue;
    }
    points.push([x, y]);
  }
  return points;
}

function distanceToPolyline(px, py, pts) {
  let best = Infinity;
  for (let k = 1; k < pts.length; k++) {
    const [ax, ay] = pts[k - 1];
    const [bx, by] = pts[k];
    const dx = bx - ax;
    const dy = by - ay;
    const len = dx * dx + dy * dy;
    const t = len === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / len));
    const ex = ax + t * dx - px;
    const ey = ay + t * dy - py;
    best = Math.min(best, ex * ex + ey * ey);
  }
  return Math.sqrt(best);
}

const hex = (h) => [1, 3, 5].map((o) => parseInt(h.slice(o, o + 2), 16));
function gradient(stops, t) {
  const c = Math.max(0, Math.min(1, t));
  for (let k = 1; k < stops.length; k++) {
    const [o0, c0] = stops[k - 1];
    const [o1, c1] = stops[k];
    if (c <= o1) {
      const f = o1 === o0 ? 0 : (c - o0) / (o1 - o0);
      return c0.map((v, j) => v + (c1[j] - v) * f);
    }
  }
  return stops[stops.length - 1][1];
}

const LEFT = [[0, hex("#4ADE80")], [0.5, hex("#25D366")], [1, hex("#1DA851")]];
const RIGHT = [[0, hex("#C8F27A")], [0.5, hex("#A8EC7E")], [1, hex("#4ADE80")]];
const TILE = [[0, hex("#10221A")], [0.55, hex("#08140F")], [1, hex("#06100C")]];
const left = flatten(path("MARK_LEFT_STROKE"));
const right = flatten(path("MARK_RIGHT_STROKE"));

function inTile(x, y) {
  const [x0, y0, side, r] = [100, 100, 824, 185];
  const cx = Math.max(x0 + r, Math.min(x0 + side - r, x));
  const cy = Math.max(y0 + r, Math.min(y0 + side - r, y));
  return (x - cx) ** 2 + (y - cy) ** 2 <= r * r && x >= x0 && x <= x0 + side && y >= y0 && y <= y0 + side;
}

const SIZE = 256;
const SS = 4;
const scale = 824 / SIZE;
const rows = Buffer.alloc(SIZE * (SIZE * 4 + 1));
for (let py = 0; py < SIZE; py++) {
  rows[py * (SIZE * 4 + 1)] = 0;
  for (let px = 0; px < SIZE; px++) {
    const acc = [0, 0, 0, 0];
    for (let sy = 0; sy < SS; sy++) {
      for (let sx = 0; sx < SS; sx++) {
        const x = 100 + (px + (sx + 0.5) / SS) * scale;
        const y = 100 + (py + (sy + 0.5) / SS) * scale;
        let color = null;
        if (inTile(x, y)) color = gradient(TILE, (y - 100) / 824);
        if (distanceToPolyline(x, y, left) <= 54) color = gradient(LEFT, (y - 222) / 532);
        if (distanceToPolyline(x, y, right) <= 54) color = gradient(RIGHT, (y - 222) / 532);
        if (color) {
          acc[0] += color[0];
          acc[1] += color[1];
          acc[2] += color[2];
          acc[3] += 1;
        }
      }
    }
    const o = py * (SIZE * 4 + 1) + 1 + px * 4;
    const n = acc[3];
    rows[o] = n ? Math.round(acc[0] / n) : 0;
    rows[o + 1] = n ? Math.round(acc[1] / n) : 0;
    rows[o + 2] = n ? Math.round(acc[2] / n) : 0;
    rows[o + 3] = Math.round((n / (SS * SS)) * 255);
  }
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
function crc32(buf) {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
function chunk(type, data) {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, "ascii"), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([len, body, crc]);
}
const ihdr = Buffer.alloc(13);
ihdr.writeUInt32BE(SIZE, 0);
ihdr.writeUInt32BE(SIZE, 4);
ihdr[8] = 8; // bit depth
ihdr[9] = 6; // RGBA
const png = Buffer.concat([
  Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
  chunk("IHDR", ihdr),
  chunk("IDAT", deflateSync(rows, { level: 9 })),
  chunk("IEND", Buffer.alloc(0)),
]);
mkdirSync(dirname(outPath), { recursive: true });
if (!existsSync(outPath) || !readFileSync(outPath).equals(png)) writeFileSync(outPath, png);
