#!/usr/bin/env bash
# Deploy benchmark (root; the throwaway target host of tests/target_host): the framework app fixture with
# a prebuilt dist deployed through the framework engine (perform_deploy, the whole pipeline with its
# checks, backups and Caddy site), and the same work by a hand-written `tar -cz … | ssh … sudo bash -c`
# (extract, venv, env file, unit, restart, 5 s wait, curl /health), alternately in one run; prints every
# time and the best of each (target: the engine within 1.25x the script).
#   bench/deploy_engine.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/deploy_engine.sh <build_dir> [runs]}
runs=${2:-3}
bin="$(cd "$build" && pwd)/bin/deploy_engine_bench"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: the target host needs root" >&2; exit 1; }
exec "$bin" "$(cd "$(dirname "$0")/.." && pwd)" "$runs"
