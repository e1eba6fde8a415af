// The source-tree layout's data folder, as the desktop program and `make run` both use it.
#include "platform/app_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sstream>

#include "platform/subprocess.h"
#include "support/testing.h"

namespace zom::app_paths {
namespace {

namespace fs = std::filesystem;

TEST(SourceTreeLayoutTest, AllBackendStateLivesInTheCheckoutOutsideTheBuild) {
  const fs::path checkout = "/src/tessaryn";
  EXPECT_EQ(source_tree_backend_dir(checkout), fs::path("/src/tessaryn/server"));
  EXPECT_EQ(source_tree_data_dir(checkout), fs::path("/src/tessaryn/server/data"));
  auto env = source_tree_backend_env(checkout);
  // Every writable location the backend would otherwise put beside its program (the build output).
  for (const char* name : {"ZOM_DB_PATH", "TESSARYN_DATA_DIR", "TESSARYN_DEPLOY_DATA_DIR", "TESSARYN_SETTINGS_DIR",
                           "ZOM_DEFAULT_STORAGE_BASE", "TESSARYN_LOG_DIR", "TESSARYN_APP_SUPPORT_DIR"}) {
    ASSERT_TRUE(env.count(name)) << name;
    EXPECT_EQ(env[name].rfind("/src/tessaryn/server/", 0), 0u) << name << "=" << env[name];
  }
  EXPECT_EQ(env["ZOM_DB_PATH"], "/src/tessaryn/server/data/tessaryn.db");
}

// `make run` starts the backend the way the desktop program does from a checkout: same working folder,
// same state variables (read from the command `make -n run` would run).
TEST(SourceTreeLayoutTest, MakeRunUsesTheSameFolderAndEnvironment) {
  const fs::path source = TESSARYN_SOURCE_DIR;
  process::SpawnSpec launch;
  launch.argv = {"make", "--no-print-directory", "-n", "run", "PORT=9123", "BUILD_DIR=/tmp/tessaryn-build"};
  launch.cwd = source;
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kPipe;
  auto r = process::run_to_completion(launch, std::chrono::seconds(60));
  ASSERT_TRUE(r.succeeded()) << r.start_error << r.error_output;

  std::string start;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);)
    if (line.find("bin/tessaryn-backend") != std::string::npos) start = line;
  ASSERT_FALSE(start.empty()) << r.output;

  std::istringstream words(start);
  std::vector<std::string> w;
  for (std::string word; words >> word;) w.push_back(word);
  // cd <checkout>/server && env NAME=VALUE ... <build>/bin/tessaryn-backend --port 9123
  ASSERT_GE(w.size(), 4u) << start;
  EXPECT_EQ(w[0], "cd");
  EXPECT_EQ(fs::weakly_canonical(w[1]), fs::weakly_canonical(source_tree_backend_dir(source))) << start;
  EXPECT_EQ(w[2], "&&");
  EXPECT_EQ(w[3], "env");
  std::map<std::string, std::string> env;
  size_t i = 4;
  for (; i < w.size() && w[i].find('=') != std::string::npos; ++i) {
    auto eq = w[i].find('=');
    env[w[i].substr(0, eq)] = w[i].substr(eq + 1);
  }
  auto expected = source_tree_backend_env(fs::path(w[1]).parent_path());
  EXPECT_EQ(env, expected) << start;
  ASSERT_EQ(w.size(), i + 3) << start;
  EXPECT_EQ(w[i], "/tmp/tessaryn-build/bin/tessaryn-backend");
  EXPECT_EQ(w[i + 1], "--port");
  EXPECT_EQ(w[i + 2], "9123");
}

