#!/usr/bin/env bash
# Fails on testing_support::ScopedEnv outside the tests of the code that reads the environment itself.
# A test hands the code under test the folders it owns (a Host with Paths::under(<temp folder>), a
# Paths, a path argument) and the settings it wants (an Environment it fills in), never by changing
# the process environment: that is shared by every test and context of the process, and a change
# seen by code that should have been handed its value hides the place that reads it.
#
# The files below may use it, each with its reason: the tests of the configuration layer (the code
# that reads variables: base/environment, base/paths, platform/app_paths and the like), the helpers
# that start child programs with an environment of their own, and the tests not converted yet. A
# listed file that no longer uses it fails the check too, so the list never outlives what it names.
# Usage: check-scoped-env.sh [source root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"

listed=$(
  cat <<'EOF_LIST'
server/base/environment_test.cc tests read_environment, the one reader of the settings variables
server/services/host_test.cc tests that a context resolves its folders from the environment when it is made, and that a launcher with an environment of its own never hands a child this process's
server/services/remote/ssh_settings_test.cc tests read_ssh_settings, the one reader of the SSH settings variables (and of HOME for the user's known_hosts)
tests/support/testing.cc defines it, and the variables that point a backend under test at its folders
tests/support/testing.h defines it, and the variables that point a backend under test at its folders
tests/support/testing_test.cc tests it
EOF_LIST
)

declare -A why=()
while read -r file reason; do
  [ -n "${file:-}" ] && why["$file"]=$reason
done <<<"$listed"

# Each use: "<file>:<first line>:<count>", where a line that mentions ScopedEnv outside a // comment
# counts.
mapfile -t uses < <(find server tests \( -name '*.cc' -o -name '*.h' \) -print 2>/dev/null | LC_ALL=C sort |
  xargs awk '
    FNR == 1 { if (n) print prev ":" first ":" n; n = 0; prev = FILENAME }
    { line = $0; sub(/\/\/.*/, "", line); if (line ~ /(^|[^A-Za-z0-9_])ScopedEnv([^A-Za-z0-9_]|$)/) { if (!n) first = FNR; n++ } }
    END { if (n) print prev ":" first ":" n }')

status=0
declare -A seen=()
files=0
total=0
for u in "${uses[@]}"; do
  file=${u%%:*}
  rest=${u#*:}
  first=${rest%%:*}
  count=${rest##*:}
  seen["$file"]=1
  files=$((files + 1))
  total=$((total + count))
  if [ -z "${why[$file]:-}" ]; then
    echo "check-scoped-env: $file:$first: ScopedEnv in a test that should hand in its folders and settings ($count line(s))"
    status=1
  fi
done
for file in "${!why[@]}"; do
  if [ -z "${seen[$file]:-}" ]; then
    echo "check-scoped-env: listed in scripts/check-scoped-env.sh but no longer uses ScopedEnv (remove the line): $file"
    status=1
  fi
done

if [ $status -ne 0 ]; then
  echo "check-scoped-env: hand the code its folders (Host{.paths = Paths::under(dir)}, a Paths, a path) and its"
  echo "check-scoped-env: settings (an Environment filled in); only tests of the code that reads variables change them"
  exit 1
fi
echo "check-scoped-env: $total line(s) in $files file(s) use ScopedEnv, each file listed with its reason"
