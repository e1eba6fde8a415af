/*
 * Pins the version rules with tables of inputs and expected results, from reading a single text up
 * to choosing the version of a deploy. Cases with an empty expectation matter as much as the
 * others: they separate "no version" from version 0.0.0. A failing table row prints its input or
 * its name, so it can be found without a debugger.
 */
#include "services/deploy/version_numbers.h"

#include <gtest/gtest.h>

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;
using opt = std::optional<std::string>;

TEST(VersionNumbersTest, ReadsVersionsLeniently) {
  struct Case {
    const char* text;
    std::optional<Semver> want;
  };
  // Padding, surplus parts, leading zeros and non-numeric parts all end in a value; only texts
  // without a digit end in none.
  const Case cases[] = {
      {"1.2.3", Semver{"1", "2", "3"}},
      {"1..3", Semver{"1", "0", "3"}},
      {"v10", Semver{"10", "0", "0"}},
      {"  VvV2.5  ", Semver{"2", "5", "0"}},
      {"1.2.3-beta", Semver{"1", "2", "0"}},
      {"1.2.3.4", Semver{"1", "2", "3"}},
      {"007.08.0009", Semver{"7", "8", "9"}},
      {"beta-2", Semver{"0", "0", "0"}},  // has a digit, but no part is a number
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"v", std::nullopt},
      {"latest", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(std::string_view(c.text)), c.want) << c.text;
  // An empty optional takes the overload for optionals, which answers none before any text is
  // read.
  EXPECT_FALSE(parse_semver(opt{}));
}

TEST(VersionNumbersTest, ComparesPartsAsWholeNumbers) {
  // Plain text order would put "1.10.0" before "1.9.0"; the longer middle part has to win.
  EXPECT_LT(*parse_semver("1.9.0"), *parse_semver("1.10.0"));
  EXPECT_LT(*parse_semver("2.0.99"), *parse_semver("10.0.0"));
  // Equality compares the stored strings member by member, so this holds only because "02" is
  // stored as "2" and the absent patch as "0".
  EXPECT_EQ(*parse_semver("1.02"), *parse_semver("1.2.0"));
  // Longer than any machine integer: still ordered, still bumped.
  EXPECT_LT(*parse_semver("1.0.99999999999999999999"), *parse_semver("1.0.100000000000000000000"));
  // Each 9 becomes 0 and a 1 is put in front, so the patch part grows by one digit.
  EXPECT_EQ(compute_next_version("1.0.99999999999999999999", "patch"), "1.0.100000000000000000000");
}

