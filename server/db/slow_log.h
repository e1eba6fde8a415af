// The slow-statement log: warns about statements that took at least a configured number of milliseconds.
#pragma once

#include <chrono>
#include <string>

namespace zom::db {

class SlowLog {
 public:
  explicit SlowLog(int threshold_ms = 0) : threshold_ms_(threshold_ms) {}
  bool enabled() const { return threshold_ms_ > 0; }
  int threshold_ms() const { return threshold_ms_; }

  // Times one statement from construction to destruction.
  class Timer {
   public:
    Timer(const SlowLog& log, const std::string& sql)
        : log_(log),
          sql_(sql),
          start_(log.enabled() ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{}) {}
    ~Timer() {
      if (log_.enabled()) log_.observe(std::chrono::steady_clock::now() - start_, sql_);
    }

   private:
    const SlowLog& log_;
    const std::string& sql_;
    std::chrono::steady_clock::time_point start_;
  };

  // Logs the warning when `took` reached the threshold; the text is collapsed and cut, never its values.
  void observe(std::chrono::steady_clock::duration took, const std::string& sql) const;

  // White-space runs collapsed to one blank, cut to 1000 characters.
  static std::string compact(const std::string& sql);

 private:
  int threshold_ms_;
};

}  // namespace zom::db
