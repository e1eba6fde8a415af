#!/usr/bin/env bash
# Installs what building and running the programs needs on Debian 12 (`make run`), and with --test
# also the peers the tests start (`make test`); does nothing when all is present.
#
#   scripts/install-deps.sh [--test | --server | --web] [--dry-run]
#
# --server installs only what building the backend and lockwyn needs (the server edition's image,
# install/Dockerfile.backend): no desktop libraries, no Node, no web UI or test packages.
# --web installs only what building the web UI needs (install/Dockerfile.web): the Node and the UI's
# packages.
# --dry-run prints what would be installed and changes nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
# shellcheck source=node-check.sh
source "$root/scripts/node-check.sh"

with_tests=0
server_only=0
web_only=0
dry_run=0
for arg in "$@"; do
  case "$arg" in
    --test) with_tests=1 ;;
    --server) server_only=1 ;;
    --web) web_only=1 ;;
    --dry-run) dry_run=1 ;;
    *)
      echo "install-deps: unknown option '$arg' (use --test, --server, --web, --dry-run)" >&2
      exit 2
      ;;
  esac
done
if [ $((with_tests + server_only + web_only)) -gt 1 ]; then
  echo "install-deps: use one of --test, --server and --web" >&2
  exit 2
fi

# Building and running: compilers, the libraries the programs link, the desktop program's window
# libraries, and the local tools the product runs (git, rsync, lsof for a stale Git index lock, curl for the shell's health probe,
# pdftotext and, for the PDF tools' fallback module, Poppler's C++ library; secret-tool for the
# keychain). GoogleTest is here because configuring needs it.
run_packages=(
  build-essential cmake ninja-build lld pkg-config ccache git rsync curl ca-certificates openssl
  libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libsqlite3-dev sqlite3 libpq-dev libmariadb-dev libssl-dev libcrypt-dev libssh-dev libcurl4-openssl-dev
  libvips-dev libarchive-dev libpoppler-cpp-dev uuid-dev libgtest-dev libgmock-dev
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev zlib1g-dev
  openssh-client lsof poppler-utils libsecret-tools
)
# The backend and lockwyn alone (--server): the compilers and the libraries they link, nothing of the
# desktop program, the web UI or the tests.
server_packages=(
  build-essential cmake ninja-build lld pkg-config ccache curl ca-certificates openssl
  libcpp-httplib-dev nlohmann-json3-dev libyaml-cpp-dev libspdlog-dev libfmt-dev libhowardhinnant-date-dev
  libsqlite3-dev libpq-dev libmariadb-dev libssl-dev libcrypt-dev libssh-dev libcurl4-openssl-dev
  libvips-dev libarchive-dev libpoppler-cpp-dev uuid-dev libbrotli-dev zlib1g-dev
)
# Test peers and tools: the tests start their own throwaway servers from these packages. The SSH
# target host (tests/target_host) runs sshd, sudo, its service manager (python3), its compose emulator
# (python3-yaml), nginx-light and caddy inside, and deployed apps there use sqlite3, python3-venv, procps and node/npm (node and npm
# come with the Node check below). The benchmark's comparison app (bench/asgi_peer.py) runs on
# python3-fastapi, python3-uvicorn and python3-jwt; bench/routes.py also starts nginx and wrk. The
# project tools' tests check generated scripts with shellcheck and units with systemd-analyze, and
# the launchers probe ports with lsof. The shipped image plugins are tested with imagemagick. The server
# edition's stack test runs its own Docker engine (docker.io, docker-compose for `docker compose` on
# Debian 12) on a base image made with debootstrap.
test_packages=(
  clang-format postgresql mariadb-server openssh-server sudo iproute2 util-linux procps
  python3 python3-venv python3-yaml python3-aiosmtpd python3-icalendar python3-fastapi python3-uvicorn python3-jwt
  xvfb xauth dbus dbus-x11 gnome-keyring openbox xdotool x11-utils chromium caddy nginx-light wrk
  shellcheck lsof systemd imagemagick docker.io docker-compose debootstrap
)
# Packages whose install enables a system service, and the units they enable.
declare -A service_units=(
  [postgresql]="postgresql.service"
  [mariadb-server]="mariadb.service"
  [openssh-server]="ssh.service ssh.socket"
  [caddy]="caddy.service"
  [nginx-light]="nginx.service"
  [docker.io]="docker.service docker.socket containerd.service"
)

