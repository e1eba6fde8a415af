#include "http/error_bodies.h"
#include "http/message_error.h"

#include "base/local_time.h"

namespace zom::http {

Response error_response(int status, const json& error, const std::string& path, const json* field_errors) {
  json body = json::object();
  body["success"] = false;
  body["error"] = error;
  if (field_errors) body["details"] = json{{"field_errors", *field_errors}};
  body["status_code"] = status;
  body["timestamp"] = local_time::iso(local_time::now_local());
  body["path"] = path;
  return Response::json_body(body, status);
}

Response detail_error(int status, const std::string& text) {
  return Response::json_body(json{{"detail", text}}, status);
}

json status_error_body(const std::string& text, const json& more) {
  json body = {{"status", "error"}, {"error", text}};
  for (const auto& [key, value] : more.items()) body[key] = value;
  return body;
}

Response status_error(int status, const std::string& text, const json& more) {
  return Response::json_body(status_error_body(text, more), status);
}

json message_error_body(const std::string& text, const json& more) {
  json body = {{"status", "error"}, {"message", text}};
  for (const auto& [key, value] : more.items()) body[key] = value;
  return body;
}

Response message_error(int status, const std::string& text, const json& more) {
  return Response::json_body(message_error_body(text, more), status);
}

}  // namespace zom::http
