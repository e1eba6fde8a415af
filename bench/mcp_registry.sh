#!/usr/bin/env bash
# Benchmark of the project registry routes over HTTP (builds nothing): the built backend on temporary
# folders, local mode, one keep-alive client on loopback, the way the web UI uses them:
#   - POST /api/mcp/projects with 300 projects, about 5 MB with their thumbnails (each with 6 deploy
#     variables, a team token, an admin login and an API key), the list sent back as GET answered it;
#   - GET /api/mcp/projects of that registry (deploy variables sealed, the other secrets opened).
# The projects have no folders and are already registered with the VEK node (vekProjectId), as in
# steady use, so the follow-up tasks after each sync have nothing to do.
#   bench/mcp_registry.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/mcp_registry.sh <build_dir> [runs]}
runs=${2:-30}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-mcp.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import base64, json, os, statistics, sys
from bench_backend import Backend, free_port
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with Backend(binary, tmp, config=None,
             env={"OLVANOR_LIBRARY_ROOT": f"{tmp}/library",
                  "TESSARYN_SECRETS_KEY": "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=",
                  "VEK_BASE_URL": f"http://127.0.0.1:{free_port()}", "TESSARYN_MODE": None}) as backend:
    thumb = "data:image/jpeg;base64," + base64.b64encode(os.urandom(12000)).decode()
    projects = [{
        "id": f"00000000-0000-4000-8000-{i:012d}", "slug": f"app-{i}", "name": f"App {i}", "status": "active",
        "domain": f"app{i}.example.org", "port": 8020, "serverId": "conn_1700000000000", "thumbnail": thumb,
        "description": "A small web app " * 4, "vekProjectId": f"vek-{i}",
        "adminLogins": [{"label": "admin", "user": "admin", "pass": f"admin-pass-{i}"}],
        "apis": [{"name": "maps", "key": f"api-key-{i}"}],
        "tasks": [{"id": t, "title": f"Task {t}", "done": t % 2 == 0} for t in range(10)],
        "deployConfig": {"envVars": {f"VAR_{k}": f"value-{i}-{k}" for k in range(6)},
                         "teamServerToken": f"team-token-{i}", "namespace": f"app{i}", "routePrefix": "/api",
                         "deployFrontend": True, "deployBackend": True, "cspExtraFrameSrc": ["https://frames.example.org"]},
    } for i in range(300)]
    first = json.dumps({"projects": projects}).encode()
    _, first_ms = backend.timed_call("POST", "/api/mcp/projects", first)  # every secret sealed for the first time

    def percentiles(times):
        times = sorted(times)
        return (f"p50 {statistics.median(times):6.1f} ms, p95 {times[min(len(times) - 1, int(len(times) * 0.95))]:6.1f} ms, "
                f"max {times[-1]:6.1f} ms")

    gets, syncs = [], []
    size = 0
    for i in range(runs + 1):
        data, ms = backend.timed_call("GET", "/api/mcp/projects")
        listed = json.loads(data)["projects"]
        body = json.dumps({"projects": listed}).encode()
        size = len(body)
        _, sync_ms = backend.timed_call("POST", "/api/mcp/projects", body)
        if i:  # the first round warms the caches
            gets.append(ms)
            syncs.append(sync_ms)
    with open(f"{tmp}/deploy_data/mcp_projects.json") as f:
        stored = json.load(f)
    if len(stored) != 300 or "vekProjectId" not in stored[0] or "ciphertext" not in json.dumps(stored[0]["apis"]):
        sys.exit("the registry file does not hold the 300 sealed projects")

    print(f"project registry over HTTP ({os.cpu_count()} cores, {runs} runs after one warm-up; "
          f"300 projects, {size / 1e6:.1f} MB sent back per sync)")
    print(f"  first sync, every secret sealed      : {first_ms:6.1f} ms")
    print(f"  POST /api/mcp/projects (sync)        : {percentiles(syncs)}")
    print(f"  GET /api/mcp/projects                : {percentiles(gets)}")
PY