TEST(VersionNumbersTest, HigherOfTwoKeepsTheTextAsGiven) {
  struct Case {
    opt a, b, want;
  };
  // The expected values are the input texts themselves, not a normalised form: "v1.10" comes back
  // with its "v" and without a third part.
  const Case cases[] = {
      {"1.2.0", "1.2", "1.2.0"},  // equal: the first
      {"1.2", "1.2.0", "1.2"},
      {"v1.10", "1.9.9", "v1.10"},
      {"1.9.9", "v1.10", "v1.10"},
      {std::nullopt, "1.0.0", "1.0.0"},
      {"1.0.0", std::nullopt, "1.0.0"},
      {"garbage", "0.0.1", "0.0.1"},
      {"0.0.1", "garbage", "0.0.1"},
      {"garbage", std::nullopt, "garbage"},  // neither is a version: the first
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(max_semver(c.a, c.b), c.want) << c.a.value_or("<none>") << " vs " << c.b.value_or("<none>");
}

TEST(VersionNumbersTest, NextVersionAfterBump) {
  struct Case {
    opt current;
    const char* bump;
    opt want;
  };
  // In "1.2.3-beta" the part "3-beta" counts as 0, so the patch bump gives 1.2.1 and not 1.2.4.
  // Unknown bump words act as patch, while "none" and an empty bump give no version at all.
  const Case cases[] = {
      {std::nullopt, "patch", "0.0.1"}, {"", "minor", "0.1.0"},
      {"v1.9", "minor", "1.10.0"},      {"1.2.3-beta", "patch", "1.2.1"},
      {"1.2.3", "major", "2.0.0"},      {"1.2.3", "minor", "1.3.0"},
      {"1.2.9", "patch", "1.2.10"},     {"1.2.3", "anything-else", "1.2.4"},
      {" v2.0.0 ", "patch", "2.0.1"},   {"1.2.3", "none", std::nullopt},
      {"1.2.3", "", std::nullopt},      {std::nullopt, "none", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(compute_next_version(c.current, c.bump), c.want) << c.current.value_or("<none>") << " " << c.bump;
}

TEST(VersionNumbersTest, HistoryMaxIsScopedToTheProject) {
  json records = json::parse(R"([
    {"app_project_id": "p1", "version": "1.0.7"},
    {"app_project_id": "p1", "version": "v1.0.10"},
    {"app_project_id": "p2", "version": "9.0.0"},
    {"app_project_id": "p1", "version": ""},
    {"app_project_id": "p1", "version": null},
    {"app_project_id": "p1", "version": "not a version"},
    {"version": "3.0.0"},
    "not a record"
  ])");
  // Patch 10 beats patch 7 as a number, and the winner keeps its "v". The empty, null and
  // unreadable versions of the same project do not disturb the result.
  EXPECT_EQ(history_max_version(records, "p1"), "v1.0.10");
  EXPECT_EQ(history_max_version(records, "p2"), "9.0.0");
  // Without an id the record lacking a project counts too, but its 3.0.0 loses to 9.0.0.
  EXPECT_EQ(history_max_version(records, std::nullopt), "9.0.0");
  EXPECT_EQ(history_max_version(records, "  "), "9.0.0");  // blank id: every record
  EXPECT_EQ(history_max_version(records, "p3"), std::nullopt);
  // A JSON number is accepted as a version and returned as its text, not padded to "2.0.0".
  EXPECT_EQ(history_max_version(json::parse(R"([{"version": 2}])"), std::nullopt), "2");
  // Anything but an array holds no records and gives none.
  EXPECT_EQ(history_max_version(json::object(), std::nullopt), std::nullopt);
}

TEST(VersionNumbersTest, EffectiveVersionNeverFallsBelowTheFloor) {
  struct Case {
    const char* name;
    opt requested;
    std::vector<opt> known;
    const char* bump;
    opt want;
  };
  // In the row with several sources the floor is "v1.2.0", the unreadable and absent entries fall
  // out, and the bump gives "1.2.1" without the "v" because the text is rebuilt from its parts. A
  // request that is no version passes unchanged, since it cannot be compared with the floor.
  const Case cases[] = {
      {"below history floor", "1.0.4", {"1.0.7"}, "patch", "1.0.8"},
      {"above floor stays", "2.0.0", {"1.0.7"}, "patch", "2.0.0"},
      {"leading v dropped", "v2.0.0", {"1.0.7"}, "patch", "2.0.0"},
      {"equal to floor, no bump", "1.0.7", {"1.0.7"}, "none", std::nullopt},
      {"equal to floor, minor bump", "1.0.7", {"1.0.7"}, "minor", "1.1.0"},
      {"empty bump counts as patch", "1.0.7", {"1.0.7"}, "", "1.0.8"},
      {"highest of every source", "1.0.0", {"1.0.7", std::nullopt, "v1.2.0", "garbage", "1.1.9"}, "patch", "1.2.1"},
      {"no floor", "1.0.0", {std::nullopt, std::nullopt}, "patch", "1.0.0"},
      {"floor not a version", "1.0.0", {"garbage"}, "patch", "1.0.0"},
      {"requested not a version", "latest", {"1.0.7"}, "patch", "latest"},
      {"nothing requested", std::nullopt, {"1.0.7"}, "patch", std::nullopt},
      {"blank requested", "  vV ", {"1.0.7"}, "patch", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(effective_version(c.requested, c.known, c.bump), c.want) << c.name;
}

}  // namespace
}  // namespace zom::deploy
