#!/usr/bin/env bash
# Benchmark of the system update (builds nothing):
#   - GET /api/system/update/check against a local HTTPS manifest server (Python http.server + ssl, an
#     authority made for the run and trusted through CURL_CA_BUNDLE), fetch and ES256 verification
#     included, one keep-alive client on loopback after one warm-up request; target p95 under 50 ms;
#   - GET /api/system/update/download-self-snapshot of this repository (its committed files, exported
#     with the built program into a temporary checkout) with a team pairing token, built and sent;
#     target under 3 s.
#   bench/system_update.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/system_update.sh <build_dir> [runs]}
runs=${2:-200}
bin="$(cd "$build" && pwd)/bin/tessaryn-backend"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
tmp="$(mktemp -d /tmp/tessaryn-bench-update.XXXXXX)"
server_pid=""
cleanup() {
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null || true
  rm -rf "$tmp"
}
trap cleanup EXIT

cd "$tmp"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem -days 1 \
  -subj '/CN=bench CA' 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
  -subj '/CN=localhost' 2>/dev/null
printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >server.ext
openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 \
  -extfile server.ext 2>/dev/null
openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out sign.key 2>/dev/null
openssl pkey -in sign.key -pubout -out sign.pub
mkdir -p served
arch="$(uname -m)"
[ "$arch" = aarch64 ] && arch=arm64
node - "$arch" <<'JS' >served/manifest.json
const crypto = require('crypto');
const fs = require('fs');
const arch = process.argv[2];
const b64 = (s) => Buffer.from(s).toString('base64url');
const claims = { version: '99.0.0', download_url: 'https://example.com/t.tar.gz', sha256: 'a'.repeat(64), arch };
const input = b64(JSON.stringify({ alg: 'ES256', typ: 'JWT' })) + '.' + b64(JSON.stringify(claims));
const sig = crypto.sign('sha256', Buffer.from(input), { key: fs.readFileSync('sign.key'), dsaEncoding: 'ieee-p1363' });
const entry = { ...claims, signature: input + '.' + sig.toString('base64url') };
delete entry.arch;
process.stdout.write(JSON.stringify({ builds: { [arch]: entry } }));
JS
python3 "$here/../tests/support/https_server.py" "$tmp/served" server.pem server.key "$tmp/port" &
server_pid=$!
for _ in $(seq 200); do [ -f "$tmp/port" ] && break; sleep 0.05; done
[ -f "$tmp/port" ] || { echo "bench: the HTTPS server did not start" >&2; exit 1; }

# The checkout the backend serves: this repository's committed files and the built program in build/bin.
mkdir -p "$tmp/repo"
git -C "$here/.." archive HEAD | tar -x -C "$tmp/repo"
mkdir -p "$tmp/repo/install" "$tmp/repo/build"
cp -al "$(dirname "$bin")" "$tmp/repo/build/bin" 2>/dev/null || cp -a "$(dirname "$bin")" "$tmp/repo/build/bin"
bin="$tmp/repo/build/bin/tessaryn-backend"

PYTHONPATH="$here" python3 - "$bin" "$tmp" "$runs" "$(cat "$tmp/port")" <<'PY'
import hashlib, json, os, secrets, sqlite3, statistics, sys, time
from bench_backend import Backend, Client
binary, tmp, runs, port = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
env = {"TESSARYN_UPDATE_MANIFEST_URL": f"https://127.0.0.1:{port}/manifest.json",
       "TESSARYN_UPDATE_PUBLIC_KEY": open(f"{tmp}/sign.pub").read(), "CURL_CA_BUNDLE": f"{tmp}/ca.pem",
       "TESSARYN_APP_VERSION": "1.0.0", "TESSARYN_MODE": "self-host"}
with Backend(binary, f"{tmp}/backend", env=env) as backend:
    times = []
    for _ in range(runs + 1):
        data, ms = backend.timed_call("GET", "/api/system/update/check")
        if not json.loads(data).get("available"):
            sys.exit(f"check did not verify: {data}")
        times.append(ms)
    times = sorted(times[1:])
    p95 = times[min(len(times) - 1, int(len(times) * 0.95))]
    print(f"GET /api/system/update/check ({os.cpu_count()} cores, {runs} runs after one warm-up, HTTPS manifest "
          f"fetched and verified each time)")
    print(f"  median {statistics.median(times):6.2f} ms, p95 {p95:6.2f} ms, max {times[-1]:6.2f} ms (target p95 < 50 ms)")

    # A team pairing token, stored as the team routes store one.
    pairing = secrets.token_urlsafe(32)
    with sqlite3.connect(f"{tmp}/backend/data/tessaryn.db") as db:
        db.execute("INSERT INTO api_keys (id, created_at, updated_at, key_hash, name, user_id, role, permissions, "
                   "is_active) VALUES ('bench', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?, 'bench', 'bench', "
                   "'team_client', '[\"team_pair\"]', 1)", (hashlib.sha256(pairing.encode()).hexdigest(),))
    client = Client(backend.port, timeout=120)
    client.conn.putrequest("GET", "/api/system/update/download-self-snapshot")
    client.conn.putheader("Authorization", "Bearer " + pairing)
    t = time.monotonic()
    client.conn.endheaders()
    r = client.conn.getresponse()
    size = len(r.read())
    seconds = time.monotonic() - t
    if r.status != 200:
        sys.exit(f"snapshot answered {r.status}")
    print(f"GET /api/system/update/download-self-snapshot of this repository: {size / 1e6:.1f} MB in {seconds:.2f} s "
          f"(target < 3 s)")
PY
