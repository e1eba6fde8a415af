#!/usr/bin/env bash
# Start of the desktop program (builds nothing): time from starting `tessaryn` to the main page loaded
# (the web view's load-finished of the dashboard) in a virtual X display, on a warm backend: the real
# backend is already running and named by the port file, so the shell reuses it, as on a second start.
# The shell is laid out as an installed bundle in a temporary folder; one start warms the caches and
# is shown apart, then `runs` starts are measured and their median and p90 printed.
#   bench/shell_start.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/shell_start.sh <build_dir> [runs]}
runs=${2:-15}
bin="$(cd "$build" && pwd)/bin"
root="$(cd "$(dirname "$0")/.." && pwd)"
for program in tessaryn tessaryn-backend; do
  [ -x "$bin/$program" ] || { echo "bench: $bin/$program not found; build first" >&2; exit 1; }
done
command -v Xvfb >/dev/null || { echo "bench: Xvfb is not installed (scripts/install-deps.sh)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/tessaryn-shell-bench.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

python3 - "$bin" "$root" "$tmp" "$runs" <<'PY'
import os, signal, socket, statistics, subprocess, sys, time

bin_dir, root, tmp, runs = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
version = open(f"{root}/VERSION").read().strip()
started = []  # the processes this script started, ended in reverse order


def stop_all():
    for proc in reversed(started):
        if proc.poll() is None:
            proc.terminate()
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def fail(text):
    stop_all()
    sys.exit(f"bench: {text}")


# The installed layout: <install>/tessaryn and <install>/backend/tessaryn-backend.
install = f"{tmp}/install"
os.makedirs(f"{install}/backend")
subprocess.run(["cp", f"{bin_dir}/tessaryn", f"{install}/tessaryn"], check=True)
os.symlink(f"{bin_dir}/tessaryn-backend", f"{install}/backend/tessaryn-backend")
home = f"{tmp}/home"
data = f"{home}/.local/share/com.olvanor.tessaryn"
os.makedirs(f"{data}/data")
os.makedirs(f"{tmp}/run", mode=0o700)

# One X server for every start, as a desktop session already runs when the user starts the program.
read_fd, write_fd = os.pipe()
xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0", "1600x1000x24", "-nolisten", "tcp"],
                        pass_fds=[write_fd], stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/xvfb.log", "wb"),
                        start_new_session=True)
started.append(xvfb)
os.close(write_fd)
with os.fdopen(read_fd) as f:
    display = ":" + f.readline().strip()
if display == ":":
    fail(f"Xvfb did not start; see {tmp}/xvfb.log")

# The backend, with the folders and variables the shell would give it, healthy before the first start.
with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
backend_env = dict(os.environ, HOME=home, TESSARYN_BACKEND_PORT=str(port), TESSARYN_SETTINGS_DIR=data,
                   TESSARYN_DATA_DIR=f"{data}/data", TESSARYN_DEPLOY_DATA_DIR=f"{data}/deploy_data",
                   TESSARYN_LOG_DIR=f"{data}/logs", ZOM_DEFAULT_STORAGE_BASE=f"{data}/storage",
                   TESSARYN_APP_VERSION=version, ZOM_DB_PATH=f"{data}/data/tessaryn.db")
backend = subprocess.Popen([f"{install}/backend/tessaryn-backend"], env=backend_env, cwd=data,
                           stdout=subprocess.DEVNULL, stderr=open(f"{tmp}/backend.log", "wb"), start_new_session=True)
started.append(backend)
deadline = time.monotonic() + 30
while True:
    if backend.poll() is not None:
        fail(f"backend exited with {backend.returncode}; see {tmp}/backend.log")
    if time.monotonic() > deadline:
        fail("backend not healthy after 30 s")
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
            s.sendall(f"GET /health HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nConnection: close\r\n\r\n".encode())
            if s.recv(12).startswith(b"HTTP/1.1 200"):
                break
    except OSError:
        time.sleep(0.01)
with open(f"{data}/.backend-port", "w") as f:
    f.write(str(port))

shell_env = {k: v for k, v in os.environ.items()
             if not k.startswith(("XDG_", "TESSARYN_", "ZOM_", "WAYLAND", "DBUS_"))}
shell_env.update(HOME=home, DISPLAY=display, XDG_RUNTIME_DIR=f"{tmp}/run", TESSARYN_SHELL_TIMING="1",
                 NO_AT_BRIDGE="1", DBUS_SESSION_BUS_ADDRESS="unix:path=/nonexistent",
                 WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS="1")
shell_env.pop("XAUTHORITY", None)


def start_once(n):
    """Starts the shell, waits for its timing line, ends it; returns (ms from spawn, ms from main())."""
    log_path = f"{tmp}/shell-{n}.log"
    log = open(log_path, "wb")
    t0 = time.monotonic_ns()
    shell = subprocess.Popen([f"{install}/tessaryn"], env=shell_env, cwd=tmp, stdin=subprocess.DEVNULL,
                             stdout=subprocess.DEVNULL, stderr=log, start_new_session=True)
    started.append(shell)
    line = None
    deadline = time.monotonic() + 60
    while line is None:
        if shell.poll() is not None:
            fail(f"the shell exited with {shell.returncode} before its page loaded; see {log_path}")
        if time.monotonic() > deadline:
            fail(f"the main page did not load within 60 s; see {log_path}")
        time.sleep(0.005)
        for text in open(log_path, errors="replace"):
            if text.startswith("tessaryn timing: "):
                line = text
    shell.send_signal(signal.SIGTERM)  # ends the program as closing the window does
    if shell.wait(30) != 0:
        fail(f"the shell exited with {shell.returncode}; see {log_path}")
    started.remove(shell)
    words = line.split()
    if words[4] != "loaded":
        fail(f"the main page failed to load: {line.strip()}")
    since_main, monotonic_us = float(words[5]), int(words[8])
    return (monotonic_us * 1000 - t0) / 1e6, since_main


first = start_once(0)
times = [start_once(n) for n in range(1, runs + 1)]
if backend.poll() is not None or open(f"{data}/.backend-port").read() != str(port):
    fail("the shell did not reuse the running backend")
stop_all()


def summary(values):
    values = sorted(values)
    p90 = values[min(len(values) - 1, max(0, -(-9 * len(values) // 10) - 1))]
    return f"median {statistics.median(values):.0f} ms, p90 {p90:.0f} ms"


print(f"tessaryn shell start ({os.cpu_count()} cores, Xvfb, warm backend, {runs} starts)")
print(f"  start -> main page loaded         : {summary([t[0] for t in times])} (first start {first[0]:.0f} ms)")
print(f"  of which from main() on           : {summary([t[1] for t in times])}")
PY