packages=("${run_packages[@]}")
if [ "$server_only" -eq 1 ]; then packages=("${server_packages[@]}"); fi
# The web UI alone (--web): what fetching and checking the Node needs (npm, below, comes with Debian's nodejs).
if [ "$web_only" -eq 1 ]; then packages=(curl ca-certificates openssl); fi
if [ "$with_tests" -eq 1 ]; then packages+=("${test_packages[@]}"); fi

installed() { [[ "$(dpkg-query -W -f='${Status}' "$1" 2>/dev/null)" == *"install ok installed"* ]]; }

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
# npm runs the web UI's package installs; Debian's nodejs comes with it (a too old node is replaced below).
if [ "$server_only" -eq 0 ] && { ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; }; then
  missing+=(nodejs npm)
fi

SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO="sudo"

# Installs with the services' start held back: policy-rc.d answers 101 ("not allowed") to every
# start the packages ask for, and units that a newly installed package enabled are disabled again.
# A policy-rc.d that was already there is kept and put back.
apt_install() {
  local policy=/usr/sbin/policy-rc.d saved="" p unit
  local -a newly=()
  for p in "$@"; do
    if [ -n "${service_units[$p]:-}" ]; then newly+=("$p"); fi
  done
  if [ ${#newly[@]} -gt 0 ]; then
    if [ -e "$policy" ]; then
      saved="$(mktemp)"
      $SUDO cp -p "$policy" "$saved"
    fi
    printf '#!/bin/sh\n# Written by tessaryn install-deps.sh for the length of one install.\nexit 101\n' |
      $SUDO tee "$policy" >/dev/null
    $SUDO chmod 0755 "$policy"
    # shellcheck disable=SC2064
    trap "if [ -n '$saved' ]; then $SUDO mv '$saved' '$policy'; else $SUDO rm -f '$policy'; fi" EXIT
  fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "$@"
  if [ ${#newly[@]} -gt 0 ]; then
    if command -v systemctl >/dev/null 2>&1; then
      for p in "${newly[@]}"; do
        for unit in ${service_units[$p]}; do
          $SUDO systemctl disable --quiet "$unit" >/dev/null 2>&1 || true
        done
      done
    fi
    if [ -n "$saved" ]; then $SUDO mv "$saved" "$policy"; else $SUDO rm -f "$policy"; fi
    trap - EXIT
  fi
}

# The Node of NODE_LTS_VERSION from the npm registry into .deps/node, checked against its pinned
# integrity. `npm pack` fetches it where npm works; otherwise curl from the registry.
install_node() {
  local arch dest="$root/.deps/node" tmp tgz integrity actual
  arch="$(node_arch)" || {
    echo "install-deps: no Node package for $(uname -m)" >&2
    return 1
  }
  integrity="${NODE_LTS_INTEGRITY[$arch]}"
  tgz="node-linux-$arch-$NODE_LTS_VERSION.tgz"
  tmp="$(mktemp -d)"
  echo "install-deps: installing node-linux-$arch@$NODE_LTS_VERSION into .deps/node"
  (cd "$tmp" && npm pack --silent "node-linux-$arch@$NODE_LTS_VERSION" >/dev/null 2>&1) || true
  if [ ! -s "$tmp/$tgz" ]; then
    curl -fsSL -o "$tmp/$tgz" "https://registry.npmjs.org/node-linux-$arch/-/$tgz"
  fi
  actual="sha512-$(openssl dgst -sha512 -binary "$tmp/$tgz" | base64 -w0)"
  if [ "$actual" != "$integrity" ]; then
    echo "install-deps: $tgz does not match its published integrity" >&2
    rm -rf "$tmp"
    return 1
  fi
  mkdir -p "$tmp/x"
  tar xzf "$tmp/$tgz" -C "$tmp/x"
  rm -rf "$dest"
  mkdir -p "$(dirname "$dest")"
  mv "$tmp/x/package" "$dest"
  rm -rf "$tmp"
  node_version_fits "$("$dest/bin/node" --version)"
}

if [ "$dry_run" -eq 1 ]; then
  if [ ${#missing[@]} -gt 0 ]; then
    echo "install-deps: would install ${missing[*]}"
    for p in "${missing[@]}"; do
      if [ -n "${service_units[$p]:-}" ]; then
        echo "install-deps: would keep ${service_units[$p]} from starting and leave it disabled"
      fi
    done
  fi
  if [ "$server_only" -eq 1 ]; then
    :
  elif node_bin="$(usable_node "$root" 2>/dev/null)"; then
    echo "install-deps: node $node_bin ($("$node_bin" --version))"
  else
    arch="$(node_arch || uname -m)"
    echo "install-deps: would install node-linux-$arch@$NODE_LTS_VERSION into .deps/node ($(usable_node "$root" 2>&1 >/dev/null))"
  fi
  exit 0
fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  apt_install "${missing[@]}"
fi

# The web UI's build needs a newer Node than Debian 12's: fetch one when the one on PATH is older.
if [ "$server_only" -eq 0 ]; then
  if ! node_bin="$(usable_node "$root" 2>/dev/null)"; then
    install_node
    node_bin="$root/.deps/node/bin/node"
  fi
  # npm and the package scripts it runs use that Node.
  export PATH="$(dirname "$node_bin"):$PATH"
fi

# Node packages of a folder, exact versions from its committed lock file; again only when the lock changed.
npm_packages() {
  local dir="$1" stamp="$1/node_modules/.lock-stamp"
  [ -f "$dir/package-lock.json" ] || return 0
  if [ ! -f "$stamp" ] || ! cmp -s "$dir/package-lock.json" "$stamp"; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$dir/package-lock.json" "$stamp"
  fi
}

if [ "$web_only" -eq 1 ]; then
  npm_packages "$root/shell/ui"
  exit 0
fi

# npm_pack DIR NAME@VERSION...: the packages' tarballs into DIR, with npm where there is one, else
# with curl from the registry (the --server build has no Node).
npm_pack() {
  local dir="$1" wanted name version
  shift
  if command -v npm >/dev/null 2>&1; then
    (cd "$dir" && npm pack --silent "$@" >/dev/null)
    return
  fi
  for wanted in "$@"; do
    name="${wanted%@*}"
    version="${wanted##*@}"
    curl -fsSL -o "$dir/$name-$version.tgz" "https://registry.npmjs.org/$name/-/$name-$version.tgz"
  done
}

# sqlite-vec ships as a prebuilt extension inside an npm package.
vec_dir="$root/.deps/sqlite-vec"
if [ ! -f "$vec_dir/vec0.so" ]; then
  mkdir -p "$vec_dir"
  tmp="$(mktemp -d)"
  npm_pack "$tmp" sqlite-vec-linux-x64@0.1.9
  (cd "$tmp" && tar xzf sqlite-vec-linux-x64-0.1.9.tgz)
  cp "$tmp/package/vec0.so" "$vec_dir/vec0.so"
  rm -rf "$tmp"
fi

# Swagger UI and ReDoc pages for /docs and /redoc, bundled so nothing loads from another host.
docs_dir="$root/.deps/docs-assets"
if [ ! -f "$docs_dir/redoc.standalone.js" ]; then
  mkdir -p "$docs_dir"
  tmp="$(mktemp -d)"
  npm_pack "$tmp" swagger-ui-dist@5.32.0 redoc@2.5.1
  (cd "$tmp" && mkdir s r && tar xzf swagger-ui-dist-5.32.0.tgz -C s && tar xzf redoc-2.5.1.tgz -C r)
  cp "$tmp/s/package/swagger-ui-bundle.js" "$tmp/s/package/swagger-ui.css" "$docs_dir/"
  # ReDoc's footer loads its maker's logo from a CDN; point it at an empty local image instead.
  sed 's#https://cdn.redoc.ly/redoc/logo-mini.svg#/docs/assets/redoc-logo.svg#g' \
    "$tmp/r/package/bundles/redoc.standalone.js" > "$docs_dir/redoc.standalone.js"
  printf '%s' '<svg xmlns="http://www.w3.org/2000/svg" width="1" height="1"/>' > "$docs_dir/redoc-logo.svg"
  rm -rf "$tmp"
fi

[ "$server_only" -eq 0 ] || exit 0

# Web UI packages.
npm_packages "$root/shell/ui"
# The VEK node's one dependency. Its npm cache (.deps/vek-npm-cache) goes into the bundle beside the
# node, from which the desktop's first run installs it offline.
vek_cache="$root/.deps/vek-npm-cache"
if [ ! -f "$root/vek/node_modules/.lock-stamp" ] || ! cmp -s "$root/vek/package-lock.json" "$root/vek/node_modules/.lock-stamp" ||
   [ ! -d "$vek_cache" ]; then
  (cd "$root/vek" && npm ci --omit=dev --no-audit --no-fund --loglevel=error --cache "$vek_cache")
  mkdir -p "$root/vek/node_modules"
  cp "$root/vek/package-lock.json" "$root/vek/node_modules/.lock-stamp"
fi
# The official MCP client that the MCP proxy tests drive.
if [ "$with_tests" -eq 1 ]; then npm_packages "$root/tests/mcp"; fi
