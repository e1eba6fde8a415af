#!/usr/bin/env bash
# Benchmarks of the deploy job flow over HTTP (builds nothing): the built backend on temporary folders,
# local mode, one keep-alive client on loopback. Each part prints its own lines:
#   start  POST /api/deploy/start answered with the VEK node not running (the gate's request refused at
#          once) and the Git lookup of the project's last commit included. The project is a Git working
#          copy holding a static site, so each job ends right after detection without touching a server;
#          the next start waits for it, since the target lock admits one job per target.
#   bench/deploy_flow.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/deploy_flow.sh <build_dir> [runs]}
runs=${2:-200}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-flow.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import json, os, statistics, subprocess, sys, time
from bench_backend import Backend, free_port
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
site = f"{tmp}/projects/site"
os.makedirs(site, exist_ok=True)
with open(f"{site}/index.html", "w") as f:
    f.write("<p>bench</p>\n")
git = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.test"]
subprocess.run(["git", "init", "-q", "-b", "main", site], check=True)
subprocess.run(git + ["-C", site, "add", "-A"], check=True)
subprocess.run(git + ["-C", site, "commit", "-qm", "site"], check=True)


def percentiles(times):
    times = sorted(times)
    return (f"p50 {statistics.median(times):6.1f} ms, p95 {times[min(len(times) - 1, int(len(times) * 0.95))]:6.1f} ms, "
            f"max {times[-1]:6.1f} ms")


with Backend(binary, tmp, config=None,
             env={"OLVANOR_LIBRARY_ROOT": f"{tmp}/library",
                  "TESSARYN_SECRETS_KEY": "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=",
                  "TESSARYN_ALLOWED_PROJECT_ROOTS": tmp, "VEK_BASE_URL": f"http://127.0.0.1:{free_port()}",
                  "TESSARYN_MODE": None}) as backend:
    # ---- start ----
    body = json.dumps({"host": "127.0.0.1", "username": "deploy", "password": "bench-password",
                       "project_folder": site, "remote_app_root": "/opt/bench", "web_root": "/var/www/bench",
                       "domain": "bench.example.test", "app_project_id": "bench"}).encode()
    starts = []
    for i in range(runs + 5):
        data, ms = backend.timed_call("POST", "/api/deploy/start", body)
        job = json.loads(data)["job_id"]
        while True:
            _, record, _ = backend.request("GET", f"/api/deploy/progress/{job}")
            record = json.loads(record)
            if record["status"] in ("completed", "error"):
                break
            time.sleep(0.005)
        if record.get("error") != "Deployment for 'static' not yet implemented":
            sys.exit(f"unexpected job end: {record}")
        if i >= 5:  # the first starts warm the caches
            starts.append(ms)
    print(f"deploy flow over HTTP ({os.cpu_count()} cores, {runs} runs after 5 warm-ups)")
    print(f"  POST /api/deploy/start, VEK not running, Git lookup : {percentiles(starts)}")
PY
