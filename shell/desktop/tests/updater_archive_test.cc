// The updaters' archive checks (shell/desktop/updater/archive_checks.sh) against crafted archives:
// every unsafe member is refused before anything is extracted.
#include <gtest/gtest.h>

#include "shell_test_support.h"

namespace {

namespace fs = std::filesystem;
using testing_support::run_shell;
using testing_support::TempDir;

// Builds a gzip tar with Python's tarfile from a list of members: (name, kind, link target).
void make_archive(const fs::path& out, const std::string& members) {
  // The members text is pasted in as a Python expression, so a list literal and a list
  // comprehension both work. Each header is built from its tuple alone, with no file on disk
  // behind it. A file gets the single byte x; the other kinds have size 0.
  const std::string script =
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "for name, kind, target in " +
      members +
      ":\n"
      "    i = tarfile.TarInfo(name)\n"
      "    i.type = {'f': tarfile.REGTYPE, 'd': tarfile.DIRTYPE, 'l': tarfile.SYMTYPE, 'h': tarfile.LNKTYPE,\n"
      "              'c': tarfile.CHRTYPE, 'p': tarfile.FIFOTYPE}[kind]\n"
      "    i.linkname = target\n"
      "    data = b'x' if kind == 'f' else b''\n"
      "    i.size = len(data)\n"
      "    i.mode = 0o755 if kind == 'd' else 0o644\n"
      "    t.addfile(i, io.BytesIO(data) if data else None)\n"
      "t.close()\n";
  const fs::path py = out.string() + ".py";
  testing_support::write_file(py, script);
  // ASSERT_EQ returns from this helper only, so after a failure here the calling test still runs
  // on. The paths stand in single quotes and so must not contain one.
  ASSERT_EQ(run_shell("/usr/bin/python3 '" + py.string() + "' '" + out.string() + "'").status, 0) << members;
}

// Runs `command` with bash (the checks are bash, as the updaters are).
testing_support::ShellResult run_bash(const TempDir& tmp, const std::string& command) {
  // The command goes through a file, so its own single quotes need no second layer of quoting. The
  // name is the same on each call, so commands sharing a TempDir must not overlap.
  const fs::path script = tmp.path() / "run.sh";
  testing_support::write_file(script, command);
  return run_shell("bash '" + script.string() + "'");
}

TEST(UpdaterArchive, UnsafeMembersAreRefusedBeforeExtraction) {
  TempDir tmp;
  struct Case {
    std::string members;
    // Otherwise the text the output must begin with; whatever follows it is not compared.
    std::string refusal;  // empty: accepted
  };
  // The accepted case lists app/backend/x with no entry for app/backend, so a missing parent entry
  // is no ground for refusal. The link to inside is refused just like the one to /etc/passwd: the
  // kind decides, not the target. The names app/f and ./app/f differ as text but mean one path, so
  // the second counts as repeated.
  const std::vector<Case> cases = {
      {"[('app/', 'd', ''), ('app/tessaryn', 'f', ''), ('app/backend/x', 'f', '')]", ""},
      {"[('/etc/evil', 'f', '')]", "absolute member: /etc/evil"},
      {"[('app/../../evil', 'f', '')]", "member leaves the tree: app/../../evil"},
      {"[('..', 'd', '')]", "member leaves the tree: .."},
      {"[('app/l', 'l', '/etc/passwd')]", "link member"},
      {"[('app/l', 'l', 'inside')]", "link member"},
      {"[('app/f', 'f', ''), ('app/h', 'h', 'app/f')]", "link member"},
      {"[('app/dev', 'c', '')]", "special member"},
      {"[('app/fifo', 'p', '')]", "special member"},
      {"[('app/f', 'f', ''), ('./app/f', 'f', '')]", "repeated member: ./app/f"},
      {"[('app/.git/config', 'f', '')]", "member inside .git: app/.git/config"},
      {"[('.git', 'd', '')]", "member inside .git: .git"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path archive = tmp.path() / ("a" + std::to_string(n) + ".tar.gz");
    // The increment sits in the second use of n, so archive and folder share a number: a0.tar.gz
    // goes with x0, a1.tar.gz with x1. A fresh folder for each case keeps the emptiness check
    // below meaningful.
    const fs::path into = tmp.path() / ("x" + std::to_string(n++));
    fs::create_directories(into);
    make_archive(archive, c.members);
    // The checks are sourced, so extract_archive is called in the same bash, and its status, as
    // that of the last command, becomes the script's.
    auto r = run_bash(tmp, ". '" SHELL_TESTS_DIR "/../updater/archive_checks.sh'; extract_archive '" +
                               archive.string() + "' '" + into.string() + "'");
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 0) << c.members << ": " << r.out;
      EXPECT_TRUE(fs::is_regular_file(into / "app/tessaryn"));
    } else {
      EXPECT_NE(r.status, 0) << c.members;
      EXPECT_EQ(r.out.rfind(c.refusal, 0), 0u) << c.members << ": " << r.out;
      EXPECT_TRUE(testing_support::list_folder(into).empty()) << c.members << ": extracted before refusing";
    }
  }
  // A cap on the member count.
  const fs::path many = tmp.path() / "many.tar.gz";
  // The comprehension gives f0 to f4: five plain files, one over the cap of 4, with nothing else
  // about them to refuse.
  make_archive(many, "[('f%d' % i, 'f', '') for i in range(5)]");
  // The cap is set before the checks are sourced, so it is there whether they read it on loading
  // or on the call.
  auto r = run_bash(tmp, "TESSARYN_ARCHIVE_MAX_MEMBERS=4; . '" SHELL_TESTS_DIR
                         "/../updater/archive_checks.sh'; check_archive '" +
                             many.string() + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "more than 4 members\n");
}

}  // namespace

