#!/usr/bin/env bash
# Benchmark of the my-data transfer (builds nothing): the built backend in local mode, supervising our
# own VEK node (vek/), imports a bundle of N knowledge entries and N chunks (half of them extending an
# earlier one) through POST /api/vek-data/import, then exports everything three times through GET
# /api/vek-data/export; for N = 5,000 and 10,000, each in a fresh backend. Meanwhile a second client
# times GET /health every 20 ms. Prints the import's time and the best export's, their ratio between the two
# sizes (targets: 10,000 + 10,000 under 10 s, within 2.2x the time of 5,000 + 5,000), and the /health
# p99 while they ran (target < 10 ms). Then, at the first size, BENCH_PARALLEL_EXPORTS (80; 0: none)
# exports at once: how many the bulk places took (200) and refused (503), and /health's p99 meanwhile.
#   bench/my_data.sh <build_dir> [sizes]   (sizes: "5000 10000" by default)
set -euo pipefail
build=${1:?usage: bench/my_data.sh <build_dir> [sizes]}
sizes=${2:-5000 10000}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
repo="$(cd "$(dirname "$0")/.." && pwd)"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-my-data.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$repo/bench" python3 - "$bin" "$tmp" "$repo/vek" $sizes <<'PY'
import concurrent.futures, contextlib, json, os, signal, sys, threading, time
from bench_backend import Backend, Client, free_port
binary, tmp, vek, sizes = sys.argv[1], sys.argv[2], sys.argv[3], [int(n) for n in sys.argv[4:]]
parallel = int(os.environ.get("BENCH_PARALLEL_EXPORTS", "80"))


def p99(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")


def health_while(port, stop, out):
    c = Client(port)
    while not stop.is_set():
        out.append(c.timed_call("GET", "/health")[1])
        stop.wait(0.02)


def timed(port, what, fn):
    stop, times = threading.Event(), []
    t = threading.Thread(target=health_while, args=(port, stop, times))
    t.start()
    started = time.monotonic()
    result = fn()
    took = time.monotonic() - started
    stop.set()
    t.join()
    return took, p99(times), result


def machine():
    load = " ".join(f"{x:.1f}" for x in os.getloadavg())
    return f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} cores, load average {load}"


print(f"my-data transfer: {machine()}")
figures = {}
for n in sizes:
    folder = f"{tmp}/n{n}"
    os.makedirs(folder)
    vek_port = free_port()
    env = {"VEK_BASE_URL": f"http://127.0.0.1:{vek_port}", "VEK_REPO_PATH": vek, "VEK_DATA_DIR": f"{folder}/vek-data",
           "OLVANOR_LIBRARY_ROOT": f"{folder}/library", "TESSARYN_MODE": None}
    with contextlib.ExitStack() as node, Backend(binary, folder, config=None, env=env, timeout=600) as b:
        deadline = time.monotonic() + 60
        while (status := json.loads(b.call("GET", "/api/vek/status")))["state"] != "connected":
            if time.monotonic() > deadline:
                sys.exit("the node did not come up")
            time.sleep(0.2)
        # The node outlives the backend by design; once the backend is stopped the bench ends the
        # node it started (`npm run dev` leads the session the backend gave it).
        node.callback(lambda pid=status["pid"]: os.killpg(pid, signal.SIGTERM))
        bundle = {"schema_version": "1",
                  "knowledge": [{"title": f"Entry {i}", "category": "Runbook", "tags": ["bench", f"t{i % 10}"],
                                 "content": f"Restart service number {i} after the deploy. " * 3} for i in range(n)],
                  "chunks": [{"id": f"old-{i}", "title": f"Chunk {i}", "tags": ["bench"],
                              "content": f"server {{ listen {i}; }}\n" * 3,
                              **({"extends": f"old-{i - 1}"} if i % 2 else {})} for i in range(n)],
                  "agent_roles": []}
        # Encoded before the clock starts: encoding holds Python's lock for tens of milliseconds, which the
        # /health timer beside it would count as the server's.
        payload = json.dumps(bundle).encode()
        took_in, p99_in, answer = timed(b.port, "import", lambda: json.loads(b.call("POST", "/api/vek-data/import", payload)))
        result = answer["result"]
        assert result["knowledge"]["created"] == n and result["chunks"]["created"] == n, result
        # The best of three exports (a single one of under a second moves by a tenth either way between runs);
        # the /health p99 the worst of the three.
        exports = [timed(b.port, "export", lambda: b.call("GET", "/api/vek-data/export")) for _ in range(3)]
        took_out, p99_out = min(e[0] for e in exports), max(e[1] for e in exports)
        exported = json.loads(exports[0][2])  # read after the clock stops, for the same reason
        assert len(exported["chunks"]) == n and len(exported["knowledge"]) == n
        figures[n] = (took_in, took_out)
        print(f"  ({machine()})")
        print(f"{n:>6} + {n:<6} import {took_in:6.2f} s (/health p99 {p99_in:5.2f} ms)   "
              f"export {took_out:6.2f} s (/health p99 {p99_out:5.2f} ms)")
        if n == sizes[0] and parallel:
            # Many clients export at once: the bulk places take an eighth of the workers and as many
            # wait; the rest are answered 503 at once, and /health keeps its own workers.
            def one_export(_):
                return Client(b.port).request("GET", "/api/vek-data/export")[0]
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                took_par, p99_par, statuses = timed(b.port, "parallel", lambda: list(pool.map(one_export, range(parallel))))
            print(f"{parallel} exports at once: {statuses.count(200)} answered 200, {statuses.count(503)} 503,"
                  f" others {len(statuses) - statuses.count(200) - statuses.count(503)}; {took_par:.2f} s in all"
                  f" (/health p99 {p99_par:5.2f} ms)")
if len(sizes) == 2:
    (a, b) = sizes
    print(f"ratio {b} / {a}: import {figures[b][0] / figures[a][0]:.2f}x, export {figures[b][1] / figures[a][1]:.2f}x")
PY
