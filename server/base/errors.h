// An error that carries the status and detail it is answered with. The request pipeline answers
// every one alike (http::HttpError is this type under the name handlers use); a layer below http
// throws a subclass of its own (db::DatabaseNotOpen) without knowing about http.
#pragma once

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace zom::errors {

class StatusError : public std::runtime_error {
 public:
  using json = nlohmann::ordered_json;

  StatusError(int status, json detail)
      : std::runtime_error(detail.is_string() ? detail.get<std::string>() : detail.dump()),
        status_(status),
        detail_(std::move(detail)) {}
  StatusError(int status, const char* detail) : StatusError(status, json(std::string(detail))) {}
  StatusError(int status, const std::string& detail) : StatusError(status, json(detail)) {}

  int status() const { return status_; }
  const json& detail() const { return detail_; }

 private:
  int status_;
  json detail_;
};

}  // namespace zom::errors
