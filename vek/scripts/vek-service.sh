#!/usr/bin/env bash
# The node as a service: `repair` starts it detached (new session, output appended to
# $VEK_DATA_DIR/vek.log) unless its /health already answers.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
host="${VEK_HOST:-127.0.0.1}"
port="${VEK_PORT:-3100}"
data="${VEK_DATA_DIR:-${XDG_DATA_HOME:-$HOME/.local/share}/Olvanor/VEK/data}"

healthy() {
  node -e '
    const http = require("http");
    const req = http.get({ host: process.argv[1], port: Number(process.argv[2]), path: "/health", timeout: 1000 }, (res) => {
      let body = "";
      res.on("data", (c) => (body += c));
      res.on("end", () => {
        try { process.exit(res.statusCode === 200 && JSON.parse(body).service === "vek" ? 0 : 1); } catch { process.exit(1); }
      });
    });
    req.on("timeout", () => req.destroy());
    req.on("error", () => process.exit(1));
  ' "$host" "$port"
}

case "${1:-}" in
  repair)
    if healthy; then
      echo "VEK already running on $host:$port"
      exit 0
    fi
    mkdir -p "$data"
    cd "$here"
    VEK_DATA_DIR="$data" setsid node src/server.js </dev/null >>"$data/vek.log" 2>&1 &
    for _ in $(seq 1 50); do
      if healthy; then
        echo "VEK started on $host:$port"
        exit 0
      fi
      sleep 0.2
    done
    echo "VEK did not answer on $host:$port; see $data/vek.log" >&2
    exit 1
    ;;
  status)
    if healthy; then echo "running"; else echo "not running"; exit 1; fi
    ;;
  *)
    echo "usage: $0 repair|status" >&2
    exit 2
    ;;
esac
