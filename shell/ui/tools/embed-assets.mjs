// Turns the built page into the C++ table the desktop shell compiles in:
// path -> Brotli-compressed bytes, MIME type and original size; identical files share one blob.
//   node tools/embed-assets.mjs <dist folder> <output .cpp>
import { createHash } from 'node:crypto';
import { mkdirSync, readdirSync, readFileSync, statSync, writeFileSync, renameSync } from 'node:fs';
import { dirname, extname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';

const MIME = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.map': 'application/json',
  '.txt': 'text/plain; charset=utf-8',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.jpg': 'image/jpeg',
  '.jpeg': 'image/jpeg',
  '.gif': 'image/gif',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff': 'font/woff',
  '.woff2': 'font/woff2',
  '.wasm': 'application/wasm',
};

export function mimeOf(path) {
  return MIME[extname(path).toLowerCase()] ?? 'application/octet-stream';
}

function walk(dir) {
  const out = [];
  for (const name of readdirSync(dir).sort()) {
    const full = join(dir, name);
    if (statSync(full).isDirectory()) out.push(...walk(full));
    else out.push(full);
  }
  return out;
}

function cString(text) {
  return JSON.stringify(text);
}

function byteLines(buffer) {
  const lines = [];
  for (let i = 0; i < buffer.length; i += 24) {
    lines.push(
      '    ' +
        Array.from(buffer.subarray(i, i + 24))
          .map((b) => `0x${b.toString(16).padStart(2, '0')}`)
          .join(','),
    );
  }
  return lines.join(',\n');
}

export function buildTable(dist) {
  const files = walk(dist).map((full) => ({ path: '/' + relative(dist, full).split(sep).join('/'), data: readFileSync(full) }));
  if (!files.some((f) => f.path === '/index.html')) throw new Error(`no index.html in ${dist}`);
  const blobs = [];
  const byHash = new Map();
  const entries = files
    .sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0))
    .map((f) => {
      const hash = createHash('sha256').update(f.data).digest('hex');
      let blob = byHash.get(hash);
      if (blob === undefined) {
        const compressed = brotliCompressSync(f.data, {
          params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: f.data.length },
        });
        blob = blobs.length;
        blobs.push(compressed);
        byHash.set(hash, blob);
      }
      return { path: f.path, mime: mimeOf(f.path), blob, size: f.data.length };
    });
  return { entries, blobs };
}

export function renderCpp({ entries, blobs }) {
  const parts = [];
  parts.push('// Generated from the built web UI by shell/ui/tools/embed-assets.mjs. Do not edit.');
  parts.push('#include "embedded_assets_data.h"', '', 'namespace tessaryn::ui_assets::detail {', '');
  blobs.forEach((blob, i) => {
    parts.push(`static const unsigned char kBlob${i}[] = {\n${byteLines(blob)}\n};`);
  });
  parts.push('', 'const Blob kBlobs[] = {');
  blobs.forEach((blob, i) => parts.push(`    {kBlob${i}, ${blob.length}},`));
  parts.push('};', `const std::size_t kBlobCount = ${blobs.length};`, '');
  parts.push('// Sorted by path.', 'const Entry kEntries[] = {');
  for (const e of entries) parts.push(`    {${cString(e.path)}, ${cString(e.mime)}, ${e.blob}, ${e.size}},`);
  parts.push('};', `const std::size_t kEntryCount = ${entries.length};`, '', '}  // namespace tessaryn::ui_assets::detail', '');
  return parts.join('\n');
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const [dist, out] = process.argv.slice(2);
  if (!dist || !out) {
    console.error('usage: embed-assets.mjs <dist folder> <output .cpp>');
    process.exit(2);
  }
  const table = buildTable(dist);
  mkdirSync(dirname(out), { recursive: true });
  writeFileSync(`${out}.tmp`, renderCpp(table));
  renameSync(`${out}.tmp`, out);
  console.log(`embedded ${table.entries.length} files in ${table.blobs.length} blobs -> ${out}`);
}
