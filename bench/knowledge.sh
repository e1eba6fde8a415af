#!/usr/bin/env bash
# Benchmark of the Knowledge Base routes and the VEK supervision over HTTP (builds nothing): the built
# backend in local mode, supervising our own VEK node (vek/, started by the backend), with 1,000 user
# entries in the node; one keep-alive client on loopback after a warm-up request:
#   - GET /api/knowledge and GET /api/knowledge/search?q=... (p50, p95);
#   - with 1,000 user chunks: GET /api/chunks (the reference backfill included, nothing left to assign)
#     and POST /api/chunks (p50, p95; targets p95 < 250 ms and < 300 ms);
#   - GET /api/notes/list with 1,000 notes in the node (p50, p95; target p95 < 150 ms);
#   - POST /api/knowledge while the node is known down (the fail-fast answer);
#   - GET /api/vek/status with the node's port closed;
#   - the idle node's resident memory;
#   - guided repair: attach_knowledge_to_reconcile_result over 500 local knowledge files (build/bin/
#     repair_hooks_bench, built with the backend; target < 200 ms).
#   bench/knowledge.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/knowledge.sh <build_dir> [runs]}
runs=${2:-200}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-knowledge.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$repo/bench" python3 - "$bin" "$tmp" "$runs" "$repo/vek" <<'PY'
import json, os, signal, statistics, sys, time
from bench_backend import Backend, free_port, rss_mb
binary, tmp, runs, vek = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
vek_port = free_port()
env = {"VEK_BASE_URL": f"http://127.0.0.1:{vek_port}", "VEK_REPO_PATH": vek, "VEK_DATA_DIR": f"{tmp}/vek-data",
       "OLVANOR_LIBRARY_ROOT": f"{tmp}/library", "TESSARYN_MODE": None}

def p(times, q):
    times = sorted(times)
    return times[min(len(times) - 1, int(round(q * (len(times) - 1))))]

def line(name, times):
    print(f"{name:<44} p50 {p(times, 0.5):7.2f} ms   p95 {p(times, 0.95):7.2f} ms   ({len(times)} runs)")

with Backend(binary, tmp, config=None, env=env) as backend:
    deadline = time.monotonic() + 30
    while True:
        st = json.loads(backend.call("GET", "/api/vek/status"))
        if st["state"] == "connected":
            break
        if time.monotonic() > deadline:
            sys.exit(f"the node did not come up: {st}")
        time.sleep(0.2)
    node_pid = st["pid"]
    for i in range(1000):
        backend.call("POST", "/api/knowledge", {"title": f"Entry {i}", "category": "Runbook", "tags": ["bench", f"t{i % 10}"],
                                                "content": f"Restart service number {i} after the deploy. " * 5})
    for path, name in (("/api/knowledge", "GET /api/knowledge (1,000 user entries)"),
                       ("/api/knowledge/search?q=service%20deploy&limit=25", "GET /api/knowledge/search")):
        backend.call("GET", path)
        line(name, [backend.timed_call("GET", path)[1] for _ in range(runs)])
    for i in range(1000):
        backend.call("POST", "/api/chunks", {"title": f"Chunk {i}", "tags": ["bench"], "content": f"server {{ listen {i}; }}\n" * 5},
                     status=201)
    backend.call("GET", "/api/chunks")  # every reference assigned
    line("GET /api/chunks (1,000 user chunks)", [backend.timed_call("GET", "/api/chunks")[1] for _ in range(runs)])
    line("POST /api/chunks (1,000 and more)",
         [backend.timed_call("POST", "/api/chunks", {"title": "More", "content": "x"}, status=201)[1]
          for _ in range(max(20, runs // 4))])
    for i in range(1000):
        backend.call("POST", "/api/notes/create", {"title": f"Note {i}", "folder": f"Folder {i % 20}",
                                                   "content": f"Meeting notes number {i}. " * 10})
    backend.call("GET", "/api/notes/list")
    line("GET /api/notes/list (1,000 notes)", [backend.timed_call("GET", "/api/notes/list")[1] for _ in range(runs)])
    time.sleep(2)
    # The node is a descendant of `npm run dev`, which leads the session the backend started.
    def descendants(pid):
        try:
            with open(f"/proc/{pid}/task/{pid}/children") as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            return []
        return kids + [d for k in kids for d in descendants(k)]
    def argv0(pid):
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().split(b"\0")[0]
    node = next(d for d in descendants(node_pid) if argv0(d).endswith(b"node"))
    with open(f"/proc/{node}/status") as f:
        kb = {l.split(":")[0]: int(l.split()[1]) for l in f if l.startswith(("RssAnon", "RssFile"))}
    print(f"{'idle node resident memory (node src/server.js)':<44} {rss_mb(node):.1f} MB"
          f" (anonymous {kb['RssAnon'] / 1024:.1f} MB, file-backed {kb['RssFile'] / 1024:.1f} MB)")
    os.killpg(node_pid, signal.SIGTERM)
    time.sleep(0.5)
    backend.call("GET", "/api/knowledge")  # a read finds the node down: the cache says so
    line("POST /api/knowledge, node known down",
         [backend.timed_call("POST", "/api/knowledge", {"title": "x"}, status=503)[1] for _ in range(runs)])
    line("GET /api/vek/status, port closed", [backend.timed_call("GET", "/api/vek/status")[1] for _ in range(max(20, runs // 10))])
PY

repair_bench="$(cd "$build" && pwd)/bin/repair_hooks_bench"
if [ -x "$repair_bench" ]; then
  "$repair_bench" 500 20
else
  echo "bench: $repair_bench not found; build it (cmake --build <build_dir> --target repair_hooks_bench)" >&2
fi
