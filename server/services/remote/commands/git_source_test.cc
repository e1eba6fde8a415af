// The Git source commands as text, and run by the local bash against real repositories.
#include "services/remote/commands/git_source.h"

#include <gtest/gtest.h>

#include "services/archive/snapshot_tar.h"
#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

namespace fs = std::filesystem;
using local_bash::bash_output;
using local_bash::run_bash;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Plain wrapping without escaping: it suits the temporary paths used here, which must not contain
// a single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// These checks look at rendered text alone, so the paths need not exist.
TEST(GitSourceCommandsTest, ValuesAreQuotedAndRefsNeverReadAsOptions) {
  std::string sync = sync_git_source("/srv/a b/it's", "main").render();
  EXPECT_NE(sync.find("git -c protocol.ext.allow=never -C '/srv/a b/it'\\''s' checkout -q 'main' --"),
            std::string::npos)
      << sync;
  EXPECT_NE(sync.find("pull -q --ff-only origin 'main'"), std::string::npos) << sync;
  // The quoted folder and the bare /.git touch, which makes them a single word for the shell.
  EXPECT_NE(sync.find("[ ! -d '/srv/a b/it'\\''s'/.git ]"), std::string::npos) << sync;

  std::string boot = bootstrap_git_source({"/srv/git", "/opt/p", "/srv/git/x$(id).git", "/opt/p/x"}).render();
  EXPECT_NE(boot.find("'/srv/git/x$(id).git'"), std::string::npos) << boot;
  // Inside quotes the path is followed by a quote, so finding it followed by a space would mean it
  // was written unquoted somewhere.
  EXPECT_EQ(boot.find("x$(id).git "), std::string::npos) << "never bare: " << boot;
  EXPECT_NE(boot.find("echo TESSARYN_BOOTSTRAP_OK"), std::string::npos);

  SnapshotApplyParams p;
  p.archive = "/tmp/job/snapshot.tgz";
  p.scratch = "/tmp/job/tree";
  p.folder = "/srv/app";
  p.branch = "feature/x";
  // The message mixes a quote, backticks and a destructive substitution; it must arrive as one
  // literal word after -m.
  p.message = "it's `done`; $(rm -rf /)";
  p.bot_email = "bot@tessaryn.local";
  p.repo_name = "app";
  p.rsync_excludes = {"node_modules/"};
  std::string commit = apply_snapshot(SnapshotApply::kCommit, p).render();
  EXPECT_NE(commit.find("commit -q -m 'it'\\''s `done`; $(rm -rf /)'"), std::string::npos) << commit;
  EXPECT_NE(commit.find("rsync -a --delete --exclude=.git/ '--exclude=node_modules/' '/tmp/job/tree'/ '/srv/app'/"),
            std::string::npos)
      << commit;
  EXPECT_NE(commit.find("tar --no-same-owner -xzf '/tmp/job/snapshot.tgz'"), std::string::npos) << commit;
  // bare_parents keeps its default here, so the first and last default folders must both show up
  // as conditions.
  EXPECT_NE(commit.find("[ -d '/srv/git/app.git' ]"), std::string::npos) << commit;
  EXPECT_NE(commit.find("[ -d '/home/git/app.git' ]"), std::string::npos) << commit;
}

// A working copy with a bare origin, both on this machine; the archive is a snapshot of `member`.
class SnapshotApplyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The starting state: origin's main holds .gitignore and old.txt, while .env and node_modules
    // exist in the working copy but are ignored. The author is passed with -c for this one commit,
    // so the repository keeps no identity and the bot's has to be filled in later.
    bash_output("set -e; git init -q --bare -b main " + q(bare) + "; git clone -q " + q(bare) + " " + q(work) +
                " 2>/dev/null; cd " + q(work) +
                "; git checkout -qb main; mkdir -p node_modules/x; echo keep > .env;"
                " echo dep > node_modules/x/i.js; echo old > old.txt; printf '.env\\nnode_modules/\\n' > .gitignore;"
                " git add -A; git -c user.name=D -c user.email=d@x.test commit -qm first; git push -q origin main");
    // The snapshot lacks old.txt, .env and node_modules: the first must disappear from the working
    // copy, the other two must survive.
    write_file(member / "new.txt", "new\n");
    write_file(member / ".gitignore", ".env\nnode_modules/\n");
    write_file(member / "run.sh", "#!/bin/sh\n");
    fs::permissions(member / "run.sh", fs::perms(0755));
  }
  SnapshotApplyParams params(const fs::path& folder) {
    SnapshotApplyParams p;
    // The archive is built anew on each call, so changes a test makes to the member folder
    // beforehand are part of the next snapshot.
    p.archive = archive::build_snapshot_tar(member, Paths{}, dir.path()).string();
    p.scratch = (dir / "job/tree").string();
    p.folder = folder.string();
    p.branch = "main";
    p.message = "sync from member";
    p.bot_email = "bot@tessaryn.local";
    p.repo_name = "app";
    p.rsync_excludes = archive::snapshot_rsync_excludes();
    p.add_exclusions = {":(exclude,glob,icase)**/.env"};
    // The first parent does not exist, so the lookup has to move on to the second, which holds
    // app.git.
    p.bare_parents = {(dir / "none").string(), (dir / "srv").string()};
    return p;
  }
  // The script with this test's own HOME: the global safe.directory list is the test's.
  local_bash::BashRun run(const Command& c) {
    // With HOME in the temporary folder, the developer's own global identity cannot take the place
    // of the bot's either.
    return run_bash("export HOME=" + q(dir.path()) + "\n" + c.render(), dir.path());
  }
  std::string git(const fs::path& repo, const std::string& args) {
    return bash_output("git -C " + q(repo) + " " + args);
  }

  // Members are initialised in the order they are declared, so dir has to stay ahead of the paths
  // derived from it.
  TempDir dir;
  fs::path bare = dir / "srv/app.git", work = dir / "work/app", member = dir / "member";
};

