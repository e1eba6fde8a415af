// New agent keys and the expiry times they are stored with.
#include "features/agent_keys/keys.h"

#include <gtest/gtest.h>

namespace zom::agent_keys {
namespace {

// Each row pairs an input with the exact text it must be stored as; a null expectation means
// refusal, which covers well-formed but impossible dates such as 30 February.
TEST(AgentKeyTimeTest, ExpiryIsStoredAsUtc) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"2030-01-02T03:04:05", "2030-01-02 03:04:05.000000"},
      {"2030-01-02T03:04:05Z", "2030-01-02 03:04:05.000000"},
      {"2030-01-02T03:04:05.5+02:00", "2030-01-02 01:04:05.500000"},
      {"2030-01-02T23:30:00-01:00", "2030-01-03 00:30:00.000000"},
      {"2030-01-02", "2030-01-02 00:00:00.000000"},
      {"2030-02-30T00:00:00", nullptr},
      {"tomorrow", nullptr},
      {"2030-01-02T25:00:00", nullptr},
  };
  for (const auto& c : cases) {
    auto got = utc_db_time(c.in);
    if (c.out) {
      // This has to be an ASSERT, because the next line dereferences the optional and must not run
      // on an empty one.
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.out) << c.in;
    } else {
      EXPECT_FALSE(got) << c.in;
    }
  }
  std::string key = new_agent_key();
  EXPECT_EQ(key.size(), 46u);
  EXPECT_EQ(key.substr(0, 3), "ak_");
  // The 43 characters after the prefix must fit a URL unescaped, so "+", "/" and "=" would fail
  // here.
  EXPECT_EQ(key.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_", 3),
            std::string::npos);
}

}  // namespace
}  // namespace zom::agent_keys
