// The project file editor from outside, against the built backend: the tree and its limits, reading
// and writing with the content hash, the size limits, confinement to the project's root, root
// aliases, the self-host rule for roots, and a git diff that runs none of the repository's programs.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "base/encoding.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::admin_files {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;
using testing_support::write_file;

// A 1x1 PNG: bytes that are not UTF-8.
const char* kPngBase64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

// `rest` goes in unencoded, so callers can append a query such as "tree?depth=2".
std::string url(const std::string& slug, const std::string& rest) {
  return "/admin/projects/" + slug + "/files/" + rest;
}

// One backend and one administrator serve all tests of this fixture, so each test needs slugs of
// its own. The `work` folder is a plain member and therefore new for every test.
class FileEditor : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host = new TempDir();
    fs::create_directories(host->path() / "workspace" / "aliased");
    write_file(host->path() / "workspace" / "aliased" / "from-alias.txt", "alias");
    // The backend gets its environment when it is constructed, so the host root and its alias
    // folder must be ready first.
    BackendOptions o;
    o.env["ZOM_HOST_PROJECT_ROOT"] = host->path().string();
    backend = new Backend(o);
    auto [caller, id] = testing_support::new_account(*backend, "root@example.com");
    *admin = caller;
  }
  // The backend goes first because its configured project root lies in `host`.
  static void TearDownTestSuite() {
    delete backend;
    delete host;
  }
  // A project whose workspace root is a fresh folder; gives the folder.
  fs::path project(const std::string& slug, json extra = json::object()) {
    fs::path root = work.path() / slug;
    fs::create_directories(root);
    json body = {{"slug", slug}, {"name", slug}, {"workspace_root", root.string()}};
    // Keys in `extra` replace the defaults above, including the workspace root.
    body.update(extra);
    JsonAnswer a = admin->post("/admin/projects", body);
    // The function returns a value, which rules out ASSERT; a failed creation is recorded and the
    // test goes on.
    EXPECT_EQ(a.status, 201) << a.raw;
    return root;
  }

  TempDir work;
  static TempDir* host;
  static Backend* backend;
  static std::unique_ptr<JsonCaller> admin;
};

TempDir* FileEditor::host = nullptr;
Backend* FileEditor::backend = nullptr;
// Created empty before the suite starts; SetUpTestSuite assigns the signed-in caller into it.
std::unique_ptr<JsonCaller> FileEditor::admin = std::make_unique<JsonCaller>();

TEST_F(FileEditor, TreeListsFoldersFirstAndAtMostFiveHundred) {
  fs::path root = project("big");
  // Numbering from 1000 gives every name four digits, so alphabetical order equals numerical
  // order.
  for (int i = 0; i < 550; ++i) write_file(root / ("f" + std::to_string(1000 + i) + ".txt"), "x");
  for (const char* d : {"beta", "Alpha", "gamma"}) fs::create_directories(root / d);
  // Together with the three folders above this makes 50 folders beside 550 files, enough to force
  // the cut at 500 entries.
  for (int i = 0; i < 47; ++i) fs::create_directories(root / ("dir" + std::to_string(100 + i)));
  write_file(root / "beta" / "inner.txt", "12345");

  JsonAnswer a = admin->get(url("big", "tree?depth=2"));
  ASSERT_EQ(a.status, 200) << a.raw.substr(0, 300);
  const json& entries = a.body["data"]["entries"];
  ASSERT_EQ(entries.size(), 500u);
  EXPECT_EQ(entries[0]["name"], "Alpha");
  EXPECT_EQ(entries[1]["name"], "beta");
  // Alpha, beta, dir100 to dir146 and gamma fill places 0 to 49, which also shows that the capital
  // A does not matter for the order.
  EXPECT_EQ(entries[49]["name"], "gamma");
  EXPECT_EQ(entries[49]["type"], "directory");
  EXPECT_EQ(entries[50]["name"], "f1000.txt");
  EXPECT_EQ(entries[50]["size"], 1);
  // 50 folders leave room for 450 files, f1000 to f1449.
  EXPECT_EQ(entries[499]["name"], "f1449.txt");
  EXPECT_EQ(entries[0]["size"], nullptr);
  ASSERT_EQ(a.body["data"]["children"].size(), 50u);
  // Children follow the order of the listed folders, so index 1 is beta here too.
  const json& beta = a.body["data"]["children"][1];
  EXPECT_EQ(beta["path"], "beta");
  EXPECT_EQ(beta["entries"][0]["path"], "beta/inner.txt");
  // Depth 2 ends at beta's level, so its node has no children key.
  EXPECT_FALSE(beta.contains("children"));

  // A listed folder that is a link out of the root spoils a deeper listing.
  fs::create_directory_symlink(work.path(), root / "Alpha" / "out");
  // Depth 1 lists Alpha without opening it. The link sits inside Alpha, on the second level, and
  // is entered only at depth 3, where the confinement refuses it.
  EXPECT_EQ(admin->get(url("big", "tree?depth=1")).status, 200);
  JsonAnswer escaped = admin->get(url("big", "tree?depth=3"));
  EXPECT_EQ(escaped.status, 400);
  EXPECT_EQ(escaped.error(), "Path escapes project root");
  // 4 exceeds the schema's maximum of 3, so validation answers before the route runs.
  EXPECT_EQ(admin->get(url("big", "tree?depth=4")).status, 422);
  EXPECT_EQ(admin->get(url("big", "tree?path=f1000.txt")).error(), "Requested path is not a directory");
  EXPECT_EQ(admin->get(url("big", "tree?path=nothing")).error(), "Path not found");
}

