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

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import json, os, socket, statistics, subprocess, sys, time
from bench_backend import Backend, free_port
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(f"{tmp}/deploy_data", exist_ok=True)

projects = []
for i in range(20):
    folder = f"{tmp}/projects/app{i:02d}"
    os.makedirs(folder, exist_ok=True)
    projects.append({"id": f"p{i:02d}", "slug": f"app{i:02d}", "name": f"App {i}", "projectFolder": folder,
                     "port": free_port()})

def write_registry():
    with open(f"{tmp}/deploy_data/mcp_projects.json", "w") as f:
        json.dump(projects, f, indent=2)

write_registry()
with Backend(binary, tmp, config=None,
             env={"VEK_BASE_URL": f"http://127.0.0.1:{free_port()}", "TESSARYN_MODE": None}) as backend:
    def measure(want_local):
        times = []
        for _ in range(runs + 1):
            data, ms = backend.timed_call("GET", "/api/activity/summary")
            times.append(ms)
            local = [i for i in json.loads(data)["items"] if i["type"] == "local_server"]
            if len(local) != want_local:
                sys.exit(f"{len(local)} local servers listed, not {want_local}")
        times = sorted(times[1:])  # the first run warms the caches
        p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
        return f"median {statistics.median(times):6.2f} ms, p95 {p95:6.2f} ms, max {times[-1]:6.2f} ms"

    print(f"GET /api/activity/summary over HTTP ({os.cpu_count()} cores, {runs} runs each after one warm-up; "
          f"VEK node not running)")
    print(f"  20 projects, every port closed              : {measure(0)}")

    listeners = []
    try:
        for p in projects[::3][:6]:
            server = [sys.executable, "-m", "http.server", str(p["port"]), "--bind", "127.0.0.1"]
            listeners.append(subprocess.Popen(server, cwd=p["projectFolder"], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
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
PY
