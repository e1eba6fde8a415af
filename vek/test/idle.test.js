// The node's collection after a burst of requests: once per burst that grew the heap, never for a
// trickle of polls, and one that really gives heap pages back.
'use strict';

const assert = require('node:assert/strict');
const http = require('node:http');
const { test } = require('node:test');
const { collectWhenIdle, fullCollection } = require('../src/idle');

function get(port, agent) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: '/', agent }, (res) => {
      res.resume();
      res.on('end', resolve);
    }).on('error', reject);
  });
}

test('an idle moment after a burst that grew the heap collects once; one after a trickle does not', async () => {
  let heap = 10;
  let collections = 0;
  let wake = () => {};
  const idle = () => new Promise((resolve) => { wake = resolve; });
  const server = http.createServer((req, res) => res.end('ok'));
  collectWhenIdle(server, {
    idleMs: 30, growth: 5, heapSize: () => heap,
    collect: () => { collections++; heap = 12; },
    settled: (collected) => wake(collected),
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  const agent = new http.Agent({ keepAlive: true });
  try {
    let next = idle();
    heap = 40;  // the burst grows the heap
    await Promise.all([get(port, agent), get(port, agent), get(port, agent)]);
    assert.equal(await next, true);
    assert.equal(collections, 1, 'a burst of three requests is collected once');

    next = idle();
    heap = 14;  // a poll: the heap grew by less than the growth that counts
    await get(port, agent);
    assert.equal(await next, false);
    assert.equal(collections, 1);

    next = idle();
    heap = 16;
    await get(port, agent);
    assert.equal(await next, false);

    next = idle();
    heap = 17;  // polls that together grew the heap by the growth since the last collection
    await get(port, agent);
    assert.equal(await next, true);
    assert.equal(collections, 2);
  } finally {
    agent.destroy();
    await new Promise((resolve) => server.close(resolve));
  }
});

test('the collection compacts: survivors spread over many pages leave most of them free', () => {
  const collect = fullCollection();
  assert.equal(typeof globalThis.gc, 'undefined', 'no gc global in the node\'s own context');
  let all = [];
  for (let i = 0; i < 300000; i++) all.push({ text: `record ${i} `.repeat(3), tags: [i] });
  const survivors = all.filter((_, i) => i % 20 === 0);  // one object in twenty on every page
  all = null;
  const before = process.memoryUsage().heapTotal;
  collect();
  const after = process.memoryUsage().heapTotal;
  assert.ok(after < before / 2, `heap ${before} bytes before the collection, ${after} after`);
  assert.equal(survivors.length, 15000);
});
