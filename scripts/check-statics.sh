#!/usr/bin/env bash
# Fails on mutable process state of the backend outside Services: a function-level `static` variable
# or a variable at namespace level in server/ outside the program's start-up (server/app/). What a
# process holds belongs to Services or to its module object, made at start-up and torn down with it,
# so that two contexts in one process (or a module restarted) never share it.
#
# Left out: constants (constexpr, const), std::once_flag for a library's initialisation, spdlog logger
# handles (log::get: the registry is spdlog's), request schemas (built once, then only read), the text
# of raw string literals. Tests (*_test.cc, *_testing.h, *_test_util.h, tests/) are not checked. The
# scanner is scripts/statics-scan.awk.
#
# Every other one is listed below as "<file> <name> <why>": either it stays (the reason says why), or
# it is "not moved yet" and is printed on every run until it moves. A listed one that is gone fails
# the check too, so the list never outlives what it names.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

listed=$(
  cat <<'EOF_LIST'
server/base/log.cc r stays: the loggers' registry outlives static teardown (spdlog's registry is process-wide)
server/base/idle_tasks.cc r stays: the process's idle hooks, registered by libraries before any context exists
server/db/migrations.cc r stays: the migrations compiled into the program, registered at static initialisation
server/db/tables.cc s stays: the core tables compiled into the program, registered at static initialisation
server/db/migrations.cc t_quiet stays: per thread, set only for the span of one migration run
server/db/sqlite_adapter.cc t_statement_start stays: per thread, SQLite's progress callback runs on the stepping thread
server/http/connection.cc t_connection stays: per thread, the connection the worker thread serves
server/services/jobs/registry.cc t_job_cancel stays: per thread, the cancel flag of the job the thread runs
server/services/notes/notes.cc loc stays: a C locale handle made once (library initialisation), never written
server/services/storage/image_processing.cc lib stays: the image library, loaded once per process (libvips keeps threads and caches for its life)
server/services/pdf/pdf_library.cc mu stays: guards the PDF modules below, loaded once per process (dlopen keeps one copy of a library per process)
server/services/pdf/pdf_library.cc loaded stays: the PDF modules, loaded once per process and never unloaded (dlopen keeps one copy of a library per process)
server/base/local_time.cc g_mu not moved yet: the platform time zone, a setting of the context (platform.timezone of its configuration) that belongs with its clock; read without a context by the stamps of the core tables and the error bodies
server/base/local_time.cc g_zone not moved yet: the platform time zone, a setting of the context (platform.timezone of its configuration) that belongs with its clock; read without a context by the stamps of the core tables and the error bodies
server/base/local_time.cc g_name not moved yet: the platform time zone, a setting of the context (platform.timezone of its configuration) that belongs with its clock; read without a context by the stamps of the core tables and the error bodies
server/services/outbound/http_client.cc a not moved yet: the added certificate authorities
EOF_LIST
)

declare -A why=()
while read -r file name reason; do
  [ -n "${file:-}" ] && why["$file $name"]=$reason
done <<<"$listed"

mapfile -t hits < <(find server \( -name '*.cc' -o -name '*.h' \) -print | LC_ALL=C sort |
  grep -vE '(_test\.cc|_testing\.h|_test_util\.h)$' | grep -vE '^server/(app|tests)/' |
  xargs awk -f scripts/statics-scan.awk)

status=0
declare -A seen=()
pending=()
for h in "${hits[@]}"; do
  IFS=: read -r file line name _ <<<"$h"
  key="$file $name"
  seen["$key"]=1
  reason=${why[$key]:-}
  if [ -z "$reason" ]; then
    echo "check-statics: mutable static outside Services: $h"
    status=1
  elif [[ $reason == "not moved yet"* ]]; then
    pending+=("$file:$line $name")
  fi
done
for key in "${!why[@]}"; do
  if [ -z "${seen[$key]:-}" ]; then
    echo "check-statics: listed in scripts/check-statics.sh but not found (remove the line): $key"
    status=1
  fi
done

if [ ${#pending[@]} -gt 0 ]; then
  echo "check-statics: ${#pending[@]} static(s) not moved into Services yet (listed in scripts/check-statics.sh):"
  printf '  %s\n' "${pending[@]}"
fi
if [ $status -ne 0 ]; then
  echo "check-statics: make it a member of Services (server/services/services.h) or of the module's object"
  exit 1
fi
echo "check-statics: no mutable static outside Services besides the listed ones"
