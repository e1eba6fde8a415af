// A refusal of a content family's own rules ("Note not found", "Factory commands are read-only"),
// answered as {status: "error", message} by its routes; the node's errors stay http::HttpError.
#pragma once

#include <stdexcept>
#include <string>

namespace zom::knowledge {

class Refusal : public std::runtime_error {
 public:
  Refusal(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const { return status_; }

 private:
  int status_;
};

}  // namespace zom::knowledge
