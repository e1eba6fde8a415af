// The node's HTTP handling: the loopback and local-secret checks, the /v1/ routes and the answers
// (JSON with Content-Length; errors as short plain text).
'use strict';

const crypto = require('crypto');
const fs = require('fs');
const { isLoopbackHost } = require('./config');
const { COLLECTIONS, RecordStore, isValidId, isValidScope, bodyField } = require('./records');
const { DataStore } = require('./data');

const MAX_BODY_BYTES = 10 * 1024 * 1024;
const MAX_BATCH_ENTRIES = 5000;
const VERSION = require('../package.json').version;

class HttpError extends Error {
  constructor(status, text) {
    super(text);
    this.status = status;
  }
}

function send(res, status, body, extraHeaders = {}) {
  const isText = typeof body === 'string';
  const data = Buffer.from(isText ? body : JSON.stringify(body), 'utf8');
  res.writeHead(status, {
    'Content-Type': isText ? 'text/plain; charset=utf-8' : 'application/json; charset=utf-8',
    'Content-Length': data.length,
    ...extraHeaders,
  });
  res.end(data);
}

function secretMatches(given, secret) {
  if (typeof given !== 'string') return false;
  const a = crypto.createHash('sha256').update(given).digest();
  const b = crypto.createHash('sha256').update(secret).digest();
  return crypto.timingSafeEqual(a, b) && given.length === secret.length;
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    let over = false;
    req.on('data', (chunk) => {
      if (over) return;
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        over = true;
        reject(new HttpError(413, 'Request body too large'));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => { if (!over) resolve(Buffer.concat(chunks).toString('utf8')); });
    req.on('error', reject);
  });
}

function parseJsonBody(text) {
  if (text.trim() === '') return {};
  try {
    return JSON.parse(text);
  } catch {
    throw new HttpError(400, 'Invalid JSON body');
  }
}

function requireObject(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) throw new HttpError(400, 'JSON object expected');
  return body;
}

function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    return null;
  }
}

function scopeOf(url) {
  if (!url.searchParams.has('scope')) return null;
  const scope = url.searchParams.get('scope');
  if (scope === '') return null;
  if (!isValidScope(scope)) throw new HttpError(400, 'Invalid scope');
  return scope;
}

function recordId(segment) {
  const id = decodeSegment(segment);
  if (!isValidId(id)) throw new HttpError(404, 'Record not found');
  return id;
}

function searchable(record, field) {
  const tags = Array.isArray(record.tags) ? record.tags.join(' ') : '';
  return `${record.title ?? ''} ${tags} ${record[field] ?? ''}`.toLowerCase();
}

