#!/bin/bash
# Disk Usage: the largest folders under the chosen one (one file system only), then the disk's fill.
set -uo pipefail

fail() { echo "Disk Usage: $*" >&2; exit 2; }
whole() {  # value, default, min, max, label
  local v=${1:-$2}
  v=${v%.0}
  [[ $v =~ ^[0-9]+$ ]] && [ "$v" -ge "$3" ] && [ "$v" -le "$4" ] || fail "$5 must be a whole number from $3 to $4 (got '$1')."
  echo "$v"
}

folder=${PLUGIN_INPUT_FOLDER:-}
[ -n "$folder" ] || fail "choose the folder to measure."
case $folder in "~") folder=$HOME ;; "~/"*) folder=$HOME/${folder#"~/"} ;; esac
[ -d "$folder" ] || fail "no such folder: $folder"
depth=$(whole "${PLUGIN_INPUT_DEPTH:-}" 1 1 4 "Folder depth") || exit 2
top=$(whole "${PLUGIN_INPUT_TOP:-}" 15 1 200 "Largest entries to list") || exit 2

echo "Disk usage under $folder (depth $depth, largest $top)"
echo
unreadable=$(mktemp)
trap 'rm -f "$unreadable"' EXIT
du -x -k --max-depth="$depth" -- "$folder" 2>"$unreadable" | sort -t$'\t' -k1,1nr | head -n "$top" |
  while IFS=$'\t' read -r kib path; do
    printf '%10s  %s\n' "$(numfmt --to=iec --suffix=B $((kib * 1024)))" "$path"
  done
skipped=$(grep -c . "$unreadable")
if [ "$skipped" -gt 0 ]; then
  echo
  echo "$skipped entries could not be read (no permission) and are not counted."
fi
echo
df -Pk -- "$folder" | awk 'NR == 2 {
  printf "Disk %s (mounted on %s): %.1f GiB used of %.1f GiB, %.1f GiB free (%s full)\n",
         $1, $6, $3 / 1048576, $2 / 1048576, $4 / 1048576, $5 }'
