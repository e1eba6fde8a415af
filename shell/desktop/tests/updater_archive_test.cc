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
  ASSERT_EQ(run_shell("/usr/bin/python3 '" + py.string() + "' '" + out.string() + "'").status, 0) << members;
}

// Runs `command` with bash (the checks are bash, as the updaters are).
testing_support::ShellResult run_bash(const TempDir& tmp, const std::string& command) {
  const fs::path script = tmp.path() / "run.sh";
  testing_support::write_file(script, command);
  return run_shell("bash '" + script.string() + "'");
}

TEST(UpdaterArchive, UnsafeMembersAreRefusedBeforeExtraction) {
  TempDir tmp;
  struct Case {
    std::string members;
    std::string refusal;  // empty: accepted
  };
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
    const fs::path into = tmp.path() / ("x" + std::to_string(n++));
    fs::create_directories(into);
    make_archive(archive, c.members);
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
  make_archive(many, "[('f%d' % i, 'f', '') for i in range(5)]");
  auto r = run_bash(tmp, "TESSARYN_ARCHIVE_MAX_MEMBERS=4; . '" SHELL_TESTS_DIR
                         "/../updater/archive_checks.sh'; check_archive '" +
                             many.string() + "'");
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(r.out, "more than 4 members\n");
}

}  // namespace
