// The rollback commands as text and as bash runs them on real archives: a snapshot is checked before
// anything changes, and putting one back leaves both folders exactly as the snapshot holds them.
#include "services/deploy_kit/rollback_commands.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <stdexcept>

#include "services/remote/local_bash_testing.h"

namespace zom::deploy_kit {
namespace {

namespace fs = std::filesystem;
using remote::local_bash::bash_output;
using remote::local_bash::run_bash;

// Runs the name rule over accepted and refused names, then checks texts built from awkward input.
// A blank inside a name is accepted because paths are quoted when rendered; a slash or a newline
// is not.
TEST(RollbackCommandsTest, SnapshotNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"tessaryn-code-20250102T030405Z.tar.gz", true},
      {"tessaryn-code-20250102T030405Z-1.tar.gz", true},
      {"tessaryn-code-old backup.tar.gz", true},
      {"../x.tar.gz", false},
      {"tessaryn-code-../../etc.tar.gz", false},
      {"tessaryn-code-a/b.tar.gz", false},
      {"tessaryn-code-a\nb.tar.gz", false},
      {"tessaryn-code-.tar", false},
      {"other.tar.gz", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_snapshot_name(c.name), c.ok) << c.name;
  // Trailing slashes must not matter, or one application would have its snapshots under two
  // spellings of the same folder.
  EXPECT_EQ(snapshot_folder("/opt/shop//"), "/opt/shop/.tessaryn-rollbacks");
  EXPECT_EQ(list_snapshots_command("/opt/shop/").render(), list_snapshots_command("/opt/shop").render());
  // The semicolon stays inside the quotes, so the shell sees one odd unit name and not a second
  // command.
  EXPECT_EQ(service_command("stop", "zom-shop;x").render(), "systemctl stop 'zom-shop;x' 2>/dev/null || true");
}

// A snapshot's name carries the version it holds; names without one (older snapshots) hold none.
TEST(RollbackCommandsTest, SnapshotNamesCarryTheVersionTheyHold) {
  EXPECT_EQ(snapshot_stem("/opt/shop/", "20250102T030405Z", "1.2.3"),
            "/opt/shop/.tessaryn-rollbacks/tessaryn-code-v1.2.3-20250102T030405Z");
  EXPECT_EQ(snapshot_stem("/opt/shop", "20250102T030405Z", std::nullopt),
            "/opt/shop/.tessaryn-rollbacks/tessaryn-code-20250102T030405Z");
  // This text has blanks and a semicolon, so it is no version and the stem falls back to the form
  // without one.
  EXPECT_EQ(snapshot_stem("/opt/shop", "20250102T030405Z", "1.0; rm -rf /"),
            "/opt/shop/.tessaryn-rollbacks/tessaryn-code-20250102T030405Z");
  EXPECT_TRUE(is_snapshot_name("tessaryn-code-v1.2.3-20250102T030405Z.tar.gz"));
  // The "rc-1" rows guard the hard case: a version that ends in a dash and a digit must keep that
  // tail, while a "-1" after the stamp is only a counter and must not leak into the version.
  struct Case {
    std::string name;
    std::optional<std::string> held;
  } cases[] = {
      {"tessaryn-code-v1.2.3-20250102T030405Z.tar.gz", "1.2.3"},
      {"tessaryn-code-v1.2.3-20250102T030405Z-2.tar.gz", "1.2.3"},
      {"tessaryn-code-v2.0.0-rc-1-20250102T030405Z.tar.gz", "2.0.0-rc-1"},
      {"tessaryn-code-v2.0.0-rc-1-20250102T030405Z-1.tar.gz", "2.0.0-rc-1"},
      {"tessaryn-code-vv1.0-20250102T030405Z.tar.gz", "v1.0"},
      {"tessaryn-code-20250102T030405Z.tar.gz", std::nullopt},
      {"tessaryn-code-20250102T030405Z-1.tar.gz", std::nullopt},
      {"tessaryn-code-v1.2.3.tar.gz", std::nullopt},
      {"tessaryn-code-v-20250102T030405Z.tar.gz", std::nullopt},
      {"tessaryn-code-v1 2-20250102T030405Z.tar.gz", std::nullopt},
      {"tessaryn-code-manual.tar.gz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_held_version(c.name), c.held) << c.name;
}

// Compares whole rendered lines, so a change in quoting or in the order of steps shows up here. In
// the restore text, set -e has to come first and tar last.
TEST(RollbackCommandsTest, CommandsAsSent) {
  RemoteLayout l;
  l.web = "/var/www/shop";
  l.zom_dir = "/opt/shop/server/zom";
  std::string snapshot = "/opt/shop/.tessaryn-rollbacks/tessaryn-code-1.tar.gz";
  struct Case {
    std::string got, want;
  } cases[] = {
      {snapshot_exists_command(snapshot).render(), "test -f '/opt/shop/.tessaryn-rollbacks/tessaryn-code-1.tar.gz'"},
      {restore_snapshot_command(snapshot, l).render(),
       "set -e; if [ -d '/var/www/shop' ]; then find '/var/www/shop' -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +; "
       "fi; if [ -d '/opt/shop/server/zom' ]; then find '/opt/shop/server/zom' -mindepth 1 -maxdepth 1 -exec rm -rf "
       "-- {} +; fi; tar -xzf '/opt/shop/.tessaryn-rollbacks/tessaryn-code-1.tar.gz' -C /"},
      {service_command("start", "zom-shop").render(), "systemctl start 'zom-shop' 2>/dev/null || true"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
  // A service name gets quoted, but a verb must be one plain word, so a bad one throws while the
  // command is being built and nothing is run.
  EXPECT_THROW(service_command("stop; reboot", "zom-shop"), std::invalid_argument);
}

// A fake server under a temporary folder: {web}, {zom_dir} with a link into the app's data folder,
// and archives made the way the deploy makes them (paths relative to "/").
class RollbackCommandsRun : public ::testing::Test {
 protected:
  // Builds the layout on disk first and packs it afterwards, so the snapshot holds the "v1" state
  // that the tests later expect to get back.
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the archive check wants root-owned archives";
    layout_.root = (tmp_ / "opt/shop").string();
    layout_.zom_dir = layout_.root + "/server/zom";
    layout_.web = (tmp_ / "www/shop").string();
    data_ = (tmp_ / "lib/shop/data").string();
    sh("mkdir -p " + q(layout_.web + "/assets") + " " + q(layout_.zom_dir) + " " + q(data_) + " " +
       q(layout_.root + "/.tessaryn-rollbacks") + " && echo v1 > " + q(layout_.web + "/index.html") + " && echo a > " +
       q(layout_.web + "/assets/a.js") + " && echo app > " + q(layout_.zom_dir + "/main.py") + " && ln -s " + q(data_) +
       " " + q(layout_.zom_dir + "/data") + " && echo rows > " + q(data_ + "/zom.db"));
    snapshot_ = layout_.root + "/.tessaryn-rollbacks/tessaryn-code-20250102T030405Z.tar.gz";
    sh("tar -czf " + q(snapshot_) + " -C / " + q(rel(layout_.web)) + " " + q(rel(layout_.zom_dir)));
  }

  static std::string q(const std::string& v) { return remote::shell_quote(v); }
  // Drops the leading "/", since the archive is packed with -C / and its members must be relative
  // to that folder.
  static std::string rel(const std::string& p) { return p.substr(1); }
  std::string sh(const std::string& script) { return bash_output(script); }
  // Runs the rendered text through bash, so the quoting is exercised together with the behaviour.
  remote::local_bash::BashRun run(const remote::Command& c) { return run_bash(c.render(), tmp_.path()); }

  testing_support::TempDir tmp_;
  RemoteLayout layout_;
  std::string data_;
  std::string snapshot_;
};

// Follows the order of a real rollback: the snapshot exists, it passes the check, the folders
// change, the restore runs, and then the folders are compared with the packed state.
TEST_F(RollbackCommandsRun, PutsTheSnapshotBackExactlyAndLeavesTheDataAlone) {
  EXPECT_EQ(run(snapshot_exists_command(snapshot_)).status, 0);
  EXPECT_NE(run(snapshot_exists_command(layout_.root + "/.tessaryn-rollbacks/none.tar.gz")).status, 0);
  auto check = run(check_snapshot_command(snapshot_, layout_));
  ASSERT_EQ(check.status, 0) << check.output;

  // A later deploy changed both folders and the data.
  sh("echo v2 > " + q(layout_.web + "/index.html") + " && echo new > " + q(layout_.web + "/new.txt") + " && rm " +
     q(layout_.web + "/assets/a.js") + " && echo later > " + q(layout_.zom_dir + "/later.py") + " && echo more >> " +
     q(data_ + "/zom.db"));
  auto restore = run(restore_snapshot_command(snapshot_, layout_));
  ASSERT_EQ(restore.status, 0) << restore.output;
  // new.txt must be gone and a.js back, which shows that the folder was emptied first; unpacking
  // over the old content would have left new.txt behind.
  EXPECT_EQ(sh("cd " + q(layout_.web) + " && find . | sort && cat index.html"),
            ".\n./assets\n./assets/a.js\n./index.html\nv1\n");
  // readlink proves that "data" came back as a link with its old target and not as a copied
  // folder.
  EXPECT_EQ(sh("cd " + q(layout_.zom_dir) + " && find . | sort && readlink data"),
            ".\n./data\n./main.py\n" + data_ + "\n");
  // The line added after the snapshot survives because rm -rf removes the link without following
  // it, and the archive holds the link and not the rows behind it.
  EXPECT_EQ(sh("cat " + q(data_ + "/zom.db")), "rows\nmore\n") << "the data folder is not touched";

  // The rollback checks its own archive list: a listing of the folder names every snapshot.
  std::string listing = sh(list_snapshots_command(layout_.root + "/").render());
  // The blank before the name and the newline after it show that the name stands whole at the end
  // of its line.
  EXPECT_NE(listing.find(" tessaryn-code-20250102T030405Z.tar.gz\n"), std::string::npos) << listing;
}

// Each refused archive must fail with a message that fits its fault, and a restore that breaks
// while unpacking must not look like a success.
TEST_F(RollbackCommandsRun, RefusedArchivesAreToldApartAndTheRestoreReportsFailure) {
  // A member outside both folders, one climbing out of them, a truncated archive.
  sh("mkdir -p " + q((tmp_ / "src/etc/cron.d").string()) + " && echo x > " + q((tmp_ / "src/etc/cron.d/x").string()));
  // Unpacked at "/", this member would land in /etc/cron.d, outside both application folders.
  std::string outside = layout_.root + "/.tessaryn-rollbacks/tessaryn-code-outside.tar.gz";
  sh("tar -czf " + q(outside) + " -C " + q((tmp_ / "src").string()) + " etc/cron.d/x");
  std::string climbing = layout_.root + "/.tessaryn-rollbacks/tessaryn-code-climb.tar.gz";
  // The transform renames the member while packing, so its stored path starts with the web root
  // and then leaves it through "..". A check on the path prefix alone would accept it. Commas
  // delimit the expression because the paths contain slashes.
  sh("tar -czf " + q(climbing) + " -C / --transform " +
     q("s,^" + rel(layout_.web) + "/index.html," + rel(layout_.web) + "/../../etc/x,") + " " +
     q(rel(layout_.web) + "/index.html"));
  std::string truncated = layout_.root + "/.tessaryn-rollbacks/tessaryn-code-cut.tar.gz";
  // Sixty bytes keep the start of the gzip stream but cut off its end, so the file exists yet
  // cannot be read through.
  sh("head -c 60 " + q(snapshot_) + " > " + q(truncated));

  // The flag says whether the message must name a member: the first two archives are readable and
  // have a bad one, while the cut archive fails as a whole.
  for (const auto& [archive, member] :
       std::vector<std::pair<std::string, bool>>{{outside, true}, {climbing, true}, {truncated, false}}) {
    auto r = run(check_snapshot_command(archive, layout_));
    EXPECT_NE(r.status, 0) << archive;
    EXPECT_NE(r.output.find("Archive check failed: "), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("member ") != std::string::npos, member) << archive << "\n" << r.output;
  }

  // Extraction failures end the command with its status: nothing is ignored.
  auto restore = run(restore_snapshot_command(truncated, layout_));
  // Both folders are already empty when tar fails, so the caller has to learn of it through the
  // exit status.
  EXPECT_NE(restore.status, 0) << restore.output;
}

}  // namespace
}  // namespace zom::deploy_kit
