/*
 * Checks how the bubble's screen position is parsed, stored, located on disk and chosen by
 * default. The file holds two integers joined by a comma, and reading it back yields the same
 * point. Parsing and the default position are plain functions tested with values; the file tests
 * use a temporary folder.
 */
#include "core/bubble_position.h"

#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

using testing_support::read_file;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::write_file;

// Whitespace is accepted around the whole text but not beside the comma, and whatever follows a
// second comma is ignored. Each number must fit a signed 32-bit integer: 2147483647 passes,
// 2147483648 does not.
TEST(BubblePosition, ParsingTakesTwoSignedIntegersAndNothingLoose) {
  struct Case {
    const char* text;
    std::optional<ScreenPoint> want;
  } cases[] = {
      {"10,20", ScreenPoint{10, 20}},
      {"-1200,48", ScreenPoint{-1200, 48}},
      {"+5,-7", ScreenPoint{5, -7}},
      {"  10,20\n", ScreenPoint{10, 20}},
      {"10,20,30", ScreenPoint{10, 20}},
      {"10,20,junk", ScreenPoint{10, 20}},
      {"2147483647,-2147483648", ScreenPoint{2147483647, -2147483648}},
      {"10, 20", std::nullopt},
      {"10 ,20", std::nullopt},
      {"10", std::nullopt},
      {"10,", std::nullopt},
      {",20", std::nullopt},
      {"abc,def", std::nullopt},
      {"1e3,4", std::nullopt},
      {"-,4", std::nullopt},
      {"2147483648,0", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_bubble_position(c.text), c.want) << "'" << c.text << "'";
}

TEST(BubblePosition, FileRoundTripsNegativeCoordinatesWithoutALineFeed) {
  TempDir tmp;
  const auto file = tmp.path() / "new/folder/deploy-bubble-position";
  EXPECT_FALSE(read_bubble_position(file));
  // The parent folders do not exist yet, so writing has to create them.
  write_bubble_position(file, {-1200, 48});
  EXPECT_EQ(read_file(file), "-1200,48");
  EXPECT_EQ(read_bubble_position(file), (ScreenPoint{-1200, 48}));
  // The shorter text shows that the old content is replaced as a whole; written over it in place,
  // it would leave "7,900,48".
  write_bubble_position(file, {7, 9});
  EXPECT_EQ(read_file(file), "7,9");
}

TEST(BubblePosition, FileLivesInTheConfigurationFolder) {
  TempDir tmp;
  {
    ScopedEnv config("XDG_CONFIG_HOME", (tmp.path() / "cfg").string());
    EXPECT_EQ(bubble_position_file(), tmp.path() / "cfg/com.olvanor.tessaryn/deploy-bubble-position");
  }
  ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv home("HOME", (tmp.path() / "home").string());
  EXPECT_EQ(bubble_position_file(), tmp.path() / "home/.config/com.olvanor.tessaryn/deploy-bubble-position");
}

TEST(BubblePosition, DefaultSitsNearTheTopRightOfItsMonitor) {
  // The point is left + width - 308 and top + 72, so here 0 + 1600 - 308 = 1292. On the monitor at
  // -1920 the same sum gives -308, a valid negative coordinate.
  EXPECT_EQ(default_bubble_position(0, 0, 1600), (ScreenPoint{1292, 72}));
  // A monitor left of the primary one.
  EXPECT_EQ(default_bubble_position(-1920, 0, 1920), (ScreenPoint{-308, 72}));
  EXPECT_EQ(default_bubble_position(1600, 100, 1280), (ScreenPoint{2572, 172}));
}

}  // namespace
}  // namespace tessaryn::shell
