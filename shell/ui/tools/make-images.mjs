// Draws the product's pictures (icons, logos, background, dashboard animation) in headless Chromium
// and writes them as PNG, JPEG, GIF, ICO and ICNS files. Run by hand when the artwork changes:
//   node tools/make-images.mjs
import { mkdirSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
const ui = join(here, '..');
const pub = join(ui, 'public');
const icons = join(ui, 'icons');

const CUBE = `
  <defs>
    <linearGradient id="bg" x1="0" y1="0" x2="1" y2="1">
      <stop offset="0" stop-color="#1d2021"/><stop offset="1" stop-color="#0b0c0d"/>
    </linearGradient>
    <linearGradient id="top" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#8ef0b5"/><stop offset="1" stop-color="#57d68d"/></linearGradient>
    <linearGradient id="left" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#34d399"/><stop offset="1" stop-color="#1f9e6a"/></linearGradient>
    <linearGradient id="right" x1="0" y1="0" x2="0" y2="1"><stop offset="0" stop-color="#22d3ee"/><stop offset="1" stop-color="#0e8fa8"/></linearGradient>
    <radialGradient id="glow" cx=".5" cy=".42" r=".55"><stop offset="0" stop-color="#57d68d" stop-opacity=".28"/><stop offset="1" stop-color="#57d68d" stop-opacity="0"/></radialGradient>
  </defs>`;

function cubeMark(cx, cy, s) {
  const h = s * 0.866;
  const top = `${cx},${cy - s} ${cx + h},${cy - s / 2} ${cx},${cy} ${cx - h},${cy - s / 2}`;
  const left = `${cx - h},${cy - s / 2} ${cx},${cy} ${cx},${cy + s} ${cx - h},${cy + s / 2}`;
  const right = `${cx + h},${cy - s / 2} ${cx},${cy} ${cx},${cy + s} ${cx + h},${cy + s / 2}`;
  const gap = s * 0.06;
  return `<g stroke="#0f1011" stroke-width="${gap}" stroke-linejoin="round">
    <polygon points="${top}" fill="url(#top)"/><polygon points="${left}" fill="url(#left)"/><polygon points="${right}" fill="url(#right)"/></g>`;
}

const appIcon = (size) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 1024 1024">${CUBE}
  <rect x="40" y="40" width="944" height="944" rx="210" fill="url(#bg)"/>
  <rect x="40" y="40" width="944" height="944" rx="210" fill="url(#glow)"/>
  <rect x="41" y="41" width="942" height="942" rx="209" fill="none" stroke="#ffffff" stroke-opacity=".08" stroke-width="3"/>
  ${cubeMark(512, 520, 270)}</svg>`;

const logo = (size) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 1024 1024">${CUBE}
  <rect x="0" y="0" width="1024" height="1024" rx="230" fill="url(#bg)"/>${cubeMark(512, 520, 300)}</svg>`;

const olvanor = (size) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}" viewBox="0 0 256 256">
  <defs><linearGradient id="o" x1="0" y1="0" x2="1" y2="1"><stop offset="0" stop-color="#f4f4f5"/><stop offset="1" stop-color="#a1a1aa"/></linearGradient></defs>
  <rect width="256" height="256" rx="60" fill="#18181b"/>
  <circle cx="128" cy="128" r="70" fill="none" stroke="url(#o)" stroke-width="26"/>
  <circle cx="178" cy="78" r="18" fill="#57d68d"/></svg>`;

function isoGrid(w, h, step, color, opacity) {
  let lines = '';
  for (let x = -h * 2; x < w + h * 2; x += step) {
    lines += `<line x1="${x}" y1="0" x2="${x + h * 1.732}" y2="${h}"/><line x1="${x}" y1="0" x2="${x - h * 1.732}" y2="${h}"/>`;
  }
  return `<g stroke="${color}" stroke-opacity="${opacity}" stroke-width="1">${lines}</g>`;
}

const background = `<svg xmlns="http://www.w3.org/2000/svg" width="1920" height="1200" viewBox="0 0 1920 1200">
  <defs>
    <radialGradient id="g1" cx=".22" cy=".18" r=".6"><stop offset="0" stop-color="#57d68d" stop-opacity=".22"/><stop offset="1" stop-color="#57d68d" stop-opacity="0"/></radialGradient>
    <radialGradient id="g2" cx=".85" cy=".9" r=".65"><stop offset="0" stop-color="#22d3ee" stop-opacity=".16"/><stop offset="1" stop-color="#22d3ee" stop-opacity="0"/></radialGradient>
    <radialGradient id="v" cx=".5" cy=".5" r=".75"><stop offset=".55" stop-color="#000" stop-opacity="0"/><stop offset="1" stop-color="#000" stop-opacity=".55"/></radialGradient>
  </defs>
  <rect width="1920" height="1200" fill="#0c0d0e"/>
  ${isoGrid(1920, 1200, 96, '#ffffff', 0.035)}
  <rect width="1920" height="1200" fill="url(#g1)"/><rect width="1920" height="1200" fill="url(#g2)"/><rect width="1920" height="1200" fill="url(#v)"/></svg>`;

async function renderPng(page, svg, w, h, type = 'png') {
  await page.setViewportSize({ width: w, height: h });
  await page.setContent(`<html><body style="margin:0;background:transparent">${svg}</body></html>`);
  return page.screenshot({ type, omitBackground: type === 'png', quality: type === 'jpeg' ? 86 : undefined, clip: { x: 0, y: 0, width: w, height: h } });
}

// GIF writer: global 256-colour palette (6x7x6 colour cube plus greys) and LZW-compressed frames.
function buildPalette() {
  const pal = [];
  for (let r = 0; r < 6; r++) for (let g = 0; g < 7; g++) for (let b = 0; b < 6; b++) pal.push([Math.round((r * 255) / 5), Math.round((g * 255) / 6), Math.round((b * 255) / 5)]);
  while (pal.length < 256) {
    const v = Math.round(((pal.length - 252) * 255) / 4);
    pal.push([v, v, v]);
  }
  return pal;
}
function quantize(rgba, pal) {
  const out = new Uint8Array(rgba.length / 4);
  const cache = new Map();
  for (let i = 0; i < out.length; i++) {
    const r = rgba[i * 4], g = rgba[i * 4 + 1], b = rgba[i * 4 + 2];
    const key = (r << 16) | (g << 8) | b;
    let idx = cache.get(key);
    if (idx === undefined) {
      let best = 1e9;
      idx = 0;
      for (let p = 0; p < pal.length; p++) {
        const d = (pal[p][0] - r) ** 2 + (pal[p][1] - g) ** 2 + (pal[p][2] - b) ** 2;
        if (d < best) { best = d; idx = p; }
      }
      cache.set(key, idx);
    }
    out[i] = idx;
  }
  return out;
}
function lzw(indices, minCodeSize) {
  const bytes = [];
  let cur = 0, bits = 0;
  const emit = (code, size) => {
    cur |= code << bits;
    bits += size;
    while (bits >= 8) { bytes.push(cur & 0xff); cur >>= 8; bits -= 8; }
  };
  const clear = 1 << minCodeSize, end = clear + 1;
  let size = minCodeSize + 1, next = end + 1;
  let dict = new Map();
  emit(clear, size);
  let prefix = indices[0];
  for (let i = 1; i < indices.length; i++) {
    const k = indices[i];
    const key = prefix * 256 + k;
    const found = dict.get(key);
    if (found !== undefined) { prefix = found; continue; }
    emit(prefix, size);
    if (next < 4096) {
      dict.set(key, next++);
      if (next > (1 << size) && size < 12) size++;
    } else {
      emit(clear, size);
      dict = new Map(); size = minCodeSize + 1; next = end + 1;
    }
    prefix = k;
  }
  emit(prefix, size);
  emit(end, size);
  if (bits > 0) bytes.push(cur & 0xff);
  return bytes;
}
function encodeGif(w, h, frames, delayCs) {
  const pal = buildPalette();
  const out = [];
  const u16 = (v) => out.push(v & 0xff, (v >> 8) & 0xff);
  out.push(...Buffer.from('GIF89a'));
  u16(w); u16(h); out.push(0xf7, 0, 0);
  for (const [r, g, b] of pal) out.push(r, g, b);
  out.push(0x21, 0xff, 0x0b, ...Buffer.from('NETSCAPE2.0'), 3, 1, 0, 0, 0);
  for (const rgba of frames) {
    out.push(0x21, 0xf9, 4, 0, delayCs & 0xff, delayCs >> 8, 0, 0);
    out.push(0x2c); u16(0); u16(0); u16(w); u16(h); out.push(0);
    out.push(8);
    const data = lzw(quantize(rgba, pal), 8);
    for (let i = 0; i < data.length; i += 255) {
      const chunk = data.slice(i, i + 255);
      out.push(chunk.length, ...chunk);
    }
    out.push(0);
  }
  out.push(0x3b);
  return Buffer.from(out);
}

function ico(pngs) {
  const header = Buffer.alloc(6 + 16 * pngs.length);
  header.writeUInt16LE(0, 0); header.writeUInt16LE(1, 2); header.writeUInt16LE(pngs.length, 4);
  let offset = header.length;
  pngs.forEach(({ size, data }, i) => {
    const e = 6 + i * 16;
    header.writeUInt8(size >= 256 ? 0 : size, e); header.writeUInt8(size >= 256 ? 0 : size, e + 1);
    header.writeUInt16LE(1, e + 4); header.writeUInt16LE(32, e + 6);
    header.writeUInt32LE(data.length, e + 8); header.writeUInt32LE(offset, e + 12);
    offset += data.length;
  });
  return Buffer.concat([header, ...pngs.map((p) => p.data)]);
}

function icns(entries) {
  const parts = entries.map(({ type, data }) => {
    const h = Buffer.alloc(8);
    h.write(type, 0, 'ascii'); h.writeUInt32BE(data.length + 8, 4);
    return Buffer.concat([h, data]);
  });
  const body = Buffer.concat(parts);
  const h = Buffer.alloc(8);
  h.write('icns', 0, 'ascii'); h.writeUInt32BE(body.length + 8, 4);
  return Buffer.concat([h, body]);
}

const browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: ['--no-sandbox', '--disable-gpu'] });
const page = await browser.newPage({ deviceScaleFactor: 1 });
const write = (path, data) => { mkdirSync(dirname(path), { recursive: true }); writeFileSync(path, data); };

const icon512 = await renderPng(page, appIcon(512), 512, 512);
write(join(pub, 'app-icon.png'), icon512);
write(join(pub, 'favicon.png'), icon512);
write(join(pub, 'tessaryn-favicon-20260802.png'), icon512);
const icon32 = await renderPng(page, appIcon(32), 32, 32);
const icon16 = await renderPng(page, appIcon(16), 16, 16);
const icon48 = await renderPng(page, appIcon(48), 48, 48);
write(join(pub, 'favicon.ico'), ico([{ size: 16, data: icon16 }, { size: 32, data: icon32 }, { size: 48, data: icon48 }]));
write(join(pub, 'assets', 'logo.png'), await renderPng(page, logo(128), 128, 128));
write(join(pub, 'logo_olvanor.png'), await renderPng(page, olvanor(128), 128, 128));
write(join(pub, 'assets', 'bg.jpg'), await renderPng(page, background, 1920, 1200, 'jpeg'));

const icon128 = await renderPng(page, appIcon(128), 128, 128);
const icon256 = await renderPng(page, appIcon(256), 256, 256);
write(join(icons, '32x32.png'), icon32);
write(join(icons, '128x128.png'), icon128);
write(join(icons, '128x128@2x.png'), icon256);
write(join(icons, 'icon.png'), icon512);
write(join(icons, 'icon.ico'), ico([{ size: 16, data: icon16 }, { size: 32, data: icon32 }, { size: 48, data: icon48 }, { size: 256, data: icon256 }]));
write(join(icons, 'icon.icns'), icns([{ type: 'ic07', data: icon128 }, { type: 'ic08', data: icon256 }, { type: 'ic09', data: icon512 }]));
// The default window icon: 32 x 32 RGBA, 4096 raw bytes.
await page.setViewportSize({ width: 32, height: 32 });
await page.setContent(`<canvas id="c" width="32" height="32"></canvas><img id="i" src="data:image/png;base64,${icon32.toString('base64')}">`);
const raw = await page.evaluate(async () => {
  const img = document.getElementById('i');
  await img.decode();
  const ctx = document.getElementById('c').getContext('2d');
  ctx.drawImage(img, 0, 0);
  return Array.from(ctx.getImageData(0, 0, 32, 32).data);
});
write(join(icons, 'window-icon-32x32.rgba'), Buffer.from(raw));

// Dashboard animation: isometric cubes that light up in a travelling wave.
const W = 480, H = 300, FRAMES = 24;
await page.setViewportSize({ width: W, height: H });
await page.setContent(`<canvas id="c" width="${W}" height="${H}"></canvas>`);
const frames = [];
for (let f = 0; f < FRAMES; f++) {
  const data = await page.evaluate(({ f, W, H, FRAMES }) => {
    const ctx = document.getElementById('c').getContext('2d');
    ctx.fillStyle = '#121314';
    ctx.fillRect(0, 0, W, H);
    const s = 26, hgt = s * 0.866;
    const phase = (f / FRAMES) * Math.PI * 2;
    for (let row = -1; row < 10; row++) {
      for (let col = -1; col < 12; col++) {
        const cx = col * hgt * 2 + (row % 2 ? hgt : 0);
        const cy = row * s * 1.5;
        const d = Math.hypot(cx - W / 2, cy - H / 2) / 60;
        const lift = (Math.sin(phase - d) + 1) / 2;
        const y = cy - lift * 10;
        const a = 0.18 + lift * 0.82;
        const face = (pts, color) => { ctx.beginPath(); ctx.moveTo(pts[0], pts[1]); for (let i = 2; i < pts.length; i += 2) ctx.lineTo(pts[i], pts[i + 1]); ctx.closePath(); ctx.fillStyle = color; ctx.fill(); };
        const mix = (c1, c2, t) => `rgb(${c1.map((v, i) => Math.round(v + (c2[i] - v) * t)).join(',')})`;
        const base = [28, 31, 32];
        face([cx, y - s, cx + hgt, y - s / 2, cx, y, cx - hgt, y - s / 2], mix(base, [87, 214, 141], a));
        face([cx - hgt, y - s / 2, cx, y, cx, y + s, cx - hgt, y + s / 2], mix(base, [52, 211, 153], a * 0.7));
        face([cx + hgt, y - s / 2, cx, y, cx, y + s, cx + hgt, y + s / 2], mix(base, [34, 211, 238], a * 0.6));
      }
    }
    return Array.from(ctx.getImageData(0, 0, W, H).data);
  }, { f, W, H, FRAMES });
  frames.push(Uint8Array.from(data));
}
write(join(pub, 'assets', 'animation.gif'), encodeGif(W, H, frames, 8));
await browser.close();
console.log('images written');
