#!/usr/bin/env bash
# Benchmark of the Library archive and the PDF tools over HTTP (builds nothing): the built backend on a
# temporary folder with a Library of 2,000 files (50 MB, half random, half text), then:
#   - POST /api/library/export (targets: < 3 s, resident memory growth < 20 MB: the archive is written
#     to a file and streamed, never held);
#   - that archive previewed (POST /api/library/import/preview, < 3 s) and imported into an empty
#     Library (POST /api/library/import, < 5 s);
#   - a 100-page text PDF converted with pdftotext (POST /api/pdf-tools/convert-to-text, < 2 s).
#   bench/library.sh <build_dir>
set -euo pipefail
build=${1:?usage: bench/library.sh <build_dir>}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is not installed" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d /tmp/tessaryn-bench-library.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$here" python3 - "$bin" "$tmp" "$here/../server/features/pdf_tools_api/make_fixture_pdfs.py" <<'PY'
import json, os, random, shutil, subprocess, sys, threading, time
from bench_backend import Backend
binary, tmp, make_pdfs = sys.argv[1], sys.argv[2], sys.argv[3]
library = f"{tmp}/Olvanor/Library"
categories = ["knowledge", "notes", "chunks", "commands"]
random.seed(7)
for i in range(2000):
    folder = f"{library}/{categories[i % 4]}/set-{i % 20}"
    os.makedirs(folder, exist_ok=True)
    size = 25 * 1024
    data = os.urandom(size) if i % 2 else (f"line {i} of a Library note\n" * (size // 24)).encode()[:size]
    with open(f"{folder}/file-{i}.md", "wb") as f:
        f.write(data)


class Peak:
    def __init__(self, backend):
        self.backend = backend

    def __enter__(self):
        self.before = self.peak = self.backend.rss_mb()
        self.stop = False
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()
        self.t0 = time.monotonic()
        return self

    def sample(self):
        while not self.stop:
            self.peak = max(self.peak, self.backend.rss_mb())
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        self.stop = True
        self.thread.join()


def curl(*args, out=None):
    r = subprocess.run(["curl", "-sS", "-o", out or f"{tmp}/answer", "-w", "%{http_code}", *args], capture_output=True,
                       text=True)
    if r.stdout.strip() != "200":
        sys.exit(f"curl {args[-1]} -> {r.stdout} {r.stderr} {open(f'{tmp}/answer').read()[:300]}")


with Backend(binary, f"{tmp}/backend", env={"OLVANOR_LIBRARY_ROOT": library}) as backend:
    base = f"http://127.0.0.1:{backend.port}"
    with Peak(backend) as p:
        curl("-X", "POST", f"{base}/api/library/export", out=f"{tmp}/lib.olvlib")
    size = os.path.getsize(f"{tmp}/lib.olvlib") / 1e6
    print(f"export of 2,000 files (50 MB): {p.seconds:.2f} s (target < 3 s), archive {size:.1f} MB, "
          f"RSS +{p.peak - p.before:.1f} MB (target < 20 MB)")
    t0 = time.monotonic()
    curl("-X", "POST", "-F", f"file=@{tmp}/lib.olvlib", f"{base}/api/library/import/preview")
    print(f"import preview: {time.monotonic() - t0:.2f} s (target < 3 s)")
    shutil.rmtree(library)
    t0 = time.monotonic()
    curl("-X", "POST", "-F", f"file=@{tmp}/lib.olvlib", f"{base}/api/library/import")
    answer = json.load(open(f"{tmp}/answer"))
    print(f"import into an empty Library: {time.monotonic() - t0:.2f} s (target < 5 s), imported {answer['imported']}")

    subprocess.run(["/usr/bin/python3", make_pdfs, f"{tmp}/pdf", "--pages", "100"], check=True)
    t0 = time.monotonic()
    curl("-X", "POST", "-H", "Content-Type: application/json", "-d",
         json.dumps({"pdf_path": f"{tmp}/pdf/pages.pdf"}), f"{base}/api/pdf-tools/convert-to-text")
    answer = json.load(open(f"{tmp}/answer"))
    print(f"100-page PDF with {answer['engine']}: {time.monotonic() - t0:.2f} s (target < 2 s)")
PY