namespace {

// The source-tree updater on a throwaway checkout: new files land, .git and files the archive does
// not hold stay, and an archive with a member inside .git changes nothing.
TEST(UpdaterArchive, SourceTreeUpdaterAppliesOverTheCheckoutAndLeavesGitAlone) {
  TempDir tmp;
  const fs::path root = tmp.path() / "checkout";
  testing_support::write_file(root / "server/app/main.cc", "old main\n");
  testing_support::write_file(root / "kept.txt", "mine\n");
  testing_support::write_file(root / ".git/HEAD", "ref: refs/heads/main\n");
  testing_support::write_file(root / "shell/desktop/updater/archive_checks.sh",
                              testing_support::read_file(SHELL_TESTS_DIR "/../updater/archive_checks.sh"));
  const fs::path updater = fs::path(SHELL_TESTS_DIR) / "../../../scripts/tessaryn-updater.sh";

  const fs::path src = tmp.path() / "src/tessaryn-9.9.9";
  testing_support::write_file(src / "server/app/main.cc", "new main\n");
  testing_support::write_file(src / "docs/new.md", "new\n");
  // Packed before .git/HEAD is added to src, so .git is what sets the two archives apart. Both
  // hold the new main.cc, which makes an old main.cc after the refused run a sign that the archive
  // was not applied.
  ASSERT_EQ(run_shell("tar -czf '" + (tmp.path() / "good.tar.gz").string() + "' -C '" + src.parent_path().string() +
                      "' tessaryn-9.9.9")
                .status,
            0);
  testing_support::write_file(src / ".git/HEAD", "ref: refs/heads/evil\n");
  ASSERT_EQ(run_shell("tar -czf '" + (tmp.path() / "git.tar.gz").string() + "' -C '" + src.parent_path().string() +
                      "' tessaryn-9.9.9")
                .status,
            0);

  // The shell that asked has ended: its pid is one of a process already waited for.
  const auto ended = run_shell("sh -c 'echo $$'");
  const std::string pid = ended.out.substr(0, ended.out.find('\n'));

  // The refused run comes first, while main.cc still has its old text; once the good archive is
  // applied, that text could no longer show a refusal.
  auto refused = run_shell("bash '" + updater.string() + "' '" + root.string() + "' '" +
                           (tmp.path() / "git.tar.gz").string() + "' " + pid);
  EXPECT_NE(refused.status, 0);
  EXPECT_EQ(testing_support::read_file(root / "server/app/main.cc"), "old main\n");
  EXPECT_EQ(testing_support::read_file(root / ".git/HEAD"), "ref: refs/heads/main\n");
  const std::string log = testing_support::read_file(root / ".tessaryn-updates/updater.log");
  EXPECT_NE(log.find("archive refused: member inside .git: tessaryn-9.9.9/.git"), std::string::npos) << log;

  auto applied = run_shell("bash '" + updater.string() + "' '" + root.string() + "' '" +
                           (tmp.path() / "good.tar.gz").string() + "' " + pid);
  EXPECT_EQ(applied.status, 0) << testing_support::read_file(root / ".tessaryn-updates/updater.log");
  // The archive's top folder is dropped on the way: tessaryn-9.9.9/server/app/main.cc lands at
  // server/app/main.cc of the checkout.
  EXPECT_EQ(testing_support::read_file(root / "server/app/main.cc"), "new main\n");
  EXPECT_EQ(testing_support::read_file(root / "docs/new.md"), "new\n");
  EXPECT_EQ(testing_support::read_file(root / "kept.txt"), "mine\n");
  EXPECT_EQ(testing_support::read_file(root / ".git/HEAD"), "ref: refs/heads/main\n");
  EXPECT_FALSE(fs::exists(tmp.path() / "good.tar.gz")) << "the applied archive is left in place";
  // No staging folder is left beside the checkout.
  for (const auto& name : testing_support::list_folder(tmp.path()))
    EXPECT_EQ(name.rfind(".tessaryn-update.", 0), std::string::npos) << name;
}

}  // namespace
