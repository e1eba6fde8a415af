#!/usr/bin/env bash
# Fails when backend code formats or breaks down clock times with the C library (strftime, gmtime_r,
# localtime_r, std::put_time, mktime, ...) anywhere but the one time module (server/base/local_time:
# local_time::format, iso, utc_iso_seconds, now_local, now_utc), which knows the application's time
# zone and formats in the C locale whatever the process's zone and locale are.
# Tests (*_test.cc, *_testing.h, server/tests/) are not checked. Usage: check-local-time.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-local-time "${1:-}"

pattern='(^|[^A-Za-z0-9_.>])(std::|::)?(strftime|wcsftime|gmtime_r|localtime_r|gmtime|localtime|put_time|asctime|asctime_r|ctime_r|timegm|mktime)[[:space:]]*\('
mapfile -t hits < <(check_scan "$pattern" server | grep -vE '^server/base/local_time\.(cc|h):')
check_verdict "clock time formatted outside the one time module (use base/local_time.h: local_time::format, utc_iso_seconds):" \
  "local time check: every clock time of the backend is formatted by base/local_time" "${hits[@]}"
