// App-type detection on folders laid out on disk: the built-in rules and their order, and what a
// registered plugin changes.
#include "features/deploy/app_types.h"

#include <gtest/gtest.h>

#include "support/testing.h"

namespace zom::deploy {
namespace {

using testing_support::TempDir;

// Each row lays out a fresh folder and asks the process-wide registry, so it covers both the
// single rules and the order between them. Rows with two plausible answers matter most:
// package.json beside app.py and requirements.txt gives nodejs, since priority 50 runs before
// flask's 100.
TEST(AppTypes, BuiltInDetectionTable) {
  struct Case {
    std::vector<std::string> files;  // "x/" makes a folder
    std::optional<std::string> id;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {{"server/zom/", "package.json"}, "zom", "ZOM Framework"},
      {{"package.json", "app.py", "requirements.txt"}, "nodejs", "Node.js"},
      {{"app.py", "requirements.txt"}, "flask", "flask"},
      {{"application.py", "requirements.txt"}, "flask", "flask"},
      {{"manage.py"}, std::nullopt, std::nullopt},
      {{"manage.py", "project/settings.py"}, "django", "django"},
      {{"manage.py", "settings.py"}, "django", "django"},
      {{"index.html", "package.json"}, "nodejs", "Node.js"},
      {{"index.html"}, "static", "static"},
      {{"public/index.html"}, "static", "static"},
      {{"dist/"}, "static", "static"},
      {{"index.html", "requirements.txt"}, std::nullopt, std::nullopt},
      {{}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::string label;
    // A trailing slash makes a folder; other entries become empty files, which is enough because
    // these rules test for existence. The label collects the names so that a failing row can be
    // recognised.
    for (const auto& f : c.files) {
      label += f + " ";
      if (f.back() == '/') std::filesystem::create_directories(dir / f);
      else testing_support::write_file(dir / f, "");
    }
    Detection d = detect_app_type(dir.path().string());
    EXPECT_EQ(d.id, c.id) << label;
    EXPECT_EQ(d.name, c.name) << label;
  }
  // A requirements file that names Django in any case makes a manage.py folder a Django app.
  TempDir django;
  testing_support::write_file(django / "manage.py", "");
  // Neither settings file exists here, so the answer has to come from reading the requirements
  // text, and the capital D exercises the lowercasing.
  testing_support::write_file(django / "requirements.txt", "Django==4.2\n");
  EXPECT_EQ(detect_app_type(django.path().string()).id, "django");
  EXPECT_FALSE(detect_app_type((django / "missing").string()).id);
}

TEST(AppTypes, RegisteredPluginsAndDetectorsTakeTheirPlace) {
  // A registry of its own, so the plugins added here do not leak into the process-wide one used by
  // the other test.
  PluginRegistry registry;
  register_builtin_app_types(registry);
  TempDir dir;
  std::filesystem::create_directories(dir / "server/zom");
  testing_support::write_file(dir / "package.json", "{}");

  registry.register_detector([](const std::filesystem::path&) -> bool { throw std::runtime_error("broken"); }, "zom");
  registry.register_plugin("custom", "Custom", {}, 5);
  registry.register_detector([](const std::filesystem::path& f) { return std::filesystem::exists(f / "package.json"); },
                             "custom");
  Detection d = registry.detect(dir.path().string());
  EXPECT_EQ(d.id, "custom") << "priority 5 runs before zom";
  EXPECT_EQ(d.name, "Custom");

  // Replacing a plugin keeps its place in the list and takes its new priority.
  registry.register_plugin("zom", "ZOM", {}, 1);
  // The folder still satisfies the custom detector, but zom at 1 now sorts ahead of custom at 5.
  // The zom detector was not registered again; register_plugin() re-sorted it.
  EXPECT_EQ(registry.detect(dir.path().string()).name, "ZOM");
  std::vector<std::string> ids;
  for (const auto& p : registry.list_plugins()) ids.push_back(p.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"zom", "nodejs", "custom"}));
  // An empty std::function converts to false, and that is also what an unknown id would give.
  EXPECT_FALSE(registry.get_deploy_function("nodejs")) << "no Node.js engine in this build yet";
  registry.register_plugin(
      "nodejs", "Node.js",
      [](const remote::SSHCredentials&, const deploy_kit::DeployOptions&, jobs::Job*) {
        return EngineResult{"ok", {}, std::nullopt, false};
      },
      50);
  EXPECT_TRUE(registry.get_deploy_function("nodejs"));
}

}  // namespace
}  // namespace zom::deploy
