/*
 * Builds the JSON bodies of error answers in the envelopes that Envelope names. The public
 * builders all end in refusal_body or frame_body, so each shape is spelled out in one place. Those
 * that return a Response give it the same status that the error, or the frame's status_code,
 * carries.
 */
#include "http/error_bodies.h"
#include "http/message_error.h"

#include "base/local_time.h"

namespace zom::http {

namespace {

json frame_body(int status, const json& error, const std::string& path, const json* field_errors) {
  json body = json::object();
  body["success"] = false;
  body["error"] = error;
  // Set before status_code because members come out in the order they are first set; a null
  // pointer leaves "details" out.
  if (field_errors) body["details"] = json{{"field_errors", *field_errors}};
  body["status_code"] = status;
  body["timestamp"] = local_time::iso(local_time::now_local());
  body["path"] = path;
  return body;
}

// `first`, then the members of `more` in their order.
json with_members(json first, const json& more) {
  // A key already in first is overwritten where it stands: {"error":"a"} with {"x":1,"error":"b"}
  // gives {"error":"b","x":1}.
  for (const auto& [key, value] : more.items()) first[key] = value;
  return first;
}

}  // namespace

json refusal_body(Envelope envelope, const errors::StatusError& error, const std::string& path) {
  switch (envelope) {
    // The frame has a fixed set of members, so error.more() is not shown in it.
    case Envelope::Frame: return frame_body(error.status(), error.detail(), path, nullptr);
    case Envelope::Detail: return with_members(json{{"detail", error.detail()}}, error.more());
    case Envelope::Status: return with_members(json{{"status", "error"}, {"error", error.detail()}}, error.more());
    case Envelope::Message: return with_members(json{{"status", "error"}, {"message", error.detail()}}, error.more());
  }
  // Reached only by a value outside the enumerators, which then gets the frame's shape.
  return frame_body(error.status(), error.detail(), path, nullptr);
}

Response refusal(Envelope envelope, const errors::StatusError& error, const std::string& path) {
  return Response::json_body(refusal_body(envelope, error, path), error.status());
}

Response error_response(int status, const json& error, const std::string& path, const json* field_errors) {
  return Response::json_body(frame_body(status, error, path, field_errors), status);
}

Response detail_error(int status, const std::string& text) {
  return refusal(Envelope::Detail, errors::StatusError(status, text));
}

json status_error_body(const std::string& text, const json& more) {
  // Internal only satisfies the constructor: this envelope shows no status, so the code never
  // appears in the body.
  return refusal_body(Envelope::Status, errors::StatusError(errors::Code::Internal, text).with(more));
}

Response status_error(int status, const std::string& text, const json& more) {
  return refusal(Envelope::Status, errors::StatusError(status, text).with(more));
}

json message_error_body(const std::string& text, const json& more) {
  return refusal_body(Envelope::Message, errors::StatusError(errors::Code::Internal, text).with(more));
}

Response message_error(int status, const std::string& text, const json& more) {
  return refusal(Envelope::Message, errors::StatusError(status, text).with(more));
}

}  // namespace zom::http
