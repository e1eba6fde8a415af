# The harness of the check scripts' tests (sourced): a copy of the source tree to plant code in, and
# the run of a table of planted lines through a check script.
#
#   source "$(dirname "$0")/planted_cases.sh"
#   planted_copy server platform          # $work/tree: those folders of the checkout; the copy must pass
#   planted_cases server/features/planted/planted.cc <<'CASES'
#   refused|  argv.push_back("git");
#   passed|  // argv.push_back("git");
#   CASES
#   planted_end "git runner check"         # exits 1 when a case failed
src="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# planted_tree FOLDER...: copies the folders of the checkout that exist into $work/tree.
planted_tree() {
  mkdir -p "$work/tree"
  for d in "$@"; do
    [ -d "$src/$d" ] || continue
    mkdir -p "$work/tree/$(dirname "$d")"
    cp -r "$src/$d" "$work/tree/$d"
  done
}

# planted_copy FOLDER...: planted_tree, then runs $check on the copy, which must pass.
planted_copy() {
  planted_tree "$@"
  local out
  out="$("$check" "$work/tree" 2>&1)" || fail "the unchanged copy is refused: $out"
}

# planted_cases FILE: one case a line on standard input, the expected outcome (refused/passed), "|",
# then the line planted alone in FILE of the copy. A refused case must fail the check (exit 1) and
# name FILE:1.
planted_cases() {
  local planted="$1" expect line out rc
  while IFS='|' read -r expect line; do
    [ -n "$expect" ] || continue
    mkdir -p "$work/tree/$(dirname "$planted")"
    printf '%s\n' "$line" > "$work/tree/$planted"
    out="$("$check" "$work/tree" 2>&1)"
    planted_verdict "$expect" $? "$out" "$planted:1:" "$line"
    rm -f "$work/tree/$planted"
  done
}

# planted_verdict EXPECT RC OUT NAMED LINE: a refused case must have failed the check (exit 1) with
# NAMED in its output, a passed one must have passed it.
planted_verdict() {
  local expect=$1 rc=$2 out=$3 named=$4 line=$5
  case "$expect" in
    refused)
      if [ "$rc" -ne 1 ]; then fail "not refused (rc $rc): $line"; fi
      case "$out" in *"$named"*) ;; *) fail "the refusal does not name $named: $line -> $out" ;; esac ;;
    passed)
      [ "$rc" -eq 0 ] || fail "refused a line the rule allows: $line -> $out" ;;
  esac
}

# planted_end NAME: the verdict.
planted_end() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
  fi
  echo "$1: every planted case answered as expected"
}
