#!/bin/sh
# Runs a command inside a private D-Bus session with an unlocked gnome-keyring.
# Usage: keyring-session.sh [--fresh-home] COMMAND [ARGS...]
#   --fresh-home  run in a throwaway HOME (and XDG_RUNTIME_DIR) that is removed afterwards;
#                 otherwise the caller's HOME holds the keyring, so later sessions find it again.
set -u
if [ "${1:-}" = "--inside" ]; then
  shift
  printf '%s' tessaryn-test-keyring | gnome-keyring-daemon --unlock --components=secrets > /dev/null 2>&1
  exec "$@"
fi
if [ "${1:-}" = "--fresh-home" ]; then
  shift
  base=$(mktemp -d "${TMPDIR:-/tmp}/tessaryn-keyring-XXXXXX") || exit 1
  mkdir -p "$base/home" "$base/run" && chmod 700 "$base/run"
  HOME="$base/home" XDG_RUNTIME_DIR="$base/run" dbus-run-session -- "$0" --inside "$@"
  rc=$?
  rm -rf "$base"
  exit $rc
fi
exec dbus-run-session -- "$0" --inside "$@"
