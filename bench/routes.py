#!/usr/bin/env python3
"""Signed-in routes of the built backend beside two peers, measured in one run (builds nothing).

Starts the backend (its per-address connection cap raised, as a proxy in front of it would need),
signs an account in, copies the database for the ASGI peer (bench/asgi_peer.py: FastAPI under
uvicorn doing the same work) and starts nginx serving a static /health. Then, in `--rounds`
alternating repetitions, wrk (`-t min(4, c) -c c`, `--seconds` each) asks:
  ours:  /health c64, /auth/me c1 c16 c64, the agent-key list (an authenticated list) c64
  ASGI:  /health c64, /auth/me c64
  nginx: /health c64
and prints requests per second, p99 latency and (ours) CPU time per request, each repetition's load
average, the medians and the ratios. Ours and nginx's /health are asked one right after the other (in
turn which first), and their ratio is also given as the median of the rounds' own.

  bench/routes.py <build_dir> [--seconds 5] [--rounds 3] [--compare <other build_dir>]

--compare starts a second backend from another build (an earlier commit, say) and measures its
points in the same rounds, alternating with this one's ("base").
"""
import argparse
import json
import os
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_backend import DEFAULT_CONFIG, Backend, free_port  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))


def product_version():
    """The repository's VERSION, as the desktop shell and the server image hand it to the backend."""
    with open(os.path.join(HERE, "..", "VERSION")) as f:
        return f.readline().strip()


def cpu_seconds(pid):
    """User and system CPU time of a process (all its threads) in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def wrk(url, connections, seconds, token=None, pid=None):
    """(requests per second, p99 ms, CPU µs per request of `pid` or None, non-2xx count)."""
    cmd = ["wrk", f"-t{min(4, connections)}", f"-c{connections}", f"-d{seconds}s", "--latency"]
    if token:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    cpu0 = cpu_seconds(pid) if pid else 0
    out = subprocess.run(cmd + [url], capture_output=True, text=True, check=True).stdout
    cpu = cpu_seconds(pid) - cpu0 if pid else 0
    rps, p99, requests, bad = 0.0, 0.0, 0, 0
    for line in out.splitlines():
        parts = line.split()
        if line.startswith("Requests/sec:"):
            rps = float(parts[1])
        elif parts[:1] == ["99%"]:
            p99 = duration_ms(parts[1])
        elif "requests in" in line:
            requests = int(parts[0])
        elif line.strip().startswith("Non-2xx"):
            bad = int(parts[-1])
    per_request = cpu / requests * 1e6 if pid and requests else None
    return rps, p99, per_request, bad


def duration_ms(text):
    for unit, factor in (("us", 0.001), ("ms", 1.0), ("s", 1000.0)):
        if text.endswith(unit):
            return float(text[: -len(unit)]) * factor
    return float(text)


def wait_for(url_port, proc, what, seconds=30):
    import socket
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"{what} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", url_port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"{what} not listening after {seconds} s")


def start_nginx(tmp, port, body):
    os.makedirs(f"{tmp}/nginx/logs", exist_ok=True)
    with open(f"{tmp}/nginx/health.json", "w") as f:
        f.write(body)
    # nginx's workers run as an unprivileged user: they pass through the folders and read the file.
    os.chmod(tmp, 0o711)
    os.chmod(f"{tmp}/nginx", 0o711)
    os.chmod(f"{tmp}/nginx/health.json", 0o644)
    conf = f"""
