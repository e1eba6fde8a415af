// The error bodies the API answers with, one builder per envelope, so that no handler spells an
// envelope out by hand.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "http/response.h"

namespace zom::http {

// {"success":false,"error":…,["details":{"field_errors":…}],"status_code":…,"timestamp":…,"path":…}:
// what a thrown HttpError or ValidationError becomes (App::dispatch), and the frame's own refusals.
Response error_response(int status, const json& error, const std::string& path, const json* field_errors = nullptr);

// {"detail":text}: a path no route matches (404, 405), a static file that is not there.
Response detail_error(int status, const std::string& text);

// {"status":"error","error":text}, then the members of `more` in their order ({"exit_code":1}): the
// failures of the deploy routes and of the MCP client set-up.
json status_error_body(const std::string& text, const json& more = json::object());
Response status_error(int status, const std::string& text, const json& more = json::object());

}  // namespace zom::http
