# Shared by the check scripts' self-tests (sourced): a copy of the source tree and the planted cases.
# The sourcing script defines nothing first; it gets `work` (a temporary folder removed on exit),
# `failures` and fail().
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# plant_cases <check script> <tree> <planted file, relative to the tree>: one case a line on standard
# input, "refused|<line>" or "passed|<line>"; each line is written alone into the planted file and the
# check is run on the tree. A refusal must exit 1 and name the file; a pass must exit 0.
plant_cases() {
  local check=$1 tree=$2 planted=$3 expect line out rc
  mkdir -p "$tree/$(dirname "$planted")"
  while IFS='|' read -r expect line; do
    [ -n "$expect" ] || continue
    printf '%s\n' "$line" > "$tree/$planted"
    out="$("$check" "$tree" 2>&1)"
    rc=$?
    case "$expect" in
      refused)
        if [ "$rc" -ne 1 ]; then fail "not refused (rc $rc): $line"; fi
        case "$out" in *"$planted"*) ;; *) fail "the refusal does not name the file: $line -> $out" ;; esac ;;
      passed)
        [ "$rc" -eq 0 ] || fail "refused a line that should pass: $line -> $out" ;;
    esac
  done
  rm -f "$tree/$planted"
}

# Ends the self-test: the count of failed cases, or `ok_text`.
finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "$1"
}
