// A request as the connection layer hands it to App::handle, for the frame's tests: from this
// machine, to the local backend's Host, a body typed as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "http/app.h"
#include "http/request.h"

namespace zom::http {

inline Request test_request(const std::string& method, const std::string& path, std::string body = "") {
  Request r;
  r.method = method;
  r.path = path;
  r.client = "127.0.0.1";
  r.body = std::move(body);
  r.headers.emplace_back("Host", "127.0.0.1:8000");
  if (!r.body.empty()) r.headers.emplace_back("Content-Type", "application/json");
  return r;
}

// The same call through App::call, which splits and decodes a query in `target` as the connection
// layer does: to the local backend's Host, `body` (when not null) as its JSON text, `bearer` (when
// given) as the Authorization header.
inline LocalCall test_call(const std::string& method, const std::string& target, const json& body = nullptr,
                           const std::string& bearer = "") {
  LocalCall c{method, target, body.is_null() ? "" : body.dump(), {{"Host", "127.0.0.1:8000"}}};
  if (!bearer.empty()) c.headers.emplace_back("Authorization", "Bearer " + bearer);
  return c;
}

}  // namespace zom::http
