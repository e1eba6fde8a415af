// The allowed project roots of a self-hosted server: links resolved before containment.
#include "services/projects/allowed_roots.h"

#include <gtest/gtest.h>

#include "base/environment.h"
#include "support/testing.h"

namespace zom::projects {
namespace {

namespace fs = std::filesystem;

TEST(AllowedRoots, HomeAndConfiguredRootsWithLinksResolved) {
  // The refusals expected below need a temporary folder outside the built-in roots such as /home
  // and /srv; inside one, every path under it would be allowed.
  testing_support::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "home" / "me");
  fs::create_directories(base / "work" / "app");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", base / "home" / "me" / "escape");
  // "~" is the home folder handed in.
  const fs::path home = base / "home" / "me";
  Environment settings;
  // One setting covers three cases: a blank entry, an entry with spaces around it, and one that
  // starts with "~".
  settings.allowed_project_roots = ", " + (base / "work").string() + " ,~/x";

  EXPECT_TRUE(is_safe_path(settings, home, base / "home" / "me" / "proj"));
  EXPECT_TRUE(is_safe_path(settings, home, "~/proj"));
  EXPECT_TRUE(is_safe_path(settings, home, base / "work" / "app"));
  EXPECT_TRUE(is_safe_path(settings, home, "/opt/app"));
  EXPECT_FALSE(is_safe_path(settings, home, base / "elsewhere"));
  EXPECT_FALSE(is_safe_path(settings, home, base / "home" / "me" / "escape" / "proj"));  // a link out of home
  // Shares the leading text "work" with a configured root but is another folder, so a plain prefix
  // comparison would wrongly admit it.
  EXPECT_FALSE(is_safe_path(settings, home, base / "workshop"));
}

// A project folder must also keep clear of the backend's own folders, in both directions.
TEST(AllowedRoots, ProjectFoldersKeepClearOfTheBackendsOwnFolders) {
  testing_support::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "roots" / "backend" / "data");
  fs::create_symlink(base / "roots" / "backend", base / "roots" / "alias");
  Environment settings;
  settings.allowed_project_roots = (base / "roots").string();
  // The state folder is never created, so this entry also covers an own folder that does not exist
  // yet.
  const std::vector<fs::path> own = {base / "roots" / "backend", base / "roots" / "state" / "deploy_data"};
  struct Case {
    fs::path folder;
    bool allowed;
  };
  // The alias case is refused because the link leads into backend. The folders state and roots are
  // refused for holding an own folder, and outside because it lies in no allowed root.
  const Case cases[] = {
      {base / "roots" / "shop", true},
      {base / "roots" / "backend-shop", true},
      {base / "roots" / "backend" / "data" / "x", false},
      {base / "roots" / "alias" / "x", false},
      {base / "roots" / "state", false},
      {base / "roots", false},
      {base / "outside", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_allowed_project_folder(settings, base / "home", c.folder, own), c.allowed) << c.folder;
}

}  // namespace
}  // namespace zom::projects
