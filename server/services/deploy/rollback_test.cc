// The snapshot listing as the rollback routes read it.
#include "services/deploy/rollback.h"

#include <gtest/gtest.h>

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;

// The file times disagree with the dates in the names (1600000000 is in 2020, its name says 2025),
// so reading the date from the wrong source changes the expected order.
TEST(RollbackListingTest, DatesFromTheNameElseFromTheModificationTimeNewestFirst) {
  // Seven archives, two of them foreign files matching the pattern without a time in the name.
  std::string out =
      "100 1700000000.5 tessaryn-code-20240101T000000Z.tar.gz\n"
      "200 1600000000 tessaryn-code-20250301T120000Z.tar.gz\n"
      "300 1 tessaryn-code-20250301T120000Z-1.tar.gz\n"
      "400 1720000000.25 tessaryn-code-old copy.tar.gz\n"
      "500 1500000000 tessaryn-code-20230505T050505Z.tar.gz\n"
      "600 1800000000 tessaryn-code-manual.tar.gz\n"
      "700 1690000000 tessaryn-code-20230101T010101Z.tar.gz\n"
      "garbage line\n"
      "x 1 tessaryn-code-bad.tar.gz\n";
  json list = parse_snapshot_listing(out);
  // Nine lines go in and seven come out: "garbage line" has only one space, and "x" is no size.
  ASSERT_EQ(list.size(), 7u) << list.dump(2);
  std::vector<std::string> order;
  for (const auto& e : list) order.push_back(e["filename"].get<std::string>() + " " + e["date"].get<std::string>());
  // The name ending in "Z-1.tar.gz" does not match the whole date pattern, so its file time of 1
  // puts it last in 1970 although its name reads 2025.
  EXPECT_EQ(order, (std::vector<std::string>{
                       "tessaryn-code-manual.tar.gz 2027-01-15T08:00:00Z",
                       "tessaryn-code-20250301T120000Z.tar.gz 2025-03-01T12:00:00Z",
                       "tessaryn-code-old copy.tar.gz 2024-07-03T09:46:40Z",
                       "tessaryn-code-20240101T000000Z.tar.gz 2024-01-01T00:00:00Z",
                       "tessaryn-code-20230505T050505Z.tar.gz 2023-05-05T05:05:05Z",
                       "tessaryn-code-20230101T010101Z.tar.gz 2023-01-01T01:01:01Z",
                       "tessaryn-code-20250301T120000Z-1.tar.gz 1970-01-01T00:00:01Z",
                   }));
  EXPECT_EQ(list[0]["size"], 600);
  // Empty output gives an empty array, not null.
  EXPECT_EQ(parse_snapshot_listing(""), json::array());
  for (const auto& e : list) EXPECT_FALSE(e.contains("version")) << e.dump();
}

// Version and date are read from the name separately; the third line has a version but no usable
// date.
TEST(RollbackListingTest, ANamedVersionIsListedWithItsSnapshot) {
  std::string out =
      "10 1 tessaryn-code-v0.0.2-20250301T120000Z.tar.gz\n"
      "20 1 tessaryn-code-20250301T110000Z.tar.gz\n"
      "30 1700000000 tessaryn-code-v0.0.3-20250301T130000Z-1.tar.gz\n";
  json list = parse_snapshot_listing(out);
  ASSERT_EQ(list.size(), 3u) << list.dump(2);
  // Whole entries are compared, so an unexpected key fails too; the next check relies on this to
  // show that an unversioned name gets no "version".
  EXPECT_EQ(list[0], (json{{"filename", "tessaryn-code-v0.0.2-20250301T120000Z.tar.gz"},
                           {"size", 10},
                           {"date", "2025-03-01T12:00:00Z"},
                           {"version", "0.0.2"}}));
  EXPECT_EQ(
      list[1],
      (json{{"filename", "tessaryn-code-20250301T110000Z.tar.gz"}, {"size", 20}, {"date", "2025-03-01T11:00:00Z"}}));
  // The file time 1700000000 also moves this entry behind the two from 2025.
  EXPECT_EQ(list[2]["date"], "2023-11-14T22:13:20Z") << "a taken name is dated by its file";
  EXPECT_EQ(list[2]["version"], "0.0.3");
  // The connection's own archive listing carries no version.
  for (const auto& e : parse_snapshot_listing(out, false)) EXPECT_FALSE(e.contains("version")) << e.dump();
}

}  // namespace
}  // namespace zom::deploy
