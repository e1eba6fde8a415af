// A request body still on the connection. The pipeline reads it only once the route is known: the
// route decides the size cap and whether it takes a multipart/form-data body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace zom::http {

// Takes one piece of a body; false stops reading.
using BodySink = std::function<bool(const char* data, size_t size)>;
// Takes the start of a multipart part: its name, file name (empty when none was sent) and content
// type; false stops reading.
using PartStart =
    std::function<bool(const std::string& name, const std::string& filename, const std::string& content_type)>;

class PendingBody {
 public:
  virtual ~PendingBody() = default;

  // The Content-Length the client declared, if any.
  virtual std::optional<uint64_t> declared_length() const = 0;

  // Whether the client announced a body at all (a length over 0, or a transfer coding).
  virtual bool announced() const = 0;

  // Why the body cannot be framed (a Content-Length that is no number, two lengths, a length beside
  // a transfer coding), or nullopt. Such a request is answered 400 before anything else.
  virtual std::optional<std::string> framing_error() const { return std::nullopt; }

  // Whether the body can be read as multipart/form-data parts.
  virtual bool multipart() const = 0;

  // Passes the body piece by piece to `sink`. False when reading stopped early: `sink` refused a piece,
  // the framing was broken or the client went away.
  virtual bool read(const BodySink& sink) = 0;

  // Reads a multipart/form-data body: `part` opens each part, `sink` takes its bytes. False as for read().
  virtual bool read_parts(const PartStart& part, const BodySink& sink) = 0;
};

}  // namespace zom::http
