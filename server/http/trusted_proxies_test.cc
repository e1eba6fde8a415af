// Trusted proxies: which entries parse, which peers match (ranges of both families, names looked up),
// and which client a forwarded-for header gives.
#include "http/trusted_proxies.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace zom::http {
namespace {

TEST(TrustedProxiesTest, EntriesAndMatches) {
  TrustedProxies p("10.1.2.3, 172.16.0.0/12 fd00::/8\tlocalhost");
  struct Case {
    const char* ip;
    bool trusted;
  } cases[] = {
      {"10.1.2.3", true},        {"10.1.2.4", false}, {"172.16.0.1", true}, {"172.31.255.255", true},
      {"172.32.0.1", false},     {"fd12::1", true},   {"fe80::1", false},   {"::ffff:172.20.0.5", true},
      {"127.0.0.1", true},  // localhost
      {"not-an-address", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(p.contains(c.ip), c.trusted) << c.ip;
  EXPECT_FALSE(TrustedProxies("").contains("127.0.0.1"));
  EXPECT_TRUE(TrustedProxies("").empty());
  EXPECT_TRUE(TrustedProxies("0.0.0.0/0").contains("203.0.113.9"));

  for (const char* bad : {"10.0.0.0/33", "10.0.0.0/", "fd00::/129", "a b/c", "-web", "1.2.3.4:80", "http://web"})
    EXPECT_THROW(TrustedProxies{bad}, std::invalid_argument) << bad;
}

TEST(TrustedProxiesTest, TheClientIsTheRightmostAddressThatIsNoProxy) {
  TrustedProxies p("10.0.0.0/8");
  struct Case {
    const char* forwarded;
    const char* client;
  } cases[] = {
      {"203.0.113.7", "203.0.113.7"},
      {"198.51.100.1, 203.0.113.7", "203.0.113.7"},  // the left entries are the client's own word
      {"203.0.113.7, 10.0.0.9", "203.0.113.7"},      // a second proxy of ours is skipped
      {"10.0.0.8, 10.0.0.9", "10.0.0.8"},            // proxies all the way: the leftmost
      {"", "10.0.0.2"},
      {"garbage", "10.0.0.2"},
      {"203.0.113.7, garbage", "10.0.0.2"},  // a malformed hop ends the walk
      {"2001:db8::5", "2001:db8::5"},
  };
  for (const auto& c : cases) EXPECT_EQ(p.client_behind("10.0.0.2", c.forwarded), c.client) << c.forwarded;
}

}  // namespace
}  // namespace zom::http
