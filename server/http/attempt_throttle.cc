/*
 * Token buckets, one per key, refilled lazily: admit() works out what a bucket has regained since
 * its last visit, so no timer runs. One mutex guards the map, and pruning runs inside admit()
 * while it is held.
 */
#include "http/attempt_throttle.h"

#include <algorithm>
#include <cmath>

#include "http/error_bodies.h"

namespace zom::http {

namespace {
// Addresses remembered at most; past it, those whose allowance is whole again are forgotten.
constexpr size_t kMaxRemembered = 10000;
}  // namespace

int AttemptThrottle::admit(const std::string& key, Clock::time_point now) {
  const double per_second = static_cast<double>(per_minute_) / 60.0;
  std::lock_guard<std::mutex> lock(mu_);
  if (buckets_.size() >= kMaxRemembered) prune_locked(now);
  auto [it, fresh] = buckets_.try_emplace(key, Bucket{static_cast<double>(per_minute_), now});
  Bucket& b = it->second;
  if (!fresh) {
    double since = std::chrono::duration<double>(now - b.at).count();
    b.tokens = std::min(static_cast<double>(per_minute_), b.tokens + since * per_second);
    // Moved on for refusals too, since the tokens above already include the time up to now.
    b.at = now;
  }
  if (b.tokens >= 1.0) {
    b.tokens -= 1.0;
    return 0;
  }
  // With 6 a minute, 4 s after emptying there are 0.4 tokens: 0.6 / 0.1 gives 6 s.
  return std::max(1, static_cast<int>(std::ceil((1.0 - b.tokens) / per_second)));
}

void AttemptThrottle::prune_locked(Clock::time_point now) {
  const double per_second = static_cast<double>(per_minute_) / 60.0;
  // A bucket that is full again equals the one a new key gets, so forgetting it changes no answer.
  std::erase_if(buckets_, [&](const auto& entry) {
    double since = std::chrono::duration<double>(now - entry.second.at).count();
    return entry.second.tokens + since * per_second >= static_cast<double>(per_minute_);
  });
}

Response too_many_attempts(const std::string& what, int retry_after, const std::string& path) {
  Response res = error_response(
      429, "Too many " + what + " from this address; try again in " + std::to_string(retry_after) + " s", path);
  res.set_header("Retry-After", std::to_string(retry_after));
  return res;
}

}  // namespace zom::http
