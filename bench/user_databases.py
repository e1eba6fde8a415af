#!/usr/bin/env python3
"""Per-user databases under load, from outside (builds nothing; loopback only).

Starts the built backend in self-host mode with the seeded lists on, signs 100 users up (approving
them in the backend's database) and then:
  1. each user makes a list (its first write makes its database, seeded), deletes the seeded "Inbox"
     list and saves a user message (the start figures follow);
  2. all users at once, one thread and keep-alive connection each, make workspace requests (lists,
     tasks, settings) for a bounded time: with more users than the 64 databases kept open, every new
     open meets a full set of databases in use;
  3. quiet until the idle closer has closed the databases (about 30 s; waited for, at most 90 s);
  4. every user's next request after the idle close, all at once: the database opens again, and the
     deleted Inbox and the saved user message stay as the user left them.
Fails on any 5xx answer, on a backend that died, or on a seeded list that came back; prints the
resident memory and open files of the backend at each step.

Steps 2 to 4 run `--rounds` times (2): the figures after each round's idle close show whether
anything grows from round to round.

  bench/user_databases.py <build_dir> [--users 100] [--seconds 40] [--rounds 2]
"""
import argparse
import concurrent.futures
import json
import os
import sqlite3
import statistics
import sys
import tempfile
import threading
import time

from bench_backend import PASSWORD, Backend, Client


