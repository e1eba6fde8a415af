#!/usr/bin/env bash
# Fails when feature or service code keeps a private getter of JSON members: a function whose first
# parameters are a JSON value and a member name and whose body reads that member (obj.find(key),
# obj.contains(key), obj.value(key, ...), obj[key], or a json_access getter on (obj, key)). Members are
# read through base/json_access.h (json_access::text, trimmed_text, written_text, list, ...), which
# answers a missing member, a null and one of the wrong type alike; a helper of its own takes the
# member's value (json_access::member(obj, "key")) and interprets it. The scan is scripts/json-access-scan.awk.
#
# Files listed below as "<file> <function> <why>" are left and printed on every run; a listed function
# that no longer does it fails the check, so the list never outlives what it names. Tests (*_test.cc,
# *_testing.h) are not checked. Usage: check-json-access.sh [root]
set -euo pipefail
scan="$(cd "$(dirname "$0")" && pwd)/json-access-scan.awk"
. "$(dirname "$0")/checks-common.sh"
check_root check-json-access "${1:-}"

listed=$(
  cat <<'EOF_LIST'
server/features/admin/reports.cc bound a query bound parsed as a date, the field named in its 422
server/features/system_update/update_check.cc require_claim a signed manifest's claim checked against the expected value, named in the refusal
server/services/remote/connections.cc key_of a connection looked up by its id among the file's keys, then by the stored id
EOF_LIST
)

dirs=()
for d in server/features server/services server/app; do [ -d "$d" ] && dirs+=("$d"); done
[ "${#dirs[@]}" -gt 0 ] || { echo "check-json-access: no feature or service folders" >&2; exit 2; }
mapfile -t hits < <(find "${dirs[@]}" -name '*.cc' ! -name '*_test.cc' | sort | xargs -r awk -f "$scan")

failed=0
found=()
for h in "${hits[@]}"; do
  file=${h%%:*}
  fn=${h##*: }
  found+=("$file $fn")
  if why=$(grep -E "^$file $fn " <<<"$listed"); then
    echo "left: $h (${why#"$file $fn "})"
    continue
  fi
  echo "a private getter of JSON members (read them through base/json_access.h, or take the member's value):"
  echo "  $h"
  failed=1
done
check_stale_listed 2 scripts/check-json-access.sh "$listed" "${found[@]}" || failed=1

# A value as text (a text as it is, anything else as its JSON text) is json_access::as_text, written once.
mapfile -t texts < <(find server -name '*.cc' ! -name '*_test.cc' ! -path server/base/json_access.cc | sort |
  xargs -r grep -nE '([A-Za-z_][][A-Za-z0-9_."]*)(\.|->)is_string\(\) \? \1(\.|->)get<std::string>\(\) : \1(\.|->)dump\(\)' || true)
for h in "${texts[@]}"; do
  echo "a value as text written again (json_access::as_text): ${h%%:*}:$(cut -d: -f2 <<<"$h")"
  failed=1
done

[ "$failed" -eq 0 ] || exit 1
echo "json access check: every other JSON member of features and services is read through base/json_access"
