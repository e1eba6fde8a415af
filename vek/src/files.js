// File primitives of the node's storage: whole-file writes (temporary file, fsync, rename), JSON and
// JSON-lines files, the local secret.
'use strict';

const crypto = require('crypto');
const { execFile } = require('child_process');
const fs = require('fs');
const path = require('path');

// Writes `data` to `file` whole: a temporary file beside it, fsync, rename, then fsync of the folder.
function writeFileAtomic(file, data, mode = 0o644) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const tmp = tmpFileOf(file);
  const fd = fs.openSync(tmp, 'wx', mode);
  try {
    fs.writeSync(fd, data);
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
  try {
    fs.renameSync(tmp, file);
  } catch (err) {
    fs.rmSync(tmp, { force: true });
    throw err;
  }
  fsyncFolder(path.dirname(file));
}

function tmpFileOf(file) {
  return path.join(path.dirname(file), `.${path.basename(file)}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
}

function removeQuietly(file) {
  try { fs.rmSync(file, { force: true }); } catch { /* nothing there to remove */ }
}

function fsyncFolder(folder) {
  try {
    const dfd = fs.openSync(folder, 'r');
    try { fs.fsyncSync(dfd); } finally { fs.closeSync(dfd); }
  } catch { /* a folder that cannot be opened for fsync still holds the renamed files */ }
}

// One sync of the file systems holding `folders` (`sync -f`, syncfs(2)): the bytes of every file
// written there are on disk. False where it cannot run.
function syncFileSystems(folders) {
  return new Promise((resolve) => {
    execFile('sync', ['-f', ...folders], { timeout: 300000, env: { PATH: process.env.PATH || '/usr/bin:/bin' } },
      (err) => resolve(!err));
  });
}

// Writes many files whole, as writeFileAtomic writes one, at the cost of a few syncs for the lot: every
// temporary file first, then one sync of their file systems (each file's fsync where that cannot run),
// then each renamed into place and each folder fsynced once. `items`: {file, data, ready}; `ready()`,
// called just before the rename with nothing else running between, may answer an Error that keeps
// that file from being placed (a record made or changed meanwhile). Answers one outcome per item, in
// order: null for a file placed, else its Error; no temporary file stays behind.
async function writeFilesAtomic(items, mode = 0o644) {
  const outcomes = items.map(() => null);
  const staged = [];
  const made = new Set();
  const base = `${process.pid}.${crypto.randomBytes(6).toString('hex')}`;
  items.forEach((item, i) => {
    const folder = path.dirname(item.file);
    const tmp = path.join(folder, `.${path.basename(item.file)}.${base}.${i}.tmp`);
    try {
      if (!made.has(folder)) {
        fs.mkdirSync(folder, { recursive: true });
        made.add(folder);
      }
      fs.writeFileSync(tmp, item.data, { flag: 'wx', mode });
      staged.push({ i, tmp });
    } catch (err) {
      removeQuietly(tmp);
      outcomes[i] = err;
    }
  });
  const folders = [...new Set(staged.map(({ i }) => path.dirname(items[i].file)))];
  if (staged.length && !(await syncFileSystems(folders))) {
    for (const s of staged) {
      try {
        const fd = fs.openSync(s.tmp, 'r+');
        try { fs.fsyncSync(fd); } finally { fs.closeSync(fd); }
      } catch (err) {
        outcomes[s.i] = err;
      }
    }
  }
  for (const { i, tmp } of staged) {
    try {
      if (!outcomes[i]) outcomes[i] = items[i].ready ? items[i].ready() : null;
      if (!outcomes[i]) fs.renameSync(tmp, items[i].file);
    } catch (err) {
      outcomes[i] = err;
    }
    if (outcomes[i]) removeQuietly(tmp);
  }
  for (const folder of folders) fsyncFolder(folder);
  return outcomes;
}

function readJson(file, fallback) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return fallback;
    throw err;
  }
  const value = JSON.parse(text);
  return value === null || typeof value !== 'object' ? fallback : value;
}

function writeJson(file, value) {
  writeFileAtomic(file, JSON.stringify(value, null, 2) + '\n');
}

function readJsonLines(file) {
  let text;
  try {
    text = fs.readFileSync(file, 'utf8');
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw err;
  }
  const out = [];
  for (const line of text.split('\n')) {
    if (!line.trim()) continue;
    try { out.push(JSON.parse(line)); } catch { /* a torn last line is skipped */ }
  }
  return out;
}

// Appends one record; with `keep`, the file is rewritten with only the newest `keep` records once it
// holds more.
function appendJsonLine(file, record, keep = 0) {
  if (keep > 0) {
    const all = readJsonLines(file);
    all.push(record);
    if (all.length > keep) {
      writeFileAtomic(file, all.slice(all.length - keep).map((r) => JSON.stringify(r)).join('\n') + '\n');
      return;
    }
  }
  fs.mkdirSync(path.dirname(file), { recursive: true });
  const fd = fs.openSync(file, 'a', 0o644);
  try {
    fs.writeSync(fd, JSON.stringify(record) + '\n');
    fs.fsyncSync(fd);
  } finally {
    fs.closeSync(fd);
  }
}

// The local secret of <Library>/.vek-local-secret; made when the file is missing or blank: 32 random
// bytes as base64url, created 0600.
function ensureLocalSecret(libraryRoot) {
  const file = path.join(libraryRoot, '.vek-local-secret');
  fs.mkdirSync(libraryRoot, { recursive: true });
  for (let attempt = 0; attempt < 3; attempt++) {
    let existing = null;
    try {
      existing = fs.readFileSync(file, 'utf8').trim();
    } catch (err) {
      if (err.code !== 'ENOENT') throw err;
    }
    if (existing) return existing;
    const secret = crypto.randomBytes(32).toString('base64url');
    if (existing === null) {
      try {
        const fd = fs.openSync(file, fs.constants.O_WRONLY | fs.constants.O_CREAT | fs.constants.O_EXCL, 0o600);
        try {
          fs.writeSync(fd, secret + '\n');
          fs.fsyncSync(fd);
        } finally {
          fs.closeSync(fd);
        }
        return secret;
      } catch (err) {
        if (err.code === 'EEXIST') continue;  // another node made it first: read theirs
        throw err;
      }
    }
    writeFileAtomic(file, secret + '\n', 0o600);  // blank file: replaced whole, never widened
    return secret;
  }
  throw new Error(`Could not read or create ${file}`);
}

module.exports = { writeFileAtomic, writeFilesAtomic, readJson, writeJson, readJsonLines, appendJsonLine, ensureLocalSecret };
