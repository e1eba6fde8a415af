#!/usr/bin/env python3
"""Writes server/app/startup.order: the backend's own functions that a start runs, for the linker to
place together (server/CMakeLists.txt).

Start-up runs about 1,400 of the program's functions, spread over nearly all of its code; each one
touched maps the pages around it too, so an idle backend held most of its code resident. With these
functions side by side it holds the pages they fill.

Runs the built backend under Valgrind's callgrind twice on one temporary database (the first start
creates it, the second finds it, as the desktop product usually starts), each time until the first 200
from /health and then through its first idle call (the worker pool's, 10 s after work), and keeps the
functions of the backend itself. Needs valgrind. Run it again when start-up changes much: a function
missing from the list still works, it only lies elsewhere.

  scripts/startup-order.py <build_dir> [--out server/app/startup.order] [--idle-seconds 12]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "bench"))
from bench_backend import free_port  # noqa: E402
from memory import start_backend  # noqa: E402

HEADER = """\
# The backend's functions a start runs (a start creating the database, then one finding it, each
# through its first idle call). Made by scripts/startup-order.py; the linker places them first
# (server/CMakeLists.txt). One mangled name a line, sorted, so that a new profile changes only the
# names that differ.
"""


def profile(binary, tmp, out_prefix, idle_seconds):
    """One start under callgrind; returns the dump files it wrote."""
    valgrind = ["valgrind", "--tool=callgrind", "--demangle=no", "--dump-instr=no", "--separate-threads=no",
                f"--callgrind-out-file={out_prefix}.%p"]
    proc = start_backend(binary, tmp, free_port(), {}, prefix=valgrind, deadline_seconds=300)
    try:
        time.sleep(idle_seconds)  # the pool's idle call runs 10 s after the last work
        subprocess.run(["callgrind_control", "-d", str(proc.pid)], check=True, stdout=subprocess.DEVNULL)
        dump = f"{out_prefix}.{proc.pid}.1"
        deadline = time.monotonic() + 120
        while not os.path.exists(dump) or os.path.getsize(dump) == 0:
            if time.monotonic() > deadline:
                sys.exit(f"startup-order: callgrind wrote no {dump}")
            time.sleep(0.2)
    finally:
        proc.terminate()
        proc.wait()
    return sorted(os.path.join(tmp, f) for f in os.listdir(tmp) if f.startswith(os.path.basename(out_prefix)))


def functions_of(binary_name, dump, seen, out):
    """Appends the functions of `binary_name` that `dump` names and `seen` does not hold yet."""
    names = {"ob": {}, "fn": {}}
    ob = cob = None

    def name(table, value):
        m = re.match(r"\((\d+)\)(?: (.*))?$", value)
        if not m:
            return value
        if m.group(2) is not None:
            table[m.group(1)] = m.group(2)
        return table.get(m.group(1))

    def keep(obj, fn):
        if not obj or not fn or os.path.basename(obj) != binary_name or fn.startswith("0x"):
            return
        fn = re.sub(r"'\d+$", "", fn)  # callgrind's mark of a recursion level
        if fn not in seen:
            seen.add(fn)
            out.append(fn)

    with open(dump, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if line.startswith("ob="):
                ob = name(names["ob"], line[3:])
            elif line.startswith("cob="):
                cob = name(names["ob"], line[4:])
            elif line.startswith("fn="):
                keep(ob, name(names["fn"], line[3:]))
                cob = None
            elif line.startswith("cfn="):
                keep(cob or ob, name(names["fn"], line[4:]))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build_dir")
    ap.add_argument("--out", default=os.path.join(root, "server", "app", "startup.order"))
    ap.add_argument("--idle-seconds", type=float, default=12)
    args = ap.parse_args()
    binary = os.path.abspath(os.path.join(args.build_dir, "bin", "tessaryn-backend"))
    if not os.access(binary, os.X_OK):
        sys.exit(f"startup-order: {binary} not found; build first")
    for tool in ("valgrind", "callgrind_control"):
        if not shutil.which(tool):
            sys.exit(f"startup-order: {tool} not found (apt-get install valgrind)")
    tmp = tempfile.mkdtemp(prefix="tessaryn-startup-order.")
    try:
        seen, order = set(), []
        for run in ("cold", "warm"):
            for dump in profile(binary, tmp, os.path.join(tmp, f"callgrind-{run}"), args.idle_seconds):
                functions_of(os.path.basename(binary), dump, seen, order)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    if len(order) < 100:
        sys.exit(f"startup-order: only {len(order)} functions found; is {binary} built with symbols?")
    with open(args.out, "w") as f:
        f.write(HEADER)
        f.write("\n".join(sorted(order)) + "\n")
    print(f"startup-order: {len(order)} functions written to {args.out}")


if __name__ == "__main__":
    main()
