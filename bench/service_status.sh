#!/usr/bin/env bash
# Service-status benchmark (root; the throwaway target host of tests/target_host): twenty framework units
# running a small health server, then POST /service-status's work (listing, bulk read, health probe)
# timed over several runs; prints every time, the median and the best (target: under 2 s).
#   bench/service_status.sh <build_dir> [runs] [units]
set -euo pipefail
build=${1:?usage: bench/service_status.sh <build_dir> [runs] [units]}
bin="$(cd "$build" && pwd)/bin/service_status_bench"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: the target host needs root" >&2; exit 1; }
exec "$bin" "${2:-10}" "${3:-20}"
