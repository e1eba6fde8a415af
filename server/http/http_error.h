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
  // The messages as one text: "field: message; message" per field, joined by ", "; a check of the
  // whole body (no field name, or "body") gives its message alone.
  std::string summary() const {
    std::string out;
    for (auto it = field_errors_.begin(); it != field_errors_.end(); ++it) {
      std::string messages;
      if (it.value().is_array()) {
        for (const auto& m : it.value()) {
          if (!messages.empty()) messages += "; ";
          messages += m.is_string() ? m.get<std::string>() : m.dump();
        }
      }
      if (!out.empty()) out += ", ";
      out += it.key().empty() || it.key() == "body" ? messages : it.key() + ": " + messages;
    }
    return out;
  }

 private:
  json field_errors_;
};

}  // namespace zom::http
