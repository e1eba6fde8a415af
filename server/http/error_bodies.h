// The error bodies the API answers with, one builder per envelope, so that no handler spells an
// envelope out by hand. A route declares the envelope of its refusals (Route::errors_as); the frame
// (App::dispatch) answers a StatusError its handler throws in that envelope (refusal), and a Refusal
// in the envelope it names itself.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "base/errors.h"
#include "http/response.h"

namespace zom::http {

// The shapes of a refusal's body.
enum class Envelope {
  // {"success":false,"error":detail,"status_code":…,"timestamp":…,"path":…}: the frame's own.
  Frame,
  // {"detail":detail}, then the error's members.
  Detail,
  // {"status":"error","error":detail}, then the error's members: the deploy routes, git, MCP tools.
  Status,
  // {"status":"error","message":detail}, then the error's members: the content routes (Library,
  // project documents, PDF tools, knowledge, notes).
  Message,
};

// A refusal that names its own envelope, answered in it whatever its route declares: a family of routes
// whose own refusals ("Note not found") take one envelope while the errors met on the way (the
// knowledge node's, thrown as plain StatusErrors) keep the route's. Caught as a StatusError it is one.
//
//   throw Refusal::message(errors::Code::NotFound, "Note not found");  // {"status":"error","message":…}
class Refusal : public errors::StatusError {
 public:
  Refusal(Envelope envelope, errors::StatusError error) : errors::StatusError(std::move(error)), envelope_(envelope) {}
  Refusal(Envelope envelope, errors::Code code, json detail)
      : Refusal(envelope, errors::StatusError(code, std::move(detail))) {}

  // In the Message envelope: the content routes' own refusals.
  static Refusal message(errors::Code code, json detail) { return {Envelope::Message, code, std::move(detail)}; }
  static Refusal message(errors::StatusError error) { return {Envelope::Message, std::move(error)}; }

  // As StatusError::with, keeping the type, so that `throw Refusal::message(…).with(…)` throws a Refusal.
  Refusal& with(const json& members) {
    errors::StatusError::with(members);
    return *this;
  }

  Envelope envelope() const { return envelope_; }

 private:
  Envelope envelope_;
};

// The body of `error` in `envelope` (`path`: the request's, which the frame's envelope shows).
json refusal_body(Envelope envelope, const errors::StatusError& error, const std::string& path = "");
// That body, answered with the error's status.
Response refusal(Envelope envelope, const errors::StatusError& error, const std::string& path = "");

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
