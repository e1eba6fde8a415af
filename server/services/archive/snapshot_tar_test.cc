// Source snapshots read back by GNU tar: what they leave out, links and modes, the temporary file.
#include "services/archive/snapshot_tar.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/testing.h"

namespace zom::archive {
namespace {

namespace fs = std::filesystem;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// Sorting by byte value makes the result independent of the order in the archive and of the
// machine's locale.
std::string listing(const fs::path& tgz) {
  auto r = run_shell("tar -tzf '" + tgz.string() + "' | LC_ALL=C sort");
  EXPECT_EQ(r.status, 0) << r.out;
  return r.out;
}

TEST(SnapshotTarTest, LeavesOutVersionControlDependenciesSecretsDatabasesAndData) {
  TempDir tmp;
  fs::path p = tmp / "project";
  for (const char* f : {".git/config", "node_modules/x/index.js", ".env", ".env.local", "app.db",
                        "server/zom/data/x.json", "web/storage/a.png", "src/main.ts"})
    write_file(p / f, "x");
  fs::path out = build_snapshot_tar(p, Paths{}, tmp.path());
  // Only the excluded entry goes, not its parents: "server/zom/" and "web/" remain as empty
  // folders after "data" and "storage" are left out.
  EXPECT_EQ(listing(out), "./\n./server/\n./server/zom/\n./src/\n./src/main.ts\n./web/\n");
  EXPECT_EQ(out.parent_path(), tmp.path());
  EXPECT_EQ(out.filename().string().rfind("tessaryn-snapshot-", 0), 0u);
  EXPECT_EQ(out.extension(), ".tgz");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Folder names match in exact case, so "uploads" is left out and "Storage" stays, while file names
// are compared in lower case (".ENV"). Backend paths count only from the root, which keeps
// "a/server/zom/data/x", and must end at a slash or the end of the path, which keeps
// "server/zom/database.ts".
TEST(SnapshotTarTest, RulesByComponentAndLowerCaseBaseName) {
  struct Case {
    const char* relative;
    bool left_out;
  } cases[] = {
      {".ENV", true},
      {"a/.Env.production", true},
      {"x.SQLite3", true},
      {"db/x.db-wal", true},
      {"a/__pycache__/m", true},
      {".DS_Store", true},
      {"x/.tessaryn-rollback", true},
      {"project_plugins/p.so", true},
      {"uploads/a", true},
      {"server/zom/data", true},
      {"Storage/a.png", false},
      {"environment.ts", false},
      {".envrc", false},
      {"notes.db.txt", false},
      {"a/server/zom/data/x", false},
      {"server/zom/database.ts", false},
      {"src/main.ts", false},
  };
  for (const auto& c : cases) EXPECT_EQ(snapshot_leaves_out(c.relative), c.left_out) << c.relative;
}

TEST(SnapshotTarTest, KeepsModesAndLinksAsLinksAndSkipsSpecialFiles) {
  TempDir tmp;
  fs::path p = tmp / "p";
  write_file(p / "run.sh", "#!/bin/sh\n");
  ::chmod((p / "run.sh").c_str(), 0755);
  fs::create_symlink("run.sh", p / "start");
  fs::create_symlink("/etc/passwd", p / "outside");
  ASSERT_EQ(::mkfifo((p / "pipe").c_str(), 0600), 0);
  int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::string sp = (p / "sock").string();
  // The address was zeroed and one byte is held back, so the path stays null-terminated.
  std::strncpy(addr.sun_path, sp.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  fs::path out = build_snapshot_tar(p, Paths{}, tmp.path());
  ::close(sock);
  // Fields 6 to 8 are the name, the arrow and the link's target; owner, size and time are dropped.
  // Entries that are no links have two empty fields, hence the two trailing spaces expected below.
  auto r = run_shell("tar -tvzf '" + out.string() + "' | awk '{print $1, $6, $7, $8}' | LC_ALL=C sort -k2");
  EXPECT_EQ(r.out,
            "drwxr-xr-x ./  \n"
            "lrwxrwxrwx ./outside -> /etc/passwd\n"
            "-rwxr-xr-x ./run.sh  \n"
            "lrwxrwxrwx ./start -> run.sh\n");
}

// The temporary file is created before the folder is read, so an empty directory afterwards shows
// that the failure path removed it.
TEST(SnapshotTarTest, AMissingFolderRaisesAndLeavesNoFile) {
  TempDir tmp;
  EXPECT_THROW(build_snapshot_tar(tmp / "nope", Paths{}, tmp.path()), std::runtime_error);
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

}  // namespace
}  // namespace zom::archive
