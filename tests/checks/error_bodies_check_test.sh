#!/usr/bin/env bash
# scripts/check-error-bodies.sh on a copy of the server tree: the copy as it is passes; each planted
# refusal body built by hand and each status chosen by searching a text fails and names its file; the
# forms that build no answer (a job's record, the frame's builders, a comment, a test) pass.
set -uo pipefail
check="$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-error-bodies.sh"
source "$(dirname "$0")/planted_cases.sh"
planted_copy server

planted_cases server/features/planted/planted.cc <<'CASES'
refused|  return http::Response::json_body(json{{"status", "error"}, {"error", text}}, 500);
refused|  json body = {{"status", "error"}, {"message", message}};
refused|  return {{ "status" , "error" }, {"error", "Note not found"}};
refused|  bool not_found = str::lower(e.what()).find("not found") != std::string::npos;
refused|  if (std::string(e.what()).find("outside") != std::string::npos) throw http::HttpError(400, "Invalid path");
refused|  if (std::string_view(e.what()).starts_with("No such")) return http::status_error(404, e.what());
refused|  if (!ok) return error(message.find("newer commit") != std::string::npos ? 409 : 500, message);
refused|  int status = text.contains("busy") ? 409 : 500;
refused|    if (looks_missing(e.what())) throw http::HttpError(404, e.what());
passed|  job.merge({{"status", "error"}, {"error", text}});
passed|  return http::status_error(500, text, {{"detail", text}});
passed|  throw http::HttpError::not_found("Release note not found: " + id);
passed|  // json{{"status", "error"}, {"error", text}} is what the deploy routes answer
passed|  if (d.find("..") != std::string::npos) throw http::HttpError(400, "install_dir cannot contain '..'");
passed|  if (e.code() != errors::Code::NotFound) throw;
passed|  logger()->warn("failed: {}", e.what());
passed|  return {{"status", "ok"}, {"error", nullptr}};
CASES

# Tests may spell the bodies they expect.
mkdir -p "$work/tree/server/features/planted"
printf '%s\n' '  EXPECT_EQ(body, json({{"status", "error"}, {"error", "x"}}));' > "$work/tree/server/features/planted/planted_test.cc"
"$check" "$work/tree" >/dev/null 2>&1 || fail "a test file's expected body was refused"

planted_end "error bodies check"
