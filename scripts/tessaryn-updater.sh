#!/usr/bin/env bash
# Applies a staged source archive to this checkout (started by the desktop program's
# apply_staged_update in the source-tree layout, which ends right after). Arguments: the source
# root, the staged archive, the shell's process id.
#
# The archive's members are all checked first (nothing absolute, no "..", no links or devices,
# nothing under .git), then it is extracted into a staging folder beside the checkout. Only when
# that worked are its files copied over the checkout; .git is never touched and files the archive
# does not hold stay as they are. Then the shell that asked for the update is started again
# (rebuild it to run the new sources). The log is `.tessaryn-updates/updater.log` in the checkout.
set -u
trap '' HUP

if [ "$#" -ne 3 ]; then
  echo "usage: $0 SOURCE_ROOT ARCHIVE SHELL_PID" >&2
  exit 2
fi
root=${1%/}
archive=$2
shell_pid=$3
# shellcheck source=../shell/desktop/updater/archive_checks.sh
. "$root/shell/desktop/updater/archive_checks.sh"

mkdir -p "$root/.tessaryn-updates"
log_file="$root/.tessaryn-updates/updater.log"
log() { printf '%s updater[%s]: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$$" "$*" >>"$log_file"; }

case $root in /*) ;; *) log "refused: source root is not absolute: $root"; exit 2 ;; esac
case $shell_pid in '' | *[!0-9]*) log "refused: bad process id: $shell_pid"; exit 2 ;; esac
[ -f "$root/server/app/main.cc" ] || { log "refused: $root is not a Tessaryn checkout"; exit 2; }

# The program to start again once the sources are in place.
shell_program=$(readlink "/proc/$shell_pid/exe" 2>/dev/null)
log "applying $archive to $root (shell pid $shell_pid)"
wait_for_exit "$shell_pid" "${TESSARYN_UPDATER_WAIT_SECONDS:-30}" || {
  log "update not applied: the shell (pid $shell_pid) is still running"
  exit 1
}

staging=$(mktemp -d "$(dirname -- "$root")/.tessaryn-update.XXXXXX") || { log "cannot create a staging folder"; exit 1; }
cleanup() { rm -rf -- "$staging"; }
trap cleanup EXIT
restart() {
  if [ -n "$shell_program" ] && [ -x "$shell_program" ]; then
    (cd / && exec setsid "$shell_program" </dev/null >>"$log_file" 2>&1) &
    log "started $shell_program again"
  fi
}

status=1
if ! why=$(extract_archive "$archive" "$staging"); then
  log "update not applied: archive refused: $why"
elif ! tree=$(tree_root "$staging" server/app/main.cc); then
  log "update not applied: the archive holds no Tessaryn source tree"
elif ! why=$(cp -R --preserve=mode,timestamps -- "$tree/." "$root/" 2>&1); then
  log "update partly applied, copying failed: $why"
else
  log "sources updated from $archive"
  rm -f -- "$archive" "$root/.tessaryn-updates/pending.json"
  status=0
fi
restart
exit "$status"
