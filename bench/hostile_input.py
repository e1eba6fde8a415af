#!/usr/bin/env python3
"""Hostile-input figures of the built backend (builds nothing).

  1. sign-ups: a self-hosted backend takes N sign-ups (default 2,000; all but the first wait for an
     approval), from 8 threads. Prints resident memory (VmRSS) and open files at start, right after
     the sign-ups, and after an idle minute, and the user folders on disk.
  2. slow bodies: C connections (default 600) from 127.0.0.1-3 each send a POST head announcing a
     1,000,000-byte body to a route with the server's cap (the sign-in route takes a few kilobytes and
     refuses such a head at once), then a byte every 2 s; meanwhile /health from 127.0.0.4 is timed once a
     second. Prints the slowest and median /health times and how many of the slow connections the
     server has ended.
  3. steady slow bodies: C connections from 127.0.0.1-3 each send a 60 MB body to a route with the
     server's cap at R bytes a second (default 2,048: above the minimum rate); /health from 127.0.0.4
     is timed five times a second. Prints its median, p99 and slowest times.
  4. large JSON bodies: P parallel clients (default 10) each send a 60 MB "[1,1,...]" body to
     /auth/signup of a self-hosted backend. Prints the idle and peak resident memory (VmHWM) and the
     answers' statuses.

  bench/hostile_input.py <build_dir> [--signups 2000] [--idle-seconds 60] [--slow 600] [--slow-seconds 40]
                         [--slow-rate 2048] [--json-bodies 10] [--only signups,slow,steady,json]
"""
import threading
import argparse
import concurrent.futures
import os
import socket
import statistics
import sys
import tempfile
import time

from bench_backend import Backend, Client, PASSWORD


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def user_folders(folder):
    users = f"{folder}/storage/app_workspace/users"
    return len(os.listdir(users)) if os.path.isdir(users) else 0


def sign_ups(binary, count, idle_seconds):
    with tempfile.TemporaryDirectory() as tmp, Backend(binary, tmp, env={"TESSARYN_MODE": "self-host"}) as b:
        b.sign_in("root@example.com")
        start = (b.rss_mb(), open_files(b.pid))

        def one(i):
            c = Client(b.port)
            c.call("POST", "/auth/signup", {"email": f"u{i}@example.com", "password": PASSWORD})

        t = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            list(pool.map(one, range(count)))
        took = time.monotonic() - t
        after = (b.rss_mb(), open_files(b.pid))
        time.sleep(idle_seconds)
        idle = (b.rss_mb(), open_files(b.pid))
        print(f"sign-ups: {count} in {took:.1f} s; user folders on disk: {user_folders(tmp)}")
        for name, (rss, fds) in (("start", start), ("after sign-ups", after), (f"after {idle_seconds} s idle", idle)):
            print(f"  {name:>18}: RSS {rss:7.1f} MB, open files {fds}")


def slow_bodies(binary, count, seconds):
    with tempfile.TemporaryDirectory() as tmp, Backend(
            binary, tmp, config_keys={"server": {"max_connections_per_client": count}}) as b:
        conns = []
        for i in range(count):
            s = socket.socket()
            s.bind((f"127.0.0.{1 + i % 3}", 0))
            s.connect(("127.0.0.1", b.port))
            s.sendall(b"POST /api/agent-keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 1000000\r\n\r\n{")
            s.setblocking(False)
            conns.append(s)
        times = []
        end = time.monotonic() + seconds
        tick = 0
        while time.monotonic() < end:
            h = socket.socket()
            h.bind(("127.0.0.4", 0))
            h.settimeout(30)
            t = time.monotonic()
            try:
                h.connect(("127.0.0.1", b.port))
                h.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                ok = h.recv(12).startswith(b"HTTP/1.1 200")
            except OSError:
                ok = False
            times.append((time.monotonic() - t) * 1000 if ok else float("inf"))
            h.close()
            tick += 1
            if tick % 2 == 0:
                for s in conns:
                    try:
                        s.send(b" ")
                    except OSError:
                        pass
            time.sleep(1)
        ended = 0
        for s in conns:
            # Ended: the server closed it (after an answer or without one).
            s.settimeout(0.05)
            try:
                while True:
                    if s.recv(4096) == b"":
                        ended += 1
                        break
            except socket.timeout:
                pass
            except OSError:
                ended += 1
            s.close()
        print(f"slow bodies: {count} connections from 3 addresses, {seconds} s")
        print(f"  /health from a fourth address: median {statistics.median(times):.1f} ms, "
              f"slowest {max(times):.1f} ms, {sum(t == float('inf') for t in times)} of {len(times)} unanswered")
        print(f"  slow connections ended by the server: {ended} of {count}")


