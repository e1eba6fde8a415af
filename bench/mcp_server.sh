#!/usr/bin/env bash
# Benchmark of the MCP endpoint (builds nothing): the built backend started in a temporary folder in
# local mode, one keep-alive connection from Python, one request at a time after a warm-up. Reports the
# p50 and p95 of `ping` (the HTTP round trip and the JSON-RPC frame), `initialize`, `tools/list`, and two
# tools/call requests whose handlers do next to nothing (`deploy.status` of an unknown id,
# `rollback.perform` with a wrong token): their figure minus ping's is what a tool call adds on top of
# the transport (argument checks, the call context, the answer's serialisation, the audit line).
#   bench/mcp_server.sh <build_dir> [requests]
set -euo pipefail
build=${1:?usage: bench/mcp_server.sh <build_dir> [requests]}
requests=${2:-2000}
backend="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$backend" ] || { echo "bench: $backend not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-mcp.XXXXXX)"
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$tmp"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$tmp/home" "$tmp/cwd"
(cd "$tmp/cwd" && env HOME="$tmp/home" TESSARYN_DATA_DIR="$tmp/data" TESSARYN_DEPLOY_DATA_DIR="$tmp/deploy_data" \
  TESSARYN_LOG_DIR="$tmp/logs" TESSARYN_APP_SUPPORT_DIR="$tmp/app_support" TESSARYN_SETTINGS_DIR="$tmp/settings" \
  TESSARYN_BACKEND_PORT="$port" VEK_BASE_URL="http://127.0.0.1:9" "$backend" >"$tmp/backend.log" 2>&1) &
pid=$!

/usr/bin/python3 - "$port" "$requests" <<'PY'
import http.client, json, statistics, sys, time
port, n = int(sys.argv[1]), int(sys.argv[2])
for _ in range(200):
    try:
        c = http.client.HTTPConnection("127.0.0.1", port)
        c.request("POST", "/mcp", body=b'{"jsonrpc":"2.0","id":0,"method":"ping"}',
                  headers={"Content-Type": "application/json"})
        c.getresponse().read()
        break
    except OSError:
        time.sleep(0.1)
else:
    sys.exit("bench: the backend did not start")

def body(method, params=None):
    msg = {"jsonrpc": "2.0", "id": 1, "method": method}
    if params is not None:
        msg["params"] = params
    return json.dumps(msg).encode()

cases = {
    "ping": body("ping"),
    "initialize": body("initialize", {"protocolVersion": "2025-11-25", "capabilities": {},
                                      "clientInfo": {"name": "bench", "version": "1"}}),
    "tools/list": body("tools/list"),
    "deploy.status (unknown id)": body("tools/call", {"name": "deploy.status", "arguments": {"deploy_id": "nope"}}),
    "rollback.perform (wrong token)": body("tools/call", {"name": "rollback.perform", "arguments": {
        "project_id": "p", "job_id": "a", "confirm_token": "b"}}),
}
headers = {"Content-Type": "application/json", "Accept": "application/json, text/event-stream"}
results = {}
for name, payload in cases.items():
    times = []
    for i in range(n + 100):
        t0 = time.perf_counter()
        c.request("POST", "/mcp", body=payload, headers=headers)
        r = c.getresponse()
        r.read()
        if r.status != 200:
            sys.exit(f"bench: {name} answered {r.status}")
        if i >= 100:
            times.append((time.perf_counter() - t0) * 1000)
    times.sort()
    results[name] = (statistics.median(times), times[int(len(times) * 0.95)])
base = results["ping"][0]
for name, (p50, p95) in results.items():
    extra = "" if name == "ping" else f"  (+{p50 - base:.3f} ms over ping)"
    print(f"{name:32s} p50 {p50:.3f} ms  p95 {p95:.3f} ms{extra}")
PY
