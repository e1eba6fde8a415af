#!/usr/bin/env python3
"""Memory and /docs benchmark of the built backend (builds nothing).

Starts the backend on a free loopback port with its state in a temporary folder, then:
  1. 100 parallel fetches of /docs/assets/swagger-ui-bundle.js with Accept-Encoding: br (time of
     each, a repeat with If-None-Match), then 100 parallel /docs page loads (page and its scripts);
  2. a mixed load from 16 threads (health, API document, sign-up and sign-in, profile, saved
     connections, the explorer's files, unknown paths), then an idle period.
Prints resident memory (VmRSS) at each step.

  bench/memory.py <build_dir> [--mixed-seconds 120] [--idle-seconds 60] [--env NAME=VALUE ...]
"""
import argparse
import concurrent.futures
import http.client
import json
import os
import random
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from bench_backend import free_port, rss_mb


def rss_split(pid):
    """The resident memory's anonymous and file-backed parts (RssAnon, RssFile) in MB."""
    parts = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            name = line.split(":")[0]
            if name in ("RssAnon", "RssFile"):
                parts[name] = int(line.split()[1]) / 1024
    return f"anonymous {parts.get('RssAnon', 0):.1f} MB, file-backed {parts.get('RssFile', 0):.1f} MB"


def thread_count(pid):
    """The process's thread count."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("Threads:"):
                return int(line.split()[1])
    return 0

BROWSER_ENCODING = "gzip, deflate, br"


class Client:
    """One keep-alive connection; reconnects when the server closed it."""

    def __init__(self, port):
        self.port = port
        self.conn = None

    def request(self, method, path, body=None, headers=None):
        headers = dict(headers or {})
        headers.setdefault("Host", f"127.0.0.1:{self.port}")
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)
                self.conn.request(method, path, body=body, headers=headers)
                r = self.conn.getresponse()
                data = r.read()
                if r.getheader("Content-Encoding") == "gzip":
                    data = zlib.decompress(data, 16 + zlib.MAX_WBITS)
                if r.getheader("Connection", "").lower() == "close":
                    self.conn.close()
                    self.conn = None
                return r.status, r.headers, data
            except (http.client.HTTPException, OSError):
                if self.conn:
                    self.conn.close()
                self.conn = None
                if attempt:
                    raise


def start_backend(binary, tmp, port, extra_env, prefix=(), deadline_seconds=30):
    """Starts the backend (after `prefix`, a tool that runs it) and waits for its first 200 from /health."""
    env = dict(os.environ,
               TESSARYN_BACKEND_PORT=str(port), ZOM_DB_PATH=f"{tmp}/bench.db", TESSARYN_LOG_DIR=f"{tmp}/logs",
               TESSARYN_DATA_DIR=f"{tmp}/data", TESSARYN_DEPLOY_DATA_DIR=f"{tmp}/deploy_data",
               TESSARYN_APP_SUPPORT_DIR=f"{tmp}/app_support", TESSARYN_SETTINGS_DIR=tmp,
               ZOM_DEFAULT_STORAGE_BASE=f"{tmp}/storage", HOME=f"{tmp}/home", TESSARYN_APP_VERSION="bench")
    # Every worker of the mixed load signs up and in from this one address: the sign-in throttle gets
    # room for all of them, or the load would measure 429 answers.
    with open(f"{tmp}/config.yaml", "w") as f:
        f.write(f'database:\n  type: sqlite\n  uri: "sqlite:///{tmp}/bench.db"\n'
                "server:\n  sign_in_attempts_per_minute: 1000000\n")
    env["ZOM_CONFIG_PATH"] = f"{tmp}/config.yaml"
    env.update(extra_env)
    os.makedirs(f"{tmp}/home", exist_ok=True)
    os.makedirs(f"{tmp}/cwd", exist_ok=True)
    log = open(f"{tmp}/backend.log", "ab")
    proc = subprocess.Popen([*prefix, binary], env=env, cwd=f"{tmp}/cwd", stdout=log, stderr=log, start_new_session=True)
    deadline = time.monotonic() + deadline_seconds
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"backend exited with {proc.returncode}; see {tmp}/backend.log")
        try:
            if Client(port).request("GET", "/health")[0] == 200:
                return proc
        except OSError:
            time.sleep(0.01)
    sys.exit(f"backend not healthy after {deadline_seconds} s")


def settle(pid, seconds):
    time.sleep(seconds)
    return rss_mb(pid)


def docs_load(port, pid):
    asset = "/docs/assets/swagger-ui-bundle.js"

    # curl processes, so that the client's own work does not count in the times: each one's time from
    # connecting to the last byte.
    url = f"http://127.0.0.1:{port}{asset}"
    cmd = ["curl", "-s", "-o", "/dev/null", "-H", "Accept-Encoding: br", "-w", "%{http_code} %{time_total}\\n", url]
    procs = [subprocess.Popen(cmd, stdout=subprocess.PIPE, text=True) for _ in range(100)]
    results = [p.communicate()[0].split() for p in procs]
    times = sorted(float(r[1]) * 1000 for r in results)
    bad = [r for r in results if r[0] != "200"]
    etag = Client(port).request("GET", asset, headers={"Accept-Encoding": "br"})[1].get("ETag")
    status_304 = Client(port).request("GET", asset, headers={"Accept-Encoding": "br", "If-None-Match": etag})[0]
    print(f"  100 parallel br fetches of {asset}: max {times[-1]:.1f} ms, median {times[50]:.1f} ms"
          f"{', not 200: %d' % len(bad) if bad else ''}; repeat with If-None-Match -> {status_304}")
    print(f"  RSS after the fetches               : {rss_mb(pid):.1f} MB")

    def page(_):
        c = Client(port)
        for path in ("/docs", "/docs/assets/swagger-ui.css", asset, "/docs/assets/swagger-init.js", "/openapi.json"):
            c.request("GET", path, headers={"Accept-Encoding": BROWSER_ENCODING})

    t0 = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(100) as pool:
        list(pool.map(page, range(100)))
    print(f"  100 parallel /docs page loads       : {(time.monotonic() - t0):.2f} s in all")
    print(f"  RSS after them, then 10 s idle      : {rss_mb(pid):.1f} MB, {settle(pid, 10):.1f} MB")


def mixed_load(port, pid, seconds, threads=16):
    stop = time.monotonic() + seconds
    counts = [0] * threads
    errors = [0] * threads
    throttled = [0] * threads

    def worker(i):
        rnd = random.Random(i)
        c = Client(port)
        user = f"bench{i}"
        password = "Bench-password-1"
        c.request("POST", "/auth/signup",
                  {"username": user, "email": f"{user}@example.com", "password": password})
        token = None
        conn_id = f"conn_{i}"
        while time.monotonic() < stop:
            pick = rnd.random()
            enc = {"Accept-Encoding": BROWSER_ENCODING}
            if pick < 0.25:
                r = c.request("GET", "/health", headers=enc)
            elif pick < 0.35:
                r = c.request("GET", "/openapi.json", headers=enc)
            elif pick < 0.45:
                r = c.request("POST", "/auth/login", {"username": user, "password": password}, headers=enc)
                if r[0] == 200:
                    token = json.loads(r[2]).get("access_token", token)
            elif pick < 0.60:
                auth = {"Authorization": f"Bearer {token}"} if token else {}
                r = c.request("GET", "/auth/me", headers={**enc, **auth})
            elif pick < 0.70:
                r = c.request("POST", "/api/deploy/connections",
                              {conn_id: {"id": conn_id, "name": f"server {i}", "host": "10.0.0.1", "port": 22,
                                         "username": "deploy"}}, headers=enc)
            elif pick < 0.80:
                r = c.request("GET", "/api/deploy/connections", headers=enc)
            elif pick < 0.85:
                r = c.request("GET", "/docs/assets/swagger-ui.css", headers=enc)
            elif pick < 0.95:
                r = c.request("GET", "/api/app/mode", headers=enc)
            else:
                r = c.request("GET", f"/no/such/path/{rnd.randint(0, 1 << 30)}", headers=enc)
            counts[i] += 1
            if r[0] >= 500:
                errors[i] += 1
            elif r[0] == 429:
                throttled[i] += 1

    ts = [threading.Thread(target=worker, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    total = sum(counts)
    print(f"  mixed load, {threads} threads, {seconds} s    : {total} requests ({total / seconds:.0f}/s),"
          f" {sum(errors)} answers >= 500, {sum(throttled)} throttled (429)")
    return rss_mb(pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--mixed-seconds", type=int, default=120)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--env", action="append", default=[], help="NAME=VALUE for the backend's environment")
    args = ap.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "bin", "tessaryn-backend")
    if not os.access(binary, os.X_OK):
        sys.exit(f"bench: {binary} not found; build first")
    extra_env = dict(e.split("=", 1) for e in args.env)
    tmp = tempfile.mkdtemp(prefix="tessaryn-bench-mem.")
    port = free_port()
    proc = start_backend(binary, tmp, port, extra_env)
    try:
        print(f"tessaryn-backend memory benchmark ({os.cpu_count()} cores)"
              + (f", env {' '.join(args.env)}" if args.env else ""))
        idle = settle(proc.pid, 1)
        print(f"  idle RSS                            : {idle:.1f} MB, {thread_count(proc.pid)} threads"
              f" ({rss_split(proc.pid)})")
        docs_load(port, proc.pid)
        after = mixed_load(port, proc.pid, args.mixed_seconds)
        print(f"  RSS right after the mixed load      : {after:.1f} MB, {thread_count(proc.pid)} threads")
        idle_after = settle(proc.pid, args.idle_seconds)
        print(f"  RSS after {args.idle_seconds} s idle               : {idle_after:.1f} MB"
              f" ({idle_after / idle:.2f}x the idle RSS), {thread_count(proc.pid)} threads ({rss_split(proc.pid)})")
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
