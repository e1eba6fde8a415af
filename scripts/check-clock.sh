#!/usr/bin/env bash
# Fails when backend code reads the time of day or the monotonic clock directly (system_clock::now,
# steady_clock::now, std::time, clock_gettime, gettimeofday) instead of through the context's clock
# (base/clock.h: `s.clock.wall()`, `s.clock.monotonic()`), which tests replace with a clock they move:
# a limit or an age read from the machine's clocks can only be tested by waiting real time.
#
# The files below may read the machine's clocks, each with its reason: what measures how long work
# took (an answer's time in its log line, a statement's time against its limit) and the waits on
# peers that run on real time. A listed file that no longer reads them fails the check too, so the
# list never outlives what it names. The clock's own home (base/clock.cc) and tests (*_test.cc,
# *_testing.h, server/tests/) are not checked. Usage: check-clock.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-clock "${1:-}"

listed=$(
  cat <<'EOF_LIST'
server/http/app.cc an answer's duration, for its log line
server/features/mcp/endpoint.cc a tool call's duration, for its log line
server/db/slow_log.h a statement's duration, for the slow-statement log
server/db/sqlite_adapter.cc a statement's running time, against the statement limit (SQLite's progress callback)
server/db/pool.h how long a connection was leased, for the pool's log
server/services/remote/ssh_executor.cc the time limit of a command on a remote host, which runs on real time
server/features/system_update/self_update.cc the time limit of a download, which runs on real time
server/services/storage/user_database_manager.cc the wait for a busy user database, and its idle age (its own trim settings)
server/http/trusted_proxies.cc how long the looked-up addresses of a proxy name are kept
server/auth/jwt.cc the time a token's expiry is checked against (jwt::now_unix)
server/base/local_time.cc the present, formatted (local_time::now_utc)
server/services/reconcile/repair_hooks.h the default "now" of recently-used scoring (callers may pass their own)
server/services/archive/zip_writer.cc the modification time of an entry written from memory
server/services/deploy/code_install.cc the name of an uploaded core archive on the target host
EOF_LIST
)

pattern='(system_clock|steady_clock|high_resolution_clock)::now[[:space:]]*\(|(^|[^A-Za-z0-9_.>])(std::|::)?(time[[:space:]]*\((nullptr|NULL|0)\)|clock_gettime[[:space:]]*\(|gettimeofday[[:space:]]*\()'
mapfile -t hits < <(check_scan "$pattern" server | grep -vE '^server/base/clock\.(cc|h):')

status=0
found=()
unlisted=()
for h in "${hits[@]}"; do
  file=${h%%:*}
  if grep -qE "^${file//./\\.} " <<<"$listed"; then
    found+=("$file")
  else
    unlisted+=("$h")
  fi
done
if [ "${#unlisted[@]}" -gt 0 ]; then
  echo "clock read directly (take the time from the context's clock, base/clock.h, or list the file with why):"
  printf '  %s\n' "${unlisted[@]}"
  status=1
fi
check_stale_listed 1 scripts/check-clock.sh "$listed" "${found[@]}" || status=1
[ "$status" -eq 0 ] && echo "clock check: the backend reads time through its context's clock, but for the listed measurements"
exit "$status"
