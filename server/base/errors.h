// An error that carries what kind of refusal it is (a Code, answered with one HTTP status), the
// detail it is answered with and, for the envelopes that show them, members of its own beside the
// detail ({"exit_code": 1}). The request pipeline answers every one alike, in the envelope its route
// declares (http/error_bodies.h); http::HttpError is this type under the name handlers use. A layer
// below http throws one (or a subclass of its own: db::DatabaseNotOpen) without knowing about http.
//
//   throw errors::StatusError::not_found("Project not found: " + id);
//   throw errors::StatusError::invalid(text).with({{"exit_code", 1}});
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

namespace zom::errors {

// The kinds of refusal, each with its HTTP status (http_status).
enum class Code {
  Invalid,           // 400: the request's values are not usable
  Unauthorised,      // 401: no valid credential
  Forbidden,         // 403: the caller may not do this
  NotFound,          // 404
  MethodNotAllowed,  // 405
  Conflict,          // 409: the state of things does not allow it (in use, already there, newer)
  TooLarge,          // 413
  UnsupportedType,   // 415: a body of a kind the route does not take
  Unprocessable,     // 422
  TooManyRequests,   // 429
  Internal,          // 500: the work failed
  BadGateway,        // 502: a peer answered with a failure
  Unavailable,       // 503: a part it needs is not there or not running
  Timeout,           // 504: a peer did not answer in time
};

// The one table of codes and statuses.
struct CodeStatus {
  Code code;
  int status;
};
inline constexpr CodeStatus kCodeStatuses[] = {
    {Code::Invalid, 400},          {Code::Unauthorised, 401},    {Code::Forbidden, 403}, {Code::NotFound, 404},
    {Code::MethodNotAllowed, 405}, {Code::Conflict, 409},        {Code::TooLarge, 413},  {Code::UnsupportedType, 415},
    {Code::Unprocessable, 422},    {Code::TooManyRequests, 429}, {Code::Internal, 500},  {Code::BadGateway, 502},
    {Code::Unavailable, 503},      {Code::Timeout, 504},
};

constexpr int http_status(Code code) {
  for (const auto& entry : kCodeStatuses)
    if (entry.code == code) return entry.status;
  return 500;
}

// The code of an HTTP status; none for a status the table does not hold.
constexpr std::optional<Code> code_of(int status) {
  for (const auto& entry : kCodeStatuses)
    if (entry.status == status) return entry.code;
  return std::nullopt;
}

class StatusError : public std::runtime_error {
 public:
  using json = nlohmann::ordered_json;

  StatusError(Code code, json detail) : StatusError(http_status(code), std::move(detail)) {}
  StatusError(Code code, const char* detail) : StatusError(code, json(std::string(detail))) {}
  StatusError(Code code, const std::string& detail) : StatusError(code, json(detail)) {}
  // A status by number: its code from the table (a status the table does not hold keeps its number
  // and counts as Internal).
  StatusError(int status, json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        code_(code_of(status).value_or(Code::Internal)),
        detail_(std::move(detail)) {}
  StatusError(int status, const char* detail) : StatusError(status, json(std::string(detail))) {}
  StatusError(int status, const std::string& detail) : StatusError(status, json(detail)) {}

  static StatusError invalid(json detail) { return {Code::Invalid, std::move(detail)}; }
  static StatusError unauthorised(json detail) { return {Code::Unauthorised, std::move(detail)}; }
  static StatusError forbidden(json detail) { return {Code::Forbidden, std::move(detail)}; }
  static StatusError not_found(json detail) { return {Code::NotFound, std::move(detail)}; }
  static StatusError conflict(json detail) { return {Code::Conflict, std::move(detail)}; }
  static StatusError too_large(json detail) { return {Code::TooLarge, std::move(detail)}; }
  static StatusError unsupported_type(json detail) { return {Code::UnsupportedType, std::move(detail)}; }
  static StatusError unprocessable(json detail) { return {Code::Unprocessable, std::move(detail)}; }
  static StatusError too_many_requests(json detail) { return {Code::TooManyRequests, std::move(detail)}; }
  static StatusError internal(json detail) { return {Code::Internal, std::move(detail)}; }
  static StatusError bad_gateway(json detail) { return {Code::BadGateway, std::move(detail)}; }
  static StatusError unavailable(json detail) { return {Code::Unavailable, std::move(detail)}; }
  static StatusError timeout(json detail) { return {Code::Timeout, std::move(detail)}; }

  // Members shown after the detail by the envelopes that show them (not by the frame's own), in
  // their order; a later member of the same name replaces an earlier one.
  StatusError& with(const json& members) {
    for (const auto& [key, value] : members.items()) more_[key] = value;
    return *this;
  }

  int status() const { return status_; }
  Code code() const { return code_; }
  const json& detail() const { return detail_; }
  const json& more() const { return more_; }

 private:
  int status_;
  Code code_;
  json detail_;
  json more_ = json::object();
};

}  // namespace zom::errors
