#!/usr/bin/env bash
# Installs the VEK node that ships with Tessaryn for the current user. The desktop shell runs this on
# the first start of an installed bundle, with:
#   VEK_BUNDLED_SRC  the node's source in the bundle (read only)
#   VEK_INSTALL_DIR  where the node goes; package.json there marks it installed
# The source is copied into a staging folder beside the install folder, its production
# dependencies are installed offline from the cache shipped with it (when it has any), and the
# staging folder is then renamed into place, so a half-done install never looks installed.
# Diagnostics go to stdout and stderr; any failure exits non-zero with one clear line on stderr.
set -euo pipefail

fail() {
  echo "$*" >&2
  exit 1
}

[ -n "${VEK_BUNDLED_SRC:-}" ] || fail "VEK_BUNDLED_SRC is not set"
[ -n "${VEK_INSTALL_DIR:-}" ] || fail "VEK_INSTALL_DIR is not set"
src="${VEK_BUNDLED_SRC%/}"
dest="${VEK_INSTALL_DIR%/}"
[ -f "$src/package.json" ] || fail "No VEK source at $src (package.json missing)"
if [ -f "$dest/package.json" ]; then
  echo "VEK is already installed at $dest"
  exit 0
fi

parent="$(dirname -- "$dest")"
mkdir -p -- "$parent" || fail "Could not create $parent"
staging="$(mktemp -d "$parent/.$(basename -- "$dest").staging.XXXXXX")" || fail "Could not create a staging folder in $parent"
cleanup() { rm -rf -- "$staging" "$staging.npm-cache"; }
trap cleanup EXIT

# The copy keeps the source's own cache folder out of the installed tree.
(cd -- "$src" && tar --exclude=./.npm-cache -cf - .) | (cd -- "$staging" && tar -xf -) ||
  fail "Could not copy the VEK source from $src"

has_dependencies() {
  node -e 'const p = require(process.argv[1]); process.exit(Object.keys(p.dependencies || {}).length ? 0 : 1)' \
    "$staging/package.json" 2>/dev/null
}

if grep -q '"dependencies"' "$staging/package.json"; then
  if ! command -v node >/dev/null 2>&1; then
    # Without node the list cannot be read; a non-empty "dependencies" object needs npm anyway.
    if grep -Eq '"dependencies"[[:space:]]*:[[:space:]]*\{[[:space:]]*\}' "$staging/package.json"; then
      needs_install=0
    else
      fail "VEK needs its dependencies installed, but node is not installed"
    fi
  elif has_dependencies; then
    needs_install=1
  else
    needs_install=0
  fi
  if [ "${needs_install}" -eq 1 ]; then
    cache="$src/.npm-cache"
    [ -d "$cache" ] || fail "VEK has dependencies but the bundle carries no npm cache at $cache"
    [ -f "$staging/package-lock.json" ] || fail "VEK has dependencies but no package-lock.json"
    command -v npm >/dev/null 2>&1 || fail "VEK needs its dependencies installed, but npm is not installed"
    if [ ! -w "$cache" ]; then
      # npm writes into its cache even offline; a read-only bundle gets a private copy.
      cp -a -- "$cache" "$staging.npm-cache" || fail "Could not copy the npm cache from $cache"
      cache="$staging.npm-cache"
    fi
    echo "Installing VEK dependencies offline from $cache"
    (cd -- "$staging" && npm ci --omit=dev --offline --no-audit --no-fund --cache "$cache") >&2 ||
      fail "npm ci --omit=dev --offline failed for VEK"
  fi
fi

# Another start may have finished the install meanwhile: keep what is there.
if [ -e "$dest" ]; then
  if [ -f "$dest/package.json" ]; then
    echo "VEK is already installed at $dest"
    exit 0
  fi
  rm -rf -- "$dest" || fail "Could not replace the incomplete install at $dest"
fi
mv -T -- "$staging" "$dest" || fail "Could not move the VEK install into place at $dest"
trap - EXIT
rm -rf -- "$staging.npm-cache"
echo "VEK installed at $dest"
