#!/usr/bin/env bash
# Prints the Debian packages that hold the shared libraries the programs and modules in a folder load
# (one a line, sorted), the folder's own libraries left out: what a runtime image without the build's
# -dev packages must install.
#
#   scripts/runtime-packages.sh DIR
set -euo pipefail
dir="${1:?usage: runtime-packages.sh DIR}"

owner() {
  local path="$1" candidate
  # With the merged /usr, ldd may name /lib/... where dpkg knows /usr/lib/... (or the other way round).
  for candidate in "$path" "$(realpath "$path")" "/usr${path}" "${path#/usr}"; do
    dpkg-query -S "$candidate" 2>/dev/null | head -n1 | cut -d: -f1 && return 0
  done
  echo "runtime-packages: no package holds $path" >&2
  return 1
}

elf() { [ "$(head -c 4 "$1" | od -An -c | tr -d ' ')" = '177ELF' ]; }

find "$dir" -maxdepth 1 -type f -print | while IFS= read -r bin; do
  elf "$bin" || continue
  ldd "$bin" | awk '$2 == "=>" && $3 ~ /^\// {print $3}'
done | sort -u | while IFS= read -r lib; do
    case "$lib" in "$(realpath "$dir")"/* | "$dir"/*) continue ;; esac
    owner "$lib"
  done | sort -u
