#!/usr/bin/env bash
# scripts/check-scoped-env.sh on a copy of the source tree: the copy as it is passes; a test that
# starts to use ScopedEnv outside the list fails and is named; a listed file that no longer uses it
# fails and is named; a mention in a comment or in another name passes.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-scoped-env.sh"
source "$(dirname "$0")/planted_cases.sh"
planted_copy server tests

planted_cases server/features/planted/planted_test.cc <<'CASES'
refused|  testing_support::ScopedEnv data("TESSARYN_DATA_DIR", dir.string());
refused|using testing_support::ScopedEnv;
refused|  std::unique_ptr<ScopedEnv> env_;
refused|  ScopedEnv env{{{"VEK_BASE_URL", url}}}; // the node
passed|  // ScopedEnv env("TESSARYN_DATA_DIR", dir.string());
passed|  MyScopedEnvironment env;
passed|  Services s(config, Host{.paths = Paths::under(tmp.path())}, Environment{});
CASES

# A listed file that no longer uses it.
listed=tests/support/testing_test.cc
sed -i 's/ScopedEnv/ScopedVariable/g' "$work/tree/$listed"
out="$("$check" "$work/tree" 2>&1)"
rc=$?
[ "$rc" -eq 1 ] || fail "a listed file without ScopedEnv was not refused (rc $rc)"
case "$out" in *"no longer uses ScopedEnv"*"$listed"*) ;; *) fail "the refusal does not name the listed file: $out" ;; esac

planted_end "scoped env check"
