// The one error type that handlers throw to answer with an HTTP status and a detail.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace zom::http {

using json = nlohmann::ordered_json;

class HttpError : public std::runtime_error {
 public:
  HttpError(int status, json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}
  HttpError(int status, const char* detail) : HttpError(status, json(std::string(detail))) {}
  HttpError(int status, const std::string& detail) : HttpError(status, json(detail)) {}

  int status() const { return status_; }
  const json& detail() const { return detail_; }

 private:
  int status_;
  json detail_;
};

// A request value that does not fit its declared shape; answered 422 "Validation failed".
class ValidationError : public std::runtime_error {
 public:
  // field_errors: field name -> list of messages.
  explicit ValidationError(json field_errors)
      : std::runtime_error("Validation failed"), field_errors_(std::move(field_errors)) {}
  ValidationError(const std::string& field, const std::string& message)
      : ValidationError(json{{field, json::array({message})}}) {}
  const json& field_errors() const { return field_errors_; }

 private:
  json field_errors_;
};

}  // namespace zom::http
