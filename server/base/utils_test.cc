/*
 * Exercises state files, local time parsing, YAML configuration lookup and dotenv parsing against
 * literal expected results. The state file tests work in a temporary directory and use real files,
 * permissions and threads. The others pass text straight to the parsers, and the local time test
 * also switches the time zone and sets it to UTC at its end.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/config.h"
#include "base/dotenv.h"
#include "base/local_time.h"
#include "platform/state_file.h"
#include "support/testing.h"

namespace zom {
namespace {

using testing_support::TempDir;

TEST(StateFileTest, WritesWholeFileAtomicallyWithModes) {
  TempDir tmp;
  auto p = tmp / "profiles/conn.json";
  state_file::write(p, {{"b", 1}, {"a", 2}}, {.secret = true});
  EXPECT_EQ(testing_support::read_file(p), "{\n  \"b\": 1,\n  \"a\": 2\n}");
  struct stat st;
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The test never creates this directory itself: write() makes it, and for a secret file it must
  // be closed to group and others.
  ASSERT_EQ(::stat((tmp / "profiles").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A missing file reads as an empty object, and an unparsable one as the fallback passed in.
  EXPECT_EQ(state_file::read(tmp / "missing.json"), state_file::json::object());
  testing_support::write_file(tmp / "bad.json", "{nope");
  EXPECT_EQ(state_file::read(tmp / "bad.json", state_file::json::array()), state_file::json::array());
}

TEST(StateFileTest, ConcurrentUpdatesLoseNothing) {
  TempDir tmp;
  auto p = tmp / "counter.json";
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      // The read and the increment must happen as one step under update(); if two threads read the
      // same n, one increment would be lost and the total would fall short of 8 * 25 = 200.
      for (int i = 0; i < 25; ++i) state_file::update(p, [](auto& v) { v["n"] = v.value("n", 0) + 1; });
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(state_file::read(p)["n"], 200);
  // No temporary files left behind.
  int files = 0;
  for (auto& e : std::filesystem::directory_iterator(tmp.path())) files += e.is_regular_file();
  // Only counter.json itself may remain as a regular file.
  EXPECT_EQ(files, 1);
}

TEST(LocalTimeTest, ParseLocalDatetime) {
  local_time::set_timezone("Europe/Berlin");
  struct Case {
    std::string in, out;
  } cases[] = {
      {"2025-01-31", "2025-01-31T00:00:00.000000"},
      {"2025-01-31 14:05:09", "2025-01-31T14:05:09.000000"},
      {"2025-01-31T13:00:00Z", "2025-01-31T14:00:00.000000"},
      {"2025-07-01T12:00:00+02:00", "2025-07-01T12:00:00.000000"},
      {"2025-01-31T14:05:09.5", "2025-01-31T14:05:09.500000"},
  };
  // Inputs with an offset are converted to Berlin time: 13:00Z in January becomes 14:00 at UTC+1,
  // while 12:00+02:00 in July already is the local summer time. Inputs without an offset are kept
  // as local.
  for (const auto& c : cases) EXPECT_EQ(local_time::iso(local_time::parse_local_datetime(c.in)), c.out) << c.in;
  EXPECT_THROW(local_time::parse_local_datetime("  "), std::invalid_argument);
  EXPECT_THROW(local_time::parse_local_datetime("31.01.2025"), std::invalid_argument);
  EXPECT_THROW(local_time::set_timezone("Mars/Olympus"), std::runtime_error);
  local_time::set_timezone("UTC");
}

TEST(ConfigTest, YamlTypesAndDottedLookup) {
  auto cfg = config::yaml_to_json("a:\n  b: 5\n  c: 'x'\n  d: true\n  e:\n  f: [1, two]\n  g: \"5\"\n");
  EXPECT_EQ(config::at_path(cfg, "a.b"), 5);
  EXPECT_EQ(config::at_path(cfg, "a.c"), "x");
  EXPECT_EQ(config::at_path(cfg, "a.d"), true);
  EXPECT_TRUE(config::at_path(cfg, "a.e").is_null());
  EXPECT_EQ(config::at_path(cfg, "a.f")[1], "two");
  // Quoting keeps the value a string, unlike the number at a.b.
  EXPECT_EQ(config::at_path(cfg, "a.g"), "5");
  // A path through an absent key gives null rather than an error.
  EXPECT_TRUE(config::at_path(cfg, "a.zz.y").is_null());
}

TEST(ConfigTest, PositiveCountTakesWholeNumbersAboveZeroOnly) {
  auto cfg = config::yaml_to_json("n:\n  ok: 48\n  zero: 0\n  minus: -3\n  text: \"12\"\n  frac: 2.5\n  empty:\n");
  EXPECT_EQ(config::positive_count(cfg, "n.ok", 7), 48u);
  EXPECT_EQ(config::positive_count(cfg, "n.absent", 7), 7u);
  EXPECT_EQ(config::positive_count(cfg, "n.empty", 7), 7u);  // a key without a value counts as absent
  for (const char* bad : {"n.zero", "n.minus", "n.text", "n.frac"}) {
    try {
      config::positive_count(cfg, bad, 7);
      // Records the failure without leaving the test, so the remaining keys are still tried.
      ADD_FAILURE() << bad << " was accepted";
    } catch (const std::invalid_argument& e) {
      // rfind with position 0 matches only at the start, so this checks that the message begins
      // with the offending key.
      EXPECT_EQ(std::string(e.what()).rfind(std::string("Invalid ") + bad + " '", 0), 0u) << e.what();
    }
  }
}

TEST(DotenvTest, ParsesCommonForms) {
  auto m = dotenv::parse("# c\nexport A=1\nB = \"two words\"\nC='x#y'\nD=v # note\n\nbad line\n");
  EXPECT_EQ(m["A"], "1");
  EXPECT_EQ(m["B"], "two words");
  // Inside quotes the # belongs to the value, whereas after the unquoted v it starts a comment.
  EXPECT_EQ(m["C"], "x#y");
  EXPECT_EQ(m["D"], "v");
  EXPECT_EQ(m.count("bad line"), 0u);
}

}  // namespace
}  // namespace zom