function createApp(config, secret, log = (line) => process.stdout.write(line + '\n')) {
  const records = new RecordStore(config.libraryRoot);
  const data = new DataStore(config.dataDir);

  function listCollection(collection, scope) {
    return [...data.factoryRecords(collection), ...records.list(collection, scope)];
  }

  function findRecord(collection, scope, id) {
    return records.read(collection, scope, id) || data.factoryRecord(collection, id);
  }

  // A new user record from a create body: 400 "Invalid id" for an id that cannot be a file name.
  function newRecord(collection, body, now) {
    let id = body.id;
    if (id === undefined || id === null || id === '') id = crypto.randomUUID();
    else if (!isValidId(id)) throw new HttpError(400, 'Invalid id');
    const record = { ...body, id, source: 'user', version: 1 };
    delete record.product;
    if (record.created_at === undefined || record.created_at === null) record.created_at = now;
    if (record.updated_at === undefined || record.updated_at === null) record.updated_at = now;
    if (record[bodyField(collection)] === undefined) record[bodyField(collection)] = '';
    return record;
  }

  // A user record updated by a partial body: 404 for none, 409 for a file whose header does not parse.
  function mergedRecord(current, id, body) {
    if (!current) throw new HttpError(404, 'Record not found');
    if (current.unreadableHeader) throw new HttpError(409, 'Record file header does not parse; fix the file by hand');
    const merged = { ...current, ...body, id, source: 'user' };
    if ('product' in current) merged.product = current.product;
    else delete merged.product;
    merged.version = (Number.isInteger(current.version) ? current.version : 1) + 1;
    if (body.updated_at === undefined || body.updated_at === null) merged.updated_at = new Date().toISOString();
    return merged;
  }

  function createRecord(collection, scope, body) {
    const record = newRecord(collection, body, new Date().toISOString());
    if (records.read(collection, scope, record.id) || data.factoryRecord(collection, record.id)) throw new HttpError(409, 'Record already exists');
    records.write(collection, scope, record);
    return record;
  }

  function updateRecord(collection, scope, id, body) {
    const merged = mergedRecord(records.read(collection, scope, id), id, body);
    records.write(collection, scope, merged);
    return merged;
  }

  // What one record of a batch met: its status and text; an unexpected error is logged and named by
  // its code only.
  function refusalOf(err, index) {
    if (err instanceof HttpError || Number.isInteger(err.status)) return { status: err.status, error: err.message };
    log(`error batch record ${index}: ${err && err.message}`);
    const full = err && (err.code === 'ENOSPC' || err.code === 'EDQUOT');
    return { status: full ? 507 : 500, error: `Could not write the record${err && err.code ? ` (${err.code})` : ''}` };
  }

  // A batch of creates or partial updates of one scope: at most MAX_BATCH_ENTRIES, each checked as its
  // single route checks it, the good ones written together (records.writeMany). The answer has one
  // result per entry, in order: {entry} for one written, {index, id, status, error} for one that was
  // not; nothing else is written.
  async function batch(collection, scope, body, prepare) {
    const entries = requireObject(body).entries;
    if (!Array.isArray(entries)) throw new HttpError(400, 'entries must be a list');
    if (entries.length > MAX_BATCH_ENTRIES) {
      throw new HttpError(413, `A batch holds at most ${MAX_BATCH_ENTRIES} entries, this one ${entries.length}: split it`);
    }
    const results = new Array(entries.length);
    const pending = [];
    const seen = new Set();
    const refuse = (index, entry, err) => {
      const id = entry && typeof entry === 'object' && typeof entry.id === 'string' ? entry.id : null;
      results[index] = { index, id, ...refusalOf(err, index) };
    };
    entries.forEach((entry, index) => {
      try {
        if (!entry || typeof entry !== 'object' || Array.isArray(entry)) throw new HttpError(400, 'JSON object expected');
        const item = prepare(entry);
        if (seen.has(item.record.id)) throw new HttpError(409, 'Record appears twice in the batch');
        seen.add(item.record.id);
        pending.push({ index, item });
      } catch (err) {
        refuse(index, entry, err);
      }
    });
    const outcomes = await records.writeMany(collection, scope, pending.map((p) => p.item));
    pending.forEach(({ index, item }, i) => {
      if (outcomes[i]) refuse(index, item.record, outcomes[i]);
      else results[index] = { entry: item.record };
    });
    const written = pending.length - outcomes.filter(Boolean).length;
    return { written, failed: entries.length - written, results };
  }

  function createRecords(collection, scope, body) {
    const now = new Date().toISOString();
    const factoryIds = new Set(data.factoryRecords(collection).map((r) => r.id));
    return batch(collection, scope, body, (entry) => {
      const record = newRecord(collection, entry, now);
      if (factoryIds.has(record.id) || records.fileKey(collection, scope, record.id) !== null) {
        throw new HttpError(409, 'Record already exists');
      }
      return { record, key: null };
    });
  }

  function updateRecords(collection, scope, body) {
    return batch(collection, scope, body, (entry) => {
      const id = entry.id;
      if (!isValidId(id)) throw new HttpError(404, 'Record not found');
      const key = records.fileKey(collection, scope, id);
      const fields = { ...entry };
      delete fields.id;
      return { record: mergedRecord(key === null ? null : records.read(collection, scope, id), id, fields), key };
    });
  }

  function search(scope, url) {
    const terms = (url.searchParams.get('q') || '').toLowerCase().split(/\s+/).filter(Boolean);
    const category = url.searchParams.get('category') || '';
    let limit = parseInt(url.searchParams.get('limit') || '25', 10);
    if (!Number.isFinite(limit)) limit = 25;
    limit = Math.min(100, Math.max(1, limit));
    // product=<name>: only the user's records and that product's factory records count toward the limit.
    const product = url.searchParams.get('product') || '';
    const results = [];
    for (const record of listCollection('knowledge', scope)) {
      if (product && record.source === 'factory' && record.product !== product) continue;
      if (category && record.category !== category) continue;
      const text = searchable(record, 'content');
      if (terms.every((t) => text.includes(t))) results.push(record);
      if (results.length >= limit) break;
    }
    return results;
  }

  async function route(req, url, parts) {
    const method = req.method;
    const body = async () => parseJsonBody(await readBody(req));

    if (parts[0] === 'knowledge' && parts.length === 2 && parts[1] === 'search' && method === 'GET') {
      return [200, { results: search(scopeOf(url), url) }];
    }
    if (parts[0] === 'knowledge' && parts.length === 2 && parts[1] === 'paths' && method === 'GET') {
      const root = records.folder('knowledge', scopeOf(url));
      fs.mkdirSync(root, { recursive: true });
      return [200, { paths: { root } }];
    }
    if (COLLECTIONS.includes(parts[0])) {
      const collection = parts[0];
      if (parts.length === 2 && parts[1] === 'factory' && method === 'POST') {
        const b = requireObject(await body());
        const product = typeof b.product === 'string' && b.product.trim() ? b.product.trim() : null;
        if (!product) throw new HttpError(400, 'product required');
        if (!Array.isArray(b.entries)) throw new HttpError(400, 'entries must be a list');
        return [200, data.upsertFactory(collection, product, b.entries, isValidId)];
      }
      const scope = scopeOf(url);
      if (parts.length === 2 && parts[1] === 'batch' && method === 'POST') {
        return [200, await createRecords(collection, scope, await body())];
      }
      if (parts.length === 2 && parts[1] === 'batch-update' && method === 'POST') {
        return [200, await updateRecords(collection, scope, await body())];
      }
      if (parts.length === 1 && method === 'GET') return [200, { entries: listCollection(collection, scope) }];
      if (parts.length === 1 && method === 'POST') return [200, { entry: createRecord(collection, scope, requireObject(await body())) }];
      if (parts.length === 2) {
        const id = recordId(parts[1]);
        if (method === 'GET') {
          const record = findRecord(collection, scope, id);
          if (!record) throw new HttpError(404, 'Record not found');
          return [200, { entry: record }];
        }
        if (method === 'PUT') return [200, { entry: updateRecord(collection, scope, id, requireObject(await body())) }];
        if (method === 'DELETE') {
          if (!records.remove(collection, scope, id)) throw new HttpError(404, 'Record not found');
          return [200, { status: 'ok', deleted: id }];
        }
      }
    }
    if (parts[0] === 'library' && parts[1] === 'records' && parts[2] === 'assistant_profiles' && parts.length === 4) {
      const id = recordId(parts[3]);
      if (method === 'GET') {
        const record = data.profile(id);
        if (!record) throw new HttpError(404, 'Record not found');
        return [200, { record }];
      }
      if (method === 'PUT') return [200, { record: data.putProfile(id, requireObject(await body())) }];
      if (method === 'DELETE') {
        if (!data.removeProfile(id)) throw new HttpError(404, 'Record not found');
        return [200, { status: 'ok', deleted: id }];
      }
    }
    if (parts[0] === 'projects' && parts[1] === 'ensure' && parts.length === 2 && method === 'POST') {
      const b = requireObject(await body());
      const pid = typeof b.tessarynProjectId === 'string' ? b.tessarynProjectId.trim() : '';
      const name = typeof b.name === 'string' ? b.name.trim() : '';
      if (!pid || !name) throw new HttpError(400, 'tessarynProjectId and name required');
      const fields = { tessarynProjectId: pid, name };
      for (const key of ['description', 'gitRemote', 'createdBy', 'tags']) if (b[key] !== undefined) fields[key] = b[key];
      const project = data.ensureProject(fields);
      return [200, { project: { id: project.id, tessarynProjectId: project.tessarynProjectId, name: project.name } }];
    }
    if (parts[0] === 'projects' && parts.length === 3 && parts[2] === 'policy' && method === 'PUT') {
      const id = decodeSegment(parts[1]);
      const project = id && data.setPolicy(id, requireObject(await body()));
      if (!project) throw new HttpError(404, 'Project not found');
      return [200, { policy: data.resolvePolicy(project.id) }];
    }
    if (parts[0] === 'resolve-policy' && parts.length === 1 && method === 'GET') {
      const id = url.searchParams.get('tessarynProjectId') || '';
      if (!id) throw new HttpError(400, 'tessarynProjectId required');
      const policy = data.resolvePolicy(id);
      if (!policy) throw new HttpError(404, 'Project not found');
      return [200, { policy }];
    }
    if (parts[0] === 'verified-change' && parts.length === 2) {
      const sha = decodeSegment(parts[1]);
      if (!sha || !/^[A-Za-z0-9._-]{1,128}$/.test(sha)) throw new HttpError(404, 'Record not found');
      if (method === 'GET') {
        const evidence = data.verifiedChange(sha);
        if (!evidence) throw new HttpError(404, 'Record not found');
        return [200, evidence];
      }
      if (method === 'PUT') return [200, data.setVerifiedChange(sha, requireObject(await body()))];
    }
    if (parts[0] === 'deployment-events' && parts.length === 1) {
      if (method === 'POST') return [201, { event: data.recordDeployment(requireObject(await body())) }];
      if (method === 'GET') return [200, { events: data.deploymentEvents() }];
    }
    if (parts[0] === 'health-results' && parts.length === 1) {
      if (method === 'POST') return [201, { result: data.recordHealth(requireObject(await body())) }];
      if (method === 'GET') return [200, { results: data.healthResults() }];
    }
    throw new HttpError(404, 'Not found');
  }

  return async function handle(req, res) {
    const started = process.hrtime.bigint();
    let url;
    try {
      url = new URL(req.url, 'http://127.0.0.1');
    } catch {
      url = new URL('http://127.0.0.1/');
    }
    res.on('finish', () => {
      const ms = Number(process.hrtime.bigint() - started) / 1e6;
      log(`${req.method} ${url.pathname} ${res.statusCode} ${ms.toFixed(1)}ms`);
    });
    try {
      const host = (req.headers.host || '').replace(/:\d+$/, '');
      if (!host || !isLoopbackHost(host)) throw new HttpError(403, 'Forbidden host');
      if (url.pathname === '/health' && req.method === 'GET') {
        send(res, 200, { service: 'vek', version: VERSION }, { Connection: 'close' });
        return;
      }
      if (!url.pathname.startsWith('/v1/')) throw new HttpError(404, 'Not found');
      if (!secretMatches(req.headers['x-vek-local-secret'], secret)) throw new HttpError(401, 'Local secret required');
      const parts = url.pathname.slice(4).replace(/\/+$/, '').split('/');
      const [status, answer] = await route(req, url, parts);
      send(res, status, answer);
    } catch (err) {
      const status = err instanceof HttpError ? err.status : 500;
      const text = err instanceof HttpError ? err.message : 'Internal error';
      if (!(err instanceof HttpError)) log(`error ${req.method} ${url.pathname}: ${err && err.message}`);
      send(res, status, text, status === 413 ? { Connection: 'close' } : {});
    }
  };
}

module.exports = { createApp, HttpError, MAX_BATCH_ENTRIES, MAX_BODY_BYTES, VERSION };
