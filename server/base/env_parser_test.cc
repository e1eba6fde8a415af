// Environment files read for the drift check: which lines are assignments, what a value keeps, and
// the name comparison.
#include "base/env_parser.h"

#include <gtest/gtest.h>

namespace zom::env_parser {
namespace {

using Map = std::map<std::string, std::string>;

TEST(EnvParserTest, AssignmentsAndWhatTheirValuesKeep) {
  struct Case {
    const char* text;
    Map want;
  } cases[] = {
      {"export API_KEY = 'abc def'\n# DB_URL=commented\nDB_URL=postgres://x",
       {{"API_KEY", "abc def"}, {"DB_URL", "postgres://x"}}},
      {"export\tTABS=1\r\nexportX=2\rLAST=3", {{"TABS", "1"}, {"exportX", "2"}, {"LAST", "3"}}},
      {"1ABC=x\n=nothing\nNO_EQUALS\nA-B=1\nexport =1", {}},
      {"Q=\"double\"\nS='single'\nMIXED='a\"\nONE='\nEMPTY=\nHASH=a # not a comment",
       {{"Q", "double"},
        {"S", "single"},
        {"MIXED", "'a\""},
        {"ONE", ""},
        {"EMPTY", ""},
        {"HASH", "a # not a comment"}}},
      {"ESC=\"a\\nb\"\nREF=${HOME}/x\nTWICE=1\nTWICE=2", {{"ESC", "a\\nb"}, {"REF", "${HOME}/x"}, {"TWICE", "2"}}},
      {"  _under_9 =  spaced  \n\n   # indented comment", {{"_under_9", "spaced"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_content(c.text), c.want) << c.text;
}

// The example of the drift check: a local example file against the server's file, names only.
TEST(EnvParserTest, DriftComparesNamesSortedByCodePoint) {
  auto local = parse_env_content("# settings\nexport API_KEY = 'k1'\nDB_URL=sqlite:///a.db\nb_lower=1\nZED=1\n");
  auto remote = parse_env_content("DB_URL=postgres://other\nEXTRA=1\nAPI_KEY_OLD=1\n");
  EnvDrift d = calculate_env_drift(local, remote);
  EXPECT_EQ(d.missing_keys, (std::vector<std::string>{"API_KEY", "ZED", "b_lower"}));
  EXPECT_EQ(d.extra_keys, (std::vector<std::string>{"API_KEY_OLD", "EXTRA"}));
  EXPECT_EQ(d.matched_keys, (std::vector<std::string>{"DB_URL"}));
}

}  // namespace
}  // namespace zom::env_parser
