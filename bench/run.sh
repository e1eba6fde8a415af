#!/usr/bin/env bash
# Benchmark of the built backend (builds nothing): time from process start to the first 200 from
# /health, idle memory, and /health requests per second with wrk (4 threads, 64 connections, loopback);
# the signed-in routes beside an ASGI app doing the same work and nginx serving a static /health, in
# the same run (bench/routes.py); then the desktop program's start to its main page loaded
# (bench/shell_start.sh).
#   bench/run.sh <build_dir> [seconds]
set -euo pipefail
build=${1:?usage: bench/run.sh <build_dir> [seconds]}
seconds=${2:-10}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/tessaryn-bench.XXXXXX)"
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
mkdir -p "$tmp/home" "$tmp/cwd"

# Starts the backend twice on the same temporary database: the first start creates it (cold), the
# second finds it (warm, as the desktop product usually starts). Prints "<pid> <cold ms> <warm ms>";
# the warm instance stays up for the load test.
read -r pid cold_ms startup_ms < <(python3 - "$bin" "$port" "$tmp" <<'PY'
import os, socket, subprocess, sys, time
binary, port, tmp = sys.argv[1], int(sys.argv[2]), sys.argv[3]
env = dict(os.environ,
           TESSARYN_BACKEND_PORT=str(port), ZOM_DB_PATH=f"{tmp}/bench.db", TESSARYN_LOG_DIR=f"{tmp}/logs",
           TESSARYN_DATA_DIR=f"{tmp}/data", TESSARYN_DEPLOY_DATA_DIR=f"{tmp}/deploy_data",
           TESSARYN_APP_SUPPORT_DIR=f"{tmp}/app_support", TESSARYN_SETTINGS_DIR=tmp,
           ZOM_DEFAULT_STORAGE_BASE=f"{tmp}/storage", HOME=f"{tmp}/home", TESSARYN_APP_VERSION="bench")
request = f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode()

def start():
    out = open(f"{tmp}/backend.log", "ab")
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, cwd=f"{tmp}/cwd", stdout=out, stderr=out, start_new_session=True)
    while True:
        if proc.poll() is not None:
            sys.exit(f"backend exited with {proc.returncode}; see {tmp}/backend.log")
        if time.monotonic() - t0 > 30:
            sys.exit("backend not healthy after 30 s")
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(request)
                reply = b""
                while chunk := s.recv(65536):
                    reply += chunk
            if reply.startswith(b"HTTP/1.1 200"):
                return proc, (time.monotonic() - t0) * 1000
        except OSError:
            time.sleep(0.0005)

first, cold = start()
first.terminate()
first.wait()
second, warm = start()
print(second.pid, f"{cold:.1f}", f"{warm:.1f}")
PY
)

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
sleep 1
idle_kb="$(rss_kb)"
wrk_out="$(wrk -t4 -c64 -d"${seconds}s" --latency "http://127.0.0.1:$port/health")"
rps="$(awk '/^Requests\/sec:/ {print $2}' <<<"$wrk_out")"
non2xx="$(awk '/Non-2xx/ {print $NF}' <<<"$wrk_out")"
p99="$(awk '$1 == "99%" {print $2}' <<<"$wrk_out")"
loaded_kb="$(rss_kb)"

echo "tessaryn-backend benchmark ($(nproc) cores, $(uname -m))"
printf '  start -> first 200 from /health : %s ms (existing database; %s ms when it creates the database)\n' \
  "$startup_ms" "$cold_ms"
awk -v kb="$idle_kb" 'BEGIN { printf "  idle RSS                        : %.1f MB\n", kb / 1024 }'
printf '  /health requests per second     : %s (wrk -t4 -c64, %ss, p99 %s%s)\n' "$rps" "$seconds" "$p99" \
  "${non2xx:+, non-2xx $non2xx}"
awk -v kb="$loaded_kb" 'BEGIN { printf "  RSS after load                  : %.1f MB\n", kb / 1024 }'

# Slow clients: 600 connections from 127.0.0.1 that send their request head one line every 2 s (the
# per-address cap answers most of them 503 at once; the rest wait in the watcher, holding no worker),
# while /health is asked from 127.0.0.2 on fresh connections. Prints "<p50 ms> <max ms> <refused>".
read -r slow_p50 slow_max slow_refused < <(python3 - "$port" <<'PY'
import socket, sys, time
port = int(sys.argv[1])
slow, refused = [], 0
for _ in range(600):
    s = socket.create_connection(("127.0.0.1", port))
    s.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n")
    s.setblocking(False)
    slow.append(s)
times, line = [], 0
end = time.monotonic() + 6
while time.monotonic() < end:
    t0 = time.monotonic()
    c = socket.create_connection(("127.0.0.1", port), source_address=("127.0.0.2", 0), timeout=10)
    c.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
    reply = b""
    while chunk := c.recv(65536):
        reply += chunk
    c.close()
    times.append((time.monotonic() - t0) * 1000)
    time.sleep(0.2)
    if len(times) % 10 == 0:
        line += 1
        for s in slow:
            try:
                s.sendall(f"X-Slow: {line}\r\n".encode())
            except OSError:
                pass
for s in slow:
    try:
        if s.recv(4096).startswith(b"HTTP/1.1 503"):
            refused += 1
    except OSError:
        pass
    s.close()
times.sort()
print(f"{times[len(times) // 2]:.1f} {times[-1]:.1f} {refused}")
PY
)
printf '  /health with 600 slow clients   : p50 %s ms, max %s ms (from another address; %s of them refused 503)\n' \
  "$slow_p50" "$slow_max" "$slow_refused"

echo
python3 "$(dirname "$0")/routes.py" "$build"

echo
"$(dirname "$0")/shell_start.sh" "$build"
