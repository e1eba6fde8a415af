// The app-type registry: detection over real folders, the priority order of detectors, replacing a
// plugin, and discovery of a real project plugin library (tests/plugins/deploy_plugin_fixture.cc).
#include "services/deploy/app_types.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>

#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;

// Makes each path below `root` ("a/b/" a folder, anything else a file with `content`).
fs::path make_tree(const fs::path& root, const std::vector<std::string>& paths, const std::string& content = "x") {
  fs::create_directories(root);
  for (const auto& p : paths) {
    if (!p.empty() && p.back() == '/') {
      fs::create_directories(root / p);
    } else {
      fs::create_directories((root / p).parent_path());
      testing_support::write_file(root / p, content);
    }
  }
  return root;
}

TEST(AppTypeDetection, BuiltInRulesInTheirOrder) {
  TempDir tmp;
  struct Case {
    std::vector<std::string> tree;
    std::optional<std::string> id;
    std::string name;
  } cases[] = {
      {{"server/zom/", "package.json"}, "zom", "ZOM Framework"},
      {{"package.json", "app.py", "requirements.txt"}, "nodejs", "Node.js"},
      {{"app.py", "requirements.txt"}, "flask", "flask"},
      {{"application.py", "requirements.txt"}, "flask", "flask"},
      {{"app.py"}, std::nullopt, ""},
      {{"manage.py"}, std::nullopt, ""},
      {{"manage.py", "project/settings.py"}, "django", "django"},
      {{"manage.py", "settings.py"}, "django", "django"},
      {{"index.html", "package.json"}, "nodejs", "Node.js"},
      {{"index.html"}, "static", "static"},
      {{"public/index.html"}, "static", "static"},
      {{"dist/"}, "static", "static"},
      {{"dist/", "requirements.txt"}, std::nullopt, ""},
      {{}, std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path folder = make_tree(tmp / ("case" + std::to_string(n++)), c.tree);
    auto got = AppTypes().detect(folder.string(), tmp.path());
    ASSERT_EQ(got.has_value(), c.id.has_value()) << folder;
    if (c.id) {
      EXPECT_EQ(got->id, *c.id) << folder;
      EXPECT_EQ(got->name, c.name) << folder;
    }
  }
  // Django from requirements.txt in any case; the file's other lines do not matter.
  fs::path dj = make_tree(tmp / "dj", {"manage.py"});
  testing_support::write_file(dj / "requirements.txt", "requests==2\nDjAnGo>=4\n");
  EXPECT_EQ(AppTypes().detect(dj.string(), tmp.path())->id, "django");
  // Flask wins over Django for a folder holding both kinds: its detector was registered first.
  fs::path both = make_tree(tmp / "both", {"app.py", "manage.py", "settings.py", "requirements.txt"});
  EXPECT_EQ(AppTypes().detect(both.string(), tmp.path())->id, "flask");
  EXPECT_FALSE(AppTypes().detect((tmp / "missing").string(), tmp.path()));
  EXPECT_FALSE(AppTypes().detect("", tmp.path()));
}

TEST(AppTypeDetection, TildeIsTheHomeFolder) {
  TempDir tmp;
  make_tree(tmp / "proj", {"package.json"});
  auto got = AppTypes().detect("~/proj", tmp.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "nodejs");
}

TEST(AppTypeRegistryTest, PrioritiesStableOrderReplacementAndFailingDetectors) {
  AppTypeRegistry r;
  register_builtins(r);
  EXPECT_EQ(r.detector_order(), (std::vector<std::string>{"zom", "nodejs", "flask", "django", "static"}));
  std::vector<std::string> ids;
  for (const auto& p : r.list_plugins()) ids.push_back(p.id + ":" + std::to_string(p.priority));
  EXPECT_EQ(ids, (std::vector<std::string>{"zom:10", "nodejs:50"}));
  EXPECT_TRUE(r.get_deploy_function("zom"));
  EXPECT_TRUE(r.get_deploy_function("nodejs"));
  EXPECT_FALSE(r.get_plugin("flask"));

  // Two detectors of one id registered later keep their order among the equal priorities of 100.
  r.register_detector([](const fs::path&) -> bool { throw std::runtime_error("broken detector"); }, "rails");
  r.register_detector([](const fs::path& f) { return fs::exists(f / "Gemfile"); }, "rails");
  EXPECT_EQ(r.detector_order(),
            (std::vector<std::string>{"zom", "nodejs", "flask", "django", "static", "rails", "rails"}));
  // A plugin of priority 5 registered after its detector moves the detector ahead of zom.
  r.register_plugin({.id = "rails", .name = "Rails", .priority = 5});
  EXPECT_EQ(r.detector_order(),
            (std::vector<std::string>{"rails", "rails", "zom", "nodejs", "flask", "django", "static"}));

  TempDir tmp;
  fs::path both = make_tree(tmp / "both", {"server/zom/", "Gemfile"});
  auto got = r.detect(both.string(), tmp.path());  // the throwing detector is skipped, the next one decides
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "rails");
  EXPECT_EQ(got->name, "Rails");

  // Replacing a plugin keeps its place in the registration order and re-sorts by its new priority.
  r.register_plugin({.id = "zom", .name = "ZOM Framework", .priority = 1});
  ids.clear();
  for (const auto& p : r.list_plugins()) ids.push_back(p.id + ":" + std::to_string(p.priority));
  EXPECT_EQ(ids, (std::vector<std::string>{"zom:1", "nodejs:50", "rails:5"}));
  EXPECT_EQ(r.detect(both.string(), tmp.path())->id, "zom");
  // A context's registry is untouched by a registry of its own.
  EXPECT_FALSE(AppTypes().get_plugin("rails"));
}

