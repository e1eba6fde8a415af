// Test helper: collects the log lines written while it lives.
#pragma once

#include <spdlog/sinks/base_sink.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "base/log.h"

namespace zom::log {

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) { add_sink(sink_); }
  ~LogCapture() { remove_sink(sink_); }
  LogCapture(const LogCapture&) = delete;
  // Everything logged so far.
  std::string text() { return sink_->text(); }
  // Number of lines logged so far that contain `needle`.
  int count(const std::string& needle) {
    std::istringstream lines(text());
    int n = 0;
    for (std::string line; std::getline(lines, line);) n += line.find(needle) != std::string::npos;
    return n;
  }
  // Forgets what was logged so far.
  void clear() { sink_->clear(); }

 private:
  // Formatted lines in memory; readable while other threads log.
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    std::string text() {
      std::lock_guard<std::mutex> lock(mutex_);
      return text_;
    }
    void clear() {
      std::lock_guard<std::mutex> lock(mutex_);
      text_.clear();
    }

   protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
      spdlog::memory_buf_t buf;
      formatter_->format(msg, buf);
      text_.append(buf.data(), buf.size());
    }
    void flush_() override {}

   private:
    std::string text_;
  };

  std::shared_ptr<Sink> sink_;
};

}  // namespace zom::log
