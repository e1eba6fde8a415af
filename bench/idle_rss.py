#!/usr/bin/env python3
"""Idle memory of the built backend, and where it goes (builds nothing).

Starts the backend as bench/memory.py does, lets it settle, and prints its resident memory (VmRSS,
anonymous and file-backed), then the file-backed part by mapped file, largest first, and the shared
libraries it maps. Given two build folders (or binaries), measures each the same way: before and
after a change.

  bench/idle_rss.py <build_dir or binary> [<another> ...] [--settle-seconds 3] [--top 15] [--runs 3]
                    [--existing-database]

--existing-database measures a second start on the database a first start created (the desktop
product's usual start); by default each run starts on a new one.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

from bench_backend import free_port
from memory import start_backend


def status_kb(pid, names):
    out = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key = line.split(":")[0]
            if key in names:
                out[key] = int(line.split()[1])
    return out


def rss_by_file(pid):
    """Resident kB of each mapped file (all its mappings together)."""
    sizes, current = {}, None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            head = line.split()
            if not head:
                continue
            if "-" in head[0] and len(head) >= 5 and not head[0].endswith(":"):
                current = head[5] if len(head) >= 6 and head[5].startswith("/") else None
            elif head[0] == "Rss:" and current:
                sizes[current] = sizes.get(current, 0) + int(head[1])
    return sizes


def measure(binary, settle, top, existing_database=False):
    tmp = tempfile.mkdtemp(prefix="tessaryn-bench-idle.")
    port = free_port()
    if existing_database:
        first = start_backend(binary, tmp, port, {})
        first.terminate()
        first.wait()
    proc = start_backend(binary, tmp, port, {})
    try:
        time.sleep(settle)  # start-up work ends and the idle pool gives its memory back
        st = status_kb(proc.pid, ("VmRSS", "RssAnon", "RssFile"))
        files = rss_by_file(proc.pid)
        return st, files
    finally:
        proc.terminate()
        proc.wait()
        shutil.rmtree(tmp, ignore_errors=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("targets", nargs="+")
    ap.add_argument("--settle-seconds", type=float, default=3)
    ap.add_argument("--top", type=int, default=15)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--existing-database", action="store_true")
    args = ap.parse_args()
    for target in args.targets:
        binary = os.path.abspath(target if os.path.isfile(target) else os.path.join(target, "bin", "tessaryn-backend"))
        if not os.access(binary, os.X_OK):
            sys.exit(f"bench: {binary} not found; build first")
        runs = [measure(binary, args.settle_seconds, args.top, args.existing_database) for _ in range(args.runs)]
        best = min(runs, key=lambda r: r[0]["VmRSS"])
        st, files = best
        mb = lambda kb: kb / 1024
        start = "a start on an existing database" if args.existing_database else "a start creating its database"
        print(f"{binary} ({os.cpu_count()} cores, {start}, least of {args.runs} runs)")
        every = ", ".join("%.1f" % mb(r[0]["VmRSS"]) for r in runs)
        print(f"  idle RSS {mb(st['VmRSS']):.1f} MB: anonymous {mb(st['RssAnon']):.1f} MB,"
              f" file-backed {mb(st['RssFile']):.1f} MB  (all runs: {every} MB)")
        libs = sorted(f for f in files if ".so" in os.path.basename(f))
        print(f"  {len(libs)} shared libraries mapped")
        for path, kb in sorted(files.items(), key=lambda kv: -kv[1])[: args.top]:
            print(f"    {mb(kb):6.2f} MB  {path}")


if __name__ == "__main__":
    main()