TEST_F(FileEditor, ReadAndWriteKeepBytesAndRefuseStaleOrLargeWrites) {
  fs::path root = project("edit");
  std::string png = *auth::base64_decode_strict(kPngBase64);
  write_file(root / "img" / "dot.png", png);
  ::chmod((root / "img" / "dot.png").c_str(), 0750);

  JsonAnswer read = admin->get(url("edit", "img/dot.png"));
  ASSERT_EQ(read.status, 200) << read.raw;
  EXPECT_EQ(read.body["data"]["encoding"], "base64");
  EXPECT_EQ(read.body["data"]["path"], "img/dot.png");
  std::string sha = read.body["data"]["sha256"];
  // Sends back exactly what was read. The same hash in the answer and the same bytes on disk show
  // that Base64 changed nothing on the way in or out.
  JsonAnswer back =
      admin->put(url("edit", "img/dot.png"),
                 {{"content", read.body["data"]["content"]}, {"encoding", "base64"}, {"expected_sha256", sha}});
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body["data"]["sha256"], sha);
  EXPECT_EQ(testing_support::read_file(root / "img" / "dot.png"), png);
  EXPECT_EQ(testing_support::file_mode(root / "img" / "dot.png"), 0750) << "the file's mode is kept";

  // Succeeds because `sha` still matches, and makes `sha` stale for the table below. The encoding
  // is left out, so the content counts as UTF-8 text.
  JsonAnswer text = admin->put(url("edit", "img/dot.png"), {{"content", "now text"}, {"expected_sha256", sha}});
  ASSERT_EQ(text.status, 200) << text.raw;
  // Each row breaks one rule in an otherwise acceptable write. 2097153 is 2 MiB plus one byte,
  // "abc" is one character short of a Base64 group of four, and "img/dot.png/c.txt" has an
  // existing file as its parent, which create_parents can't help.
  struct Refusal {
    const char* what;
    std::string path;
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {"stale hash",
       "img/dot.png",
       {{"content", "x"}, {"expected_sha256", sha}},
       409,
       "File has changed since last read"},
      {"hash for a new file",
       "img/new.txt",
       {{"content", "x"}, {"expected_sha256", sha}},
       409,
       "File missing; cannot verify hash"},
      {"one byte over", "big.bin", {{"content", std::string(2097153, 'b')}}, 413, "Writes limited to 2MB per file"},
      {"missing parent", "a/b/c.txt", {{"content", "x"}}, 400, "Parent directory does not exist"},
      {"parent is a file",
       "img/dot.png/c.txt",
       {{"content", "x"}, {"create_parents", true}},
       400,
       "Parent path is a file"},
      {"wrong padding",
       "p.bin",
       {{"content", "abc"}, {"encoding", "base64"}},
       400,
       "Invalid base64 payload: Incorrect padding"},
      {"unknown encoding", "p.bin", {{"content", "abc"}, {"encoding", "latin1"}}, 422, "Validation failed"},
      {"climbing out", "../outside.txt", {{"content", "x"}}, 400, "Path escapes project root"},
      {"a folder", "img", {{"content", "x"}}, 400, "Path is a directory"},
  };
  for (const auto& r : refusals) {
    JsonAnswer a = admin->put(url("edit", r.path), r.body);
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.raw.substr(0, 300);
    EXPECT_EQ(a.error(), r.error) << r.what;
  }
  // None of the refused writes may leave a trace: the earlier text is intact and no file appeared
  // inside or outside the root.
  EXPECT_EQ(testing_support::read_file(root / "img" / "dot.png"), "now text");
  EXPECT_FALSE(fs::exists(work.path() / "outside.txt"));
  EXPECT_FALSE(fs::exists(root / "big.bin"));

  JsonAnswer limit = admin->put(url("edit", "big.bin"), {{"content", std::string(2097152, 'b')}});
  EXPECT_EQ(limit.status, 200) << "2 MiB exactly is allowed";
  // Written straight to disk, because the route would not accept a file of this size.
  write_file(root / "huge.bin", std::string(2097153, 'h'));
  EXPECT_EQ(admin->get(url("edit", "huge.bin")).error(), "File exceeds 2MB read limit");

  // "é" takes two bytes in UTF-8 and must come back as text, not as Base64. The folders "new" and
  // "deep" do not exist before this call.
  JsonAnswer nested = admin->put(url("edit", "new/deep/x.md"), {{"content", "é"}, {"create_parents", true}});
  EXPECT_EQ(nested.status, 200) << nested.raw;
  EXPECT_EQ(admin->get(url("edit", "new/../new/deep/x.md")).body["data"]["content"], "é") << "climbing back in is fine";

  // Links are followed, and must stay inside the root.
  write_file(work.path() / "secret.txt", "outside");
  // The link's name lies inside the root and its target outside, so a check of the name alone
  // would let it through.
  fs::create_symlink(work.path() / "secret.txt", root / "link.txt");
  EXPECT_EQ(admin->get(url("edit", "link.txt")).error(), "Path escapes project root");
  EXPECT_EQ(admin->get(url("edit", "missing.txt")).error(), "File not found");
  // There is no a.txt in this project; the scope is checked before the file is looked for, so its
  // error is the one that shows.
  EXPECT_EQ(admin->get(url("edit", "a.txt?scope=other")).error(), "Invalid file scope");
}

