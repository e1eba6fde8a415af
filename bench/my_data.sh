#!/usr/bin/env bash
# Benchmark of the my-data transfer (builds nothing): the built backend in local mode, supervising our
# own VEK node (vek/), imports a bundle of N knowledge entries and N chunks (half of them extending an
# earlier one) through POST /api/vek-data/import, then exports everything through GET
# /api/vek-data/export. The two sizes (5,000 and 10,000 by default) run side by side, each in a fresh
# backend of its own, and take turns: the smaller's import, the larger's, then three exports of each in
# alternation. That is a round; BENCH_ROUNDS (3) rounds, each with fresh backends. This machine's speed
# moves by up to twice over minutes (one fixed loop of work ran at less than half its speed a few minutes
# later), so a ratio of two timings taken minutes apart measures the machine as well; two taken side by
# side in one round do not. Meanwhile a second client times GET /health every 20 ms.
# Prints each round's import and best export and their ratios between the two sizes, then the median of
# the rounds' ratios (targets: 10,000 + 10,000 under 10 s, within 2.2x the time of 5,000 + 5,000) and
# the /health p99 while they ran (target < 10 ms). In the first round, at the first size,
# BENCH_PARALLEL_EXPORTS (80; 0: none) exports at once: how many the bulk places took (200) and refused
# (503), and /health's p99 meanwhile.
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
import concurrent.futures, contextlib, json, os, signal, statistics, sys, threading, time
from bench_backend import Backend, Client, free_port
binary, tmp, vek, sizes = sys.argv[1], sys.argv[2], sys.argv[3], [int(n) for n in sys.argv[4:]]
parallel = int(os.environ.get("BENCH_PARALLEL_EXPORTS", "80"))
rounds = int(os.environ.get("BENCH_ROUNDS", "3"))
exports_each = 3


def p99(times):
    times = sorted(times)
    return times[min(len(times) - 1, int(len(times) * 0.99))] if times else float("nan")


def health_while(port, stop, out):
    c = Client(port)
    while not stop.is_set():
        out.append(c.timed_call("GET", "/health")[1])
        stop.wait(0.02)


def timed(port, fn):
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


def bundle(n):
    # Encoded before any clock starts: encoding holds Python's lock for tens of milliseconds, which the
    # /health timer beside it would count as the server's.
    return json.dumps({"schema_version": "1",
                       "knowledge": [{"title": f"Entry {i}", "category": "Runbook", "tags": ["bench", f"t{i % 10}"],
                                      "content": f"Restart service number {i} after the deploy. " * 3}
                                     for i in range(n)],
                       "chunks": [{"id": f"old-{i}", "title": f"Chunk {i}", "tags": ["bench"],
                                   "content": f"server {{ listen {i}; }}\n" * 3,
                                   **({"extends": f"old-{i - 1}"} if i % 2 else {})} for i in range(n)],
                       "agent_roles": []}).encode()


def start(stack, folder):
    """A fresh backend with its own knowledge node, once the node is connected."""
    os.makedirs(folder)
    vek_port = free_port()
    env = {"VEK_BASE_URL": f"http://127.0.0.1:{vek_port}", "VEK_REPO_PATH": vek, "VEK_DATA_DIR": f"{folder}/vek-data",
           "OLVANOR_LIBRARY_ROOT": f"{folder}/library", "TESSARYN_MODE": None}
    node = stack.enter_context(contextlib.ExitStack())
    b = stack.enter_context(Backend(binary, folder, config=None, env=env, timeout=600))
    deadline = time.monotonic() + 60
    while (status := json.loads(b.call("GET", "/api/vek/status")))["state"] != "connected":
        if time.monotonic() > deadline:
            sys.exit("the node did not come up")
        time.sleep(0.2)
    # The node outlives the backend by design; once the backend is stopped the bench ends the node it
    # started (`npm run dev` leads the session the backend gave it).
    node.callback(lambda pid=status["pid"]: os.killpg(pid, signal.SIGTERM))
    return b


def one_import(b, n, payload):
    took, health, answer = timed(b.port, lambda: json.loads(b.call("POST", "/api/vek-data/import", payload)))
    result = answer["result"]
    assert result["knowledge"]["created"] == n and result["chunks"]["created"] == n, result
    return took, health


def one_export(b, n, check):
    took, health, text = timed(b.port, lambda: b.call("GET", "/api/vek-data/export"))
    if check:  # read after the clock stops, for the same reason
        exported = json.loads(text)
        assert len(exported["chunks"]) == n and len(exported["knowledge"]) == n
    return took, health


print(f"my-data transfer: {machine()}")
payloads = {n: bundle(n) for n in sizes}
ratios = {"import": [], "export": []}
best = {n: [float("inf"), float("inf")] for n in sizes}
worst_health = 0.0
for r in range(1, rounds + 1):
    with contextlib.ExitStack() as stack:
        backends = {n: start(stack, f"{tmp}/r{r}-n{n}") for n in sizes}
        imports = {n: one_import(backends[n], n, payloads[n]) for n in sizes}
        # The exports take turns between the sizes; the best of each size's three counts (a single one
        # of under a second moves by a tenth either way), the /health p99 the worst of them.
        exports = {n: [] for n in sizes}
        for i in range(exports_each):
            for n in sizes:
                exports[n].append(one_export(backends[n], n, check=(i == 0)))
        print(f"round {r} ({machine()})")
        for n in sizes:
            took_out, p99_out = min(e[0] for e in exports[n]), max(e[1] for e in exports[n])
            worst_health = max(worst_health, imports[n][1], p99_out)
            best[n] = [min(best[n][0], imports[n][0]), min(best[n][1], took_out)]
            print(f"  {n:>6} + {n:<6} import {imports[n][0]:6.2f} s (/health p99 {imports[n][1]:5.2f} ms)   "
                  f"export {took_out:6.2f} s (/health p99 {p99_out:5.2f} ms)")
        if len(sizes) == 2:
            (a, b) = sizes
            ratios["import"].append(imports[b][0] / imports[a][0])
            ratios["export"].append(min(e[0] for e in exports[b]) / min(e[0] for e in exports[a]))
            print(f"  ratio {b} / {a}: import {ratios['import'][-1]:.2f}x, export {ratios['export'][-1]:.2f}x")
        if r == 1 and parallel:
            # Many clients export at once: the bulk places take an eighth of the workers and as many
            # wait; the rest are answered 503 at once, and /health keeps its own workers.
            first = backends[sizes[0]]

            def export_status(_):
                return Client(first.port).request("GET", "/api/vek-data/export")[0]
            with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
                took_par, p99_par, statuses = timed(first.port, lambda: list(pool.map(export_status, range(parallel))))
            print(f"  {parallel} exports at once at {sizes[0]}: {statuses.count(200)} answered 200, "
                  f"{statuses.count(503)} 503, others {len(statuses) - statuses.count(200) - statuses.count(503)}; "
                  f"{took_par:.2f} s in all (/health p99 {p99_par:5.2f} ms)")
print(f"best of {rounds} rounds: "
      + "; ".join(f"{n} + {n} import {best[n][0]:.2f} s, export {best[n][1]:.2f} s" for n in sizes))
if len(sizes) == 2:
    (a, b) = sizes
    listed = {k: ", ".join(f"{x:.2f}x" for x in v) for k, v in ratios.items()}
    print(f"ratio {b} / {a}, the median of the rounds': import {statistics.median(ratios['import']):.2f}x "
          f"({listed['import']}), export {statistics.median(ratios['export']):.2f}x ({listed['export']})")
print(f"/health p99 at worst while they ran: {worst_health:.2f} ms")
PY
