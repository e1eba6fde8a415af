#!/usr/bin/env bash
# Fails when backend code keeps a capped history in a state file by hand: a new array begun with the new
# row (json::array({row})), a row inserted at the front (list.insert(list.begin(), ...)) or the oldest
# rows dropped from the front (rows.erase(rows.begin(), rows.begin() + ...)), in a file that caps the
# list (size() against a k... constant, or erase(list.begin() + k...)) and writes it with the
# state-file writer. Such files are a state_file::HistoryFile or KeyedHistoryFile
# (platform/history_file.h), which cap, replace rows of one identity and hold the file's lock.
#
# Files listed below as "<file> <why>" are left for now and printed on every run; a listed file
# that no longer does it fails the check, so the list never outlives what it names. Tests (*_test.cc,
# *_testing.h, server/tests/) are not checked. Usage: check-history-file.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-history-file "${1:-}"

listed=$(
  cat <<'EOF_LIST'
EOF_LIST
)

front='json::array\(\{[[:space:]]*[a-z_]+[[:space:]]*\}\)|\.insert\([[:space:]]*[a-z_]+\.begin\(\)[[:space:]]*,'
# the oldest-first form: the rows beyond the cap dropped from the front after a push_back
front="$front"'|\.erase\([[:space:]]*[a-z_]+\.begin\(\)[[:space:]]*,[[:space:]]*[a-z_]+\.begin\(\)[[:space:]]*\+'
cap='\.size\(\)[[:space:]]*>=?[[:space:]]*k[A-Z][A-Za-z]*|\.erase\([a-z_]+\.begin\(\)[[:space:]]*\+[[:space:]]*k[A-Za-z]*'
mapfile -t files < <(grep -rlE 'state_file::' server --include='*.cc' |
  grep -vE '(_test\.cc|_testing\.h)$' | grep -vE '^server/tests/' | sort || true)

failed=0
found=()
for f in "${files[@]}"; do
  grep -qE "$cap" "$f" || continue
  mapfile -t lines < <(grep -nE "$front" "$f" | grep -vE '^[0-9]+:[[:space:]]*//' || true)
  [ "${#lines[@]}" -gt 0 ] || continue
  found+=("$f")
  if grep -qE "^$f " <<<"$listed"; then
    echo "left for now: $(grep -E "^$f " <<<"$listed" | cut -d' ' -f2-)"
    printf '  %s:%s\n' "$f" "${lines[0]%%:*}"
    continue
  fi
  echo "a capped history kept by hand (use platform/history_file.h: state_file::HistoryFile or KeyedHistoryFile):"
  for l in "${lines[@]}"; do echo "  $f:$l"; done
  failed=1
done
check_stale_listed 1 scripts/check-history-file.sh "$listed" "${found[@]}" || failed=1

[ "$failed" -eq 0 ] || exit 1
echo "history file check: every other capped history goes through state_file::HistoryFile"
