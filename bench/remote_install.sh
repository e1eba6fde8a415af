#!/usr/bin/env bash
# Remote-install benchmark (root; the throwaway target host of tests/target_host): re-verify jobs of a
# healthy emulated stack with the default verification settings (target: under 2 s a job, one SSH
# session), then the source archive of this repository (target: under 3 s, size reported).
#   bench/remote_install.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/remote_install.sh <build_dir> [runs]}
runs=${2:-10}
bin="$(cd "$build" && pwd)/bin/remote_install_bench"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: the target host needs root" >&2; exit 1; }
exec "$bin" "$(cd "$(dirname "$0")/.." && pwd)" "$runs"
