#!/usr/bin/env bash
# Fails when backend code builds a refusal body by hand or chooses a status by searching a text.
#
# A refusal is an errors::StatusError (http::HttpError) with a code, thrown; the route declares the
# envelope it is answered in (Route::errors_as) and the frame builds the body (http/error_bodies.h:
# refusal, status_error, message_error and their *_body forms for tool answers and job results).
#  - A hand-built body: the members {"status", "error"} spelled out anywhere but http/error_bodies.cc.
#    A job's record (a line that merges into it: job.merge({{"status", "error"}, ...})) is the job's
#    state, not an answer, and is not checked.
#  - Message matching: an exception's text searched (e.what() ... .find(, str::lower(e.what()).find(),
#    a status picked by a ternary over a text search (text.find("x") != npos ? 409 : 500), or a test of
#    an exception's text that answers or throws on the same line. The kind of a refusal travels in its
#    code or its type, never in its words.
# Tests (*_test.cc, *_testing.h, server/tests/) and comment lines are not checked.
# Usage: check-error-bodies.sh [root]
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
cd "$root"
[ -d server ] || { echo "check-error-bodies: no server folder under $root" >&2; exit 2; }

# Answers of their own, each with why:
#  - team/routes.cc: the git log of a pairing answers 200 with an empty list, the branch and the
#    reason when the folder has no readable history (the screen shows it as an empty log).
allowed_files='^server/features/team/routes\.cc:'

hand_built='\{[[:space:]]*"status"[[:space:]]*,[[:space:]]*"error"[[:space:]]*\}'
searched='what\(\)\)*\.(find|rfind|starts_with|ends_with|contains)\(|(find|starts_with|ends_with|contains)\([^;]*what\(\)'
searched+='|\.(find|rfind|contains|starts_with|ends_with)\([^;]*\)[^;]*\?[[:space:]]*[1-5][0-9][0-9][[:space:]]*:'
searched+='|\([^;]*what\(\)[^;]*\)\)[[:space:]]*(return|throw)'

sources() {
  grep -rnE "$1" server --include='*.cc' --include='*.cpp' --include='*.h' |
    grep -vE '^[^:]*(_test\.cc|_testing\.h):' | grep -vE '^server/tests/' |
    grep -vE '^[^:]*:[0-9]+:[[:space:]]*//' | grep -vE "$allowed_files" || true
}

mapfile -t bodies < <(sources "$hand_built" | grep -vE '^server/http/error_bodies\.cc:' |
  grep -vE '\.merge\([^;]*"status"[[:space:]]*,[[:space:]]*"error"' || true)
mapfile -t matches < <(sources "$searched")

status=0
if [ "${#bodies[@]}" -gt 0 ]; then
  echo "refusal bodies built by hand (throw an errors::StatusError and declare the route's envelope, or use"
  echo "the builders of http/error_bodies.h):"
  printf '  %s\n' "${bodies[@]}"
  status=1
fi
if [ "${#matches[@]}" -gt 0 ]; then
  echo "a status chosen by searching a text (throw the refusal with its code, or catch a type of its own):"
  printf '  %s\n' "${matches[@]}"
  status=1
fi
[ "$status" -eq 0 ] && echo "error bodies check: every refusal body comes from the frame's builders"
exit "$status"
