// The workspace-root allow-list: how entries become roots, which are skipped, and when the default
// roots join.
#include "services/roots/allowed_roots.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::roots {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// A plain copy of a root with the path as text, so whole lists can be compared with one EXPECT_EQ.
struct Listed {
  std::string path, name, kind;
  bool operator==(const Listed&) const = default;
};

// GoogleTest finds this operator through the namespace of Listed and uses it to print readable
// lists when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Listed& l) {
  return os << "{" << l.path << ", " << l.name << ", " << l.kind << "}";
}

class AllowedRootsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d :
         {"host/workspace", "host/storage", "files", "apps/workspace/workspace", "data/Storage/x", "plain"})
      fs::create_directories(tmp / d);
  }

  // Runs configure() and reads the result back in list order, so the expected lists check order as
  // well as content. A second call in one test replaces the first list.
  std::vector<Listed> configured(const std::vector<std::string>& entries) {
    roots.configure(entries, env, tmp / "home");
    std::vector<Listed> out;
    for (const auto& r : roots.list()) out.push_back({r.path.string(), r.name, r.kind});
    return out;
  }
  // Expected paths need their links resolved, as the stored ones are, because the temporary folder
  // may itself lie behind a link. The folder must exist, since canonical() throws otherwise.
  std::string at(const std::string& rel) { return fs::canonical(tmp / rel).string(); }

  // Declared before env, whose initializer reads it; members are initialized in declaration order.
  TempDir tmp;
  // The settings start-up reads: the host project root of a container layout, no storage base.
  Environment env = [this] {
    Environment e;
    e.host_project_root = (tmp / "host").string();
    return e;
  }();
  AllowedRoots roots;
};

TEST_F(AllowedRootsTest, EntriesBecomeRootsAndDefaultsFillMissingKinds) {
  // Two cases rest on relative paths. "workspace: /x" keeps its blank, so the path starts with a
  // space, is looked up under the working directory and is not found. "cache:/x" stays whole for
  // the same result, and both defaults then join.
  struct Case {
    const char* what;
    std::vector<std::string> entries;
    std::vector<Listed> want;
  } cases[] = {
      {"labelled storage entry; the default workspace joins, the default storage does not",
       {"storage:" + (tmp / "files").string() + "|Files"},
       {{at("files"), "Files", "storage"}, {at("host/workspace"), "workspace", "workspace"}}},
      {"kind from a path component named storage in any case; a blank label keeps the folder name",
       {(tmp / "data/Storage/x").string() + "| "},
       {{at("data/Storage/x"), "x", "storage"}, {at("host/workspace"), "workspace", "workspace"}}},
      {"a workspace folder holding another workspace folder lists the inner one",
       {"workspace:" + (tmp / "apps/workspace").string()},
       {{at("apps/workspace/workspace"), "workspace", "workspace"}, {at("host/storage"), "storage", "storage"}}},
      {"missing folders, empty entries, a blank after the colon and repeats are skipped; the first stays",
       {"", "  ", (tmp / "gone").string(), "workspace: " + (tmp / "plain").string(),
        (tmp / "plain").string() + "|First", "storage:" + (tmp / "plain").string() + "|Second"},
       {{at("plain"), "First", "workspace"}, {at("host/storage"), "storage", "storage"}}},
      {"an unknown kind is part of the path",
       {"cache:" + (tmp / "plain").string()},
       {{at("host/workspace"), "workspace", "workspace"}, {at("host/storage"), "storage", "storage"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(configured(c.entries), c.want) << c.what;
}

TEST_F(AllowedRootsTest, StorageBaseVariableNamesTheDefaultStorageRoot) {
  env.storage_base = (tmp / "files").string();
  EXPECT_EQ(configured({}),
            (std::vector<Listed>{{at("host/workspace"), "workspace", "workspace"}, {at("files"), "files", "storage"}}));
  // With the host folders and the storage base gone, neither default passes the directory check,
  // and the list from the previous call must not linger.
  fs::remove_all(tmp / "host");
  fs::remove_all(tmp / "files");
  EXPECT_TRUE(configured({"/app/storage-that-is-not-here"}).empty()) << "defaults only when they exist";
}

TEST_F(AllowedRootsTest, ContainmentIsByPathComponents) {
  configured({"storage:" + (tmp / "files").string()});
  fs::path files = fs::canonical(tmp / "files");
  EXPECT_TRUE(roots.root_holding(files));
  EXPECT_TRUE(roots.root_holding(files / "a" / "b"));
  // A plain text prefix test would accept this sibling, because its name begins with the root's
  // full path.
  EXPECT_FALSE(roots.root_holding(fs::path(files.string() + "-other")));
  EXPECT_FALSE(roots.root_holding(files.parent_path()));
  EXPECT_TRUE(roots.find_root(files));
  EXPECT_FALSE(roots.find_root(files / "a")) << "a folder inside a root is not a root";
}

}  // namespace
}  // namespace zom::roots
