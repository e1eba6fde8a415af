#!/usr/bin/env bash
# Node.js deploy benchmark (root; the throwaway target host of tests/target_host): the node-app fixture
# deployed through the Node.js engine (perform_nodejs_deploy, the whole pipeline with its checks, data link,
# npm as the service user, env file, unit, Nginx site, migrations and health check), and the same work by a
# hand-written `tar -cz … | ssh … sudo bash -c` (extract, npm ci, build, unit, Nginx site, migrations,
# restart, poll curl), alternately in one run; prints every time and the best of each, the engine's without
# its fixed 5 s wait (target: within 1.25x the script).
#   bench/nodejs_deploy.sh <build_dir> [runs]
set -euo pipefail
build=${1:?usage: bench/nodejs_deploy.sh <build_dir> [runs]}
runs=${2:-3}
bin="$(cd "$build" && pwd)/bin/nodejs_deploy_bench"
[ -x "$bin" ] || { echo "bench: $bin not found; build first" >&2; exit 1; }
[ "$(id -u)" = 0 ] || { echo "bench: the target host needs root" >&2; exit 1; }
exec "$bin" "$(cd "$(dirname "$0")/.." && pwd)" "$runs"
