#!/usr/bin/env bash
# Fails on JSON text parsed anywhere in the backend but the one reader (server/base/json_reader.h),
# which caps nesting at 64 levels and sizes where the caller names a cap. A value nested deeper than
# that takes the process down when it is copied, compared or printed.
#
# Looks for json::parse (nlohmann's, any spelling: json::, nlohmann::json::, ordered_json::),
# json::accept and the SAX and binary readers. Tests (*_test.cc, *_testing.h, tests/) are not checked.
# Usage: check-json-parse.sh [root]
set -euo pipefail
. "$(dirname "$0")/checks-common.sh"
check_root check-json-parse "${1:-}"

pattern='json::(parse|accept|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)[[:space:]]*\('
mapfile -t hits < <(check_scan "$pattern" server | grep -vE '^server/base/json_reader\.(cc|h):')
check_verdict "JSON parsed outside the one reader (use base/json_reader.h: json_reader::read/parse/parse_or_discarded):" \
  "json::parse check: every JSON text of the backend goes through base/json_reader" "${hits[@]}"
