#!/usr/bin/env bash
# Benchmark of the MCP proxy script (builds nothing): what the proxy adds to each message. A minimal
# MCP peer on loopback answers `ping` at once; the built bin/mcp_proxy.py, laid out as installed (a
# temporary app-support folder with its `.backend-port`), runs under /usr/bin/python3. One message at a
# time, after a warm-up:
#   - direct: the same POST to the peer on a new connection, as the proxy makes it;
#   - through the proxy: from the line written to its standard input to the answer line read back.
# Overhead per message = through the proxy - direct, compared at the same percentile.
#   bench/mcp_proxy.sh <build_dir> [messages]
set -euo pipefail
build=${1:?usage: bench/mcp_proxy.sh <build_dir> [messages]}
messages=${2:-2000}
script="$(cd "$build" && pwd)/bin/mcp_proxy.py"
[ -f "$script" ] || { echo "bench: $script not found; build first" >&2; exit 1; }
tmp="$(mktemp -d /tmp/tessaryn-bench-mcp-proxy.XXXXXX)"
trap 'rm -rf "$tmp"' EXIT

/usr/bin/python3 - "$script" "$tmp" "$messages" <<'PY'
import http.client, http.server, json, os, shutil, subprocess, sys, threading, time
script, tmp, messages = sys.argv[1], sys.argv[2], int(sys.argv[3])

class Peer(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        msg = json.loads(self.rfile.read(int(self.headers["Content-Length"])))
        body = json.dumps({"jsonrpc": "2.0", "id": msg["id"], "result": {}}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Peer)
threading.Thread(target=server.serve_forever, daemon=True).start()
port = server.server_address[1]

support = os.path.join(tmp, "app support")
os.makedirs(support)
installed = os.path.join(support, "mcp_proxy.py")
shutil.copyfile(script, installed)
with open(os.path.join(support, ".backend-port"), "w") as f:
    f.write(str(port))

def line(i):
    return json.dumps({"jsonrpc": "2.0", "id": i, "method": "ping"}).encode()

def direct(i):
    t0 = time.perf_counter()
    c = http.client.HTTPConnection("127.0.0.1", port)
    c.request("POST", "/mcp", body=line(i),
              headers={"Content-Type": "application/json", "Accept": "application/json, text/event-stream"})
    c.getresponse().read()
    c.close()
    return (time.perf_counter() - t0) * 1000

proxy = subprocess.Popen(["/usr/bin/python3", installed], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
def through(i):
    t0 = time.perf_counter()
    proxy.stdin.write(line(i) + b"\n")
    proxy.stdin.flush()
    answer = proxy.stdout.readline()
    ms = (time.perf_counter() - t0) * 1000
    if json.loads(answer).get("id") != i:
        sys.exit("bench: unexpected answer %r" % answer)
    return ms

def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p / 100))]

for i in range(200):
    direct(i)
    through(i)
d, t = [], []
for i in range(messages):  # interleaved, so that both see the same machine load
    d.append(direct(i))
    t.append(through(i))
proxy.stdin.close()
proxy.wait(timeout=30)
server.shutdown()

print("MCP proxy benchmark (%d messages, /usr/bin/python3 %s)" % (messages, sys.version.split()[0]))
for name, values in (("direct POST", d), ("through the proxy", t)):
    print("  %-18s: p50 %.2f ms, p95 %.2f ms, p99 %.2f ms" % (name, pct(values, 50), pct(values, 95), pct(values, 99)))
print("  proxy overhead    : p50 %.2f ms, p95 %.2f ms" % (pct(t, 50) - pct(d, 50), pct(t, 95) - pct(d, 95)))
PY
