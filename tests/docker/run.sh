#!/usr/bin/env bash
# The server edition's stack on a real Docker engine (CTest `docker_stack`): starts a dockerd of its
# own (its own data root, exec root, socket and pidfile; never the system's service), makes the
# base image `debian:12` from debootstrap when the engine has none, runs server_stack.test.mjs against
# it, and stops the engine and removes its run folder at the end, also on failure.
#
#   tests/docker/run.sh NODE PACK_TOOL
#
# TESSARYN_DOCKER_TEST_CACHE (default /var/cache/tessaryn-test) keeps, between runs, the base
# system's tarball and the engine's data root (images and the build cache: a second run rebuilds
# only what changed). Exit 77 (CTest: skipped) with the reason where the engine cannot run here.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
node="${1:?usage: run.sh NODE PACK_TOOL}"
pack_tool="${2:?usage: run.sh NODE PACK_TOOL}"

skip() {
  echo "SKIPPED: $*"
  exit 77
}

[ "$(id -u)" -eq 0 ] || skip "the stack test runs as root (its own dockerd, install.sh)"
for prog in dockerd containerd runc docker-compose debootstrap; do
  command -v "$prog" >/dev/null 2>&1 || skip "$prog is not installed (scripts/install-deps.sh --test)"
done
[ -x /usr/bin/docker ] || skip "Debian's docker client /usr/bin/docker is not installed (docker.io)"
[ -x /usr/bin/chromium ] || skip "chromium is not installed (scripts/install-deps.sh --test)"

cache="${TESSARYN_DOCKER_TEST_CACHE:-/var/cache/tessaryn-test}"
mkdir -p "$cache"
# One run at a time uses the data root.
exec 9>"$cache/.lock"
flock 9

state="$(mktemp -d /tmp/tessaryn-dockerd.XXXXXX)"
export DOCKER_HOST="unix://$state/docker.sock"
dockerd_pid=""

stop_engine() {
  local rc=$?
  if [ -n "$dockerd_pid" ] && kill -0 "$dockerd_pid" 2>/dev/null; then
    # Whatever the test left running on this engine (only this engine's containers).
    /usr/bin/docker ps -aq 2>/dev/null | xargs -r /usr/bin/docker rm -f >/dev/null 2>&1
    # Images no tag names any more and build cache beyond a bound; the rest stays for the next run.
    /usr/bin/docker image prune -f >/dev/null 2>&1
    /usr/bin/docker builder prune -f --keep-storage 6gb >/dev/null 2>&1
    kill "$dockerd_pid" 2>/dev/null
    while kill -0 "$dockerd_pid" 2>/dev/null; do sleep 0.2; done
  fi
  rm -rf "$state"
  exit "$rc"
}
trap stop_engine EXIT
trap 'exit 130' INT TERM

dockerd --data-root "$cache/docker" --exec-root "$state/exec" --pidfile "$state/dockerd.pid" \
  -H "$DOCKER_HOST" >"$state/dockerd.log" 2>&1 &
dockerd_pid=$!
# Ready when the engine answers; given up on only when the daemon ended.
until /usr/bin/docker info >/dev/null 2>&1; do
  if ! kill -0 "$dockerd_pid" 2>/dev/null; then
    dockerd_pid=""
    reason="$(grep -E 'level=(error|fatal)|failed' "$state/dockerd.log" | tail -n 3)"
    [ -n "$reason" ] || reason="$(tail -n 3 "$state/dockerd.log")"
    trap - EXIT
    rm -rf "$state"
    skip "dockerd cannot start here: ${reason:-it ended without a word}"
  fi
  sleep 0.2
done
echo "dockerd $(/usr/bin/docker version -f '{{.Server.Version}}') on $DOCKER_HOST, data root $cache/docker"

# The base image: no registry here, so Debian 12 from debootstrap, imported as debian:12.
if ! /usr/bin/docker image inspect debian:12 >/dev/null 2>&1; then
  tarball="$cache/debian-12-minbase.tar"
  if [ ! -s "$tarball" ]; then
    echo "making the base system with debootstrap (once; kept in $tarball)"
    rootfs="$(mktemp -d "$cache/rootfs.XXXXXX")"
    debootstrap --variant=minbase bookworm "$rootfs" http://deb.debian.org/debian >"$state/debootstrap.log" 2>&1 ||
      { tail -n 20 "$state/debootstrap.log"; rm -rf "$rootfs"; exit 1; }
    # Without the downloaded packages and package lists, as Debian's own images are.
    rm -rf "$rootfs"/var/cache/apt/archives/*.deb "$rootfs"/var/lib/apt/lists/*
    tar -C "$rootfs" -c . >"$tarball.part" && mv "$tarball.part" "$tarball"
    rm -rf "$rootfs"
  fi
  /usr/bin/docker import - debian:12 <"$tarball" >/dev/null || exit 1
fi

wrapper_dir="$state/bin"
mkdir -p "$wrapper_dir"
cp "$here/docker-wrapper.sh" "$wrapper_dir/docker"
PATH="$wrapper_dir:$PATH" TESSARYN_PACK_SOURCE="$pack_tool" DOCKER_BUILDKIT=1 COMPOSE_DOCKER_CLI_BUILD=1 \
  "$node" --test --test-concurrency=1 "$here/server_stack.test.mjs"
