#!/usr/bin/env bash
# Benchmark of the file API over HTTP (builds nothing): the built backend on a temporary SQLite database
# and storage folder, one signed-in user, then:
#   - a signed 100 KB image (GET /files/<key>/<path>?sig=...) under wrk -t4 -c16: requests per second
#     and p99;
#   - a 512 MiB user folder (500 files of 1 MiB, half random, half text) exported as .tgz
#     (GET /files/export/<key>.tgz) against `tar -czf` of the same folder;
#   - that archive imported back (POST /files/import/<key>), and a 60 MiB attachment upload;
#   the backend's resident memory (VmRSS, sampled every 10 ms) before and at its peak during each.
#   bench/files.sh <build_dir> [seconds]
set -euo pipefail
build=${1:?usage: bench/files.sh <build_dir> [seconds]}
seconds=${2:-10}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }
command -v curl >/dev/null || { echo "bench: curl is not installed" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-files.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

PYTHONPATH="$(cd "$(dirname "$0")" && pwd)" python3 - "$bin" "$tmp" "$seconds" <<'PY'
import json, os, random, re, struct, subprocess, sys, threading, time, zlib
from bench_backend import Backend
binary, tmp, seconds = sys.argv[1], sys.argv[2], int(sys.argv[3])
os.makedirs(f"{tmp}/work", exist_ok=True)


class Peak:
    """Samples the backend's resident memory every 10 ms while a step runs."""

    def __enter__(self):
        self.before = backend.rss_mb()
        self.peak = self.before
        self.stop = False
        self.thread = threading.Thread(target=self.sample)
        self.thread.start()
        self.t0 = time.monotonic()
        return self

    def sample(self):
        while not self.stop:
            self.peak = max(self.peak, backend.rss_mb())
            time.sleep(0.01)

    def __exit__(self, *exc):
        self.seconds = time.monotonic() - self.t0
        self.stop = True
        self.thread.join()
        self.peak = max(self.peak, backend.rss_mb())

    def growth(self):
        return f"RSS {self.before:.1f} MB -> peak {self.peak:.1f} MB (+{self.peak - self.before:.1f} MB)"


def curl(*args, out="/dev/null"):
    r = subprocess.run(["curl", "-sS", "-o", out, "-w", "%{http_code}", *args], capture_output=True, text=True)
    if r.stdout.strip() != "200":
        sys.exit(f"curl {' '.join(args[-1:])} -> {r.stdout} {r.stderr}")


def png(width, height, seed):
    rnd = random.Random(seed)
    raw = b"".join(b"\0" + bytes(rnd.getrandbits(8) for _ in range(width * 3)) for _ in range(height))
    chunk = lambda kind, data: struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


with Backend(binary, tmp, timeout=600) as backend:
    token, key = backend.sign_in("files@example.com")
    auth = ["-H", f"Authorization: Bearer {token}"]
    base = f"http://127.0.0.1:{backend.port}"
    print(f"file API over HTTP ({os.cpu_count()} cores)")

    # 1. A signed 100 KB image under wrk.
    image = png(184, 184, 1)
    with open(f"{tmp}/work/photo.png", "wb") as f:
        f.write(image)
    out = subprocess.run(["curl", "-sS", *auth, "-F", f"file=@{tmp}/work/photo.png;type=image/png",
                          f"{base}/files/upload/image"], capture_output=True, text=True).stdout
    url = json.loads(out)["url"]

    def load(target):
        wrk = subprocess.run(["wrk", "-t4", "-c16", f"-d{seconds}s", "--latency", base + target],
                             capture_output=True, text=True).stdout
        rps = re.search(r"Requests/sec:\s+(\S+)", wrk).group(1)
        p99 = re.search(r"^\s+99%\s+(\S+)", wrk, re.M).group(1)
        p50 = re.search(r"^\s+50%\s+(\S+)", wrk, re.M).group(1)
        non2xx = re.search(r"Non-2xx or 3xx responses: (\d+)", wrk)
        return f"{rps} req/s, p50 {p50}, p99 {p99}" + (f", {non2xx.group(1)} not 200" if non2xx else "")

    print(f"  signed {len(image) // 1024} KB image, wrk -t4 -c16 {seconds}s : {load(url)}")
    print(f"  /health the same way (for comparison)     : {load('/health')}")

    # 2. A 512 MiB folder: .tgz export against tar -czf.
    folder = f"{tmp}/storage/app_workspace/users/user_{key}/attachments/other"
    os.makedirs(folder, exist_ok=True)
    text = (b"The quick brown fox jumps over the lazy dog. " * 12000)[:512 * 1024]
    for i in range(500):
        with open(f"{folder}/file{i:03d}.bin", "wb") as f:
            f.write(os.urandom(512 * 1024) + text)
    user_dir = f"{tmp}/storage/app_workspace/users/user_{key}"
    subprocess.run(["sync"])
    subprocess.run(["tar", "-czf", "/dev/null", "-C", os.path.dirname(user_dir), os.path.basename(user_dir)])  # warm
    t = time.monotonic()
    subprocess.run(["tar", "-czf", f"{tmp}/work/tar.tgz", "-C", os.path.dirname(user_dir), os.path.basename(user_dir)],
                   check=True)
    tar_s = time.monotonic() - t
    with Peak() as export:
        curl(*auth, f"{base}/files/export/{key}.tgz", out=f"{tmp}/work/export.tgz")
    size = os.path.getsize(f"{tmp}/work/export.tgz") / 1048576
    print(f"  .tgz export of 512 MiB (500 files)        : {export.seconds:.2f} s ({size:.0f} MiB), "
          f"tar -czf {tar_s:.2f} s, ratio {export.seconds / tar_s:.2f}; {export.growth()}")
    os.remove(f"{tmp}/work/tar.tgz")

    # 3. The archive back in, and a 60 MiB upload.
    with Peak() as imported:
        curl(*auth, "-F", f"backup_file=@{tmp}/work/export.tgz", f"{base}/files/import/{key}")
    print(f"  import of that archive                    : {imported.seconds:.2f} s; {imported.growth()}")
    os.remove(f"{tmp}/work/export.tgz")
    with open(f"{tmp}/work/big.bin", "wb") as f:
        f.write(os.urandom(60 * 1048576))
    with Peak() as upload:
        curl(*auth, "-F", f"file=@{tmp}/work/big.bin", f"{base}/files/upload/attachment")
    print(f"  60 MiB attachment upload                  : {upload.seconds:.2f} s; {upload.growth()}")
PY