// The one reading of the home folder and of PATH: "~" forms, an unset HOME, and a program found only
// as an executable file (a folder or a file without the execute bit of the same name is passed over).
TEST(AppPathsTest, HomeFolderAndProgramsOnPath) {
  testing_support::TempDir tmp;
  {
    testing_support::ScopedEnv home("HOME", "/home/ada");
    EXPECT_EQ(home_dir(), fs::path("/home/ada"));
  }
  {
    testing_support::ScopedEnv home("HOME", std::nullopt);
    EXPECT_EQ(home_dir(), fs::path("/"));
  }
  // "~" is the home folder handed in, whatever HOME says.
  EXPECT_EQ(expand_user("~", "/home/ada"), "/home/ada");
  EXPECT_EQ(expand_user("~/apps/shop", "/home/ada"), "/home/ada/apps/shop");
  EXPECT_EQ(expand_user("~bob/apps", "/home/ada"), "~bob/apps");
  EXPECT_EQ(expand_user("/srv/~/x", "/home/ada"), "/srv/~/x");
  EXPECT_EQ(expand_user("~/x", "/"), "/x");

  fs::create_directories(tmp / "a/npm");  // a folder named like the program
  fs::create_directories(tmp / "b");
  testing_support::write_file(tmp / "b/npm", "#!/bin/sh\n");  // not executable
  fs::create_directories(tmp / "c");
  testing_support::write_file(tmp / "c/npm", "#!/bin/sh\n");
  fs::permissions(tmp / "c/npm", fs::perms::owner_all);
  const std::string dirs = (tmp / "a").string() + "::" + (tmp / "b").string() + ":" + (tmp / "c").string();
  {
    testing_support::ScopedEnv path("PATH", dirs);
    EXPECT_EQ(find_on_path("npm"), tmp / "c/npm");
    EXPECT_EQ(find_on_path("yarn"), std::nullopt);
  }
  testing_support::ScopedEnv path("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("npm"), std::nullopt);
}

}  // namespace
}  // namespace zom::app_paths

namespace {

namespace fs = std::filesystem;
using testing_support::file_mode;

// Under a permissive umask the folders and files made here are still private; what exists is left alone.
TEST(AppPathsTest, PrivateFoldersAndFiles) {
  testing_support::TempDir tmp;
  mode_t before = ::umask(0);
  fs::create_directory(tmp / "open");
  fs::permissions(tmp / "open", fs::perms(0755));
  std::error_code ec;
  zom::app_paths::create_private_dirs(tmp / "open" / "a" / "b/", ec);
  EXPECT_FALSE(ec) << ec.message();
  zom::app_paths::create_private_file(tmp / "open" / "a" / "b" / "x.db", ec);
  EXPECT_FALSE(ec) << ec.message();
  testing_support::write_file(tmp / "open" / "a" / "kept.db", "data");
  fs::permissions(tmp / "open" / "a" / "kept.db", fs::perms(0640));
  zom::app_paths::create_private_file(tmp / "open" / "a" / "kept.db", ec);
  ::umask(before);

  EXPECT_FALSE(ec);
  EXPECT_EQ(file_mode(tmp / "open"), 0755);
  EXPECT_EQ(file_mode(tmp / "open" / "a"), 0700);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "b"), 0700);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "b" / "x.db"), 0600);
  EXPECT_EQ(fs::file_size(tmp / "open" / "a" / "b" / "x.db"), 0u);
  EXPECT_EQ(file_mode(tmp / "open" / "a" / "kept.db"), 0640);
  EXPECT_EQ(testing_support::read_file(tmp / "open" / "a" / "kept.db"), "data");

  // A file in the way of a folder is an error, not a silent success.
  zom::app_paths::create_private_dirs(tmp / "open" / "a" / "kept.db" / "sub", ec);
  EXPECT_TRUE(ec);
  EXPECT_THROW(zom::app_paths::create_private_dirs(tmp / "open" / "a" / "kept.db"), fs::filesystem_error);
}

// Containment by components after lexical normalisation: a shared text prefix is no folder, and a
// ".." that climbs back out is outside.
TEST(AppPathsTest, LiesWithinComparesNormalisedComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool within;
  };
  const Case cases[] = {
      {"/a/b", "/a/b", true},       {"/a/b/c", "/a/b", true},    {"/a/bc", "/a/b", false},
      {"/a", "/a/b", false},        {"/a/b/c", "/a/b/", true},   {"/x", "/", true},
      {"/a/b/../c", "/a/b", false}, {"/a/b/./c", "/a/b", true},  {"/a/c/../b/d", "/a/b", true},
      {"/a/b/c", "/a/./b", true},   {"/a/b/", "/a/b", true},     {"relative/x", "/a", false},
      {"/a/b/..", "/a/b", false},   {"/a/b/c/..", "/a/b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(zom::app_paths::lies_within(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
