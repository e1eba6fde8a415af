#!/usr/bin/env bash
# Benchmark of the personal workspace over HTTP (builds nothing): the built backend on a temporary
# SQLite database and storage folder, filled through its own API, then timed with one keep-alive
# client on loopback:
#   - GET /workspace/tasks of a user with 10,000 tasks;
#   - GET /workspace/projects of a user with 20 projects, 400 lists (20 per project) and 5,000 tasks
#     whose attachments name stored files (1 KB each) that the storage use sizes;
#   - GET /workspace/calendar-feed/{token} among 1,000 user folders with settings files, for the one
#     real user's token and for a token nobody holds (every settings file read).
#   bench/workspace.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/workspace.sh <build_dir> [runs]}
runs=${2:-30}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-workspace.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" <<'PY'
import json, os, statistics, sys, time
from bench_backend import Backend
binary, tmp, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
with Backend(binary, tmp) as backend:
    call = backend.call

    users = f"{tmp}/storage/app_workspace/users"
    t0 = time.monotonic()
    tasks_user, tasks_key = backend.sign_in("tasks@example.com")
    big = json.loads(call("POST", "/workspace/lists", {"name": "Big"}, tasks_user))["id"]
    for i in range(10000):
        call("POST", "/workspace/tasks", {"list_id": big, "title": f"Task {i}", "priority": "high",
                                          "tags": ["bench"], "description": "x" * 80}, tasks_user)

    proj_user, proj_key = backend.sign_in("projects@example.com")
    projects = [json.loads(call("POST", "/workspace/projects", {"name": f"P{p}"}, proj_user))["id"] for p in range(20)]
    lists = [json.loads(call("POST", "/workspace/lists", {"name": f"L{l}", "project_id": projects[l % 20],
                                                  "description": json.dumps({"projectId": projects[l % 20]})},
                             proj_user))["id"] for l in range(400)]
    folder = f"{users}/user_{proj_key}/attachments/documents"
    os.makedirs(folder, exist_ok=True)
    for i in range(5000):
        with open(f"{folder}/f{i}.pdf", "wb") as f:
            f.write(b"%" * 1024)
        url = f"/files/{proj_key}/app_workspace/users/user_{proj_key}/attachments/documents/f{i}.pdf"
        call("POST", "/workspace/tasks", {"list_id": lists[i % 400], "title": f"T{i}",
                                          "attachments": [{"url": url, "name": f"f{i}.pdf"}]}, proj_user)

    call("POST", "/workspace/calendar-events", {"title": "Weekly", "event_date": "2025-03-03", "event_time": "10:00",
                                                "recurrence_frequency": "weekly"}, proj_user)
    for i in range(998):
        os.makedirs(f"{users}/user_bench{i:04d}", exist_ok=True)
        with open(f"{users}/user_bench{i:04d}/settings.json", "w") as f:
            json.dump({"calendar_feed_token": f"tok-other-{i}", "background_dim": 86}, f)
    with open(f"{users}/user_{proj_key}/settings.json", "w") as f:
        json.dump({"calendar_feed_token": {"token": "tok-bench-feed"}}, f)
    folders = len([n for n in os.listdir(users) if n.startswith("user_")])
    fill = time.monotonic() - t0

    def measure(path, token=None, status=200):
        times = []
        size = 0
        for _ in range(runs + 1):
            data, ms = backend.timed_call("GET", path, token=token, status=status)
            times.append(ms)
            size = len(data)
        times = sorted(times[1:])  # the first run warms the caches
        p90 = times[min(len(times) - 1, int(len(times) * 0.9))]
        return f"median {statistics.median(times):7.1f} ms, p90 {p90:7.1f} ms, max {times[-1]:7.1f} ms ({size} bytes)"

    print(f"personal workspace over HTTP ({os.cpu_count()} cores, {runs} runs each after one warm-up; fill {fill:.0f} s)")
    print(f"  GET /workspace/tasks, 10,000 tasks          : {measure('/workspace/tasks', tasks_user)}")
    used = sum(p["storage_used_bytes"] for p in json.loads(call("GET", "/workspace/projects", token=proj_user)))
    if used != 5000 * 1024:
        sys.exit(f"the projects' storage use is {used} bytes, not the {5000 * 1024} stored")
    print(f"  GET /workspace/projects, 20/400/5,000 stored : {measure('/workspace/projects', proj_user)}")
    print(f"  calendar feed among {folders} user folders   : {measure('/workspace/calendar-feed/tok-bench-feed')}")
    print(f"  unknown feed token (every folder read)      : {measure('/workspace/calendar-feed/tok-nobody', status=404)}")
PY
