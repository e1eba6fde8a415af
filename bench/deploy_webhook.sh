#!/usr/bin/env bash
# Benchmark of POST /api/deploy/webhook: signed 1 MiB GitHub pushes to "accepted" on the built backend
# (local mode, loopback). Each push has its own bytes and delivery id and goes to one of 40 mappings of
# its own target in turn, so the replay cache and the target lock never refuse it; the started jobs end
# on their own (their saved connection points at a closed port). Prints p50/p95/max of the answer time.
#   bench/deploy_webhook.sh <build_dir> [pushes]
# BENCH_PERF=<file> also records the backend with `perf record -g` into that file.
set -euo pipefail
build=${1:?usage: bench/deploy_webhook.sh <build_dir> [pushes]}
pushes=${2:-200}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }

tmp="$(mktemp -d /tmp/tessaryn-bench-webhook.XXXXXX)"
pid=""
cleanup() {
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$(python3 "$(dirname "$0")/../tests/peers/free_port.py")"
mkdir -p "$tmp/project"
TESSARYN_MODE=local TESSARYN_SETTINGS_DIR="$tmp" TESSARYN_DATA_DIR="$tmp/data" TESSARYN_LOG_DIR="$tmp/logs" \
  TESSARYN_DEPLOY_DATA_DIR="$tmp/deploy" ZOM_DB_PATH="$tmp/data/tessaryn.db" VEK_BASE_URL=http://127.0.0.1:1 \
  TESSARYN_SECRETS_KEY=q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc= \
  "$bin" --port "$port" >"$tmp/backend.log" 2>&1 &
pid=$!

[ -n "${BENCH_PERF:-}" ] && { perf record -g -p "$pid" -o "$BENCH_PERF" >/dev/null 2>&1 & }
/usr/bin/python3 - "$port" "$pushes" "$tmp/project" <<'PY'
import hashlib, hmac, json, sys, time, urllib.request, urllib.error
port, pushes, folder = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
base = f"http://127.0.0.1:{port}/api/deploy"
def call(path, body=None, headers=None, raw=None):
    data = raw if raw is not None else (json.dumps(body).encode() if body is not None else None)
    req = urllib.request.Request(base + path, data=data, method="POST" if data is not None else "GET",
                                 headers={"Content-Type": "application/json", **(headers or {})})
    try:
        with urllib.request.urlopen(req, timeout=30) as r:
            return r.status, json.loads(r.read() or b"null")
    except urllib.error.HTTPError as e:
        return e.code, json.loads(e.read() or b"null")
for _ in range(400):
    try:
        urllib.request.urlopen(f"http://127.0.0.1:{port}/health", timeout=1); break
    except Exception:
        time.sleep(0.05)
call("/connections", {"c1": {"name": "closed", "host": "127.0.0.1", "port": 1, "username": "nobody"}})
secrets = []
for i in range(40):
    s, a = call("/webhook-mappings", {"repo": f"bench/r{i}", "connection_id": "c1", "project_folder": folder,
                                      "domain": "bench.example.test", "remote_app_root": f"/opt/bench{i}",
                                      "web_root": f"/var/www/bench{i}"})
    assert s == 200, a
    secrets.append(a["mapping"]["secret"])
times, statuses = [], {}
for n in range(pushes):
    i = n % 40
    head = json.dumps({"ref": "refs/heads/main", "repository": {"full_name": f"bench/r{i}"}, "n": n, "pad": ""})
    body = (head[:-2] + "x" * (1024 * 1024 - len(head)) + head[-2:]).encode()
    assert len(body) == 1024 * 1024
    sig = "sha256=" + hmac.new(secrets[i].encode(), body, hashlib.sha256).hexdigest()
    t0 = time.perf_counter()
    s, a = call("/webhook", raw=body, headers={"X-GitHub-Event": "push", "X-Hub-Signature-256": sig,
                                              "X-GitHub-Delivery": f"d{n}"})
    dt = (time.perf_counter() - t0) * 1000
    key = a.get("status") if isinstance(a, dict) else s
    statuses[f"{s} {key}"] = statuses.get(f"{s} {key}", 0) + 1
    if s == 200 and key == "accepted":
        times.append(dt)
times.sort()
pct = lambda p: times[min(len(times) - 1, int(p * len(times)))] if times else float("nan")
print(f"webhook 1MiB signed: {len(times)}/{pushes} accepted, p50 {pct(0.5):.1f} ms, p95 {pct(0.95):.1f} ms, "
      f"max {times[-1] if times else float('nan'):.1f} ms; answers {statuses}")
PY

# The same answers as the backend's request log timed them (reading the body included, no client side).
grep -o 'HTTP POST /api/deploy/webhook -> 200 ([0-9.]* ms)' "$tmp/backend.log" | grep -o '[0-9.]* ms' |
  awk '{print $1}' | sort -n | awk '{v[NR] = $1} END {
    if (NR == 0) { print "server side: no request log lines"; exit }
    i50 = int(NR * 0.5); if (i50 < 1) i50 = 1; i95 = int(NR * 0.95); if (i95 < 1) i95 = 1
    printf "server side (request log): p50 %s ms, p95 %s ms, max %s ms over %d answers\n", v[i50], v[i95], v[NR], NR }'
