#include "base/local_time.h"

#include <date/date.h>
#include <gtest/gtest.h>

namespace zom::local_time {
namespace {

using namespace std::chrono;

// iso() prints by hand what date::format printed before: the same text for times before and after
// 1970, at the ends of a day, on a leap day, and at the ends of the four-digit years (beyond them it
// leaves the printing to date::format).
TEST(LocalTimeTest, IsoPrintsWhatDateFormatPrints) {
  struct Case {
    local_us t;
    const char* text;
  } cases[] = {
      {local_us{}, "1970-01-01T00:00:00.000000"},
      {local_us{microseconds{-1}}, "1969-12-31T23:59:59.999999"},
      {local_us{date::sys_days{date::year{2024} / 2 / 29} + hours{23} + minutes{59} + seconds{59} +
                microseconds{999999}},
       "2024-02-29T23:59:59.999999"},
      {local_us{date::sys_days{date::year{2026} / 12 / 19} + hours{9} + minutes{5} + seconds{7} + microseconds{42}},
       "2026-12-19T09:05:07.000042"},
      {local_us{date::sys_days{date::year{1} / 1 / 1}}, "0001-01-01T00:00:00.000000"},
      {local_us{date::sys_days{date::year{9999} / 12 / 31} + hours{23}}, "9999-12-31T23:00:00.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(iso(c.t), c.text);
    EXPECT_EQ(iso(c.t), date::format("%Y-%m-%dT%H:%M:%S", c.t));
  }
  local_us far{date::sys_days{date::year{10000} / 1 / 1}};
  EXPECT_EQ(iso(far), date::format("%Y-%m-%dT%H:%M:%S", far));
}

}  // namespace
}  // namespace zom::local_time
