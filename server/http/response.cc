#include "http/response.h"

#include <nlohmann/json.hpp>

#include "base/strings.h"

namespace zom::http {

Response Response::json_body(const json& value, int status) {
  Response r;
  r.status = status;
  r.body = value.dump(-1, ' ', false, json::error_handler_t::replace);
  return r;
}

Response Response::compact_json(const json& value, int status) { return json_body(value, status); }

Response Response::text(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

Response Response::no_content(int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  return r;
}

Response Response::shared(std::shared_ptr<const std::string> body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.shared_body = std::move(body);
  r.content_type = std::move(content_type);
  return r;
}

void Response::set_header(const std::string& name, const std::string& value) {
  for (auto& [k, v] : headers)
    if (str::iequals(k, name)) {
      v = value;
      return;
    }
  headers.emplace_back(name, value);
}

std::string Response::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) return v;
  return "";
}

}  // namespace zom::http
