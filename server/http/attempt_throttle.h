// Attempts per client address (sign-ups, sign-ins): each address may make `per_minute` of them at
// once, then one more every 60 / per_minute seconds. A refused attempt is answered 429 with the
// seconds until the next one may be made (Retry-After).
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <unordered_map>

#include "http/response.h"

namespace zom::http {

class AttemptThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit AttemptThrottle(size_t per_minute) : per_minute_(per_minute ? per_minute : 1) {}

  // 0 when an attempt from `key` may go ahead (it is counted); else the whole seconds until one may.
  int admit(const std::string& key, Clock::time_point now = Clock::now());

  size_t per_minute() const { return per_minute_; }

 private:
  struct Bucket {
    double tokens;
    Clock::time_point at;
  };
  void prune_locked(Clock::time_point now);

  const size_t per_minute_;
  std::mutex mu_;
  std::unordered_map<std::string, Bucket> buckets_;
};

// The 429 answer to a refused attempt: "Too many <what> from this address; try again in N s", with
// Retry-After.
Response too_many_attempts(const std::string& what, int retry_after, const std::string& path);

}  // namespace zom::http