// Covers where a root comes from: an alias, a folder derived from the slug, or nowhere. The alias
// maps to "workspace/aliased" in the host root, which the suite setup filled.
TEST_F(FileEditor, RootsFromAliasesStorageScopeAndRefusals) {
  JsonAnswer aliased =
      admin->post("/admin/projects", {{"slug", "alias"}, {"name", "A"}, {"workspace_root", "/app/workspace/aliased"}});
  ASSERT_EQ(aliased.status, 201) << aliased.raw;
  JsonAnswer tree = admin->get(url("alias", "tree"));
  ASSERT_EQ(tree.status, 200) << tree.raw;
  EXPECT_EQ(tree.body["data"]["entries"][0]["name"], "from-alias.txt");

  // A managed project without storage root gets the folder of its slug in the storage base.
  ASSERT_EQ(admin->post("/admin/projects", {{"slug", "managed"}, {"name", "M"}}).status, 201);
  fs::path storage = backend->dir() / "storage" / "managed";
  // With the folder removed and the column set to NULL, the route has to work out the storage root
  // and create it again.
  fs::remove_all(storage);
  testing_support::run_sqlite(backend->dir() / "data" / "tessaryn.db",
                              "UPDATE admin_projects SET storage_root = NULL WHERE slug = 'managed'");
  // The capitals show that the scope is compared without regard to case.
  JsonAnswer empty = admin->get(url("managed", "tree?scope=STORAGE"));
  ASSERT_EQ(empty.status, 200) << empty.raw;
  EXPECT_TRUE(empty.body["data"]["entries"].empty());
  EXPECT_TRUE(fs::is_directory(storage));

  ASSERT_EQ(admin->post("/admin/projects", {{"slug", "ext"}, {"name", "E"}, {"database_scope", "external"}}).status,
            201);
  // These refusals come from the project record alone: an external database, a workspace root that
  // was never set and an unknown slug.
  struct Refusal {
    std::string path;
    int status;
    std::string error;
  } refusals[] = {
      {url("ext", "tree?scope=storage"), 400, "External database projects cannot browse ZOM-managed storage"},
      {url("managed", "tree"), 400, "Project workspace root not configured"},
      {url("nothing", "tree"), 404, "Project not found"},
  };
  for (const auto& r : refusals) {
    JsonAnswer a = admin->get(r.path);
    EXPECT_EQ(a.status, r.status) << r.path << ": " << a.raw;
    EXPECT_EQ(a.error(), r.error);
  }
  project("gone");
  // The project stays registered while its folder disappears, and the route must report that
  // instead of creating the folder again.
  fs::remove_all(work.path() / "gone");
  EXPECT_EQ(admin->get(url("gone", "tree")).error(), "Project workspace root does not exist");
}

