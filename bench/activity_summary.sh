#!/usr/bin/env bash
# Benchmark of GET /api/activity/summary over HTTP (builds nothing): the built backend in local mode on a
# temporary SQLite database, the VEK node not running (a closed port), and a project registry of 20
# projects, timed with one keep-alive client on loopback after one warm-up request:
#   - every project's port closed (the usual dashboard poll);
#   - 6 of the 20 with a dev server (python3 -m http.server) running in the project folder, so each
#     answer also reads /proc to tie the listening process to its project.
#   bench/activity_summary.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/activity_summary.sh <build_dir> [runs]}
runs=${2:-200}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-activity.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT
free_port() { python3 "$(dirname "$0")/../tests/peers/free_port.py"; }
port="$(free_port)"
vek_port="$(free_port)"

python3 - "$bin" "$port" "$vek_port" "$tmp" "$runs" <<'PY'
import http.client, json, os, socket, statistics, subprocess, sys, time
binary, port, vek_port, tmp, runs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], int(sys.argv[5])
for d in ("home", "cwd", "data", "deploy_data"):
    os.makedirs(f"{tmp}/{d}", exist_ok=True)
env = dict(os.environ, TESSARYN_BACKEND_PORT=str(port), ZOM_DB_PATH=f"{tmp}/data/tessaryn.db",
           TESSARYN_LOG_DIR=f"{tmp}/logs", TESSARYN_DATA_DIR=f"{tmp}/data", TESSARYN_DEPLOY_DATA_DIR=f"{tmp}/deploy_data",
           TESSARYN_APP_SUPPORT_DIR=f"{tmp}/app_support", TESSARYN_SETTINGS_DIR=f"{tmp}/settings",
           ZOM_DEFAULT_STORAGE_BASE=f"{tmp}/storage", HOME=f"{tmp}/home",
           VEK_BASE_URL=f"http://127.0.0.1:{vek_port}")
env.pop("TESSARYN_MODE", None)

def closed_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p

projects = []
for i in range(20):
    folder = f"{tmp}/projects/app{i:02d}"
    os.makedirs(folder, exist_ok=True)
    projects.append({"id": f"p{i:02d}", "slug": f"app{i:02d}", "name": f"App {i}", "projectFolder": folder,
                     "port": closed_port()})

def write_registry():
    with open(f"{tmp}/deploy_data/mcp_projects.json", "w") as f:
        json.dump(projects, f, indent=2)

write_registry()
log = open(f"{tmp}/backend.log", "wb")
proc = subprocess.Popen([binary], env=env, cwd=f"{tmp}/cwd", stdout=log, stderr=log, start_new_session=True)
listeners = []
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

    def measure(want_local):
        times = []
        for _ in range(runs + 1):
            t = time.monotonic()
            conn.request("GET", "/api/activity/summary")
            r = conn.getresponse()
            data = r.read()
            times.append((time.monotonic() - t) * 1000)
            if r.status != 200:
                sys.exit(f"GET /api/activity/summary -> {r.status}: {data[:300]!r}")
            local = [i for i in json.loads(data)["items"] if i["type"] == "local_server"]
            if len(local) != want_local:
                sys.exit(f"{len(local)} local servers listed, not {want_local}")
        times = sorted(times[1:])  # the first run warms the caches
        p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
        return f"median {statistics.median(times):6.2f} ms, p95 {p95:6.2f} ms, max {times[-1]:6.2f} ms"

    print(f"GET /api/activity/summary over HTTP ({os.cpu_count()} cores, {runs} runs each after one warm-up; "
          f"VEK node not running)")
    print(f"  20 projects, every port closed              : {measure(0)}")

    for p in projects[::3][:6]:
        listeners.append(subprocess.Popen([sys.executable, "-m", "http.server", str(p["port"]), "--bind", "127.0.0.1"],
                                          cwd=p["projectFolder"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
    for p in projects[::3][:6]:
        for _ in range(500):
            try:
                socket.create_connection(("127.0.0.1", p["port"]), timeout=1).close()
                break
            except OSError:
                time.sleep(0.01)
    print(f"  20 projects, 6 dev servers in their folders : {measure(6)}")
finally:
    for l in listeners:
        l.terminate()
    proc.terminate()
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
PY
