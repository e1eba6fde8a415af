#!/bin/bash
# File Stats: files of a folder by extension (count, bytes, lines of text), totals and the largest files.
set -uo pipefail

fail() { echo "File Stats: $*" >&2; exit 2; }

folder=${PLUGIN_INPUT_FOLDER:-}
[ -n "$folder" ] || fail "choose the folder to count."
case $folder in "~") folder=$HOME ;; "~/"*) folder=$HOME/${folder#"~/"} ;; esac
[ -d "$folder" ] || fail "no such folder: $folder"
largest=${PLUGIN_INPUT_LARGEST:-10}
largest=${largest%.0}
[[ $largest =~ ^[0-9]+$ ]] && [ "$largest" -le 100 ] || fail "Largest files to list must be a whole number from 0 to 100 (got '$largest')."
# Toggles arrive as "True" or "False".
skip=${PLUGIN_INPUT_SKIP_VENDORED:-True}

prune=()
if [ "${skip,,}" = "true" ]; then
  prune=(\( -name .git -o -name node_modules -o -name .venv -o -name venv -o -name __pycache__ \) -prune -o)
fi

listing=$(mktemp)
trap 'rm -f "$listing"' EXIT
# size, TAB, path relative to the folder (a name holding a line break is left out).
find "$folder" "${prune[@]}" -type f ! -name $'*\n*' -printf '%s\t%P\n' 2>/dev/null >"$listing"
folders=$(find "$folder" "${prune[@]}" -type d -print 2>/dev/null | wc -l)

files=$(wc -l <"$listing")
if [ "$files" -eq 0 ]; then
  echo "No files under $folder."
  exit 0
fi

echo "Files under $folder"
echo
awk -F'\t' -v root="$folder" '
  function human(b,    u, i) {
    split("B KiB MiB GiB TiB", u, " "); i = 1
    while (b >= 1024 && i < 5) { b /= 1024; i++ }
    return (i == 1 ? sprintf("%d %s", b, u[i]) : sprintf("%.1f %s", b, u[i]))
  }
  {
    name = $2; sub(/.*\//, "", name)
    ext = (name ~ /^[^.].*\.[^.]+$/) ? tolower(substr(name, match(name, /\.[^.]+$/))) : "(none)"
    count[ext]++; bytes[ext] += $1; total += $1
  }
  END {
    printf "%-14s %8s %12s\n", "Type", "Files", "Size"
    n = 0
    for (e in count) order[++n] = e
    for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
      if (bytes[order[j]] > bytes[order[i]]) { t = order[i]; order[i] = order[j]; order[j] = t }
    for (i = 1; i <= n; i++) printf "%-14s %8d %12s\n", order[i], count[order[i]], human(bytes[order[i]])
    printf "\nTotal: %d files, %s\n", NR, human(total)
  }' "$listing"
echo "Folders: $((folders - 1)) below $folder"

# Lines of text: files that grep sees as text (no NUL byte in them).
lines=0
text_files=0
while IFS=$'\t' read -r _ path; do
  if grep -Iq . -- "$folder/$path" 2>/dev/null; then
    text_files=$((text_files + 1))
    lines=$((lines + $(wc -l <"$folder/$path")))
  fi
done <"$listing"
echo "Text: $text_files files, $lines lines"

if [ "$largest" -gt 0 ]; then
  echo
  echo "Largest files:"
  sort -t$'\t' -k1,1nr "$listing" | head -n "$largest" | while IFS=$'\t' read -r size path; do
    printf '%12s  %s\n' "$(numfmt --to=iec-i --suffix=B "$size")" "$path"
  done
fi
