#!/usr/bin/env bash
# Brings an app's framework core in line with this golden core (the folder above this script).
#
#   bash sync_to_app.sh <app's server/zom folder> [--dry-run]
#
# core/ is mirrored: files the golden core has are added or replaced, files it lacks are deleted.
# Paths with a part named .pytest_cache, __pycache__, .DS_Store or revisions, and files ending in
# .pyc, are neither compared nor touched. ZOM_VERSION.json is replaced; the golden requirements.txt
# lines whose package the app lacks are appended (the app's own lines stay). Nothing is installed.
# With --dry-run the changes are printed ("add core/<p>", "replace core/<p>", "delete core/<p>",
# "version <a> -> <b>", "requirement <name>") and nothing changes.
#
# Links in the app's folder are never followed: a link inside core/ is replaced or deleted as a link.
# A link to a folder inside core/ (or core/ itself a link) stops the sync before anything changes.
# Exit codes: 0 done, 2 bad arguments, 3 a linked folder in the app's core, 1 anything else.
set -euo pipefail
umask 022
export LC_ALL=C

usage() {
  echo "usage: bash sync_to_app.sh <server/zom folder> [--dry-run]" >&2
  exit 2
}

target="" dry_run=0
for arg in "$@"; do
  case "$arg" in
    --dry-run) dry_run=1 ;;
    -*) usage ;;
    *) [ -z "$target" ] || usage; target="$arg" ;;
  esac
done
[ -n "$target" ] || usage
[ -d "$target" ] || { echo "Target ZOM directory not found: $target" >&2; exit 2; }

golden="$(cd -- "$(dirname -- "${BASH_SOURCE[0]}")/.." && pwd -P)"
target="$(cd -- "$target" && pwd -P)"
[ -d "$golden/core" ] || { echo "Golden core has no core/ folder: $golden" >&2; exit 1; }
if [ "$golden" = "$target" ]; then
  echo "Target is the golden core itself: $target" >&2
  exit 2
fi

# Relative paths (NUL-separated) of the files under a core folder, exclusions left out. With "links",
# symbolic links are listed too (never followed).
excluded() {
  case "/$1/" in
    */.pytest_cache/* | */__pycache__/* | */.DS_Store/* | */revisions/*) return 0 ;;
  esac
  case "$1" in *.pyc) return 0 ;; esac
  return 1
}

list_files() {
  local root="$1" kind="$2" p
  [ -d "$root" ] || return 0
  if [ "$kind" = links ]; then
    (cd -- "$root" && find . -mindepth 1 \( -type f -o -type l \) -print0)
  else
    (cd -- "$root" && find . -mindepth 1 -type f -print0)
  fi | while IFS= read -r -d '' p; do
    p="${p#./}"
    excluded "$p" || printf '%s\0' "$p"
  done | sort -z
}

if [ -L "$target/core" ]; then
  echo "Refusing to sync: $target/core is a symbolic link" >&2
  exit 3
fi
if [ -d "$target/core" ]; then
  linked_dirs="$(cd -- "$target/core" && find . -mindepth 1 -type l -exec test -d {} \; -print)"
  if [ -n "$linked_dirs" ]; then
    echo "Refusing to sync: linked folder(s) inside $target/core:" >&2
    printf '%s\n' "$linked_dirs" | sed 's|^\./|  core/|' >&2
    exit 3
  fi
fi

declare -A golden_files=()
while IFS= read -r -d '' p; do golden_files["$p"]=1; done < <(list_files "$golden/core" files)

adds=() replaces=() deletes=()
declare -A target_files=()
while IFS= read -r -d '' p; do
  target_files["$p"]=1
  if [ -z "${golden_files[$p]:-}" ]; then
    deletes+=("$p")
  elif [ -L "$target/core/$p" ] || ! cmp -s -- "$golden/core/$p" "$target/core/$p"; then
    replaces+=("$p")
  fi
done < <(list_files "$target/core" links)
while IFS= read -r -d '' p; do
  [ -n "${target_files[$p]:-}" ] || adds+=("$p")
done < <(list_files "$golden/core" files)

read_version() {
  if [ ! -f "$1" ] || [ -L "$1" ]; then
    echo unknown
    return
  fi
  local v
  v="$(tr -d '\n' <"$1" | sed -n 's/.*"version"[[:space:]]*:[[:space:]]*"\([^"]*\)".*/\1/p')"
  echo "${v:-unknown}"
}

