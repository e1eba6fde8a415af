// UTF-8 repair and counting, and digests of files read a piece at a time.
#include "base/utf8.h"

#include <gtest/gtest.h>

#include "base/digests.h"
#include "base/encoding.h"
#include "support/testing.h"

namespace zom::utf8 {
namespace {

TEST(Utf8, RepairLengthAndPrefix) {
  struct Case {
    std::string in, repaired;
  };
  const Case cases[] = {
      {"plain", "plain"},
      {"gr\xC3\xBC\xC3\x9F"
       "e",
       "gr\xC3\xBC\xC3\x9F"
       "e"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82", "cut \xEF\xBF\xBD"},
      {"surrogate \xED\xA0\x80", "surrogate \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(repaired(c.in), c.repaired) << c.in;
  Repair pieces;  // a character cut between two pieces is completed by the next
  std::string joined = pieces.feed("a\xC3");
  joined += pieces.feed(
      "\xBC"
      "b");
  joined += pieces.finish();
  EXPECT_EQ(joined,
            "a\xC3\xBC"
            "b");

  EXPECT_EQ(length("gr\xC3\xBC\xC3\x9F"
                   "e"),
            5u);
  EXPECT_EQ(prefix("gr\xC3\xBC\xC3\x9F"
                   "e",
                   3),
            "gr\xC3\xBC");
  EXPECT_EQ(prefix("ab", 5), "ab");
  EXPECT_EQ(prefix("ab", 0), "");
}

TEST(Digests, FileAndStreamAgreeWithTheWholeDigest) {
  testing_support::TempDir tmp;
  std::string data(700 * 1024, 'x');
  data += "tail";
  testing_support::write_file(tmp / "f", data);
  EXPECT_EQ(storage::sha256_hex_of_file(tmp / "f"), auth::sha256_hex(data));
  storage::StreamDigest d(storage::StreamDigest::Kind::kSha256);
  d.update(std::string_view(data).substr(0, 1000));
  d.update(std::string_view(data).substr(1000));
  EXPECT_EQ(d.hex(), auth::sha256_hex(data));
  EXPECT_EQ(storage::md5_hex_of_file(tmp / "f"), storage::md5_hex(data));
  EXPECT_THROW(storage::sha256_hex_of_file(tmp / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace zom::utf8
