#!/usr/bin/env bash
# Benchmark of the script plugin routes over HTTP (builds nothing): the built backend on temporary
# folders, local mode, one keep-alive client on loopback, TESSARYN_PLUGINS_DIR holding 200 plugins:
#   - POST /api/plugins/run of a bash plugin whose script is `exit 0` (a child process per call);
#   - GET /api/plugins/list (every manifest read from disk on each call: nothing is cached).
#   bench/plugins.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/plugins.sh <build_dir> [runs]}
runs=${2:-300}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-plugins.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import json, os, statistics, sys
from bench_backend import Backend
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
plugins = f"{tmp}/plugins"
for i in range(200):
    folder = f"{plugins}/tool_{i:03d}"
    os.makedirs(folder)
    manifest = {"id": f"tool_{i:03d}", "name": f"Tool {i}", "description": "A plugin " * 10, "script": "run.sh",
                "inputs": [{"id": "name", "type": "text", "label": "Name"}, {"id": "n", "type": "number"}]}
    with open(f"{folder}/plugin.json", "w") as f:
        json.dump(manifest, f)
    with open(f"{folder}/run.sh", "w") as f:
        f.write("exit 0\n")
    with open(f"{folder}/README.md", "w") as f:
        f.write("# Tool\n")
os.makedirs(f"{tmp}/temp")
with Backend(binary, tmp, config=None,
             env={"TESSARYN_PLUGINS_DIR": plugins, "TMPDIR": f"{tmp}/temp", "TESSARYN_MODE": None}) as backend:
    def percentiles(times):
        times = sorted(times)
        return (f"p50 {statistics.median(times):6.2f} ms, p95 {times[min(len(times) - 1, int(len(times) * 0.95))]:6.2f} ms, "
                f"max {times[-1]:6.2f} ms")

    body = {"plugin_id": "tool_000", "inputs": {"name": "x", "n": 3}}
    ran, listed = [], []
    for i in range(runs + 20):
        data, ms = backend.timed_call("POST", "/api/plugins/run", body)
        if json.loads(data).get("exit_code") != 0:
            sys.exit(f"run failed: {data[:300]!r}")
        data2, ms2 = backend.timed_call("GET", "/api/plugins/list")
        if len(json.loads(data2)["plugins"]) != 200:
            sys.exit("the list does not hold the 200 plugins")
        if i >= 20:  # the first rounds warm the caches
            ran.append(ms)
            listed.append(ms2)
    print(f"script plugins over HTTP ({os.cpu_count()} cores, {runs} runs after 20 warm-up; 200 plugins, "
          f"{len(data2) / 1e3:.0f} kB list)")
    print(f"  POST /api/plugins/run (bash, exit 0)  : {percentiles(ran)}")
    print(f"  GET /api/plugins/list                 : {percentiles(listed)}")
PY
