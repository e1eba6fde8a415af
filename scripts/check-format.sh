#!/usr/bin/env bash
# Lists every C++ file of ours that clang-format would change (style: .clang-format at the repository
# root) and fails when there is one. --fix formats them in place instead.
# Passes with a message when clang-format is not installed (scripts/install-deps.sh installs it).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
elif [ $# -gt 0 ]; then
  echo "usage: $0 [--fix]" >&2
  exit 2
fi

clang_format="${CLANG_FORMAT:-clang-format}"
if ! command -v "$clang_format" >/dev/null 2>&1; then
  echo "check-format: $clang_format is not installed; formatting not checked"
  exit 0
fi

folders=(server platform lockwyn shell/desktop shell/assets tests)
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  # Tracked and new files, without ignored ones (build trees, node_modules).
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- "${folders[@]}" |
    grep -E '\.(cc|cpp|h|hpp)$' | while read -r f; do [ -f "$f" ] && echo "$f"; done)
else
  mapfile -t files < <(find "${folders[@]}" -name node_modules -prune -o -type f \
    \( -name '*.cc' -o -name '*.cpp' -o -name '*.h' -o -name '*.hpp' \) -print | sort)
fi

if [ ${#files[@]} -eq 0 ]; then
  echo "check-format: no C++ files found"
  exit 0
fi

if [ "$fix" = 1 ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 32 -P "$(nproc)" "$clang_format" -i
  echo "check-format: formatted ${#files[@]} files"
  exit 0
fi

# One clang-format per file, in parallel; the names of the files it would change.
mapfile -t unformatted < <(printf '%s\0' "${files[@]}" |
  xargs -0 -n 1 -P "$(nproc)" sh -c '"$0" --dry-run --Werror "$1" >/dev/null 2>&1 || echo "$1"' "$clang_format" |
  sort)

if [ ${#unformatted[@]} -gt 0 ]; then
  printf '%s\n' "${unformatted[@]}"
  echo "check-format: ${#unformatted[@]} of ${#files[@]} files are not formatted ($("$clang_format" --version));" \
    "run scripts/check-format.sh --fix"
  exit 1
fi
echo "check-format: ${#files[@]} files formatted"
