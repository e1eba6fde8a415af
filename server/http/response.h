// One HTTP response: a body (usually JSON) or a streaming producer.
#pragma once

#include <nlohmann/json_fwd.hpp>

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

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  StreamProducer stream;  // set for streaming answers (server-sent events)
  // A body kept by a cache (static files), sent from there without a copy; used instead of `body`.
  std::shared_ptr<const std::string> shared_body;

  static Response json_body(const json& value, int status = 200);
  // Compact JSON without blanks after ":" and "," (the health answer relies on it).
  static Response compact_json(const json& value, int status = 200);
  static Response text(std::string body, std::string content_type = "text/plain; charset=utf-8", int status = 200);
  static Response no_content(int status = 204);
  static Response shared(std::shared_ptr<const std::string> body, std::string content_type, int status = 200);

  void set_header(const std::string& name, const std::string& value);
  std::string header(const std::string& name) const;
};

}  // namespace zom::http
