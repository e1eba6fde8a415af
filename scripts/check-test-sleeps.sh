#!/usr/bin/env bash
# Lists the fixed sleeps of the tests: sleep_for, sleep(, usleep(, setTimeout( and waitForTimeout(
# in the gtest sources (*_test.cc, *_testing.h, *_test_util.h, tests/) and the browser suites
# (shell/ui/e2e/*.mjs) that are not part of a bounded wait for a condition (a loop with its condition
# on the sleep's line or on one of the ten lines above it, or a wait with a deadline; testing_support::wait_until and the
# suites' waitFor helpers are such waits). A test waits for what it expects, never for a time: a
# fixed sleep passes on an idle machine and fails on a busy one, or proves nothing.
#
# A sleep that is not a wait (a stand-in server that answers slowly on purpose, a child that must
# outlive a limit) says so on its line: "// fixed sleep: <why>". Those are listed with their reason;
# any other fails the check. The scanner is scripts/test-sleeps-scan.awk.
set -euo pipefail
# Usage: check-test-sleeps.sh [source root]
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

mapfile -t files < <({
  find server tests \( -name '*_test.cc' -o -name '*_testing.h' -o -name '*_test_util.h' \) -print
  find tests \( -name '*.cc' -o -name '*.h' \) -print
  find shell/ui/e2e -name '*.mjs' -print
} 2>/dev/null | LC_ALL=C sort -u)
mapfile -t hits < <(awk -f "$(dirname "$0")/test-sleeps-scan.awk" "${files[@]}")

status=0
said=()
for h in "${hits[@]}"; do
  if [[ $h == *": fixed sleep: "* ]]; then
    said+=("$h")
  else
    echo "check-test-sleeps: fixed sleep outside a bounded wait: $h"
    status=1
  fi
done
if [ ${#said[@]} -gt 0 ]; then
  echo "check-test-sleeps: ${#said[@]} fixed sleep(s) that are not waits, each with its reason:"
  printf '  %s\n' "${said[@]}"
fi
if [ $status -ne 0 ]; then
  echo "check-test-sleeps: wait for the condition (testing_support::wait_until, page.waitForRequest, expect.poll)"
  echo "check-test-sleeps: or, for a sleep that is not a wait, say why on its line: // fixed sleep: <why>"
  exit 1
fi
echo "check-test-sleeps: every sleep of the tests is a bounded wait for a condition or says why it is not"