package_of() {
  local name="${1%%[><=!;[]*}"
  name="${name#"${name%%[![:space:]]*}"}"
  name="${name%"${name##*[![:space:]]}"}"
  printf '%s' "${name,,}"
}

# Golden requirement lines whose package the app lacks.
declare -A have=()
if [ -f "$target/requirements.txt" ] && [ ! -L "$target/requirements.txt" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '' | '#'*) continue ;; esac
    n="$(package_of "$line")"
    [ -z "$n" ] || have["$n"]=1
  done <"$target/requirements.txt"
fi
new_requirements=()
if [ -f "$golden/requirements.txt" ]; then
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in '' | '#'* | [[:space:]]'#'*) continue ;; esac
    n="$(package_of "$line")"
    if [ -z "$n" ] || [ -n "${have[$n]:-}" ]; then continue; fi
    have["$n"]=1
    new_requirements+=("$line")
  done <"$golden/requirements.txt"
fi

version_from="$(read_version "$target/ZOM_VERSION.json")"
version_to="$(read_version "$golden/ZOM_VERSION.json")"
version_changes=0
if [ -f "$golden/ZOM_VERSION.json" ] && { [ -L "$target/ZOM_VERSION.json" ] || ! cmp -s -- "$golden/ZOM_VERSION.json" "$target/ZOM_VERSION.json"; }; then
  version_changes=1
fi

if [ "$dry_run" = 1 ]; then
  for p in ${adds[@]+"${adds[@]}"}; do echo "add core/$p"; done
  for p in ${replaces[@]+"${replaces[@]}"}; do echo "replace core/$p"; done
  for p in ${deletes[@]+"${deletes[@]}"}; do echo "delete core/$p"; done
  [ "$version_changes" = 0 ] || echo "version $version_from -> $version_to"
  for line in ${new_requirements[@]+"${new_requirements[@]}"}; do echo "requirement $(package_of "$line")"; done
  echo "dry run: ${#adds[@]} to add, ${#replaces[@]} to replace, ${#deletes[@]} to delete; nothing changed"
  exit 0
fi

# Copies one golden file over a target path: whatever is there (a file or a link) is removed first,
# so a link is replaced, never written through.
install_file() {
  local src="$1" dst="$2" dir
  dir="$(dirname -- "$dst")"
  if [ -e "$dir" ] || [ -L "$dir" ]; then
    if [ -L "$dir" ] || [ ! -d "$dir" ]; then rm -f -- "$dir"; fi
  fi
  mkdir -p -- "$dir"
  rm -f -- "$dst"
  cp -- "$src" "$dst.sync-tmp"
  if [ -x "$src" ]; then chmod 0755 -- "$dst.sync-tmp"; else chmod 0644 -- "$dst.sync-tmp"; fi
  mv -f -- "$dst.sync-tmp" "$dst"
}

mkdir -p -- "$target/core"
chmod 0755 -- "$target/core"
for p in ${deletes[@]+"${deletes[@]}"}; do
  rm -f -- "$target/core/$p"
  echo "deleted core/$p"
done
# Folders left empty by the deletes and absent from the golden core go too.
(cd -- "$target/core" && find . -mindepth 1 -depth -type d -empty -print0) | while IFS= read -r -d '' d; do
  d="${d#./}"
  [ -d "$golden/core/$d" ] || rmdir -- "$target/core/$d" 2>/dev/null || true
done
for p in ${adds[@]+"${adds[@]}"}; do
  install_file "$golden/core/$p" "$target/core/$p"
  echo "added core/$p"
done
for p in ${replaces[@]+"${replaces[@]}"}; do
  install_file "$golden/core/$p" "$target/core/$p"
  echo "replaced core/$p"
done
(cd -- "$target/core" && find . -type d -exec chmod 0755 {} +)

if [ "$version_changes" = 1 ]; then
  install_file "$golden/ZOM_VERSION.json" "$target/ZOM_VERSION.json"
  echo "version $version_from -> $version_to"
fi
if [ "${#new_requirements[@]}" -gt 0 ]; then
  req="$target/requirements.txt"
  [ ! -L "$req" ] || rm -f -- "$req"
  if [ -s "$req" ] && [ -n "$(tail -c 1 -- "$req")" ]; then printf '\n' >>"$req"; fi
  for line in "${new_requirements[@]}"; do
    printf '%s\n' "$line" >>"$req"
    echo "requirement $(package_of "$line") added"
  done
  chmod 0644 -- "$req"
fi
echo "sync done: ${#adds[@]} added, ${#replaces[@]} replaced, ${#deletes[@]} deleted"
