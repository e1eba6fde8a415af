#!/usr/bin/env bash
# Benchmark of GET /api/deploy/active and GET /api/deploy/progress/{job_id} over HTTP: the deploy routes
# through the backend's request pipeline (bench/deploy_jobs_server.cc, built with the backend) over 500
# finished deploy records of 300 log lines plus one job writing a line every 10 ms, loaded with wrk on
# loopback (one route at a time; /progress asks for a random finished job each time).
#   bench/deploy_jobs.sh <build_dir> [seconds per route] [connections]
set -euo pipefail
build=${1:?usage: bench/deploy_jobs.sh <build_dir> [seconds] [connections]}
seconds=${2:-10}
conns=${3:-32}
bin="$(cd "$build" && pwd)/bin/deploy_jobs_server"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
command -v wrk >/dev/null || { echo "bench: wrk is not installed (scripts/install-deps.sh)" >&2; exit 1; }

tmp="$(mktemp -d /tmp/tessaryn-bench-jobs.XXXXXX)"
pid=""
cleanup() {
  exec 3>&- 2>/dev/null || true
  if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

port="$(python3 "$(dirname "$0")/../tests/peers/free_port.py")"
mkfifo "$tmp/in"
# The server serves until its standard input closes (fd 3 here), then prints the writer's figures.
TESSARYN_MODE=local TESSARYN_SETTINGS_DIR="$tmp" TESSARYN_LOG_DIR="$tmp/logs" TESSARYN_DEPLOY_DATA_DIR="$tmp/deploy" \
  "$bin" "$port" "$tmp/ids" <"$tmp/in" >"$tmp/out" 2>"$tmp/server.log" &
pid=$!
exec 3>"$tmp/in"
for _ in $(seq 200); do grep -q ready "$tmp/out" 2>/dev/null && break; sleep 0.05; done
grep -q ready "$tmp/out" || { echo "bench: server did not start; see its log:" >&2; cat "$tmp/server.log" >&2; exit 1; }

cat >"$tmp/progress.lua" <<LUA
local ids = {}
for line in io.lines("$tmp/ids") do ids[#ids + 1] = line end
request = function()
  return wrk.format("GET", "/api/deploy/progress/" .. ids[math.random(#ids)])
end
LUA

run() {  # <label> <wrk args...>: prints "<label> <req/s> <p50> <p99> <non-2xx>"
  local label=$1
  shift
  local out
  out="$(wrk -t4 -c"$conns" -d"${seconds}s" --latency "$@")"
  printf '%s %s %s %s %s\n' "$label" "$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")" \
    "$(awk '$1 == "50%" {print $2}' <<<"$out")" "$(awk '$1 == "99%" {print $2}' <<<"$out")" \
    "$(awk '/Non-2xx/ {print $NF}' <<<"$out")"
}
active="$(run active "http://127.0.0.1:$port/api/deploy/active")"
progress="$(run progress -s "$tmp/progress.lua" "http://127.0.0.1:$port")"

exec 3>&-
wait "$pid"
pid=""
read -r _ lines w50 w99 wmax wover < <(grep '^writer ' "$tmp/out")

echo "deploy job routes over HTTP ($(nproc) cores, wrk -t4 -c$conns, ${seconds}s per route; 500 finished records of 300 lines, one job writing every 10 ms)"
for row in "$active" "$progress"; do
  read -r label rps p50 p99 non2xx <<<"$row"
  path=/api/deploy/active
  [ "$label" = progress ] && path='/api/deploy/progress/{id}'
  printf '  %-27s: %10s req/s  (p50 %s, p99 %s%s)\n' "$path" "$rps" "$p50" "$p99" "${non2xx:+, non-2xx $non2xx}"
done
printf '  writer, one line           : p50 %s us, p99 %s us, worst %s us; %s of %s lines over 1 ms\n' \
  "$w50" "$w99" "$wmax" "$wover" "$lines"
