// User records as front-matter Markdown files: <Library>/<collection>/[<scope>/]<id>.md. The header
// holds every field but the body (`content`; `notesBody` for commands) in YAML 1.2 core schema, so
// times stay text. Files are read afresh on every call: an imported or hand-placed file shows at once.
'use strict';

const fs = require('fs');
const path = require('path');
const YAML = require('yaml');
const { writeFileAtomic, writeFilesAtomic } = require('./files');

const COLLECTIONS = ['knowledge', 'chunks', 'commands', 'notes'];

function bodyField(collection) {
  return collection === 'commands' ? 'notesBody' : 'content';
}

// An id may become a file name: no "/", "\", NUL or control characters, no leading ".", at most 200 bytes.
function isValidId(id) {
  return typeof id === 'string' && id.length > 0 && Buffer.byteLength(id, 'utf8') <= 200 && !id.startsWith('.') &&
    !/[/\\\u0000-\u001f\u007f]/.test(id);
}

function isValidScope(scope) {
  return typeof scope === 'string' && /^[A-Za-z0-9_.-]{1,128}$/.test(scope) && scope !== '.' && scope !== '..';
}

// The headers the node writes itself are mostly names, times, numbers and short words: for those the
// YAML library's output is one `key: value` line per field (lists as `  - item` lines, an empty one as
// `[]`), and it reads such lines back as written. Both are done here directly when every field is of
// that kind (anything else: the library, for the whole header). A word is text the library neither
// quotes nor reads as another type.
const PLAIN_KEY = /^[a-z_][a-z0-9_]*$/;
const PLAIN_WORD = /^[A-Za-z0-9_][A-Za-z0-9_ .:+/()-]*$/;
const NOT_A_WORD = /^(?:null|Null|NULL|true|True|TRUE|false|False|FALSE)$|^[-+]?[0-9]+$|^0x[0-9a-fA-F]+$|^0o[0-7]+$|^[-+]?(?:\.[0-9]+|[0-9]+(?:\.[0-9]*)?)(?:[eE][-+]?[0-9]+)?$|: |:$| $|  /;
const PLAIN_INTEGER = /^(?:0|-?[1-9][0-9]{0,14})$/;

function isWord(text) {
  return PLAIN_WORD.test(text) && !NOT_A_WORD.test(text);
}

// The line form of a scalar; undefined when the library is needed.
function scalarText(v) {
  if (v === null) return 'null';
  if (v === true || v === false) return String(v);
  if (typeof v === 'number') return Number.isSafeInteger(v) && !Object.is(v, -0) ? String(v) : undefined;
  if (v === '') return '""';
  return typeof v === 'string' && isWord(v) ? v : undefined;
}

function scalarValue(text) {
  if (text === 'null') return null;
  if (text === 'true' || text === 'false') return text === 'true';
  if (text === '""') return '';
  if (PLAIN_INTEGER.test(text)) return Number(text);
  return isWord(text) ? text : undefined;
}

function plainHeaderText(header) {
  let out = '';
  for (const [key, v] of Object.entries(header)) {
    if (!PLAIN_KEY.test(key) || NOT_A_WORD.test(key) || key === '__proto__') return undefined;
    if (Array.isArray(v)) {
      if (v.length === 0) { out += `${key}: []\n`; continue; }
      out += `${key}:\n`;
      for (const item of v) {
        const text = scalarText(item);
        if (text === undefined) return undefined;
        out += `  - ${text}\n`;
      }
      continue;
    }
    const text = scalarText(v);
    if (text === undefined) return undefined;
    out += `${key}: ${text}\n`;
  }
  return out;
}

