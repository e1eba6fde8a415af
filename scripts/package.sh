#!/usr/bin/env bash
# Packs the installed bundle of a build into `<out>/tessaryn-<version>-linux-<arch>.tar.gz`, one top
# folder `tessaryn-<version>` holding the layout of cmake/bundle.cmake, programs stripped.
#
#   scripts/package.sh [--version V --shell PROGRAM] BUILD_DIR OUT_DIR
#
# --version and --shell pack a desktop program built for another version (the update tests build
# one beside the normal program) under that version instead of the VERSION file's.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
version=""
shell_program=""
while [ "$#" -gt 2 ]; do
  case $1 in
    --version) version=$2; shift 2 ;;
    --shell) shell_program=$2; shift 2 ;;
    *) echo "unknown option: $1" >&2; exit 2 ;;
  esac
done
[ "$#" -eq 2 ] || { echo "usage: $0 [--version V --shell PROGRAM] BUILD_DIR OUT_DIR" >&2; exit 2; }
build=$1
out=$2
[ -n "$version" ] || version=$(head -n 1 "$here/VERSION" | tr -d '[:space:]')
arch=$(uname -m)
name="tessaryn-$version"

stage=$(mktemp -d)
trap 'rm -rf -- "$stage"' EXIT
# cmake --install writes its manifest into the build folder: one install from a build at a time.
exec 9>"$build/.package.lock"
flock 9
cmake --install "$build" --component bundle --prefix "$stage/$name" --strip >/dev/null
flock -u 9
if [ -n "$shell_program" ]; then
  install -m 0755 "$shell_program" "$stage/$name/tessaryn"
  strip "$stage/$name/tessaryn" 2>/dev/null || true
fi
printf '%s\n' "$version" >"$stage/$name/VERSION"
printf '%s\n' "$version" >"$stage/$name/backend/VERSION"
bad=$(find "$stage/$name" ! -type f ! -type d -print -quit)
[ -z "$bad" ] || { echo "the bundle must hold plain files only: $bad" >&2; exit 1; }

mkdir -p "$out"
archive="$out/$name-linux-$arch.tar.gz"
tar -C "$stage" --owner=0 --group=0 --numeric-owner --sort=name -czf "$archive.tmp" "$name"
mv -f "$archive.tmp" "$archive"
echo "$archive"
