// Test helper: collects the log lines written while it lives.
#pragma once

#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <sstream>
#include <string>

#include "base/log.h"

namespace zom::log {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) { add_sink(sink_); }
  ~LogCapture() { remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  // Everything logged so far.
  std::string text() {
    flush();
    return out_.str();
  }
  // Forgets what was logged so far.
  void clear() {
    flush();
    out_.str("");
  }

 private:
  std::ostringstream out_;
  spdlog::sink_ptr sink_;
};

}  // namespace zom::log
