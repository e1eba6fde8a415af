// The deploy-history commands as text, and as bash runs them on hostile lines and folders.
#include "services/remote/commands/deploy_history.h"

#include <gtest/gtest.h>

#include <regex>

#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

using local_bash::bash_output;
using local_bash::run_bash;

// The root does not exist yet, and its name holds a space, a quote and a command substitution. The
// first append gets it with a trailing slash, the second without, and both must reach the same
// file, in order.
TEST(DeployHistoryCommandsTest, AppendedLineArrivesByteExactWhateverItHolds) {
  testing_support::TempDir dir;
  const std::string root = (dir / "app root'$(id)").string();
  const std::string first = "{\"user_note\":\"say \\\"hi\\\" $(id) `id` 'q'\\nnext\",\"n\":1}\n";
  const std::string second = "{\"device\":\"h\\u00e9\",\"x\":\"é ; rm -rf /\"}\n";
  Command c = append_history_line(root + "/", first);
  std::string text = c.render();
  EXPECT_EQ(text.find("`id`"), std::string::npos) << "the line travels encoded: " << text;
  EXPECT_EQ(text.find("user_note"), std::string::npos) << text;
  // rfind limited to position 0 is a starts-with test: the folder has to be made before the line
  // can be written into it.
  EXPECT_EQ(text.rfind("mkdir -p '", 0), 0u) << text;

  ASSERT_EQ(run_bash(c.render(), dir.path()).status, 0);
  ASSERT_EQ(run_bash(append_history_line(root, second).render(), dir.path()).status, 0);
  EXPECT_EQ(testing_support::read_file(deploy_history_path(root)), first + second);
  // Extra slashes after the root are dropped, while a root of "/" keeps its single slash.
  EXPECT_EQ(deploy_history_path(root + "//"), root + "/.tessaryn-deploy-history.jsonl");
  EXPECT_EQ(deploy_history_path("/"), "/.tessaryn-deploy-history.jsonl");
}

TEST(DeployHistoryCommandsTest, PrintsTheFileOrTheMarker) {
  testing_support::TempDir dir;
  std::string file = (dir / "a b$(id).jsonl").string();
  EXPECT_EQ(bash_output(print_file_or_marker(file).render()), "__TESSARYN_NO_HISTORY_FILE__\n");
  std::filesystem::create_directories(file);  // a folder is no history file either
  EXPECT_EQ(bash_output(print_file_or_marker(file).render()), "__TESSARYN_NO_HISTORY_FILE__\n");
  std::filesystem::remove(file);
  testing_support::write_file(file, "{\"a\":1}\nnot json\n");
  // The second line is not JSON and must still come back, so the command may not parse or filter
  // what it prints.
  EXPECT_EQ(bash_output(print_file_or_marker(file).render()), "{\"a\":1}\nnot json\n");
}

// Of the three files put into the folder, just the one with both the tessaryn-code- prefix and the
// .tar.gz suffix may be listed.
TEST(DeployHistoryCommandsTest, ListsRollbackArchivesWithNamesWholeAndAlwaysSucceeds) {
  testing_support::TempDir dir;
  std::string install = (dir / "inst 'x'").string();
  // No folder at all: no lines, success.
  EXPECT_EQ(bash_output(list_rollback_archives(install).render()), "");
  auto rb = std::filesystem::path(install) / ".tessaryn-rollback";
  std::filesystem::create_directories(rb);
  testing_support::write_file(rb / "tessaryn-code-a b.tar.gz", "12345");
  testing_support::write_file(rb / "other.tar.gz", "x");
  testing_support::write_file(rb / "tessaryn-code-1.zip", "x");
  std::string out = bash_output(list_rollback_archives(install + "/").render());
  // regex_match has to cover the whole output, so a line for either of the other files would fail
  // it. The leading 5 is the byte count of "12345".
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(5 \d+(\.\d+)? tessaryn-code-a b\.tar\.gz\n)"))) << out;
}

}  // namespace
}  // namespace zom::remote::commands