// A repository whose own configuration names a program for fsmonitor, an external diff, a textconv
// or a clean filter: plain git runs each of them, the diff route none, and still shows the change.
TEST_F(FileEditor, DiffRunsNoProgramOfTheRepository) {
  if (!testing_support::find_program("git")) GTEST_SKIP() << "git is not installed";
  fs::path root = project("repo");
  fs::path marker = work.path() / "marker";
  // A failed setup command is reported with its script and output.
  auto sh = [](const std::string& script) {
    auto r = testing_support::run_shell(script);
    EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
  };
  std::string q = "'" + root.string() + "'";
  // The commit carries its own name and address, so it works on a machine without a git identity.
  // The attributes tie text files to the driver "tc" and the filter "cl", and the line "two" is
  // added after the commit, so there is a change to show.
  sh("set -e; cd " + q +
     " && git init -q . && printf 'one\\n' > notes.txt && "
     "printf '*.txt diff=tc filter=cl\\n' > .gitattributes && git add . && "
     "git -c user.name=T -c user.email=t@example.org commit -qm init && printf 'two\\n' >> notes.txt");
  // One setting at a time, so a failure points to the mechanism that ran. They are set after the
  // commit, which keeps the setup from running them.
  for (const std::string setting : {"core.fsmonitor", "diff.external", "diff.tc.textconv", "diff.tc.command",
                                    "filter.cl.clean", "filter.cl.process"}) {
    SCOPED_TRACE(setting);
    sh("git -C " + q + " config " + setting + " 'touch " + marker.string() + "'");
    // The fixture bites: plain git runs the program.
    testing_support::run_shell("cd " + q + " && git diff HEAD -- notes.txt >/dev/null 2>&1");
    // Without this proof the later check for a missing marker would also pass if the setting had
    // no effect at all.
    ASSERT_TRUE(fs::exists(marker)) << "plain git did not run it: the fixture shows nothing";
    // Removed so that a marker found later can come only from the diff route.
    fs::remove(marker);

    JsonAnswer d = admin->get(url("repo", "diff?path=notes.txt"));
    ASSERT_EQ(d.status, 200) << d.raw;
    // An empty or failed diff would leave no marker either, so the added line has to show up as
    // well.
    EXPECT_NE(d.body["data"]["diff"].get<std::string>().find("+two"), std::string::npos) << d.raw;
    EXPECT_FALSE(fs::exists(marker)) << "the diff route ran the repository's program";
    // Taken out again so that the next round tests its own setting alone.
    sh("git -C " + q + " config --unset " + setting);
  }

  // This folder is not set up as a repository. The route still answers 200 and passes git's
  // message on as the diff text.
  fs::path plain = project("plain");
  write_file(plain / "a.txt", "a");
  JsonAnswer outside = admin->get(url("plain", "diff?path=a.txt"));
  EXPECT_EQ(outside.status, 200);
  EXPECT_FALSE(outside.body["data"]["diff"].get<std::string>().empty()) << "git's own text";
  // A missing file is refused before git is asked.
  EXPECT_EQ(admin->get(url("plain", "diff?path=none.txt")).error(), "File not found");
}