// The header of lines[from, to) read as plainHeaderText writes it; undefined for any other line.
function plainHeader(lines, from, to) {
  const header = {};
  let list = null;
  for (let i = from; i < to; i++) {
    const line = lines[i];
    if (list && line.startsWith('  - ')) {
      const v = scalarValue(line.slice(4));
      if (v === undefined) return undefined;
      list.push(v);
      continue;
    }
    if (list && list.length === 0) return undefined;  // "key:" with no items is not a list
    list = null;
    const colon = line.indexOf(':');
    const key = line.slice(0, colon);
    if (colon <= 0 || !PLAIN_KEY.test(key) || NOT_A_WORD.test(key) || key === '__proto__' || Object.hasOwn(header, key)) return undefined;
    const rest = line.slice(colon + 1);
    if (rest === '') {
      list = header[key] = [];
    } else if (rest === ' []') {
      header[key] = [];
    } else {
      const v = rest.startsWith(' ') ? scalarValue(rest.slice(1)) : undefined;
      if (v === undefined) return undefined;
      header[key] = v;
    }
  }
  if (list && list.length === 0) return undefined;
  return header;
}

// Splits a front-matter text: {header} for a header that parses as a mapping, {header: {}} without
// front matter, {broken: true} when the text starts with "---" but its header does not parse.
function parseFrontMatter(text) {
  if (!text.startsWith('---')) return { header: {}, body: text };
  const lines = text.split('\n');
  if (lines[0].replace(/\r$/, '') !== '---') return { header: {}, body: text };
  let end = -1;
  for (let i = 1; i < lines.length; i++) {
    if (lines[i].replace(/\r$/, '') === '---') { end = i; break; }
  }
  if (end < 0) return { broken: true, body: text };
  let header = lines[0] === '---' ? plainHeader(lines, 1, end) : undefined;
  if (header === undefined) {
    try {
      header = YAML.parse(lines.slice(1, end).join('\n'), { schema: 'core' });
    } catch {
      return { broken: true, body: text };
    }
  }
  if (header === null || header === undefined) header = {};
  if (typeof header !== 'object' || Array.isArray(header)) return { broken: true, body: text };
  return { header, body: lines.slice(end + 1).join('\n') };
}

function renderFrontMatter(header, body) {
  const plain = plainHeaderText(header);
  const yaml = plain !== undefined ? plain : Object.keys(header).length ? YAML.stringify(header, { schema: 'core', lineWidth: 0 }) : '';
  return `---\n${yaml}---\n${body}`;
}

// Parsed files by path (shared, never changed by callers: updates build new objects), each kept with the identity of the file it came from (inode, size, change and
// modification times in nanoseconds): a file changed by anyone is read again, an unchanged one is not
// parsed twice.
// A copy of a parsed header whose texts are its own. The parser's texts are slices of the file's
// whole text, and a slice keeps all of that text alive: a header kept in the cache of parsed files
// held its file once more, besides its body (about three times what its fields take).
function ownStrings(value) {
  if (typeof value === 'string') return value.length < 13 ? value : JSON.parse(JSON.stringify(value));
  if (Array.isArray(value)) return value.map(ownStrings);
  if (value !== null && typeof value === 'object' && Object.getPrototypeOf(value) === Object.prototype) {
    return Object.fromEntries(Object.keys(value).map((key) => [key, ownStrings(value[key])]));
  }
  return value;
}

class ParsedFiles {
  constructor(limit = 20000) {
    this.limit = limit;
    this.map = new Map();
  }
  get(file, stat) {
    const hit = this.map.get(file);
    return hit && hit.key === ParsedFiles.key(stat) ? hit.record : undefined;
  }
  set(file, stat, record) {
    if (this.map.size >= this.limit) this.map.clear();
    this.map.set(file, { key: ParsedFiles.key(stat), record });
  }
  drop(file) { this.map.delete(file); }
  // One flat text (a template of four numbers is kept as a tree of pieces, several times its length).
  static key(stat) { return [stat.ino, stat.size, stat.mtimeNs, stat.ctimeNs].join(':'); }
}

class RecordStore {
  constructor(libraryRoot) {
    this.root = libraryRoot;
    this.parsed = new ParsedFiles();
  }

  folder(collection, scope) {
    const base = path.join(this.root, collection);
    return scope ? path.join(base, scope) : base;
  }

  file(collection, scope, id) {
    return path.join(this.folder(collection, scope), `${id}.md`);
  }

