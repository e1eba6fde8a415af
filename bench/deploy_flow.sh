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
port="$(python3 "$(dirname "$0")/../tests/peers/free_port.py")"
vek_port="$(python3 "$(dirname "$0")/../tests/peers/free_port.py")"

python3 - "$bin" "$port" "$tmp" "$runs" "$vek_port" <<'PY'
import http.client, json, os, statistics, subprocess, sys, time
binary, port, tmp, runs, vek_port = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), sys.argv[5]
for d in ("home", "cwd", "data", "projects/site"):
    os.makedirs(f"{tmp}/{d}", exist_ok=True)
site = f"{tmp}/projects/site"
with open(f"{site}/index.html", "w") as f:
    f.write("<p>bench</p>\n")
git = ["git", "-c", "user.name=Bench", "-c", "user.email=bench@example.test"]
subprocess.run(["git", "init", "-q", "-b", "main", site], check=True)
subprocess.run(git + ["-C", site, "add", "-A"], check=True)
subprocess.run(git + ["-C", site, "commit", "-qm", "site"], check=True)

env = dict(os.environ, TESSARYN_BACKEND_PORT=str(port), ZOM_DB_PATH=f"{tmp}/data/tessaryn.db",
           TESSARYN_LOG_DIR=f"{tmp}/logs", TESSARYN_DATA_DIR=f"{tmp}/data", TESSARYN_DEPLOY_DATA_DIR=f"{tmp}/deploy_data",
           TESSARYN_APP_SUPPORT_DIR=f"{tmp}/app_support", TESSARYN_SETTINGS_DIR=f"{tmp}/settings",
           ZOM_DEFAULT_STORAGE_BASE=f"{tmp}/storage", HOME=f"{tmp}/home", OLVANOR_LIBRARY_ROOT=f"{tmp}/library",
           TESSARYN_SECRETS_KEY="q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=",
           TESSARYN_ALLOWED_PROJECT_ROOTS=tmp, VEK_BASE_URL=f"http://127.0.0.1:{vek_port}")
env.pop("TESSARYN_MODE", None)
log = open(f"{tmp}/backend.log", "wb")
proc = subprocess.Popen([binary], env=env, cwd=f"{tmp}/cwd", stdout=log, stderr=log, start_new_session=True)


def percentiles(times):
    times = sorted(times)
    return (f"p50 {statistics.median(times):6.1f} ms, p95 {times[min(len(times) - 1, int(len(times) * 0.95))]:6.1f} ms, "
            f"max {times[-1]:6.1f} ms")


try:
    conn = None
    for _ in range(600):
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=60)
            conn.request("GET", "/health")
            conn.getresponse().read()
            break
        except OSError:
            conn = None
            time.sleep(0.05)
    if conn is None:
        sys.exit(f"backend did not start; see {tmp}/backend.log")

    def call(method, path, body=None):
        headers = {"Content-Type": "application/json"} if body is not None else {}
        t = time.monotonic()
        conn.request(method, path, body=body, headers=headers)
        r = conn.getresponse()
        data = r.read()
        return r.status, data, (time.monotonic() - t) * 1000

    # ---- start ----
    body = json.dumps({"host": "127.0.0.1", "username": "deploy", "password": "bench-password",
                       "project_folder": site, "remote_app_root": "/opt/bench", "web_root": "/var/www/bench",
                       "domain": "bench.example.test", "app_project_id": "bench"}).encode()
    starts = []
    for i in range(runs + 5):
        status, data, ms = call("POST", "/api/deploy/start", body)
        if status != 200:
            sys.exit(f"POST /api/deploy/start -> {status}: {data[:300]!r}")
        job = json.loads(data)["job_id"]
        while True:
            _, record, _ = call("GET", f"/api/deploy/progress/{job}")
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
finally:
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
PY
