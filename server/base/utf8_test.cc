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

// Code points at each boundary of the 1- to 4-byte forms: the bytes of the standard encoding, which
// repair keeps as they are and length counts as one character each.
TEST(Utf8, EncodesEveryLengthOfSequence) {
  struct Case {
    char32_t cp;
    std::string bytes;
  };
  const Case cases[] = {
      {U'\x00', std::string(1, '\0')},
      {U'\x7F', "\x7F"},
      {U'\x80', "\xC2\x80"},
      {U'\x7FF', "\xDF\xBF"},
      {U'\x800', "\xE0\xA0\x80"},
      {U'\xFFFD', "\xEF\xBF\xBD"},
      {U'\x10000', "\xF0\x90\x80\x80"},
      {U'\x10FFFF', "\xF4\x8F\xBF\xBF"},
  };
  std::u32string all;
  std::string expected = "a";
  for (const auto& c : cases) {
    std::string out = "a";
    append(out, c.cp);
    EXPECT_EQ(out, "a" + c.bytes) << static_cast<unsigned long>(c.cp);
    EXPECT_EQ(repaired(out), out);
    all += c.cp;
    expected += c.bytes;
  }
  EXPECT_EQ("a" + encode(all), expected);
  EXPECT_EQ(length(encode(all)), all.size());
  EXPECT_EQ(encode(U""), "");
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
