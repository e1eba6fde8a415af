#!/usr/bin/env bash
# Server reconcile benchmark (root; the throwaway target host of tests/target_host): a healthy emulated
# stack reconciled through the engine, nine probes on one SSH session; prints every time, the best and
# the median (target: under 3 s a run).
#   bench/reconcile.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/reconcile.sh <build_dir> [runs]}
runs=${2:-10}
bin="$(cd "$build" && pwd)/bin/reconcile_bench"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: the target host needs root" >&2; exit 1; }
exec "$bin" "$(cd "$(dirname "$0")/.." && pwd)" "$runs"
