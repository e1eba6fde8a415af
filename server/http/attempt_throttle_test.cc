#include "http/attempt_throttle.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zom::http {
namespace {

using namespace std::chrono_literals;

// Each address spends its own allowance: `per_minute` at once, then one every 60 / per_minute
// seconds, the wait named in whole seconds rounded up.
TEST(AttemptThrottleTest, EachAddressHasItsOwnAllowanceThatRefills) {
  AttemptThrottle t(6);  // one every 10 s
  auto t0 = AttemptThrottle::Clock::now();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(t.admit("10.0.0.1", t0), 0) << i;
  struct Case {
    const char* key;
    std::chrono::milliseconds after;
    int wait;  // 0: admitted
  } cases[] = {
      {"10.0.0.1", 0ms, 10},     {"10.0.0.2", 0ms, 0},                               // another address is not held back
      {"10.0.0.1", 4000ms, 6},   {"10.0.0.1", 9900ms, 1}, {"10.0.0.1", 10000ms, 0},  // one attempt back after 10 s
      {"10.0.0.1", 10000ms, 10}, {"10.0.0.1", 600s, 0},  // long after, the whole allowance is back ...
  };
  for (const auto& c : cases) EXPECT_EQ(t.admit(c.key, t0 + c.after), c.wait) << c.key << " at " << c.after.count();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(t.admit("10.0.0.1", t0 + 600s), 0) << i;  // ... but never more of it
  EXPECT_EQ(t.admit("10.0.0.1", t0 + 600s), 10);
}

TEST(AttemptThrottleTest, RefusalIs429WithRetryAfter) {
  Response r = too_many_attempts("sign-ups", 7, "/auth/signup");
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.header("Retry-After"), "7");
  auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["error"], "Too many sign-ups from this address; try again in 7 s");
  EXPECT_EQ(body["path"], "/auth/signup");
}

}  // namespace
}  // namespace zom::http
