# What the one-mechanism checks (scripts/check-<rule>.sh) share; sourced, never run. A check takes the
# tree to scan as its first argument (default: this checkout) and exits 0 when the rule holds, 1 with
# the offending lines when it does not, 2 when the tree has no sources to scan.

# check_root <name> [root]: changes to the tree and sets check_dirs to the folders to scan (those of
# server, shell/desktop and platform that exist); exits 2 when there is none.
check_root() {
  local name=$1 root=${2:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
  cd "$root" || exit 2
  check_dirs=()
  local d
  for d in server shell/desktop platform; do
    if [ -d "$d" ]; then check_dirs+=("$d"); fi
  done
  [ "${#check_dirs[@]}" -gt 0 ] || { echo "$name: no source folders under $root" >&2; exit 2; }
}

# check_scan <extended regex> <folder>...: the matching lines of the C++ sources in the folders, as
# file:line:text, leaving out tests (*_test.cc, *_testing.h, server/tests/) and comment lines.
check_scan() {
  local pattern=$1
  shift
  grep -rnE "$pattern" "$@" --include='*.cc' --include='*.cpp' --include='*.h' |
    grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/tests/' |
    grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true
}

# check_verdict <what failed> <what holds> [hit]...: prints the hits under the first line and exits 1,
# or prints the second line when there is none.
check_verdict() {
  local failed=$1 holds=$2
  shift 2
  if [ "$#" -gt 0 ]; then
    echo "$failed"
    printf '  %s\n' "$@"
    exit 1
  fi
  echo "$holds"
}

# check_among <word> [item]...: answers 0 when <word> is one of the items. A loop rather than
# `printf … | grep -q`: under pipefail, grep -q leaving early ends printf by SIGPIPE now and then (a
# loaded machine), and the pipe then answers "not among them".
check_among() {
  local word=$1 item
  shift
  for item in "$@"; do
    [ "$item" = "$word" ] && return 0
  done
  return 1
}

# check_stale_listed <words> <script> <listed> [found]...: the lines of <listed> are "<entry> <why>",
# the entry being the first <words> words; prints each listed entry that is not among the found ones
# (it no longer does what it was listed for, so the list of <script> must lose it) and answers 1 when
# there is one, so a list of what is left never outlives what it names.
check_stale_listed() {
  local words=$1 script=$2 listed=$3 line entry stale=0
  shift 3
  while read -r line; do
    [ -n "$line" ] || continue
    entry=$(cut -d' ' -f1-"$words" <<<"$line")
    if ! check_among "$entry" "$@"; then
      echo "${entry%% *}: listed as \"$entry\", but it no longer does it (remove it from the list in $script)"
      stale=1
    fi
  done <<<"$listed"
  return "$stale"
}
