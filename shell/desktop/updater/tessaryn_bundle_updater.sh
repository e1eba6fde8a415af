#!/usr/bin/env bash
# Applies a staged Tessaryn build to the installed application (started by the shell's
# apply_staged_update, which ends right after). Arguments: the install folder (the folder holding the
# `tessaryn` program), the staged archive, the shell's process id, the application data folder.
#
# 1. Waits (bounded) for the shell to end.
# 2. Checks every member of the archive, then extracts it into the sibling `<install>.staging`.
# 3. Checks that the new tree holds the shell and backend programs.
# 4. Swaps by rename: the installed folder becomes `<install>.previous` (replacing an older one),
#    the new tree becomes `<install>`.
# 5. Starts the new shell and waits (bounded) for its backend's /health to report the new version.
#    When it does not, the new tree is removed, `<install>.previous` is renamed back, and the
#    previous shell is started again.
# Whatever happens after the shell has ended, a shell is started again. The application data
# folder is never removed. Everything is logged to `<data>/logs/updater.log`.
set -u
trap '' HUP

if [ "$#" -ne 4 ]; then
  echo "usage: $0 INSTALL_DIR ARCHIVE SHELL_PID DATA_DIR" >&2
  exit 2
fi
install=${1%/}
archive=$2
shell_pid=$3
data=${4%/}
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
# shellcheck source=archive_checks.sh
. "$here/archive_checks.sh"

wait_seconds=${TESSARYN_UPDATER_WAIT_SECONDS:-30}
health_seconds=${TESSARYN_UPDATER_HEALTH_SECONDS:-90}
staging="$install.staging"
previous="$install.previous"

mkdir -p "$data/logs" 2>/dev/null
log_file="$data/logs/updater.log"
log() { printf '%s updater[%s]: %s\n' "$(date '+%Y-%m-%d %H:%M:%S')" "$$" "$*" >>"$log_file"; }

new_shell_pid=""
start_shell() {
  (cd / && exec setsid "$install/tessaryn" </dev/null >>"$log_file" 2>&1) &
  new_shell_pid=$!
  log "started $install/tessaryn (pid $new_shell_pid)"
}

# Stops a failed step's leftovers and brings a shell back, then ends.
give_up() {
  log "update not applied: $*"
  rm -rf -- "$staging"
  start_shell
  exit 1
}

log "applying $archive to $install (shell pid $shell_pid)"
case $install in /*) ;; *) log "refused: install folder is not absolute: $install"; exit 2 ;; esac
case $data in /*) ;; *) log "refused: data folder is not absolute: $data"; exit 2 ;; esac
case $shell_pid in '' | *[!0-9]*) log "refused: bad process id: $shell_pid"; exit 2 ;; esac
for folder in "$install" "$staging" "$previous"; do
  case "$data/" in "$folder"/*)
    log "refused: the data folder $data lies inside $folder"
    exit 2
    ;;
  esac
done
if [ ! -f "$install/tessaryn" ]; then
  log "refused: $install holds no tessaryn program"
  exit 2
fi

if ! wait_for_exit "$shell_pid" "$wait_seconds"; then
  log "update not applied: the shell (pid $shell_pid) is still running after ${wait_seconds}s"
  exit 1
fi
log "shell $shell_pid has ended"

[ -f "$archive" ] || give_up "the staged archive $archive is missing"
rm -rf -- "$staging"
mkdir -p -- "$staging" || give_up "cannot create $staging"
why=$(extract_archive "$archive" "$staging") || give_up "archive refused: $why"
new_tree=$(tree_root "$staging" tessaryn) || give_up "the archive holds no tessaryn program"
[ -f "$new_tree/tessaryn" ] && [ -x "$new_tree/tessaryn" ] || give_up "the new tessaryn is not an executable file"
[ -f "$new_tree/backend/tessaryn-backend" ] && [ -x "$new_tree/backend/tessaryn-backend" ] ||
  give_up "the new tree holds no executable backend/tessaryn-backend"
new_version=$(head -n 1 "$new_tree/VERSION" 2>/dev/null | tr -d '[:space:]')
[ -n "$new_version" ] || give_up "the new tree holds no VERSION"
log "archive holds Tessaryn $new_version"

# The swap: two renames in the same parent folder.
rm -rf -- "$previous"
mv -- "$install" "$previous" || give_up "cannot move $install aside"
if ! mv -- "$new_tree" "$install"; then
  mv -- "$previous" "$install"
  give_up "cannot move the new tree into place"
fi
rm -rf -- "$staging"
log "installed $new_version; previous installation kept at $previous"

start_shell
healthy=""
deadline=$((SECONDS + health_seconds))
while [ "$SECONDS" -lt "$deadline" ]; do
  port=$(tr -d '[:space:]' <"$data/.backend-port" 2>/dev/null)
  case $port in '' | *[!0-9]*) ;; *)
    if curl --fail --silent --max-time 2 "http://127.0.0.1:$port/health" 2>/dev/null |
      grep -q "\"version\":\"$new_version\""; then
      healthy=yes
      break
    fi
    ;;
  esac
  process_alive "$new_shell_pid" || break
  sleep 0.5
done

if [ -n "$healthy" ]; then
  log "the new backend answers /health with version $new_version on port $port; update complete"
  queue=$(dirname -- "$archive")
  rm -f -- "$archive"
  [ "$(basename -- "$queue")" = .tessaryn-updates ] && rm -f -- "$queue/pending.json"
  exit 0
fi

log "the new installation did not come up within ${health_seconds}s; restoring $previous"
if process_alive "$new_shell_pid"; then
  kill -TERM "$new_shell_pid" 2>/dev/null
  wait_for_exit "$new_shell_pid" 10 || kill -KILL "$new_shell_pid" 2>/dev/null
fi
rm -rf -- "$install.failed"
if mv -- "$install" "$install.failed" && mv -- "$previous" "$install"; then
  rm -rf -- "$install.failed"
  log "previous installation restored"
else
  log "could not restore $previous into $install"
fi
start_shell
exit 1
