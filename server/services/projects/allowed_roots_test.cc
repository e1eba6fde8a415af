// The allowed project roots of a self-hosted server: component-wise containment, links resolved.
#include "services/projects/allowed_roots.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::projects {
namespace {

namespace fs = std::filesystem;

TEST(AllowedRoots, ContainmentIsByPathComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true}, {"/a/b/c", "/a/b", true},  {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},  {"/a/b/c", "/a/b/", true}, {"/x", "/", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

TEST(AllowedRoots, HomeAndConfiguredRootsWithLinksResolved) {
  testing_support::TempDir tmp;
  fs::path base = fs::canonical(tmp.path());
  fs::create_directories(base / "home" / "me");
  fs::create_directories(base / "work" / "app");
  fs::create_directories(base / "elsewhere");
  fs::create_symlink(base / "elsewhere", base / "home" / "me" / "escape");
  testing_support::ScopedEnv env({{"HOME", (base / "home" / "me").string()},
                                  {"TESSARYN_ALLOWED_PROJECT_ROOTS", " , " + (base / "work").string() + " ,~/x"}});

  EXPECT_TRUE(is_safe_path(base / "home" / "me" / "proj"));
  EXPECT_TRUE(is_safe_path("~/proj"));
  EXPECT_TRUE(is_safe_path(base / "work" / "app"));
  EXPECT_TRUE(is_safe_path("/opt/app"));
  EXPECT_FALSE(is_safe_path(base / "elsewhere"));
  EXPECT_FALSE(is_safe_path(base / "home" / "me" / "escape" / "proj"));  // a link out of home
  EXPECT_FALSE(is_safe_path(base / "workshop"));
}

}  // namespace
}  // namespace zom::projects
