/*
 * Runs one table of checkout paths through the exclusion rule twice: by asking the rule about each
 * path directly, and by packing a real checkout and listing what came out. The second way covers
 * the install archive and the team snapshot, and also searches their contents for a planted
 * secret. Both use the same table, so a new row in it is checked against the rule and both
 * producers at once.
 */
#include "services/archive/stays_here.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/paths.h"
#include "services/archive/snapshot_tar.h"
#include "services/archive/stays_here_testing.h"
#include "services/server_edition/source_tree.h"
#include "support/testing.h"

namespace zom::archive {
namespace {

namespace fs = std::filesystem;
using namespace testing_cases;
using testing_support::TempDir;

TEST(StaysHere, TheRuleInBothFormsOfTheTree) {
  TempDir tmp;
  StaysHere rule = StaysHere::below(tmp.path(), {configured_data_dir(tmp.path()), "/elsewhere/logs"});
  EXPECT_EQ(rule.private_paths(), std::vector<std::string>{"var/tessaryn-data"}) << "folders outside change nothing";
  for (const auto& c : checkout_cases()) {
    EXPECT_EQ(rule.leaves_out(c.path, false), c.stays) << c.path;
    // The archive's and an installed server edition's form: app/<path>.
    std::string app = std::string("app/") + c.path;
    // The fixed rule knows no configured folders, so the row under `var/` is left to `rule` above;
    // `rfind(..., 0) != 0` means "does not start with".
    bool fixed_rule = std::string(c.path).rfind("var/", 0) != 0;
    if (fixed_rule) {
      EXPECT_EQ(stays_here(app, false), c.stays) << app;
    }
  }
  // Folders are left out whole; a key suffix names files only.
  EXPECT_TRUE(stays_here("app/server/data", true));
  EXPECT_TRUE(stays_here("server/logs", true));
  EXPECT_FALSE(stays_here("certs.key", true));
  EXPECT_FALSE(stays_here("a/server/data/x", false)) << "the data folders are the backend root's only";
}

TEST(StaysHere, EveryProducerOfACheckoutCopyLeavesOutTheSameSet) {
  TempDir tmp;
  fs::path root = tmp / "repo";
  write_checkout(root);
  // The backend's own data folder lies inside the checkout.
  Paths own = Paths::under(tmp.path());
  // Without this the table's `var/tessaryn-data/profiles.json` would be an ordinary file to both
  // producers and be reported as copied.
  own.data = configured_data_dir(root);

  SCOPED_TRACE("the remote install's archive");
  server_edition::SourceTree tree = server_edition::source_tree_at(root);
  server_edition::PackedSource packed = server_edition::pack_source_tree(tree, "3.4.5", own);
  std::vector<std::string> members = tar_members(packed.archive);
  EXPECT_EQ(wrong_members(members, "app/"), std::vector<std::string>{});
  EXPECT_FALSE(archive_holds_secret(packed.archive));
  size_t staying = 0;
  for (const auto& c : checkout_cases()) staying += c.stays;
  EXPECT_GE(packed.skipped, 10u) << "a folder left out counts once";
  // The table has 24 staying rows, so at most 26 may be skipped; the three files under
  // `server/data` share one folder.
  EXPECT_LE(packed.skipped, staying + 2);
  // The image build context gets the same rule as the Dockerfile's own ignore file.
  auto ignore =
      testing_support::run_shell("tar -xzOf '" + packed.archive.string() + "' install/Dockerfile.backend.dockerignore");
  EXPECT_EQ(ignore.status, 0);
  EXPECT_EQ(ignore.out, dockerignore_text());

  SCOPED_TRACE("a team source snapshot");
  fs::path snapshot = build_snapshot_tar(root, own, tmp.path());
  EXPECT_EQ(wrong_members(tar_members(snapshot), "./"), std::vector<std::string>{});
  EXPECT_FALSE(archive_holds_secret(snapshot));
}

}  // namespace
}  // namespace zom::archive