def peak_rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0.0


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p / 100))]


def steady_slow_bodies(binary, count, seconds, rate):
    with tempfile.TemporaryDirectory() as tmp, Backend(
            binary, tmp, config_keys={"server": {"max_connections_per_client": count}}) as b:
        conns = []
        for i in range(count):
            s = socket.socket()
            s.bind((f"127.0.0.{1 + i % 3}", 0))
            s.connect(("127.0.0.1", b.port))
            s.sendall(b"POST /api/agent-keys HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                      b"Content-Length: 60000000\r\n\r\n[")
            s.setblocking(False)
            conns.append(s)
        stop = threading.Event()

        def trickle():
            piece = b"1," * (rate // 20)
            while not stop.is_set():
                for s in conns:
                    try:
                        s.send(piece)
                    except OSError:
                        pass
                stop.wait(0.1)

        sender = threading.Thread(target=trickle)
        sender.start()
        times, unanswered = [], 0
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            h = socket.socket()
            h.bind(("127.0.0.4", 0))
            h.settimeout(30)
            t = time.monotonic()
            try:
                h.connect(("127.0.0.1", b.port))
                h.sendall(b"GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n")
                ok = h.recv(12).startswith(b"HTTP/1.1 200")
            except OSError:
                ok = False
            if ok:
                times.append((time.monotonic() - t) * 1000)
            else:
                unanswered += 1
            h.close()
            time.sleep(0.2)
        stop.set()
        sender.join()
        for s in conns:
            s.close()
        print(f"steady slow bodies: {count} connections from 3 addresses at {rate} B/s each, {seconds} s")
        print(f"  /health from a fourth address: median {statistics.median(times):.1f} ms, "
              f"p99 {percentile(times, 99):.1f} ms, slowest {max(times):.1f} ms, {unanswered} unanswered")


def large_json_bodies(binary, parallel):
    body = b"[" + b"1," * (30 * 1000 * 1000 - 1) + b"1]"
    with tempfile.TemporaryDirectory() as tmp, Backend(binary, tmp, env={"TESSARYN_MODE": "self-host"}) as b:
        idle = b.rss_mb()
        statuses = []

        def one(_):
            s = socket.create_connection(("127.0.0.1", b.port), timeout=60)
            try:
                s.sendall(b"POST /auth/signup HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                          b"Content-Length: " + str(len(body)).encode() + b"\r\n\r\n")
                try:
                    s.sendall(body)
                except OSError:
                    pass  # answered and closed before the body was through
                answer = s.recv(64)
                return answer.split(b" ")[1].decode() if answer.startswith(b"HTTP/1.1") else "none"
            except OSError:
                return "none"
            finally:
                s.close()

        with concurrent.futures.ThreadPoolExecutor(parallel) as pool:
            statuses = list(pool.map(one, range(parallel)))
        peak = peak_rss_mb(b.pid)
        print(f"large JSON bodies: {parallel} parallel {len(body) / 1e6:.0f} MB bodies to /auth/signup")
        print(f"  RSS idle {idle:.1f} MB, peak {peak:.1f} MB (target < {1.5 * idle + 64:.1f} MB); "
              f"answers {sorted(statuses)}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--signups", type=int, default=2000)
    ap.add_argument("--idle-seconds", type=int, default=60)
    ap.add_argument("--slow", type=int, default=600)
    ap.add_argument("--slow-seconds", type=int, default=40)
    ap.add_argument("--slow-rate", type=int, default=2048)
    ap.add_argument("--json-bodies", type=int, default=10)
    ap.add_argument("--only", default="signups,slow,steady,json")
    a = ap.parse_args()
    only = set(a.only.split(","))
    binary = os.path.abspath(os.path.join(a.build_dir, "bin", "tessaryn-backend"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"no backend at {binary}")
    if "signups" in only:
        sign_ups(binary, a.signups, a.idle_seconds)
    if "slow" in only:
        slow_bodies(binary, a.slow, a.slow_seconds)
    if "steady" in only:
        steady_slow_bodies(binary, a.slow, a.slow_seconds, a.slow_rate)
    if "json" in only:
        large_json_bodies(binary, a.json_bodies)


if __name__ == "__main__":
    main()
