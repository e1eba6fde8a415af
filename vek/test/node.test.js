// The node as a program: started on a free port with its own Library and data folders.
'use strict';

const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');
const { test, before, after } = require('node:test');

const SERVER = path.join(__dirname, '..', 'src', 'server.js');
const { MAX_BATCH_ENTRIES } = require('../src/app');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
    s.on('error', reject);
  });
}

async function startNode(dirs, extraEnv = {}) {
  const port = await freePort();
  const child = spawn(process.execPath, [SERVER], {
    env: { ...process.env, VEK_PORT: String(port), VEK_HOST: '127.0.0.1', VEK_DATA_DIR: dirs.data, OLVANOR_LIBRARY_ROOT: dirs.library, ...extraEnv },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  child.stderr.on('data', (c) => (out += c));
  await new Promise((resolve, reject) => {
    const onData = () => { if (out.includes('listening on')) resolve(); };
    child.stdout.on('data', onData);
    child.on('exit', (code) => reject(new Error(`node exited ${code}: ${out}`)));
  });
  const secret = fs.readFileSync(path.join(dirs.library, '.vek-local-secret'), 'utf8').trim();
  return { port, child, secret, output: () => out };
}

function stop(node, signal = 'SIGTERM') {
  return new Promise((resolve) => {
    if (node.child.exitCode !== null || node.child.signalCode !== null) return resolve();
    node.child.once('exit', resolve);
    node.child.kill(signal);
  });
}

// A raw exchange, so that headers and framing are seen as sent.
function raw(port, text) {
  return new Promise((resolve, reject) => {
    const sock = net.connect(port, '127.0.0.1', () => sock.write(text));
    let data = '';
    sock.on('data', (c) => (data += c));
    sock.on('end', () => resolve(data));
    sock.on('error', reject);
    sock.setTimeout(5000, () => reject(new Error('no close')));
  });
}

async function call(node, method, p, body, headers = {}) {
  const res = await fetch(`http://127.0.0.1:${node.port}${p}`, {
    method,
    headers: { 'x-vek-local-secret': node.secret, ...(body !== undefined ? { 'content-type': 'application/json' } : {}), ...headers },
    body: body === undefined ? undefined : typeof body === 'string' ? body : JSON.stringify(body),
  });
  const text = await res.text();
  let json = null;
  try { json = JSON.parse(text); } catch { /* plain text */ }
  return { status: res.status, text, json, headers: res.headers };
}

let dirs;
let node;

before(async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-test-'));
  dirs = { root, data: path.join(root, 'data'), library: path.join(root, 'library') };
  node = await startNode(dirs);
});

after(async () => {
  await stop(node);
  fs.rmSync(dirs.root, { recursive: true, force: true });
});

test('health is open, has a Content-Length and closes the connection', async () => {
  const answer = await raw(node.port, `GET /health HTTP/1.1\r\nHost: 127.0.0.1:${node.port}\r\n\r\n`);
  const [head, body] = answer.split('\r\n\r\n');
  assert.match(head, /^HTTP\/1\.1 200/);
  assert.match(head, /content-length: \d+/i);
  assert.match(head, /connection: close/i);
  assert.doesNotMatch(head, /transfer-encoding/i);
  const payload = JSON.parse(body);
  assert.equal(payload.service, 'vek');
  assert.equal(payload.version, require('../package.json').version);
});

test('the local secret file is 0600 and every /v1/ request needs it', async () => {
  const mode = fs.statSync(path.join(dirs.library, '.vek-local-secret')).mode & 0o777;
  assert.equal(mode, 0o600);
  assert.ok(Buffer.from(node.secret, 'base64url').length === 32);
  for (const headers of [{ 'x-vek-local-secret': '' }, { 'x-vek-local-secret': 'wrong' }, { 'x-vek-local-secret': node.secret + 'x' }]) {
    const res = await call(node, 'GET', '/v1/knowledge', undefined, headers);
    assert.equal(res.status, 401);
    assert.equal(res.text, 'Local secret required');
  }
  const ok = await call(node, 'GET', '/v1/knowledge');
  assert.equal(ok.status, 200);
  assert.doesNotMatch(node.output(), new RegExp(node.secret.replace(/[-]/g, '\\-')));
});

test('a Host that is not a loopback name is refused', async () => {
  const answer = await raw(node.port, `GET /health HTTP/1.1\r\nHost: evil.example:${node.port}\r\nConnection: close\r\n\r\n`);
  assert.match(answer, /^HTTP\/1\.1 403/);
});

test('ids and scopes that cannot be file names are refused and write nothing', async () => {
  const bad = await call(node, 'POST', '/v1/knowledge', { id: '../x', title: 't' });
  assert.equal(bad.status, 400);
  assert.equal(bad.text, 'Invalid id');
  assert.ok(!fs.existsSync(path.join(dirs.library, 'x.md')));
  for (const id of ['.hidden', 'a\\b', 'a\u0001b', 'x'.repeat(201)]) {
    assert.equal((await call(node, 'POST', '/v1/knowledge', { id })).status, 400, id);
  }
  for (const scope of ['../../etc', '..', '.', 'a/b', 'x'.repeat(129)]) {
    const res = await call(node, 'GET', `/v1/knowledge?scope=${encodeURIComponent(scope)}`);
    assert.equal(res.status, 400, scope);
  }
  assert.equal((await call(node, 'GET', '/v1/knowledge/a%2Fb')).status, 404);
  assert.equal((await call(node, 'PUT', '/v1/knowledge/..', {})).status, 404);
});

test('create, read, partial update and delete of a user record', async () => {
  const created = await call(node, 'POST', '/v1/knowledge', { title: 'Nginx 502', tags: ['nginx'], content: 'Restart the app.', source: 'reconcile_capture', product: 'x' });
  assert.equal(created.status, 200);
  const entry = created.json.entry;
  assert.match(entry.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(entry.source, 'user');
  assert.equal(entry.version, 1);
  assert.equal(entry.product, undefined);
  assert.ok(entry.created_at && entry.updated_at);

  const again = await call(node, 'POST', '/v1/knowledge', { id: entry.id });
  assert.equal(again.status, 409);

  const put = await call(node, 'PUT', `/v1/knowledge/${entry.id}`, { category: 'Runbook', source: 'factory', id: 'other', updated_at: '2030-01-01T00:00:00' });
  assert.equal(put.json.entry.title, 'Nginx 502');
  assert.equal(put.json.entry.category, 'Runbook');
  assert.equal(put.json.entry.source, 'user');
  assert.equal(put.json.entry.id, entry.id);
  assert.equal(put.json.entry.version, 2);
  assert.equal(put.json.entry.updated_at, '2030-01-01T00:00:00');

  const got = await call(node, 'GET', `/v1/knowledge/${entry.id}`);
  assert.equal(got.json.entry.content, 'Restart the app.');
  assert.equal(got.json.entry.updated_at, '2030-01-01T00:00:00');

  const del = await call(node, 'DELETE', `/v1/knowledge/${entry.id}`);
  assert.deepEqual(del.json, { status: 'ok', deleted: entry.id });
  assert.equal((await call(node, 'DELETE', `/v1/knowledge/${entry.id}`)).status, 404);
  assert.equal((await call(node, 'PUT', `/v1/knowledge/${entry.id}`, {})).status, 404);
  const missing = await call(node, 'GET', `/v1/knowledge/${entry.id}`);
  assert.equal(missing.status, 404);
  assert.equal(missing.text, 'Record not found');
});

test('a hand-placed file reads the same from its file and from the parsed cache, every field its own', async () => {
  const header = [
    '---',
    '__proto__: a field named like the prototype, kept as a field',
    'title: A title long enough to be a slice of the file',
    'tags:',
    '  - a tag long enough to be a slice',
    '  - short',
    'nested: {inner: {deep: [1, "two and more than thirteen", null]}, "quoted key": yes}',
    'count: 12',
    'ratio: .inf',
    '---',
  ].join('\n');
  fs.mkdirSync(path.join(dirs.library, 'knowledge'), { recursive: true });
  fs.writeFileSync(path.join(dirs.library, 'knowledge', 'hand-placed.md'), `${header}\nThe body.\n`);
  const first = await call(node, 'GET', '/v1/knowledge/hand-placed');
  const second = await call(node, 'GET', '/v1/knowledge/hand-placed');
  assert.equal(first.status, 200);
  assert.deepEqual(second.json, first.json);
  const entry = first.json.entry;
  assert.equal(entry.__proto__, 'a field named like the prototype, kept as a field');
  assert.deepEqual(entry.tags, ['a tag long enough to be a slice', 'short']);
  assert.deepEqual(entry.nested, { inner: { deep: [1, 'two and more than thirteen', null] }, 'quoted key': 'yes' });
  assert.equal(entry.count, 12);
  assert.equal(entry.content, 'The body.\n');
});

test('bad JSON is 400 and a body over 10 MiB is 413', async () => {
  assert.equal((await call(node, 'POST', '/v1/knowledge', '{nope')).status, 400);
  const big = 'x'.repeat(10 * 1024 * 1024 + 10);
  const res = await call(node, 'POST', '/v1/knowledge', JSON.stringify({ content: big }));
  assert.equal(res.status, 413);
});

test('factory pushes upsert by id, list before user records, and are never changed through the user routes', async () => {
  const push = await call(node, 'POST', '/v1/knowledge/factory', { product: 'tessaryn', entries: [{ id: 'kb-a', title: 'A' }, { id: 'kb-b', title: 'B' }, { id: '../bad' }] });
  assert.equal(push.json.synced, 2);
  assert.equal(push.json.total, 3);
  assert.equal(push.json.errors.length, 1);
  await call(node, 'POST', '/v1/knowledge/factory', { product: 'tessaryn', entries: [{ id: 'kb-a', title: 'A2' }] });
  await call(node, 'POST', '/v1/knowledge/factory', { product: 'other', entries: [{ id: 'kb-o', title: 'O' }] });
  await call(node, 'POST', '/v1/knowledge', { id: 'mine', title: 'Mine' });
  const list = (await call(node, 'GET', '/v1/knowledge')).json.entries;
  const ids = list.map((e) => e.id);
  assert.deepEqual(ids.filter((id) => id.startsWith('kb-')), ['kb-a', 'kb-b', 'kb-o']);
  assert.ok(ids.indexOf('mine') > ids.indexOf('kb-o'));
  const a = list.find((e) => e.id === 'kb-a');
  assert.equal(a.title, 'A2');
  assert.equal(a.source, 'factory');
  assert.equal(a.product, 'tessaryn');
  const seed = list.find((e) => e.id === 'vek-about-this-node');
  assert.equal(seed.source, 'factory');
  assert.equal(seed.product, undefined);
  assert.equal((await call(node, 'PUT', '/v1/knowledge/kb-a', { title: 'x' })).status, 404);
  assert.equal((await call(node, 'DELETE', '/v1/knowledge/kb-a')).status, 404);
  assert.equal((await call(node, 'POST', '/v1/knowledge', { id: 'kb-a' })).status, 409);
  await call(node, 'DELETE', '/v1/knowledge/mine');
});

test('search takes every term in title, tags and content, a category and a bounded limit', async () => {
  const scope = 'search-scope';
  for (let i = 0; i < 5; i++) {
    await call(node, 'POST', `/v1/knowledge?scope=${scope}`, { id: `s${i}`, title: `Caddy cert ${i}`, category: i % 2 ? 'Runbook' : 'Deployment', tags: ['TLS'], content: i === 0 ? 'renewal failed' : 'ok' });
  }
  const q = async (query) => (await call(node, 'GET', `/v1/knowledge/search?scope=${scope}&${query}`)).json.results;
  assert.deepEqual((await q('q=caddy%20RENEWAL')).map((r) => r.id), ['s0']);
  assert.deepEqual((await q('q=tls&category=Runbook')).map((r) => r.id), ['s1', 's3']);
  assert.equal((await q('q=tls&limit=0')).length, 1);
  assert.equal((await q('q=tls&limit=2')).length, 2);
  assert.equal((await q('q=renewal'))[0].content, 'renewal failed');
  const paths = (await call(node, 'GET', `/v1/knowledge/paths?scope=${scope}`)).json;
  assert.equal(paths.paths.root, path.join(dirs.library, 'knowledge', scope));
});

test('projects, policies, evidence and events', async () => {
  assert.equal((await call(node, 'POST', '/v1/projects/ensure', { name: 'x' })).status, 400);
  assert.equal((await call(node, 'POST', '/v1/projects/ensure', { tessarynProjectId: 'p1' })).status, 400);
  const one = await call(node, 'POST', '/v1/projects/ensure', { tessarynProjectId: 'p1', name: 'Shop' });
  const two = await call(node, 'POST', '/v1/projects/ensure', { tessarynProjectId: 'p1', name: 'Shop' });
  assert.equal(one.json.project.id, two.json.project.id);
  const policy = await call(node, 'GET', '/v1/resolve-policy?tessarynProjectId=p1');
  assert.equal(policy.json.policy.deployment.requireKestromVerification, 'off');
  assert.equal(policy.json.policy.deployment.requireStagingFirst, false);
  assert.equal((await call(node, 'GET', '/v1/resolve-policy?tessarynProjectId=nope')).status, 404);
  await call(node, 'PUT', '/v1/projects/p1/policy', { requireKestromVerification: 'required' });
  const changed = await call(node, 'GET', '/v1/resolve-policy?tessarynProjectId=p1');
  assert.equal(changed.json.policy.deployment.requireKestromVerification, 'required');
  assert.equal((await call(node, 'GET', '/v1/verified-change/abc123')).status, 404);
  await call(node, 'PUT', '/v1/verified-change/abc123', { accepted: false });
  assert.equal((await call(node, 'GET', '/v1/verified-change/abc123')).json.accepted, false);
  assert.equal((await call(node, 'POST', '/v1/deployment-events', { tessarynProjectId: 'p1', status: 'success' })).status, 201);
  const events = (await call(node, 'GET', '/v1/deployment-events')).json.events;
  assert.equal(events.at(-1).tessarynProjectId, 'p1');
  assert.equal((await call(node, 'POST', '/v1/health-results', { tessarynProjectId: 'p1', status: 'unhealthy' })).status, 201);
  assert.equal((await call(node, 'GET', '/v1/health-results')).json.results.at(-1).status, 'unhealthy');
});

test('assistant profiles are created, replaced, read and removed', async () => {
  await call(node, 'PUT', '/v1/library/records/assistant_profiles/r1', { name: 'A', a: 1 });
  await call(node, 'PUT', '/v1/library/records/assistant_profiles/r1', { name: 'B' });
  assert.deepEqual((await call(node, 'GET', '/v1/library/records/assistant_profiles/r1')).json.record, { name: 'B', id: 'r1' });
  assert.equal((await call(node, 'DELETE', '/v1/library/records/assistant_profiles/r1')).status, 200);
  assert.equal((await call(node, 'GET', '/v1/library/records/assistant_profiles/r1')).status, 404);
});

test('two concurrent partial updates of one record keep both fields', async () => {
  await call(node, 'POST', '/v1/notes', { id: 'n1', title: 'T' });
  const writes = [];
  for (let i = 0; i < 20; i++) writes.push(call(node, 'PUT', '/v1/notes/n1', { [`f${i}`]: i }));
  await Promise.all(writes);
  const entry = (await call(node, 'GET', '/v1/notes/n1')).json.entry;
  for (let i = 0; i < 20; i++) assert.equal(entry[`f${i}`], i);
  assert.equal(entry.version, 21);
});

test('records survive kill -9, each scope sees only its own, and hand-placed files list at once', async () => {
  await call(node, 'POST', '/v1/knowledge?scope=o1', { id: 'in-o1', title: 'Scoped', created_at: '2026-02-01T10:00:00', content: 'body: with colon\n---\nmore' });
  await call(node, 'POST', '/v1/knowledge', { id: 'unscoped', title: 'Unscoped' });
  await call(node, 'POST', '/v1/commands', { id: 'c1', title: 'ls', command: 'ls -la', notesBody: 'Lists.' });
  await stop(node, 'SIGKILL');
  node = await startNode(dirs);

  const o1 = (await call(node, 'GET', '/v1/knowledge?scope=o1')).json.entries.filter((e) => e.source === 'user').map((e) => e.id);
  const none = (await call(node, 'GET', '/v1/knowledge')).json.entries.filter((e) => e.source === 'user').map((e) => e.id);
  assert.deepEqual(o1, ['in-o1']);
  assert.ok(none.includes('unscoped') && !none.includes('in-o1'));
  assert.equal((await call(node, 'GET', '/v1/knowledge/in-o1')).status, 404);

  const file = fs.readFileSync(path.join(dirs.library, 'knowledge', 'o1', 'in-o1.md'), 'utf8');
  assert.match(file, /^---\n/);
  assert.match(file, /\ncreated_at: 2026-02-01T10:00:00\n/);
  assert.ok(file.endsWith('---\nbody: with colon\n---\nmore'));
  const scoped = (await call(node, 'GET', '/v1/knowledge/in-o1?scope=o1')).json.entry;
  assert.equal(scoped.created_at, '2026-02-01T10:00:00');
  assert.equal(scoped.content, 'body: with colon\n---\nmore');
  const cmd = (await call(node, 'GET', '/v1/commands/c1')).json.entry;
  assert.equal(cmd.notesBody, 'Lists.');
  assert.match(fs.readFileSync(path.join(dirs.library, 'commands', 'c1.md'), 'utf8'), /command: ls -la\n/);

  fs.writeFileSync(path.join(dirs.library, 'knowledge', 'o1', 'by-hand.md'), '---\ntitle: By hand\nsource: factory\ncreated_at: 2026-03-01\n---\nWritten by hand.');
  fs.writeFileSync(path.join(dirs.library, 'knowledge', 'o1', 'plain.md'), 'No header at all.');
  const listed = (await call(node, 'GET', '/v1/knowledge?scope=o1')).json.entries.filter((e) => e.source === 'user');
  const byHand = listed.find((e) => e.id === 'by-hand');
  assert.equal(byHand.title, 'By hand');
  assert.equal(byHand.source, 'user');
  assert.equal(byHand.created_at, '2026-03-01');
  assert.equal(listed.find((e) => e.id === 'plain').content, 'No header at all.');
});

test('a file whose header does not parse is never rewritten', async () => {
  const file = path.join(dirs.library, 'knowledge', 'broken.md');
  const text = '---\ntitle: [unclosed\n---\nBody';
  fs.writeFileSync(file, text);
  const res = await call(node, 'PUT', '/v1/knowledge/broken', { title: 'x' });
  assert.equal(res.status, 409);
  assert.equal(fs.readFileSync(file, 'utf8'), text);
  const got = (await call(node, 'GET', '/v1/knowledge/broken')).json.entry;
  assert.equal(got.content, text);
});

// The files of a folder that are not records: temporary files left behind by a write.
function leftovers(folder) {
  return fs.readdirSync(folder).filter((name) => name.startsWith('.') && name.endsWith('.tmp'));
}

test('a batch of creates writes every good record and names each one it refused', async () => {
  const scope = 'batch-create';
  await call(node, 'POST', '/v1/chunks/factory', { product: 'tessaryn', entries: [{ id: 'chunk-factory-b', title: 'F' }] });
  await call(node, 'POST', `/v1/chunks?scope=${scope}`, { id: 'taken', title: 'Here first' });
  const entries = [
    { id: 'b1', title: 'One', tags: ['x'], content: 'first: body\n---\nstill body', created_at: '2026-01-01T00:00:00' },
    { title: 'No id given' },
    { id: '../escape', title: 'Bad id' },
    { id: 'taken', title: 'Exists' },
    { id: 'chunk-factory-b', title: 'A factory id' },
    'not an object',
    { id: 'b1', title: 'Twice' },
    { id: 'b2', title: 'Two', product: 'other', source: 'factory', version: 7 },
  ];
  const res = await call(node, 'POST', `/v1/chunks/batch?scope=${scope}`, { entries });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.written, 3);
  assert.equal(res.json.failed, 5);
  const results = res.json.results;
  assert.equal(results.length, entries.length);
  assert.deepEqual(results.filter((r) => !r.entry), [
    { index: 2, id: '../escape', status: 400, error: 'Invalid id' },
    { index: 3, id: 'taken', status: 409, error: 'Record already exists' },
    { index: 4, id: 'chunk-factory-b', status: 409, error: 'Record already exists' },
    { index: 5, id: null, status: 400, error: 'JSON object expected' },
    { index: 6, id: 'b1', status: 409, error: 'Record appears twice in the batch' },
  ]);
  const [one, noId, two] = [results[0].entry, results[1].entry, results[7].entry];
  assert.equal(one.version, 1);
  assert.equal(one.source, 'user');
  assert.equal(one.created_at, '2026-01-01T00:00:00');
  assert.match(noId.id, /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  assert.equal(noId.content, '');
  assert.equal(two.product, undefined);
  assert.equal(two.source, 'user');
  assert.equal(two.version, 1);

  // The files are those one create at a time writes; only the written records are there.
  const folder = path.join(dirs.library, 'chunks', scope);
  assert.deepEqual(fs.readdirSync(folder).sort(), ['b1.md', 'b2.md', `${noId.id}.md`, 'taken.md'].sort());
  const single = await call(node, 'POST', `/v1/chunks?scope=${scope}-single`, entries[0]);
  const singleFile = fs.readFileSync(path.join(dirs.library, 'chunks', `${scope}-single`, 'b1.md'), 'utf8');
  const batchFile = fs.readFileSync(path.join(folder, 'b1.md'), 'utf8');
  const withoutTimes = (text) => text.replace(/^updated_at: .*$/m, '');
  assert.equal(withoutTimes(batchFile), withoutTimes(singleFile));
  assert.equal(single.json.entry.content, 'first: body\n---\nstill body');
  assert.equal(fs.readFileSync(path.join(folder, 'taken.md'), 'utf8').includes('Here first'), true);
  const got = (await call(node, 'GET', `/v1/chunks/b1?scope=${scope}`)).json.entry;
  assert.equal(got.content, 'first: body\n---\nstill body');
  const listed = (await call(node, 'GET', `/v1/chunks?scope=${scope}`)).json.entries.filter((e) => e.source === 'user');
  assert.deepEqual(listed.map((e) => e.id).sort(), ['b1', 'b2', noId.id, 'taken'].sort());
  assert.deepEqual(leftovers(folder), []);
  assert.equal((await call(node, 'GET', '/v1/chunks/b1')).status, 404);
});

test('a batch of updates merges each record as one update does and leaves refused ones as they were', async () => {
  const scope = 'batch-update';
  await call(node, 'POST', `/v1/notes/batch?scope=${scope}`, {
    entries: [{ id: 'u1', title: 'One', tags: ['a'], content: 'kept' }, { id: 'u2', title: 'Two' }],
  });
  const folder = path.join(dirs.library, 'notes', scope);
  const broken = '---\ntitle: [unclosed\n---\nBody';
  fs.writeFileSync(path.join(folder, 'broken.md'), broken);
  const u2Before = fs.readFileSync(path.join(folder, 'u2.md'), 'utf8');
  const res = await call(node, 'POST', `/v1/notes/batch-update?scope=${scope}`, {
    entries: [
      { id: 'u1', title: 'One changed', source: 'factory', updated_at: '2030-01-01T00:00:00' },
      { id: 'missing', title: 'x' },
      { id: 'broken', title: 'x' },
      { id: 'u2', title: 'Twice' },
      { id: 'u2', title: 'Second time' },
      { title: 'no id' },
    ],
  });
  assert.equal(res.status, 200, res.text);
  assert.equal(res.json.written, 2);
  assert.deepEqual(res.json.results.filter((r) => !r.entry).map((r) => [r.index, r.id, r.status]), [
    [1, 'missing', 404], [2, 'broken', 409], [4, 'u2', 409], [5, null, 404],
  ]);
  const u1 = (await call(node, 'GET', `/v1/notes/u1?scope=${scope}`)).json.entry;
  assert.equal(u1.title, 'One changed');
  assert.equal(u1.content, 'kept');
  assert.deepEqual(u1.tags, ['a']);
  assert.equal(u1.source, 'user');
  assert.equal(u1.version, 2);
  assert.equal(u1.updated_at, '2030-01-01T00:00:00');
  assert.equal((await call(node, 'GET', `/v1/notes/u2?scope=${scope}`)).json.entry.title, 'Twice');
  assert.notEqual(fs.readFileSync(path.join(folder, 'u2.md'), 'utf8'), u2Before);
  assert.equal(fs.readFileSync(path.join(folder, 'broken.md'), 'utf8'), broken);
  assert.ok(!fs.existsSync(path.join(folder, 'missing.md')));
  assert.deepEqual(leftovers(folder), []);
});

test('a batch past its cap or without a list is refused whole, and a folder that cannot be written names every record', async () => {
  const scope = 'batch-refused';
  const many = Array.from({ length: MAX_BATCH_ENTRIES + 1 }, (_, i) => ({ id: `m${i}` }));
  const over = await call(node, 'POST', `/v1/knowledge/batch?scope=${scope}`, { entries: many });
  assert.equal(over.status, 413);
  assert.equal(over.text, `A batch holds at most ${MAX_BATCH_ENTRIES} entries, this one ${MAX_BATCH_ENTRIES + 1}: split it`);
  for (const body of [{}, { entries: {} }, []]) {
    assert.equal((await call(node, 'POST', `/v1/knowledge/batch?scope=${scope}`, body)).status, 400, JSON.stringify(body));
  }
  assert.ok(!fs.existsSync(path.join(dirs.library, 'knowledge', scope)));

  // A file where the scope's folder would be: nothing can be written, and each record says so.
  fs.mkdirSync(path.join(dirs.library, 'knowledge'), { recursive: true });
  fs.writeFileSync(path.join(dirs.library, 'knowledge', scope), 'in the way');
  const blocked = await call(node, 'POST', `/v1/knowledge/batch?scope=${scope}`, { entries: [{ id: 'w1' }, { id: 'w2' }] });
  assert.equal(blocked.status, 200, blocked.text);
  assert.equal(blocked.json.written, 0);
  assert.deepEqual(blocked.json.results.map((r) => [r.index, r.id, r.status]), [[0, 'w1', 500], [1, 'w2', 500]]);
  assert.match(blocked.json.results[0].error, /^Could not write the record \(E[A-Z]+\)$/);
  assert.equal(fs.readFileSync(path.join(dirs.library, 'knowledge', scope), 'utf8'), 'in the way');
});

test('where the file system cannot be synced at once, a batch syncs each file and writes the same', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-test-nosync-'));
  const own = { root, data: path.join(root, 'data'), library: path.join(root, 'library') };
  const other = await startNode(own, { PATH: path.join(root, 'no-such-folder') });
  try {
    const res = await call(other, 'POST', '/v1/knowledge/batch', { entries: [{ id: 's1', title: 'One' }, { id: 's2', title: 'Two' }] });
    assert.equal(res.status, 200, res.text);
    assert.equal(res.json.written, 2);
    const folder = path.join(own.library, 'knowledge');
    assert.deepEqual(fs.readdirSync(folder).sort(), ['s1.md', 's2.md']);
    assert.equal((await call(other, 'GET', '/v1/knowledge/s2')).json.entry.title, 'Two');
  } finally {
    await stop(other);
    fs.rmSync(root, { recursive: true, force: true });
  }
});

test('headers of names, numbers and words are written and read as the YAML library writes and reads them', () => {
  const YAML = require('yaml');
  const { parseFrontMatter, renderFrontMatter } = require('../src/records');
  const library = (header) => `---\n${Object.keys(header).length ? YAML.stringify(header, { schema: 'core', lineWidth: 0 }) : ''}---\nbody`;
  const values = [
    null, true, false, 0, 7, -12, 2 ** 53 - 1, 2 ** 53, 1.5, -0, 1e21, NaN, '', 'user', 'Entry 12', 'chk-0001ab',
    '2026-12-25T03:40:00.000Z', '3f1c2a7e-1111-4222-8333-000000000001', '1', '007', '-5', '1e5', '3E-2', '0x1F', '0o17',
    '.5', '1.', 'null', 'Null', 'TRUE', 'false', 'yes', '~', 'a: b', 'a:', 'a:b', 'a #b', '#a', '- a', 'a, b', '[x]',
    ' lead', 'trail ', 'two  spaces', 'tab\there', 'line\nbreak', 'ünï', '"quoted"', "it's", '@at', 'a (b)', 'a/b+c',
    '---', '...', '1:30', '12-25', '_x', [], ['bench', 't1'], ['1', 'null', 3, null], [['nested']], [{ a: 1 }], { a: 1 },
  ];
  for (const v of values) {
    for (const header of [{ v }, { id: 'x', title: 'T', v, version: 1 }, { tags: ['a'], v }]) {
      const text = renderFrontMatter(header, 'body');
      assert.equal(text, library(header), JSON.stringify(header));
      const back = parseFrontMatter(text);
      assert.deepEqual(back, { header: YAML.parse(YAML.stringify(header, { schema: 'core', lineWidth: 0 }), { schema: 'core' }), body: 'body' }, JSON.stringify(header));
    }
  }
  // Texts placed by hand are read as the library reads them, or found broken as it finds them.
  for (const head of ['a: 1\na: 2', 'tags:\nx: 1', 'tags:', 'tags:\n  - a\n  - b: c', 'a:1', '__proto__: x', 'Key: v', 'a:  b',
    'a: b\r', 'k: v # note', 'k: [a, b]', 'k: {a: 1}', 'k: 0x10', 'k: -0', 'k: 123456789012345678', 'k: True', 'list:\n  - 1\n  - x y']) {
    const text = `---\n${head}\n---\nbody`;
    let expected;
    try {
      const h = YAML.parse(head, { schema: 'core' });
      expected = h === null ? { header: {}, body: 'body' } : typeof h === 'object' && !Array.isArray(h) ? { header: h, body: 'body' } : { broken: true, body: text };
    } catch {
      expected = { broken: true, body: text };
    }
    assert.deepEqual(parseFrontMatter(text), expected, head);
  }
});

test('a record made or changed while a batch waits for its sync is left as the other writer made it', async () => {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'vek-test-held-sync-'));
  const own = { root, data: path.join(root, 'data'), library: path.join(root, 'library') };
  const bin = path.join(root, 'bin');
  fs.mkdirSync(bin);
  // A sync that says it is waiting and goes on once the test lets it (or gives up after a minute).
  fs.writeFileSync(path.join(bin, 'sync'), `#!/bin/sh\n: > '${root}/waiting'\nn=0\nwhile [ ! -e '${root}/go' ] && [ $n -lt 1200 ]; do sleep 0.05; n=$((n+1)); done\nexec /bin/sync "$@"\n`, { mode: 0o755 });
  const other = await startNode(own, { PATH: `${bin}:/usr/bin:/bin` });
  try {
    assert.equal((await call(other, 'POST', '/v1/notes', { id: 'c1', title: 'First' })).status, 200);
    const update = call(other, 'POST', '/v1/notes/batch-update', { entries: [{ id: 'c1', title: 'From the batch' }] });
    const create = call(other, 'POST', '/v1/notes/batch', { entries: [{ id: 'n1', title: 'From the batch' }] });
    const deadline = Date.now() + 60000;
    while (!fs.existsSync(path.join(root, 'waiting')) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 10));
    assert.ok(fs.existsSync(path.join(root, 'waiting')), 'the batch never reached its sync');
    assert.equal((await call(other, 'PUT', '/v1/notes/c1', { other: 1 })).status, 200);
    assert.equal((await call(other, 'POST', '/v1/notes', { id: 'n1', title: 'By hand' })).status, 200);
    fs.writeFileSync(path.join(root, 'go'), '');
    const [updated, created] = await Promise.all([update, create]);
    assert.deepEqual(updated.json.results, [{ index: 0, id: 'c1', status: 409, error: 'Record changed meanwhile; send the update again' }]);
    assert.deepEqual(created.json.results, [{ index: 0, id: 'n1', status: 409, error: 'Record already exists' }]);
    const c1 = (await call(other, 'GET', '/v1/notes/c1')).json.entry;
    assert.equal(c1.title, 'First');
    assert.equal(c1.other, 1);
    assert.equal((await call(other, 'GET', '/v1/notes/n1')).json.entry.title, 'By hand');
    assert.deepEqual(leftovers(path.join(own.library, 'notes')), []);
  } finally {
    fs.writeFileSync(path.join(root, 'go'), '');
    await stop(other);
    fs.rmSync(root, { recursive: true, force: true });
  }
});
