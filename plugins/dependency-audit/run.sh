#!/bin/bash
# Dependency Audit: every package.json and Python requirements file of the project (node_modules,
# virtual environments and .git left out): lock files present and in step, unpinned and unchecked
# sources, then the advisory services (npm audit, pip-audit) when asked. Exit 0: nothing found;
# 1: findings, or an audit that could not run; 2: nothing to audit.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)

fail() { echo "Dependency Audit: $*" >&2; exit 2; }

dir=${TESSARYN_PROJECT_DIR:-}
if [ -z "$dir" ]; then
  dir=${PLUGIN_INPUT_FOLDER:-}
  case $dir in "~") dir=$HOME ;; "~/"*) dir=$HOME/${dir#"~/"} ;; esac
fi
[ -n "$dir" ] || fail "open a project first (the audit runs in the active project), or choose a folder."
[ -d "$dir" ] || fail "no such folder: $dir"
advisories=${PLUGIN_INPUT_ADVISORIES:-True}
[ "${advisories,,}" = "true" ] && online=1 || online=0

findings=0
problems=0
note() { echo "  $1"; }
finding() { echo "  ! $1"; findings=$((findings + 1)); }
problem() { echo "  ? $1"; problems=$((problems + 1)); }

mapfile -d '' manifests < <(find "$dir" -maxdepth 4 \( -name node_modules -o -name .git -o -name .venv -o -name venv -o -name vendor \) -prune -o \
  -type f \( -name package.json -o -name 'requirements*.txt' \) -print0 2>/dev/null | sort -z)
[ "${#manifests[@]}" -gt 0 ] || fail "no package.json or requirements*.txt under $dir: nothing to audit."

echo "Dependency audit of $dir"
for file in "${manifests[@]}"; do
  folder=$(dirname -- "$file")
  echo
  echo "${file#"$dir"/}"
  case $(basename -- "$file") in
    package.json)
      if ! command -v node >/dev/null; then
        problem "Node.js is not installed: package.json was not read."
        continue
      fi
      while IFS=$'\t' read -r kind text; do
        case $kind in
          info) note "$text" ;;
          *) finding "$text" ;;
        esac
      done < <(node "$here/inspect-npm.js" "$folder")
      if [ "$online" -eq 1 ] && { [ -f "$folder/package-lock.json" ] || [ -f "$folder/npm-shrinkwrap.json" ]; }; then
        if ! command -v npm >/dev/null; then
          problem "npm is not installed: npm advisories were not checked."
          continue
        fi
        answer=$(cd "$folder" && timeout 90 npm audit --json --package-lock-only 2>/dev/null)
        summary=$(printf '%s' "$answer" | node -e '
          let text = ""; process.stdin.on("data", (c) => (text += c)).on("end", () => {
            let a; try { a = JSON.parse(text); } catch { console.log("error\tno answer from npm audit"); return; }
            if (a.error || a.message) { console.log("error\t" + ((a.error && a.error.summary) || a.message || "npm audit failed")); return; }
            const v = (a.metadata && a.metadata.vulnerabilities) || {};
            const names = Object.entries(a.vulnerabilities || {}).map(([n, x]) => n + " (" + x.severity + ")");
            console.log("ok\t" + (v.total || 0) + "\t" + ["critical", "high", "moderate", "low"].map((s) => (v[s] || 0) + " " + s).join(", ") + "\t" + names.slice(0, 20).join(", "));
          });')
        IFS=$'\t' read -r state count levels names <<<"$summary"
        if [ "$state" != ok ]; then
          problem "npm audit could not ask the advisory service: ${count:-no answer}"
        elif [ "$count" -gt 0 ]; then
          finding "npm audit: $count known vulnerabilities ($levels): $names"
        else
          note "npm audit: no known vulnerabilities"
        fi
      fi
      ;;
    requirements*.txt)
      unpinned=$(grep -vE '^[[:space:]]*(#|-|$)' -- "$file" | grep -vE '==|@' | sed 's/[[:space:]]*#.*//' | grep -v '^$' || true)
      pinned=$(grep -cE '^[^#-].*==' -- "$file" || true)
      note "$pinned pinned requirements"
      while IFS= read -r line; do
        [ -n "$line" ] && finding "$line is not pinned to one version (use ==)"
      done <<<"$unpinned"
      if [ "$online" -eq 1 ]; then
        if command -v pip-audit >/dev/null; then
          if out=$(timeout 120 pip-audit --progress-spinner off -r "$file" 2>&1); then
            note "pip-audit: no known vulnerabilities"
          else
            finding "pip-audit: $(printf '%s' "$out" | tail -n 5 | tr '\n' ' ')"
          fi
        else
          problem "pip-audit is not installed: Python advisories were not checked (pip install pip-audit)."
        fi
      fi
      ;;
  esac
done

echo
echo "Summary: ${#manifests[@]} manifests, $findings findings, $problems checks that could not run."
[ "$findings" -eq 0 ] && [ "$problems" -eq 0 ]
