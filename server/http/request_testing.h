// A request as the connection layer hands it to App::handle, for the frame's tests: from this
// machine, to the local backend's Host, a body typed as JSON.
#pragma once

#include <string>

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

}  // namespace zom::http