def open_files(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_file_kinds(pid):
    """Open files by kind: users' databases, the main database, sockets, other."""
    kinds = {"user databases": 0, "main database": 0, "sockets": 0, "other": 0}
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if "/users/user_" in target:
            kinds["user databases"] += 1
        elif "tessaryn.db" in target:
            kinds["main database"] += 1
        elif target.startswith("socket:"):
            kinds["sockets"] += 1
        else:
            kinds["other"] += 1
    return kinds


def figures(backend, label):
    kinds = ", ".join(f"{k} {v}" for k, v in open_file_kinds(backend.pid).items())
    print(f"{label:<44} RSS {backend.rss_mb():6.1f} MB   open files {open_files(backend.pid):4d} ({kinds})",
          flush=True)
    return backend.rss_mb(), open_files(backend.pid)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--users", type=int, default=100)
    ap.add_argument("--seconds", type=float, default=40)
    ap.add_argument("--rounds", type=int, default=2)
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build_dir, "bin", "tessaryn-backend"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"bench: {binary} not found; build first")

    with tempfile.TemporaryDirectory(prefix="tessaryn-bench-userdb.") as tmp, \
            Backend(binary, tmp, env={"TESSARYN_MODE": "self_host", "ZOM_APP_SEED_DEFAULT_LISTS": "1"}) as backend:
        emails = [f"user{i}@example.org" for i in range(args.users)]
        for e in emails:
            status, body, _ = backend.request("POST", "/auth/signup", {"email": e, "password": PASSWORD})
            if status != 200:
                sys.exit(f"sign-up {e}: {status} {body[:200]!r}")
        with sqlite3.connect(f"{tmp}/data/tessaryn.db", timeout=30) as db:
            db.execute("UPDATE users SET signup_approved = 1")
        tokens = []
        for e in emails:
            login = backend.call("POST", "/auth/login", {"identifier": e, "password": PASSWORD})
            tokens.append(json.loads(login)["access_token"])
        start_rss, start_files = figures(backend, "signed in, no user's database open (start)")

        # 1. First use: the seeded lists are there; each user deletes its Inbox.
        def first_use(token):
            c = Client(backend.port)
            c.call("POST", "/workspace/lists", {"name": "First"}, token=token)  # the first write makes the database
            lists = json.loads(c.call("GET", "/workspace/lists", token=token))
            inbox = [l for l in lists if l.get("name") == "Inbox"]
            if not inbox:
                sys.exit("the seeded Inbox is missing")
            c.call("DELETE", f"/workspace/lists/{inbox[0]['id']}", token=token)
            c.call("POST", "/workspace/settings?setting_key=user_message", {"setting_value": "mine"}, token=token)
            c.conn.close()
        with concurrent.futures.ThreadPoolExecutor(16) as pool:
            list(pool.map(first_use, tokens))
        figures(backend, "after first use")

        failed = False
        for round_no in range(1, args.rounds + 1):
            print(f"-- round {round_no} of {args.rounds}")
            # 2. Everyone at once for a bounded time.
            deadline = time.monotonic() + args.seconds
            counts = {"2xx": 0, "4xx": 0, "5xx": 0, "error": 0}
            latencies = []
            lock = threading.Lock()
            refusals = []
            all_started = threading.Barrier(args.users)

            def load(i):
                token = tokens[i]
                c = Client(backend.port)
                mine, ms_seen, seen = {"2xx": 0, "4xx": 0, "5xx": 0, "error": 0}, [], 0
                all_started.wait()
                list_id = None
                while time.monotonic() < deadline:
                    steps = []
                    if list_id is None:
                        steps.append(("POST", "/workspace/lists", {"name": f"Load {i}"}))
                    else:
                        steps += [("POST", "/workspace/tasks", {"list_id": list_id, "title": f"t{seen}"}),
                                  ("GET", "/workspace/tasks", None),
                                  ("GET", "/workspace/lists", None),
                                  ("POST", "/workspace/settings?setting_key=last_seen", {"setting_value": seen}),
                                  ("GET", "/workspace/settings", None)]
                    for method, path, body in steps:
                        try:
                            status, data, ms = c.request(method, path, body, token)
                        except Exception:  # noqa: BLE001 - a dropped connection counts against the backend
                            mine["error"] += 1
                            c = Client(backend.port)
                            continue
                        mine[f"{status // 100}xx" if status // 100 in (2, 4, 5) else "error"] += 1
                        if status >= 400 and len(refusals) < 5:
                            refusals.append(f"{method} {path} -> {status} {data[:160]!r}")
                        ms_seen.append(ms)
                        if status == 200 and path == "/workspace/lists" and method == "POST":
                            list_id = json.loads(data)["id"]
                    seen += 1
                c.conn.close()
                with lock:
                    for k, v in mine.items():
                        counts[k] += v
                    latencies.extend(ms_seen)

            threads = [threading.Thread(target=load, args=(i,)) for i in range(args.users)]
            t0 = time.monotonic()
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            took = time.monotonic() - t0
            total = sum(counts.values())
            latencies.sort()
            print(f"load: {args.users} users for {took:.0f} s: {total} requests ({total / took:.0f}/s), {counts}; "
                  f"median {statistics.median(latencies):.1f} ms, p99 {latencies[int(len(latencies) * 0.99)]:.1f} ms")
            for r in refusals:
                print("  refused:", r)
            figures(backend, "right after the load")
            if backend.proc.poll() is not None:
                sys.exit(f"the backend died (exit {backend.proc.returncode})")

            # 3. Quiet until the idle closer has closed the databases.
            def wait_idle_close():
                t0 = time.monotonic()
                while open_file_kinds(backend.pid)["user databases"] > 0 and time.monotonic() - t0 < 90:
                    time.sleep(0.5)
                print(f"idle close: no user's database open after {time.monotonic() - t0:.0f} s")
            wait_idle_close()
            figures(backend, "after the idle close")

            # 4. Everyone's next request, at once: the databases open again as the users left them.
            came_back = []

            def after_close(token):
                c = Client(backend.port)
                status, data, _ = c.request("GET", "/workspace/lists", None, token)
                settings_status, settings, _ = c.request("GET", "/workspace/settings", None, token)
                c.conn.close()
                if status >= 500 or settings_status >= 500:
                    return "5xx"
                names = [l.get("name") for l in json.loads(data)]
                if "Inbox" in names:
                    came_back.append("Inbox")
                if '"mine"' not in settings.decode():
                    came_back.append("user_message")
                return "ok"
            with concurrent.futures.ThreadPoolExecutor(args.users) as pool:
                results = list(pool.map(after_close, tokens))
            figures(backend, "after every user's next request")
            wait_idle_close()
            end_rss, end_files = figures(backend, "after the next idle close (end)")
            print(f"after the idle close: {results.count('ok')} users answered, {results.count('5xx')} 5xx; "
                  f"seeded or deleted data back: {len(came_back)}")
            print(f"round {round_no}: RSS {start_rss:.1f} -> {end_rss:.1f} MB, open files {start_files} -> {end_files}")
            failed = failed or bool(counts["5xx"] or counts["error"] or "5xx" in results or came_back
                                    or backend.proc.poll() is not None)
        # The main database's pool shrinks back to its usual five connections once the backend idles.
        t0 = time.monotonic()
        while open_file_kinds(backend.pid)["main database"] > 12 and time.monotonic() - t0 < 120:
            time.sleep(1)
        figures(backend, f"quiet {time.monotonic() - t0:.0f} s more")
        if failed:
            sys.exit("FAILED")
        print("ok")


if __name__ == "__main__":
    main()
