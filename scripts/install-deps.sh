#!/usr/bin/env bash
# Installs what the build and the tests need on Debian 12; does nothing when all is present.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config ccache clang-format git rsync curl ca-certificates
  libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libsqlite3-dev sqlite3 libpq-dev libmariadb-dev libssl-dev libcrypt-dev libssh-dev libcurl4-openssl-dev
  libvips-dev libarchive-dev uuid-dev libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev zlib1g-dev
  postgresql mariadb-server openssh-server openssh-client sudo iproute2 util-linux python3 python3-venv python3-aiosmtpd
  xvfb xauth dbus dbus-x11 gnome-keyring libsecret-tools poppler-utils chromium caddy nginx-light wrk
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "install-deps: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Server packages start their daemons on install; our tests run their own throwaway instances.
# sqlite-vec ships as a prebuilt extension inside an npm package.
vec_dir="$root/.deps/sqlite-vec"
if [ ! -f "$vec_dir/vec0.so" ]; then
  mkdir -p "$vec_dir"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent sqlite-vec-linux-x64@0.1.9 >/dev/null && tar xzf sqlite-vec-linux-x64-0.1.9.tgz)
  cp "$tmp/package/vec0.so" "$vec_dir/vec0.so"
  rm -rf "$tmp"
fi

# Swagger UI and ReDoc pages for /docs and /redoc, bundled so nothing loads from another host.
docs_dir="$root/.deps/docs-assets"
if [ ! -f "$docs_dir/redoc.standalone.js" ]; then
  mkdir -p "$docs_dir"
  tmp="$(mktemp -d)"
  (cd "$tmp" && npm pack --silent swagger-ui-dist@5.32.0 redoc@2.5.1 >/dev/null \
     && mkdir s r && tar xzf swagger-ui-dist-5.32.0.tgz -C s && tar xzf redoc-2.5.1.tgz -C r)
  cp "$tmp/s/package/swagger-ui-bundle.js" "$tmp/s/package/swagger-ui.css" "$docs_dir/"
  # ReDoc's footer loads its maker's logo from a CDN; point it at an empty local image instead.
  sed 's#https://cdn.redoc.ly/redoc/logo-mini.svg#/docs/assets/redoc-logo.svg#g' \
    "$tmp/r/package/bundles/redoc.standalone.js" > "$docs_dir/redoc.standalone.js"
  printf '%s' '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>' > "$docs_dir/redoc-logo.svg"
  rm -rf "$tmp"
fi

# Web UI packages (exact versions from the committed lock file).
ui="$root/shell/ui"
if [ -f "$ui/package-lock.json" ]; then
  stamp="$ui/node_modules/.lock-stamp"
  if [ ! -f "$stamp" ] || ! cmp -s "$ui/package-lock.json" "$stamp"; then
    (cd "$ui" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$ui/package-lock.json" "$stamp"
  fi
fi
