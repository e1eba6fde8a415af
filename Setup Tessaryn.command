#!/usr/bin/env bash
# Sets this checkout up to run: installs what building needs (scripts/install-deps.sh) and builds the
# programs (make programs). The system update runs it after new code arrived, with
# TESSARYN_NONINTERACTIVE=1: nothing then waits for an answer, and a step that would ask fails instead.
set -euo pipefail
cd "$(dirname "$0")"

fail() {
  echo "Setup Tessaryn: $1" >&2
  exit 1
}

if [ "${TESSARYN_NONINTERACTIVE:-}" = "1" ]; then
  export DEBIAN_FRONTEND=noninteractive
  exec </dev/null
fi

echo "Setup Tessaryn: installing dependencies"
./scripts/install-deps.sh || fail "installing the dependencies failed (scripts/install-deps.sh)"
echo "Setup Tessaryn: building the programs"
make programs || fail "building the programs failed (make programs)"
echo "Setup Tessaryn: done"
