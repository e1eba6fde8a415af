// A request body still on the connection. The pipeline reads it only once the route is known: the
// route decides the size cap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zom::http {

// Takes one piece of a body; false stops reading.
using BodySink = std::function<bool(const char* data, size_t size)>;

class PendingBody {
 public:
  virtual ~PendingBody() = default;

  // The Content-Length the client declared, if any.
  virtual std::optional<uint64_t> declared_length() const = 0;

  // Passes the body piece by piece to `sink`. False when reading stopped early: `sink` refused a piece,
  // the framing was broken or the client went away.
  virtual bool read(const BodySink& sink) = 0;
};

}  // namespace zom::http
