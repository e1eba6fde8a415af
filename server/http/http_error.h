// The errors handlers throw to answer with an HTTP status and a detail.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

#include "base/errors.h"

namespace zom::http {

using json = nlohmann::ordered_json;

// The status-carrying error of base/errors.h under the name handlers use. Catching HttpError also
// catches the subclasses lower layers throw (db::DatabaseNotOpen), so they are answered alike.
using HttpError = errors::StatusError;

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
