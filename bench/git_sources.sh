#!/usr/bin/env bash
# Benchmarks of the Git layer and the source snapshot (builds nothing):
#   - GET /api/git/info on a 10,000-file repository, local mode, one keep-alive client after a warm-up
#     (target: p95 under 150 ms);
#   - the snapshot download (build_snapshot_tar) of a 10,000-file, 200 MB tree against
#     `tar -czf` with the same exclusions (target: within 1.3 times).
#   bench/git_sources.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/git_sources.sh <build_dir> [runs]}
runs=${2:-50}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-git.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

repo="$tmp/projects/big"
mkdir -p "$repo"
python3 - "$repo" <<'PY'
import os, sys
root = sys.argv[1]
for i in range(10000):
    d = os.path.join(root, f"src/d{i // 100:03d}")
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, f"f{i:05d}.txt"), "wb") as f:
        f.write(os.urandom(10 * 1024) + b"x" * (10 * 1024))  # 20 KiB each: 200 MB in all
PY
git -C "$repo" init -q -b main
git -C "$repo" add -A
git -C "$repo" -c user.name=B -c user.email=b@x.test commit -qm bench

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$runs" "$repo" <<'PY'
import os, statistics, subprocess, sys, time, urllib.parse
from bench_backend import Backend
binary, tmp, runs, repo = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
with Backend(binary, tmp, config=None, env={"TESSARYN_MODE": None, "TESSARYN_ALLOWED_PROJECT_ROOTS": tmp}) as b:
    path = "/api/git/info?folder=" + urllib.parse.quote(repo)
    times = []
    for _ in range(runs + 1):
        _, ms = b.timed_call("GET", path)
        times.append(ms)
    times = sorted(times[1:])
    p95 = times[int(len(times) * 0.95) - 1]
    print(f"GET /api/git/info, 10,000 files: median {statistics.median(times):.1f} ms, p95 {p95:.1f} ms (target < 150)")

excl = ["--exclude=.git", "--exclude=node_modules", "--exclude=__pycache__", "--exclude=.DS_Store",
        "--exclude=.tessaryn-rollback", "--exclude=project_plugins", "--exclude=storage", "--exclude=uploads",
        "--exclude=.env", "--exclude=.env.*", "--exclude=*.db", "--exclude=*.sqlite", "--exclude=*.sqlite3",
        "--exclude=./server/zom/data"]
t = time.monotonic()
subprocess.run(["tar", "-czf", f"{tmp}/ref.tgz", *excl, "-C", repo, "."], check=True)
ref = time.monotonic() - t
t = time.monotonic()
subprocess.run([os.path.join(os.path.dirname(binary), "snapshot_tar_bench"), repo, tmp], check=True)
ours = time.monotonic() - t
print(f"build_snapshot_tar, 10,000 files / 200 MB: {ours:.2f} s; tar -czf {ref:.2f} s; ratio {ours / ref:.2f} (target <= 1.3)")
PY
