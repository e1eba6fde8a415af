#!/usr/bin/env python3
"""Compatibility-check benchmark of the built backend (builds nothing).

A golden core of N files (default 2,000, in nested folders, a few KiB each) and a project whose
core differs in a tenth of them; POST /api/deploy/zom-sync/compat-check timed over several runs.
Prints every time, the median and the p95 (target: p95 under 300 ms for 2,000 files).

  bench/core_sync.py <build_dir> [--files 2000] [--runs 30]
"""
import argparse
import json
import os
import shutil
import statistics
import sys
import tempfile

from bench_backend import Backend


def make_core(root, files, variant):
    for i in range(files):
        folder = os.path.join(root, "core", f"pkg{i % 40}", f"sub{i % 7}")
        os.makedirs(folder, exist_ok=True)
        text = f"# module {i}\n" + ("x = 1\n" * 400)
        if variant and i % 10 == 0:
            text += "# changed in the project\n"
        with open(os.path.join(folder, f"m{i}.py"), "w") as f:
            f.write(text)
    with open(os.path.join(root, "ZOM_VERSION.json"), "w") as f:
        json.dump({"version": "1.0.0"}, f)
    with open(os.path.join(root, "requirements.txt"), "w") as f:
        f.write("# none\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--files", type=int, default=2000)
    parser.add_argument("--runs", type=int, default=30)
    args = parser.parse_args()
    binary = os.path.join(os.path.abspath(args.build_dir), "bin", "tessaryn-backend")
    tmp = tempfile.mkdtemp(prefix="tessaryn-core-sync.")
    try:
        golden = os.path.join(tmp, "golden")
        project = os.path.join(tmp, "project")
        make_core(golden, args.files, False)
        make_core(os.path.join(project, "server", "zom"), args.files, True)
        with Backend(binary, os.path.join(tmp, "backend"), env={"TESSARYN_GOLDEN_CORE_DIR": golden}) as backend:
            times = []
            for _ in range(args.runs):
                status, body, ms = backend.request("POST", "/api/deploy/zom-sync/compat-check",
                                                   {"project_folder": project})
                if status != 200:
                    sys.exit(f"compat-check answered {status}: {body[:200]!r}")
                times.append(ms)
            replaced = len(json.loads(body)["will_replace"])
        times.sort()
        p95 = times[min(len(times) - 1, int(round(0.95 * len(times))) - 1)]
        print(f"compat-check of {args.files} files ({replaced} replaced), {args.runs} runs")
        print("times (ms): " + " ".join(f"{t:.1f}" for t in times))
        print(f"median {statistics.median(times):.1f} ms, p95 {p95:.1f} ms (target: p95 < 300 ms)")
    finally:
        shutil.rmtree(tmp, ignore_errors=True)


if __name__ == "__main__":
    main()
