#!/usr/bin/env bash
# Fails when backend code builds a Markdown document by string concatenation: a file that appends
# three or more Markdown headings to a text (t += "## Tech Stack\n", + "\n# " + title, ...). A
# document of several sections is a template rendered by the one renderer (base/template.h:
# tmpl::render), so its text reads as the file it makes and values never become template text. One
# or two headings put in front of stored content (a chunk's title, a note's sections) are left alone.
# Tests (*_test.cc, *_testing.h, server/tests/) are not checked. Usage: check-markdown-template.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-markdown-template "${1:-}"

pattern='(\+=|=|\+|<<)[[:space:]]*"(\\n)*#{1,6} '
failed=0
while IFS= read -r f; do
  mapfile -t lines < <(grep -nE "$pattern" "$f" | grep -vE '^[0-9]+:[[:space:]]*//' || true)
  [ "${#lines[@]}" -ge 3 ] || continue
  echo "a Markdown document built by concatenation (use base/template.h: tmpl::render with the text as a template):"
  for l in "${lines[@]}"; do echo "  $f:$l"; done
  failed=1
done < <(grep -rlE "$pattern" server --include='*.cc' --include='*.h' |
  grep -vE '(_test\.cc|_testing\.h)$' | grep -vE '^server/tests/' | sort)

[ "$failed" -eq 0 ] || exit 1
echo "markdown check: every generated Markdown document of the backend is a template"
