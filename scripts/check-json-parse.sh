#!/usr/bin/env bash
# Fails on JSON text parsed anywhere in the backend but the one reader (server/base/json_reader.h),
# which caps nesting at 64 levels and sizes where the caller names a cap. A value nested deeper than
# that takes the process down when it is copied, compared or printed.
#
# Looks for json::parse (nlohmann's, any spelling: json::, nlohmann::json::, ordered_json::),
# json::accept and the SAX and binary readers. Tests (*_test.cc, *_testing.h, tests/) are not checked.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"

pattern='json::(parse|accept|sax_parse|from_cbor|from_msgpack|from_bson|from_ubjson|from_bjdata)[[:space:]]*\('
mapfile -t hits < <(grep -rnE "$pattern" server --include='*.cc' --include='*.h' |
  grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/tests/' | grep -vE '^server/base/json_reader\.(cc|h):' |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' || true)

if [ "${#hits[@]}" -gt 0 ]; then
  echo "JSON parsed outside the one reader (use base/json_reader.h: json_reader::read/parse/parse_or_discarded):"
  printf '  %s\n' "${hits[@]}"
  exit 1
fi
echo "json::parse check: every JSON text of the backend goes through base/json_reader"
