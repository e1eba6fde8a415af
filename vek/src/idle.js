// Memory given back after a burst of requests: once the node has waited `idleMs` after its last
// request and its heap has grown by `growth` bytes or more since the last collection (or the start),
// it runs one full, compacting garbage collection, after which V8 returns the heap pages the burst
// left empty. Without it the heap keeps the size a burst grew it to for as long as the node stays
// idle. Status polls grow the heap little: many of them make one collection, not one each.
'use strict';

const v8 = require('v8');
const vm = require('vm');

const IDLE_MS = 1000;
const GROWTH_BYTES = 4 * 1024 * 1024;

// A full, compacting collection as a function, without a `gc` global in the node's own context. A
// plain full collection frees the dead objects but leaves the survivors spread over the pages the
// burst filled, so no page comes free; compacting moves them together first.
function fullCollection() {
  v8.setFlagsFromString('--expose-gc');
  const gc = vm.runInNewContext('gc');
  v8.setFlagsFromString('--no-expose-gc');
  return () => {
    v8.setFlagsFromString('--compact-on-every-full-gc');
    try {
      gc();
    } finally {
      v8.setFlagsFromString('--no-compact-on-every-full-gc');
    }
  };
}

function heapBytes() {
  return v8.getHeapStatistics().total_heap_size;
}

// Watches `server`'s requests; `settled(collected)` is told of every idle moment (for tests). The
// timer never keeps the process alive.
function collectWhenIdle(server, { idleMs = IDLE_MS, growth = GROWTH_BYTES, collect = fullCollection(),
  heapSize = heapBytes, settled = () => {} } = {}) {
  let baseline = heapSize();
  let timer = null;
  const idle = () => {
    timer = null;
    const grown = heapSize() - baseline >= growth;
    if (grown) {
      collect();
      baseline = heapSize();
    }
    settled(grown);
  };
  const settle = () => {
    if (timer) {
      timer.refresh();
      return;
    }
    timer = setTimeout(idle, idleMs);
    timer.unref();
  };
  server.on('request', (req, res) => res.on('close', settle));
}

module.exports = { collectWhenIdle, fullCollection, IDLE_MS, GROWTH_BYTES };