fs::path plugin_library() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {};
  self[n] = '\0';
  return fs::path(self).parent_path().parent_path() / "test-plugins" / "zom_test_deploy_plugin.so";
}

TEST(AppTypeRegistryTest, DiscoveryOffersTheRegistryToProjectPluginLibraries) {
  fs::path lib = plugin_library();
  if (!fs::exists(lib)) GTEST_SKIP() << "plugin library not built: " << lib;
  TempDir tmp;
  fs::path plugins = tmp / "root" / "project_plugins";
  fs::create_directories(plugins);
  fs::copy_file(lib, plugins / "hello.so");
  fs::copy_file(lib, plugins / "test_hello.so");                  // skipped by name
  testing_support::write_file(plugins / "broken.so", "not ELF");  // cannot be loaded: logged, skipped
  testing_support::write_file(plugins / "notes.txt", "ignored");

  AppTypeRegistry r;
  register_builtins(r);
  EXPECT_EQ(discover_plugins(r, tmp / "root"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(r.detector_order().front(), "hello");

  fs::path project = make_tree(tmp / "project", {"server/zom/", "hello.txt"});
  auto got = r.detect(project.string(), tmp.path());
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, "hello");
  EXPECT_EQ(got->name, "Hello App");
  DeployFunction deploy = r.get_deploy_function("hello");
  ASSERT_TRUE(deploy);
  JobSession session(remote::SSHCredentials{.host = "example.test"});
  deploy_kit::DeployOptions options;
  const Paths folders;
  DeployResult result = deploy({session, options, nullptr, Environment{}, folders});
  EXPECT_EQ(result.status, "ok");
  EXPECT_EQ(result.log, (std::vector<std::string>{"hello deployed to example.test"}));

  // A missing folder is no error.
  AppTypeRegistry empty;
  EXPECT_TRUE(discover_plugins(empty, tmp / "nowhere").empty());

  // A context's registry discovers once, and another context's registry is left as it was.
  AppTypes one, other;
  one.discover(tmp / "root");
  one.discover(tmp / "root");
  std::vector<std::string> order = one.detector_order();
  EXPECT_EQ(order.front(), "hello");
  EXPECT_EQ(std::count(order.begin(), order.end(), "hello"), 1);
  EXPECT_FALSE(other.get_plugin("hello"));
  EXPECT_EQ(other.detect(project.string(), tmp.path())->id, "zom");
}

}  // namespace
}  // namespace zom::deploy
