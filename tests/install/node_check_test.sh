#!/usr/bin/env bash
# The dependency script's choice of Node, with stand-in `node` programs first on PATH: nothing is
# installed or fetched (install-deps.sh --dry-run only says what it would do).
set -uo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
passed=0
failed=0
check() {  # check NAME EXPECTED ACTUAL
  if [ "$2" = "$3" ]; then
    passed=$((passed + 1))
  else
    failed=$((failed + 1))
    echo "FAIL $1: expected [$2], got [$3]"
  fi
}

# A `node` that reports VERSION, alone in a folder put first on PATH.
stand_in() {
  mkdir -p "$tmp/$1"
  printf '#!/bin/sh\necho %s\n' "$1" > "$tmp/$1/node"
  chmod +x "$tmp/$1/node"
  echo "$tmp/$1"
}

# Versions against ^20.19 || >=22.12.
while read -r version expected; do
  if "$root/scripts/node-check.sh" --fits "$version"; then got=yes; else got=no; fi
  check "fits $version" "$expected" "$got"
done <<'CASES'
v18.19.0 no
v20.18.3 no
v20.19.0 yes
v20.20.2 yes
v21.7.3 no
v22.11.0 no
v22.12.0 yes
v24.11.1 yes
v9.99.0 no
22.12 no
garbage no
CASES

# Debian 12's Node first on PATH: not usable, and the dependency script would fetch the LTS package.
old="$(stand_in v18.19.0)"
# A checkout without .deps/node, so only PATH counts.
mkdir -p "$tmp/checkout/scripts"
cp "$root/scripts/node-check.sh" "$root/scripts/install-deps.sh" "$tmp/checkout/scripts/"
out="$(PATH="$old:$PATH" "$tmp/checkout/scripts/node-check.sh" 2>&1)"
check "old node refused" "1" "$?"
check "old node named" "no Node that fits ^20.19 || >=22.12 ($old/node is v18.19.0)" "$out"
out="$(PATH="$old:$PATH" "$tmp/checkout/scripts/install-deps.sh" --dry-run 2>&1 | grep node)"
# shellcheck source=../../scripts/node-check.sh
version="$(source "$root/scripts/node-check.sh" && echo "$NODE_LTS_VERSION")"
case "$out" in
  *"would install node-linux-"*"@$version into .deps/node"*) check "dry run fetches node" yes yes ;;
  *) check "dry run fetches node" "would install node-linux-*@$version" "$out" ;;
esac

# A fitting Node on PATH is used as it is.
new="$(stand_in v22.12.0)"
out="$(PATH="$new:$PATH" "$tmp/checkout/scripts/node-check.sh")"
check "new node used" "$new/node" "$out"
out="$(PATH="$new:$PATH" "$tmp/checkout/scripts/install-deps.sh" --dry-run 2>&1 | grep node)"
check "dry run keeps node" "install-deps: node $new/node (v22.12.0)" "$out"

# The installed .deps/node wins over an old Node on PATH.
mkdir -p "$tmp/checkout/.deps/node/bin"
cp "$new/node" "$tmp/checkout/.deps/node/bin/node"
out="$(PATH="$old:$PATH" "$tmp/checkout/scripts/node-check.sh")"
check ".deps node first" "$tmp/checkout/.deps/node/bin/node" "$out"

# Unknown options are refused before anything happens.
"$tmp/checkout/scripts/install-deps.sh" --bogus >/dev/null 2>&1
check "unknown option" "2" "$?"

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
