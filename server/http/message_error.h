// The refusal body of the content routes (Library, project documents, PDF tools, knowledge, notes):
// {"status":"error","message":text}, then the members of `more` in their order. Beside the other
// envelopes of http/error_bodies.h.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "http/response.h"

namespace zom::http {

json message_error_body(const std::string& text, const json& more = json::object());
Response message_error(int status, const std::string& text, const json& more = json::object());

}  // namespace zom::http
