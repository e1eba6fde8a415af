// The workspace-root routes from outside: the configured list, and browsing inside one root only.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::admin_workspaces {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::TempDir;

// Root paths go into a query string, where characters such as "&" or a space would otherwise
// change its meaning.
std::string encode(const std::string& v) { return httplib::detail::encode_query_param(v); }

// Builds one root holding folders, a hidden folder, a file and a link leading out, then checks the
// listing, two levels of browsing and the refusals against the same tree.
TEST(WorkspaceRoots, ListsTheRootsAndBrowsesFoldersInsideOneOnly) {
  TempDir tmp;
  fs::path files = tmp / "files";
  for (const char* d : {"b", "A", ".hidden", "c/deeper"}) fs::create_directories(files / d);
  testing_support::write_file(files / "readme.txt", "not a folder");
  // "c/up" lies inside the root by its text but leads to the root's parent, so only a check that
  // resolves links can refuse it.
  fs::create_directory_symlink(tmp.path(), files / "c" / "up");
  BackendOptions o;
  // The setting reads kind, ":", path, "|", name; the expected answer below splits it into
  // "storage", the path and "Files".
  o.env["ZOM_WORKSPACE_ROOTS"] = "storage:" + files.string() + "|Files";
  o.env["ZOM_HOST_PROJECT_ROOT"] = (tmp / "host").string();
  Backend b(o);
  auto [admin, id] = testing_support::new_account(b, "root@example.com");
  // The temporary folder may itself be reached through a link, and the routes answer with resolved
  // paths.
  std::string root = fs::canonical(files).string();

  JsonAnswer roots = admin.get("/admin/workspaces/roots");
  ASSERT_EQ(roots.status, 200) << roots.raw;
  EXPECT_EQ(roots.body["data"], json::array({{{"path", root}, {"name", "Files"}, {"kind", "storage"}}}));

  JsonAnswer top = admin.get("/admin/workspaces/browse?root=" + encode(root));
  ASSERT_EQ(top.status, 200) << top.raw;
  EXPECT_EQ(top.body["data"]["root"], root);
  EXPECT_EQ(top.body["data"]["path"], "");
  std::vector<std::string> names;
  for (const auto& e : top.body["data"]["entries"]) names.push_back(e["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", ".hidden"})) << "folders only, hidden ones last";

  JsonAnswer inner = admin.get("/admin/workspaces/browse?root=" + encode(root) + "&path=c");
  ASSERT_EQ(inner.status, 200) << inner.raw;
  // The link "up" points to a folder and may be listed too; "deeper" sorts before it, so index 0
  // is certain.
  EXPECT_EQ(inner.body["data"]["entries"][0], json({{"name", "deeper"}, {"path", "c/deeper"}, {"type", "directory"}}));

  // The first two rows show that a root must match exactly: neither a subfolder of a root nor its
  // parent is accepted. The others cover a missing root, both ways out of a root, a file and a
  // missing folder.
  struct Refusal {
    std::string query;
    int status;
    std::string error;
  } refusals[] = {
      {"root=" + encode(root + "/c"), 400, "Workspace root is not in allowlist"},
      {"root=" + encode(tmp.path().string()), 400, "Workspace root is not in allowlist"},
      {"root=" + encode(root + "/nope"), 404, "Workspace root not found"},
      {"root=" + encode(root) + "&path=..", 400, "Path escapes workspace root"},
      {"root=" + encode(root) + "&path=c/up", 400, "Path escapes workspace root"},
      {"root=" + encode(root) + "&path=readme.txt", 404, "Directory not found"},
      {"root=" + encode(root) + "&path=missing", 404, "Directory not found"},
  };
  for (const auto& r : refusals) {
    JsonAnswer a = admin.get("/admin/workspaces/browse?" + r.query);
    EXPECT_EQ(a.status, r.status) << r.query << ": " << a.raw;
    EXPECT_EQ(a.error(), r.error) << r.query;
  }
  // A caller that never signed in is stopped with 401.
  EXPECT_EQ(testing_support::JsonCaller{&b}.get("/admin/workspaces/roots").status, 401);
}

TEST(WorkspaceRoots, BrowsingWithoutRootsIsAServerSettingProblem) {
  TempDir tmp;
  BackendOptions o;
  // The configured folder is never created, so the list of roots ends up empty.
  o.env["ZOM_WORKSPACE_ROOTS"] = (tmp / "not-there").string();
  o.env["ZOM_HOST_PROJECT_ROOT"] = (tmp / "host").string();
  o.env["ZOM_DEFAULT_STORAGE_BASE"] = std::nullopt;
  Backend b(o);
  auto [admin, id] = testing_support::new_account(b, "root@example.com");
  EXPECT_EQ(admin.get("/admin/workspaces/roots").body["data"], json::array());
  // "/" does exist, so a 500 here proves that the check for an empty list runs before the
  // requested root is looked at.
  JsonAnswer a = admin.get("/admin/workspaces/browse?root=/");
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.error(), "Workspace roots not configured");
}

}  // namespace
}  // namespace zom::admin_workspaces