worker_processes auto;
pid {tmp}/nginx/nginx.pid;
error_log {tmp}/nginx/logs/error.log;
daemon off;
events {{ worker_connections 1024; }}
http {{
  access_log off;
  client_body_temp_path {tmp}/nginx/body; proxy_temp_path {tmp}/nginx/proxy;
  fastcgi_temp_path {tmp}/nginx/fcgi; uwsgi_temp_path {tmp}/nginx/uwsgi; scgi_temp_path {tmp}/nginx/scgi;
  server {{
    listen 127.0.0.1:{port};
    location = /health {{ default_type application/json; alias {tmp}/nginx/health.json; }}
  }}
}}
"""
    with open(f"{tmp}/nginx/nginx.conf", "w") as f:
        f.write(conf)
    proc = subprocess.Popen(["nginx", "-p", f"{tmp}/nginx", "-c", f"{tmp}/nginx/nginx.conf"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    wait_for(port, proc, "nginx")
    return proc


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--compare", help="another build directory, measured as 'base' in the same rounds")
    args = ap.parse_args()
    binaries = {"ours": os.path.join(os.path.abspath(args.build_dir), "bin", "tessaryn-backend")}
    if args.compare:
        binaries["base"] = os.path.join(os.path.abspath(args.compare), "bin", "tessaryn-backend")
    for binary in binaries.values():
        if not os.access(binary, os.X_OK):
            sys.exit(f"bench: {binary} not found; build first")
    for tool in ("wrk", "nginx"):
        if not shutil.which(tool):
            sys.exit(f"bench: {tool} is not installed (scripts/install-deps.sh --with-tests)")
    # The peer runs on the system's Python, where Debian installs its packages.
    peer_python = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
    if subprocess.run([peer_python, "-c", "import fastapi, jwt, uvicorn"], capture_output=True).returncode != 0:
        sys.exit(f"bench: {peer_python} lacks fastapi, uvicorn or jwt (python3-fastapi, python3-uvicorn, python3-jwt)")

    tmp = tempfile.mkdtemp(prefix="tessaryn-bench-routes.")
    peers = []
    secret = DEFAULT_CONFIG["auth"]["secret_key"]
    config_keys = {"server": {"max_connections_per_client": 1000}}
    backends = []
    try:
        for who, binary in binaries.items():
            # Started as the desktop shell and the server image start it: they hand the backend its
            # version (TESSARYN_APP_VERSION), so /health reads no version file.
            backend = Backend(binary, f"{tmp}/{who}", config_keys=config_keys,
                              env={"TESSARYN_APP_VERSION": product_version()}).__enter__()
            backends.append(backend)
            backend.token, _ = backend.sign_in("bench@example.com")
            backend.call("POST", "/api/agent-keys", {"name": "bench", "scopes": ["read:*"]}, token=backend.token,
                         status=201)
        b = backends[0]
        token = b.token
        health_body = b.call("GET", "/health")
        # The ASGI peer reads a copy of the database as it stands now.
        src = sqlite3.connect(f"{tmp}/ours/data/tessaryn.db")
        dst = sqlite3.connect(f"{tmp}/asgi.db")
        src.backup(dst)
        src.close()
        dst.close()
        asgi_port, nginx_port = free_port(), free_port()
        asgi = subprocess.Popen([peer_python, f"{HERE}/asgi_peer.py", f"{tmp}/asgi.db", str(asgi_port), secret],
                                start_new_session=True)
        peers.append(asgi)
        wait_for(asgi_port, asgi, "the ASGI peer")
        peers.append(start_nginx(tmp, nginx_port, health_body.decode()))

        ours = f"http://127.0.0.1:{b.port}"
        theirs = f"http://127.0.0.1:{asgi_port}"
        static = f"http://127.0.0.1:{nginx_port}"
        # Each check once, so that a wrong answer stops the run before anything is measured.
        for url in (f"{ours}/auth/me", f"{theirs}/auth/me", f"{ours}/api/agent-keys"):
            r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-H",
                                f"Authorization: Bearer {token}", url], capture_output=True, text=True)
            if r.stdout != "200":
                sys.exit(f"bench: {url} -> {r.stdout}")

        runs = []
        for who, backend in zip(binaries, backends):
            base = f"http://127.0.0.1:{backend.port}"
            runs += [(who, path, c, base, backend.pid, backend.token)
                     for path, c in (("/health", 64), ("/auth/me", 1), ("/auth/me", 16), ("/auth/me", 64),
                                     ("/api/agent-keys", 64))]
        runs += [("ASGI", "/health", 64, theirs, None, token), ("ASGI", "/auth/me", 64, theirs, None, token),
                 ("nginx", "/health", 64, static, None, None)]
        # This machine's speed moves by up to twice over minutes, so ours and nginx's /health are asked
        # one right after the other, first ours and then nginx in one round and the other way in the
        # next: each round's ratio compares the two at one moment.
        pair = [runs.pop(0), runs.pop()]
        results = {}
        print(f"signed-in routes, {os.cpu_count()} cores, wrk {args.seconds} s per point, {args.rounds} rounds")
        for round_no in range(1, args.rounds + 1):
            print(f"  round {round_no}: load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")
            for who, path, c, base, pid, bearer in (pair if round_no % 2 else pair[::-1]) + runs:
                rps, p99, cpu, bad = wrk(base + path, c, args.seconds, bearer, pid)
                results.setdefault((who, path, c), []).append((rps, p99, cpu, bad))
                print(f"    {who:5} {path:17} c{c:<3} {rps:10.0f} req/s  p99 {p99:8.2f} ms"
                      + (f"  CPU {cpu:6.1f} µs/request" if cpu is not None else "")
                      + (f"  non-2xx {bad}" if bad else ""))
        print(f"  after the rounds: load average {' '.join(f'{x:.2f}' for x in os.getloadavg())}")

        def med(key, i=0):
            return statistics.median(r[i] for r in results[key])

        print("  medians:")
        for key in results:
            who, path, c = key
            cpu = [r[2] for r in results[key] if r[2] is not None]
            print(f"    {who:5} {path:17} c{c:<3} {med(key):10.0f} req/s  p99 {med(key, 1):8.2f} ms"
                  + (f"  CPU {statistics.median(cpu):6.1f} µs/request" if cpu else ""))
        print("  ratios (medians):")
        print(f"    /health  ours / ASGI  : {med(('ours', '/health', 64)) / med(('ASGI', '/health', 64)):7.1f}x")
        print(f"    /health  ours / nginx : {med(('ours', '/health', 64)) / med(('nginx', '/health', 64)):7.2f}")
        side_by_side = [o[0] / n[0] for o, n in zip(results[("ours", "/health", 64)], results[("nginx", "/health", 64)])]
        print(f"    /health  ours / nginx, the median of the rounds' (asked side by side): "
              f"{statistics.median(side_by_side):.2f} ({', '.join(f'{x:.2f}' for x in side_by_side)})")
        print(f"    /auth/me ours / ASGI  : {med(('ours', '/auth/me', 64)) / med(('ASGI', '/auth/me', 64)):7.1f}x")
        print(f"    /auth/me c16 / c1     : {med(('ours', '/auth/me', 16)) / med(('ours', '/auth/me', 1)):7.2f}")
        if "base" in binaries:
            for path, c in (("/health", 64), ("/auth/me", 16), ("/auth/me", 64), ("/api/agent-keys", 64)):
                print(f"    {path:17} c{c:<3} ours / base : {med(('ours', path, c)) / med(('base', path, c)):5.2f}x")
            for who, backend in zip(binaries, backends):
                print(f"  {who}: RSS {backend.rss_mb():.1f} MB after the rounds")
    finally:
        for backend in backends:
            backend.stop()
        for p in peers:
            if p.poll() is None:
                os.killpg(p.pid, 15)
                p.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
