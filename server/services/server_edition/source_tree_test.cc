/*
 * Builds small trees in temporary folders and checks how they are recognised, which version they
 * yield and what ends up in the packed archive. make_checkout supplies the common checkout,
 * env_with_root points the lookup at it and members lists an archive through the system's tar, so
 * the packer's output is judged by an independent reader. own_folders keeps the backend's
 * configured folders outside the trees, which leaves the name rules alone to explain what is
 * missing. The last two tests use the real checkout the test program was built from.
 */
#include "services/server_edition/source_tree.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/environment.h"
#include "base/paths.h"
#include "support/testing.h"

namespace zom::server_edition {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

// Returns the member names in archive order, so callers can compare order as well as content. The
// path is put in single quotes for the shell and must not contain one.
std::vector<std::string> members(const fs::path& archive) {
  auto r = testing_support::run_shell("tar -tzf '" + archive.string() + "'");
  EXPECT_EQ(r.status, 0);
  std::vector<std::string> out;
  std::string line;
  for (char c : r.out) {
    // tar ends every name with a line feed, so nothing is left in `line` after the loop.
    if (c == '\n') {
      out.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  return out;
}

// The settings start-up reads: TESSARYN_REPO_ROOT and TESSARYN_INSTALL_SH_PATH.
Environment env_with_root(const fs::path& root, const std::string& install_sh = "") {
  Environment e;
  e.repo_root = root.string();
  // An empty value counts as not set, and the script is then looked for in the tree.
  e.install_sh_path = install_sh;
  return e;
}

// The folders of a backend whose own data, deploy-data and log folders lie outside every tree packed.
Paths own_folders(const TempDir& tmp) { return Paths::under(tmp / "own"); }

TEST(BundleExclusion, TheRuleOnArchivePaths) {
  // The kept rows mark the edges of the rule: a name that merely contains ".db", a folder that
  // merely starts with "data", dist deeper than directly below app, and data or build under
  // install/.
  struct Case {
    const char* path;
    bool excluded;
  } cases[] = {
      {"app/server/zom/data/x.json", true},
      {"app/server/zom/data", true},
      {"app/server/zom/storage/u/1.png", true},
      {"app/server/zom/tessaryn.db", true},
      {"app/server/zom/x.sqlite3", true},
      {"app/server/zom/tessaryn_settings.json", true},
      {"app/server/zom/plugins/deploy_data/mcp_projects.json", true},
      {"app/ui/node_modules/a.js", true},
      {"app/dist/index.html", true},
      {"app/x/__pycache__/m.cpython.pyc", true},
      {"app/tool.pyc", true},
      {"app/.venv/bin/python", true},
      // the checkout's own build output, dependencies, history, database and logs
      {"app/build/x", true},
      {"app/.deps/lib/a.a", true},
      {"app/.git/HEAD", true},
      {"app/shell/ui/node_modules/x", true},
      {"app/server/data/tessaryn.db", true},
      {"app/server/logs/zomwell.log", true},
      // kept
      {"app/server/zom/main.py", false},
      {"app/server/zom/schema.db.txt", false},
      {"app/server/app/main.cc", false},
      {"app/server/database.db", true},
      {"app/shell/ui/dist/index.html", false},
      {"app/server/datasets/a.csv", false},
      {"install/install.sh", false},
      {"install/data/x", false},
      {"install/build/x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(bundle_excludes(c.path), c.excluded) << c.path;
}

// A checkout: the product at the root, the bundle in install/, the checkout's data and build beside it.
fs::path make_checkout(const TempDir& tmp) {
  // Of these entries five are to be packed as they are: main.cc, main.py, main.ts and the two
  // files of install/. The rest are private data, logs, build output, history or dependencies,
  // except VERSION, which the packer writes anew.
  fs::path root = tmp / "repo";
  write_file(root / "server/app/main.cc", "int main() {}\n");
  write_file(root / "server/zom/main.py", "x\n");
  write_file(root / "server/zom/data/x.json", "{}");
  write_file(root / "server/data/tessaryn.db", "db");
  write_file(root / "server/logs/zomwell.log", "log");
  write_file(root / "build/x", "obj");
  write_file(root / ".git/HEAD", "ref");
  write_file(root / "shell/ui/node_modules/x", "dep");
  write_file(root / "shell/ui/src/main.ts", "ui");
  write_file(root / "install/install.sh", "#!/bin/bash\n");
  // Has the name of a private folder but lies in install/, where that name is not excluded.
  write_file(root / "install/data/x", "kept");
  write_file(root / "VERSION", "3.4.5\n");
  // The link points to a real file beside it, so its absence from the archive comes from being a
  // link and not from being broken.
  fs::create_symlink("main.ts", root / "shell/ui/src/link.ts");
  return root;
}

TEST(SourceTree, PacksACheckoutAsAppInstallAndVersion) {
  TempDir tmp;
  fs::path root = make_checkout(tmp);
  // The root is set, so the backend folder tmp/bin plays no part and need not exist.
  SourceTree tree = locate_source_tree(env_with_root(root), tmp / "bin", tmp / "home");
  EXPECT_EQ(tree.form, TreeForm::kRepository);
  EXPECT_EQ(tree.app_folder(), root);
  // The same file has two names: below the checkout's root it has no app/ prefix, in the archive
  // it has one.
  EXPECT_EQ(tree.archive_path_of("server/app/main.cc"), "app/server/app/main.cc");
  EXPECT_EQ(tree.archive_path_of("install/install.sh"), "install/install.sh");
  EXPECT_EQ(tree.archive_path_of("VERSION"), "VERSION");

  // Declared outside the block so that the path can still be checked after the packed source is
  // gone.
  fs::path folder;
  {
    PackedSource packed = pack_source_tree(tree, bundle_version_line(tree, ""), own_folders(tmp));
    folder = packed.folder;
    EXPECT_EQ(folder.filename().string().rfind("tessaryn-remote-src-", 0), 0u);
    EXPECT_EQ(packed.archive.filename(), "tessaryn-source.tar.gz");
    auto list = members(packed.archive);
    // The tree has no Dockerfiles, so no generated ignore files are expected here.
    std::vector<std::string> want = {"app/server/app/main.cc", "app/server/zom/main.py", "app/shell/ui/src/main.ts",
                                     "install/data/x",         "install/install.sh",     "VERSION"};
    EXPECT_EQ(list, want);  // app/ first, then install/, then VERSION; no link, nothing of the checkout's data
    // Five files from the tree plus the generated VERSION.
    EXPECT_EQ(packed.files_packed, 6u);
    // Six folders are left out, each counted once: server/zom/data, server/data, server/logs,
    // build, .git and shell/ui/node_modules. A lower bound leaves open whether the link counts as
    // well.
    EXPECT_GE(packed.skipped, 6u);
    // With -O tar writes the member to standard output, so the text is checked without unpacking
    // anything.
    auto v = testing_support::run_shell("tar -xzOf '" + packed.archive.string() + "' VERSION");
    EXPECT_EQ(v.out, "3.4.5\n");
    EXPECT_TRUE(fs::exists(folder));
  }
  EXPECT_FALSE(fs::exists(folder));  // the temporary folder goes with the packed source
}

TEST(SourceTree, PacksAnInstallWithoutItsEnvAndData) {
  TempDir tmp;
  fs::path root = tmp / "opt/tessaryn";
  write_file(root / "app/server/app/main.cc", "");
  // Lies below app/, not in a notes/ folder at the root, which is where bundle_version_line looks.
  // That is why the version passed in is the answer further down.
  write_file(root / "app/notes/version.md", "---\ntitle: x\n---\n\n 2.1.0 \n");
  write_file(root / "install/docker-compose.yml", "services: {}\n");
  write_file(root / ".env", "TESSARYN_FRONTEND_PORT=8080\n");
  write_file(root / "data/tessaryn.db", "db");
  SourceTree tree = source_tree_at(root);
  EXPECT_EQ(tree.form, TreeForm::kInstall);
  // A file at an install's root belongs to neither app/ nor install/, so it has no archive path.
  EXPECT_EQ(tree.archive_path_of(".env"), std::nullopt);
  EXPECT_EQ(tree.archive_path_of("app/x"), "app/x");
  EXPECT_EQ(bundle_version_line(tree, "9.9.9"), "9.9.9") << "notes/version.md is a top-level file of the tree";
  PackedSource packed = pack_source_tree(tree, "2.1.0", own_folders(tmp));
  std::vector<std::string> want = {"app/notes/version.md", "app/server/app/main.cc", "install/docker-compose.yml",
                                   "VERSION"};
  // The root's .env and data/ are absent because just app/ and install/ are walked; no exclusion
  // rule is needed for them.
  EXPECT_EQ(members(packed.archive), want);
}

TEST(SourceTree, MissingFoldersAnswerTheirErrors) {
  TempDir tmp;
  // The marker alone makes this a checkout, so the error has to be about install/.
  write_file(tmp / "a/server/app/main.cc", "");
  try {
    source_tree_at(tmp / "a");
    // Reached when nothing was thrown; the handler then checks the exact text, path included.
    FAIL();
  } catch (const SourceTreeError& e) {
    EXPECT_EQ(std::string(e.what()), "Tessaryn repo root missing install/ directory: " + (tmp / "a").string());
  }
  // An installed desktop bundle holds no tree.
  write_file(tmp / "bundle/tessaryn", "");
  // With neither marker present the error names app/, although install/ is missing too.
  try {
    source_tree_at(tmp / "bundle");
    FAIL();
  } catch (const SourceTreeError& e) {
    EXPECT_EQ(std::string(e.what()), "Tessaryn repo root missing app/ directory: " + (tmp / "bundle").string());
  }
}

TEST(SourceTree, VersionLines) {
  TempDir tmp;
  fs::path root = make_checkout(tmp);
  // The tree holds a root and a form, no file contents, so the version files written and removed
  // below are seen by the next call.
  SourceTree tree = source_tree_at(root);
  // notes/version.md beats VERSION for the bundle; TESSARYN_APP_VERSION beats both for the update target.
  write_file(root / "notes/version.md", "1.9.0\n");
  EXPECT_EQ(bundle_version_line(tree, "2.0.0"), "1.9.0");
  // The setting is trimmed before use.
  EXPECT_EQ(local_product_version(tree, " 2.0.0 ", tmp / "bin"), "2.0.0");
  EXPECT_EQ(local_product_version(tree, "", tmp / "bin"), "1.9.0");
  // Without a tree: VERSION beside the backend, then the last resort.
  EXPECT_EQ(local_product_version(std::nullopt, "", tmp / "bin"), "1.2.0");
  write_file(tmp / "bin" / "VERSION", "3.0.1\n");
  EXPECT_EQ(local_product_version(std::nullopt, "", tmp / "bin"), "3.0.1");
  // A front-matter block that never closes is no block.
  write_file(root / "notes/version.md", "---\n\n1.0.0\n");
  // Without a closing line the opening dashes are ordinary text and become the first line that is
  // not blank.
  EXPECT_EQ(bundle_version_line(tree, ""), "---");
  write_file(root / "notes/version.md", "---\na: b\n---\n\n1.0.1\n");
  EXPECT_EQ(bundle_version_line(tree, ""), "1.0.1");
  // With both files gone, bundle_version_line comes down to the setting and then to its built-in
  // value.
  fs::remove(root / "notes/version.md");
  fs::remove(root / "VERSION");
  EXPECT_EQ(bundle_version_line(tree, ""), "0.0.0");
  EXPECT_EQ(bundle_version_line(tree, "4.0.0"), "4.0.0");
}

TEST(SourceTree, BundledInstallScript) {
  TempDir tmp;
  fs::path root = make_checkout(tmp);
  const fs::path bin = tmp / "bin";
  EXPECT_EQ(bundled_install_script(env_with_root(root), bin, tmp / "home"), root / "install/install.sh");
  // The tree still holds an install.sh here, so a result of none shows that a configured path is
  // not replaced by the tree's script.
  EXPECT_EQ(bundled_install_script(env_with_root(root, (tmp / "missing.sh").string()), bin, tmp / "home"), std::nullopt)
      << "a named script that is missing is none";
  write_file(tmp / "other.sh", "#!/bin/bash\n");
  // A configured script may lie outside the tree.
  EXPECT_EQ(bundled_install_script(env_with_root(root, (tmp / "other.sh").string()), bin, tmp / "home"),
            tmp / "other.sh");
}

TEST(SourceTree, RepoRootExpandsHomeAndDefaultsToTheCheckout) {
  TempDir tmp;
  const fs::path program = Paths::resolve().backend_root;
  // The home folder is the one passed in, not the process's own. The folder does not exist, which
  // shows that repo_root does not check the setting.
  EXPECT_EQ(repo_root(env_with_root("~/src/tessaryn"), program, tmp.path()), tmp / "src/tessaryn");
  fs::path root = repo_root(Environment{}, program, tmp.path());
  // The test program runs from <checkout>/build/bin: its checkout is the tree.
  EXPECT_TRUE(fs::exists(root / "server/app/main.cc")) << root;
}

// An installed desktop bundle (its source/ written by the bundle's own install step, a backend/ beside
// it, nothing else of a checkout around): remote installs find the tree and install.sh there, and the
// packer packs the product from it, the build folder and git's own files left out.
TEST(SourceTree, AnInstalledBundleCarriesTheTreeAndTheInstallScript) {
  TempDir tmp;
  // Two levels above the test support folder is the checkout the tests were built from.
  const fs::path checkout = fs::path(TESSARYN_TEST_SUPPORT_DIR).parent_path().parent_path();
  const fs::path bundle = tmp / "tessaryn-3.2.19";
  // An empty backend/ is enough: repo_root needs its path to find source/ beside it.
  fs::create_directories(bundle / "backend");
  // cmake wants the -D definitions ahead of -P for the script to see them. Errors are sent to the
  // same stream so that a failure can print them.
  auto copied = testing_support::run_shell("cmake -DSOURCE_DIR='" + checkout.string() + "' -DDEST='" +
                                           (bundle / "source").string() + "' -P '" +
                                           (checkout / "cmake/bundle_source.cmake").string() + "' 2>&1");
  ASSERT_EQ(copied.status, 0) << copied.out;
  // Prints the first entry that is neither a file nor a folder, so empty output means there is
  // none. A link in the bundle would be lost on packing, since the packer leaves links out.
  ASSERT_EQ(testing_support::run_shell("find '" + bundle.string() + "' ! -type f ! -type d | head -1").out, "")
      << "the bundle holds plain files and folders only";

  const Environment env;  // no TESSARYN_REPO_ROOT, no TESSARYN_INSTALL_SH_PATH
  const fs::path backend = bundle / "backend";
  EXPECT_EQ(repo_root(env, backend, tmp / "home"), bundle / "source");
  SourceTree tree = locate_source_tree(env, backend, tmp / "home");
  // source/ has the marker directly below its root, so it counts as a checkout, not as an install.
  EXPECT_EQ(tree.form, TreeForm::kRepository);
  auto script = bundled_install_script(env, backend, tmp / "home");
  // An assertion, not an expectation, because the script is dereferenced below and must hold a
  // value.
  ASSERT_EQ(script, bundle / "source/install/install.sh");
  EXPECT_EQ(testing_support::read_file(*script), testing_support::read_file(checkout / "install/install.sh"));
  // An upload or copy keeps the content but may lose the mode, so the execute permission is
  // checked apart from the text.
  EXPECT_EQ(access(script->c_str(), X_OK), 0) << "install.sh keeps its mode";

  PackedSource packed = pack_source_tree(tree, bundle_version_line(tree, ""), own_folders(tmp));
  std::vector<std::string> list = members(packed.archive);
  // The real tree changes over time, so the test asks for a few key members instead of comparing
  // the whole list.
  for (const char* want : {"app/server/app/main.cc", "app/CMakeLists.txt", "app/shell/ui/package.json",
                           "app/scripts/install-deps.sh", "install/install.sh", "install/docker-compose.yml",
                           "install/Dockerfile.backend", "install/Dockerfile.web", "VERSION"})
    EXPECT_NE(std::find(list.begin(), list.end(), want), list.end()) << want;
  // build and .git are checked directly below app/, node_modules at any depth.
  for (const std::string& m : list) {
    EXPECT_NE(m.rfind("app/build/", 0), 0u) << m;
    EXPECT_NE(m.rfind("app/.git/", 0), 0u) << m;
    EXPECT_EQ(m.find("node_modules/"), std::string::npos) << m;
  }
}

}  // namespace
}  // namespace zom::server_edition