  // One record from its file; null when there is none. `source` is "user" for every file here.
  read(collection, scope, id) {
    const file = this.file(collection, scope, id);
    let stat;
    let text;
    try {
      stat = fs.statSync(file, { bigint: true });
      if (!stat.isFile()) return null;
      const cached = this.parsed.get(file, stat);
      if (cached) return cached;
      text = fs.readFileSync(file, 'utf8');
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'EISDIR' || err.code === 'ENOTDIR') return null;
      throw err;
    }
    const record = this.fromText(collection, id, text);
    this.parsed.set(file, stat, record);
    return record;
  }

  fromText(collection, id, text) {
    const parsed = parseFrontMatter(text);
    const record = ownStrings(parsed.header || {});
    record.id = id;
    record.source = 'user';
    record[bodyField(collection)] = parsed.body;
    if (parsed.broken) Object.defineProperty(record, 'unreadableHeader', { value: true, enumerable: false });
    return record;
  }

  // The scope's records, by created_at, then id.
  list(collection, scope) {
    let names;
    try {
      names = fs.readdirSync(this.folder(collection, scope), { withFileTypes: true });
    } catch (err) {
      if (err.code === 'ENOENT') return [];
      throw err;
    }
    const out = [];
    for (const dirent of names) {
      if (!dirent.isFile() || !dirent.name.endsWith('.md') || dirent.name.startsWith('.')) continue;
      const id = dirent.name.slice(0, -3);
      if (!isValidId(id)) continue;
      try {
        const record = this.read(collection, scope, id);
        if (record) out.push(record);
      } catch { /* a file that cannot be read is left out */ }
    }
    out.sort((a, b) => {
      const ca = String(a.created_at ?? ''), cb = String(b.created_at ?? '');
      if (ca !== cb) return ca < cb ? -1 : 1;
      return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
    });
    return out;
  }

  render(collection, record) {
    const field = bodyField(collection);
    const header = {};
    for (const [k, v] of Object.entries(record)) if (k !== field && v !== undefined) header[k] = v;
    const body = typeof record[field] === 'string' ? record[field] : record[field] == null ? '' : String(record[field]);
    return renderFrontMatter(header, body);
  }

  write(collection, scope, record) {
    const file = this.file(collection, scope, record.id);
    this.parsed.drop(file);
    writeFileAtomic(file, this.render(collection, record));
  }

  // The identity of a record's file as it is now (see ParsedFiles); null when there is none.
  fileKey(collection, scope, id) {
    try {
      return ParsedFiles.key(fs.statSync(this.file(collection, scope, id), { bigint: true }));
    } catch (err) {
      if (err.code === 'ENOENT' || err.code === 'ENOTDIR') return null;
      throw err;
    }
  }

  // Writes many records of one scope together (files.writeFilesAtomic). Each item: {record, key}: the
  // record is placed only while its file is still as `key` says (null: no file; a key: the file read
  // before), else it is left out with a 409. Answers one outcome per item: null, or its Error.
  async writeMany(collection, scope, items) {
    const changed = (status, text) => Object.assign(new Error(text), { status });
    const files = items.map(({ record, key }) => {
      const file = this.file(collection, scope, record.id);
      this.parsed.drop(file);
      return {
        file,
        data: this.render(collection, record),
        ready: () => {
          const now = this.fileKey(collection, scope, record.id);
          if (now === key) return null;
          return key === null ? changed(409, 'Record already exists') : changed(409, 'Record changed meanwhile; send the update again');
        },
      };
    });
    const outcomes = await writeFilesAtomic(files);
    for (const f of files) this.parsed.drop(f.file);
    return outcomes;
  }

  remove(collection, scope, id) {
    try {
      this.parsed.drop(this.file(collection, scope, id));
      fs.unlinkSync(this.file(collection, scope, id));
      return true;
    } catch (err) {
      if (err.code === 'ENOENT') return false;
      throw err;
    }
  }
}

module.exports = { COLLECTIONS, RecordStore, bodyField, isValidId, isValidScope, parseFrontMatter, renderFrontMatter };