// In self-host mode a project's root must lie inside a configured workspace root; a storage root
// elsewhere is not even created, and the drift check reads no .env outside them.
TEST(FileEditorSelfHost, RootsOutsideTheConfiguredRootsAreRefused) {
  // Declared before the backend and so destroyed after it, which keeps the folders in place while
  // it runs.
  TempDir tmp;
  fs::create_directories(tmp / "allowed" / "app");
  fs::create_directories(tmp / "elsewhere" / "app");
  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env["TESSARYN_MODE"] = "self-host";
  // Only "allowed" is configured; "elsewhere" is its sibling and lies outside.
  o.env["ZOM_WORKSPACE_ROOTS"] = "workspace:" + (tmp / "allowed").string();
  Backend b(o);
  auto [admin, id] = testing_support::new_account(b, "root@example.com");
  // ASSERT leaves only this lambda, so a failed creation is reported and the test continues.
  auto make = [&](const std::string& slug, const json& roots) {
    json body = {{"slug", slug}, {"name", slug}};
    body.update(roots);
    ASSERT_EQ(admin.post("/admin/projects", body).status, 201);
  };
  make("inside", {{"workspace_root", (tmp / "allowed" / "app").string()}});
  // Registering roots outside the configured ones succeeds with 201; the refusal comes when the
  // files are opened.
  make("outside", {{"workspace_root", (tmp / "elsewhere" / "app").string()},
                   {"storage_root", (tmp / "elsewhere" / "store").string()}});
  EXPECT_EQ(admin.get(url("inside", "tree")).status, 200);
  // Both scopes have their own root in "elsewhere", and both must meet the same check.
  for (const char* scope : {"workspace", "storage"}) {
    JsonAnswer a = admin.get(url("outside", std::string("tree?scope=") + scope));
    EXPECT_EQ(a.status, 400) << scope;
    EXPECT_EQ(a.error(), "Project root is outside the configured workspace roots") << scope;
  }
  // The storage request above must be refused before the step that creates a missing storage root.
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "store"));

  // The drift check reads the project's local .env only inside the roots as well.
  JsonAnswer drift = admin.get("/admin/projects/outside/env-drift");
  EXPECT_EQ(drift.status, 400);
  EXPECT_EQ(drift.error(), "Project root is outside the configured workspace roots");
  // This answer comes from a later step: the root was accepted, and the empty folder simply has
  // neither file.
  EXPECT_EQ(admin.get("/admin/projects/inside/env-drift").error(), "No .env.example or .env found in project root");
}

// Whatever workspace root holds it, a project root in or around another organisation's registered
// project folder is not opened for an administrator of another organisation.
TEST(FileEditorSelfHost, AnotherOrganisationsProjectFolderIsNotOpened) {
  TempDir tmp;
  fs::create_directories(tmp / "allowed" / "app" / "src");
  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["ZOM_WORKSPACE_ROOTS"] = "workspace:" + (tmp / "allowed").string();
  // Covers the whole temporary folder, so the first account may register its project folder there.
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = tmp.path().string();
  Backend b(o);
  // The two accounts belong to different organisations, and both may use the administration
  // routes.
  JsonCaller ann = testing_support::new_account(b, "ann@a.example").first;
  JsonCaller bob = testing_support::new_administrator(b, "bob@b.example");
  const fs::path app = tmp / "allowed" / "app";
  // Registers "app" as a project folder of the first organisation; the refusals below depend on
  // this registration.
  ASSERT_EQ(
      ann.post("/api/mcp/projects", {{"projects", json::array({{{"id", "pa"}, {"projectFolder", app.string()}}})}})
          .status,
      200);
  // Bob's own administration projects whose roots are in or around Ann's folder.
  for (const auto& [slug, root] :
       {std::pair{"app", app}, std::pair{"inner", app / "src"}, std::pair{"around", tmp / "allowed"}})
    ASSERT_EQ(bob.post("/admin/projects", {{"slug", slug}, {"name", slug}, {"workspace_root", root.string()}}).status,
              201);
  // The slug "app" is already used by the other organisation, and creating it here still gives
  // 201.
  ASSERT_EQ(ann.post("/admin/projects", {{"slug", "app"}, {"name", "app"}, {"workspace_root", app.string()}}).status,
            201);
  for (const char* slug : {"app", "inner", "around"}) {
    JsonAnswer a = bob.get(url(slug, "tree"));
    // 403 and not 400: the root passes the check for configured roots and fails the one for
    // another organisation's folder.
    EXPECT_EQ(a.status, 403) << slug;
    EXPECT_EQ(a.error(), "Project folder is not a project of your organization") << slug;
  }
  // The same folder opens for the organisation that registered it, so the refusal depends on who
  // asks and not on the path.
  EXPECT_EQ(ann.get(url("app", "tree")).status, 200);
  EXPECT_EQ(ann.get(url("inner", "tree")).status, 404) << "Bob's administration project is not Ann's";
}

}  // namespace
}  // namespace zom::admin_files