TEST_F(SnapshotApplyTest, CommitMirrorsPushesAndLeavesWhatSnapshotsOmit) {
  // Both kinds work on the same copy in turn. The bridge round finds the snapshot already
  // committed, so it must get through pull and push without a new commit and leave the same
  // result.
  for (SnapshotApply kind : {SnapshotApply::kCommit, SnapshotApply::kBridge}) {
    SCOPED_TRACE(kind == SnapshotApply::kCommit ? "commit" : "bridge");
    auto r = run(apply_snapshot(kind, params(work)));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(git(bare, "ls-tree -r --name-only main"), ".gitignore\nnew.txt\nrun.sh\n");
    // The bot is the author because neither the repository nor the test's HOME has an identity.
    EXPECT_EQ(git(bare, "log -1 --format=%s%n%an main"), "sync from member\nTessaryn Bot\n");
    EXPECT_EQ(read_file(work / ".env"), "keep\n") << "left out of snapshots: neither copied nor deleted";
    EXPECT_EQ(read_file(work / "node_modules/x/i.js"), "dep\n");
    // The deletion comes from rsync; the cp fallback would leave old.txt in place, so this check
    // needs rsync on the machine.
    EXPECT_FALSE(fs::exists(work / "old.txt"));
    EXPECT_NE(r.output.find(git(work, "rev-parse --short HEAD")), std::string::npos);
  }
  // Nothing changed: no new commit, HEAD printed.
  std::string before = git(bare, "rev-parse main");
  ASSERT_EQ(run(apply_snapshot(SnapshotApply::kCommit, params(work))).status, 0);
  // Comparing full ids on the bare side shows that no empty commit was made or pushed.
  EXPECT_EQ(git(bare, "rev-parse main"), before);
}

TEST_F(SnapshotApplyTest, WithoutGitTheCommitMemberClonesAKnownBareRepositoryOrStartsOne) {
  // "app" names the bare repository found in the second known parent: cloned, committed, pushed.
  fs::path fresh = dir / "work2/app";
  // The folder does not exist yet. The clone brings old.txt along, and the mirror removes it again
  // before the commit.
  auto r = run(apply_snapshot(SnapshotApply::kCommit, params(fresh)));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(git(bare, "ls-tree -r --name-only main"), ".gitignore\nnew.txt\nrun.sh\n");

  // No known bare repository: a local repository, committed, nothing pushed.
  fs::path alone = dir / "work3/solo";
  SnapshotApplyParams p = params(alone);
  // No parent holds solo.git, so each condition fails and the innermost branch, a fresh
  // repository, is taken.
  p.repo_name = "solo";
  r = run(apply_snapshot(SnapshotApply::kCommit, p));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(git(alone, "log --format=%s"), "sync from member\n");
  // With no remote, the step that pulls and pushes is skipped, and the script still succeeds.
  EXPECT_EQ(git(alone, "remote"), "");
  // A secrets file the snapshot rules leave out is never staged, even without an ignore line for it.
  write_file(alone / ".env", "SECRET=1\n");
  // The empty .gitignore replaces the one in the working copy, so git no longer ignores .env; the
  // pathspec exclusion is all that keeps it out of the index.
  write_file(member / ".gitignore", "");
  // params names "app" again, but this folder has its .git by now, so the bare repository is not
  // looked for and no origin appears.
  r = run(apply_snapshot(SnapshotApply::kCommit, params(alone)));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(git(alone, "ls-files"), ".gitignore\nnew.txt\nrun.sh\n");
  // The rsync exclusion is what keeps the file on disk, as the snapshot does not contain it.
  EXPECT_EQ(read_file(alone / ".env"), "SECRET=1\n");
  // The full mode is accepted, and so is the owner's execute bit alone, since a umask may have
  // taken other bits away.
  EXPECT_TRUE(fs::status(alone / "run.sh").permissions() == fs::perms(0755) ||
              (fs::status(alone / "run.sh").permissions() & fs::perms::owner_exec) != fs::perms::none);

  // The bridge member refuses a folder without .git.
  r = run(apply_snapshot(SnapshotApply::kBridge, params(dir / "work4/app")));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Folder is not a git repository or permission denied: "), std::string::npos) << r.output;
  // The refusal comes before the mirror step, so not even an empty folder is left behind.
  EXPECT_FALSE(fs::exists(dir / "work4/app"));
}

// Provisioning creates a system user and runs as root here: it is run on the target host only.
TEST_F(SnapshotApplyTest, SyncPullsTheBranchAndRefusesAFolderWithoutGit) {
  // A second clone pushes a commit the working copy does not have, so the sync has something to
  // pull.
  bash_output("set -e; git clone -q " + q(bare) + " " + q(dir / "other") + " 2>/dev/null; cd " + q(dir / "other") +
              "; echo more > more.txt; git add -A; git -c user.name=D -c user.email=d@x.test commit -qm more;"
              " git push -q origin main");
  auto r = run(sync_git_source(work.string(), "main"));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(read_file(work / "more.txt"), "more\n");
  EXPECT_NE(r.output.find(git(work, "rev-parse --short HEAD")), std::string::npos);
  // The member folder exists but has no .git, so the failure comes from the repository test and
  // not from a missing path.
  r = run(sync_git_source(member.string(), "main"));
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("Folder is not a git repository or permission denied: " + member.string()), std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace zom::remote::commands
