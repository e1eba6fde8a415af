#!/usr/bin/env bash
# Benchmark of the agent-tool routes over HTTP (builds nothing): the built backend on temporary folders,
# local mode, one keep-alive client on loopback:
#   - POST /api/agent-tools/execute of get_system_version under observer_agent, with 50 custom roles in
#     agent_roles.json (the gate reads and checks the role file on every call);
#   - GET /api/agent-tools/ (the 51 tools).
# The VEK node's address is a closed port, so the role mirror of the 50 creates costs nothing measured.
#   bench/agent_tools.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/agent_tools.sh <build_dir> [runs]}
runs=${2:-300}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-agent-tools.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import json, os, statistics, sys
from bench_backend import Backend, free_port
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with Backend(binary, tmp, config=None,
             env={"OLVANOR_LIBRARY_ROOT": f"{tmp}/library", "VEK_BASE_URL": f"http://127.0.0.1:{free_port()}",
                  "TESSARYN_MODE": None}) as backend:
    for i in range(50):
        backend.call("POST", "/api/agent-roles", {"role_id": f"custom_{i:02d}", "label": f"Custom {i}",
                                                  "description": "A custom role " * 8,
                                                  "allowed_tools": ["get_system_version", "deploy_project",
                                                                    "collect_diagnostics", "knowledge_search"],
                                                  "system_instructions": "Be careful. " * 40})
    with open(f"{tmp}/data/agent_roles.json") as f:
        if len(json.load(f)["roles"]) != 57:
            sys.exit("agent_roles.json does not hold the 7 built-in and 50 custom roles")
    body = {"tool_id": "get_system_version", "context": {"role_id": "observer_agent", "source": "internal"}}

    def percentiles(times):
        times = sorted(times)
        return (f"p50 {statistics.median(times):6.2f} ms, p95 {times[min(len(times) - 1, int(len(times) * 0.95))]:6.2f} ms, "
                f"max {times[-1]:6.2f} ms")

    executes, lists = [], []
    for i in range(runs + 20):
        data, ms = backend.timed_call("POST", "/api/agent-tools/execute", body)
        if not json.loads(data)["success"]:
            sys.exit(f"execute refused: {data[:300]!r}")
        data2, ms2 = backend.timed_call("GET", "/api/agent-tools/")
        if i >= 20:  # the first rounds warm the caches
            executes.append(ms)
            lists.append(ms2)
    print(f"agent tools over HTTP ({os.cpu_count()} cores, {runs} runs after 20 warm-up; 57 roles in the file, "
          f"{len(data2) / 1e3:.0f} kB tool list)")
    print(f"  POST /api/agent-tools/execute (version)  : {percentiles(executes)}")
    print(f"  GET /api/agent-tools/                    : {percentiles(lists)}")
PY
