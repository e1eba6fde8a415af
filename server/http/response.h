// One HTTP response: a body (usually JSON) or a streaming producer.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace zom::http {

using json = nlohmann::ordered_json;

// Writes one chunk of a streaming body; returns false when the client is gone.
using ChunkWriter = std::function<bool(const std::string&)>;
// Produces a streaming body; runs on the worker until it returns.
using StreamProducer = std::function<void(const ChunkWriter& write)>;

// A file on disk sent as an answer's body, read a piece at a time as the connection takes it. The
// clean-up (removing a temporary archive, say) runs once, when the last holder lets go: after the last
// byte went out, or when the client left early, or when the answer was never sent.
class FileBody {
 public:
  // Opens the file; throws std::runtime_error when it cannot be opened or is not a regular file.
  FileBody(const std::filesystem::path& path, std::function<void()> cleanup);
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  std::uintmax_t size() const { return size_; }
  // Reads up to `length` bytes from `offset` into `out` (replacing it); false on a read error.
  bool read(std::uintmax_t offset, size_t length, std::string& out) const;

 private:
  int fd_ = -1;
  std::uintmax_t size_ = 0;
  std::function<void()> cleanup_;
};

// The Content-Disposition value for a download named `filename`: attachment with a plain ASCII
// filename, plus filename* (RFC 5987, UTF-8, percent-encoded) when the name holds other characters.
std::string attachment_disposition(const std::string& filename);

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  StreamProducer stream;  // set for streaming answers (server-sent events)
  // A body kept by a cache (static files), sent from there without a copy; used instead of `body`.
  std::shared_ptr<const std::string> shared_body;
  // A file streamed from disk (downloads); used instead of `body`.
  std::shared_ptr<FileBody> file;

  static Response json_body(const json& value, int status = 200);
  // Compact JSON without blanks after ":" and "," (the health answer relies on it).
  static Response compact_json(const json& value, int status = 200);
  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  static Response no_content(int status = 204);
  static Response shared(std::shared_ptr<const std::string> body, std::string content_type, int status = 200);
  // A file sent as a download named `filename` (Content-Disposition: attachment, X-Content-Type-Options:
  // nosniff), streamed from disk; `cleanup` runs once the answer is over, whatever became of it (also
  // when opening the file fails). Throws std::runtime_error when the file cannot be opened.
  static Response download(const std::filesystem::path& path, const std::string& filename, std::string content_type,
                           std::function<void()> cleanup = {});

  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

}  // namespace zom::http
