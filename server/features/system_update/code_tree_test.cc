#include "features/system_update/code_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "services/archive/stays_here_testing.h"
#include "support/testing.h"

namespace zom::system_update {
namespace {

namespace fs = std::filesystem;
using namespace archive::testing_cases;

// The self-update snapshot of a checkout leaves out what the remote install's archive and the team
// snapshot leave out (the shared table), and its members pass its own placing rule.
TEST(CodeTree, SnapshotOfACheckoutLeavesOutWhatStaysOnThisMachine) {
  testing_support::TempDir tmp;
  fs::path root = tmp / "repo";
  write_checkout(root);
  Paths own = Paths::under(tmp.path());  // the backend's own data folder lies inside the checkout
  own.data = configured_data_dir(root);
  server_edition::SourceTree tree = server_edition::source_tree_at(root);
  fs::path out = tmp / "snapshot.tar.gz";
  pack_snapshot(tree, own, out);
  std::vector<std::string> members = tar_members(out);
  EXPECT_EQ(wrong_members(members, "app/"), std::vector<std::string>{});
  EXPECT_FALSE(archive_holds_secret(out));
  for (const auto& m : members) EXPECT_FALSE(snapshot_leaves_out(m, false)) << m;
  // The product's own source folders named like project data stay in (services/storage is code).
  testing_support::write_file(root / "server/services/storage/files.cc", "code\n");
  testing_support::write_file(root / "server/services/project_plugins/entry.cc", "code\n");
  fs::remove(out);
  pack_snapshot(tree, own, out);
  members = tar_members(out);
  for (const char* kept : {"app/server/services/storage/files.cc", "app/server/services/project_plugins/entry.cc"})
    EXPECT_NE(std::find(members.begin(), members.end(), kept), members.end()) << kept;
}

}  // namespace
}  // namespace zom::system_update
