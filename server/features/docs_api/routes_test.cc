// The /api/docs routes against the built backend: the path rule and the docs folder rule, names and
// titles of created documents, the listing walk, files the backend writes readable by the user, and
// the self-host rules (an administrator, inside the allowed project roots).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::docs_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::file_mode;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The envelope of refusals raised inside the routes; those of the sign-in guard carry their text
// under "error" instead.
json error(const std::string& message) { return json{{"status", "error"}, {"message", message}}; }

struct Docs {
  JsonCaller caller;
  fs::path project;
  // Takes the body by value to fill in the project folder without touching the caller's copy. A
  // folder the test already named is kept.
  JsonAnswer call(const std::string& route, json body) const {
    if (!body.contains("project_folder")) body["project_folder"] = project.string();
    return caller.post("/api/docs/" + route, body);
  }
};

TEST(DocsRoutes, CreateReadSaveDeleteAndThePathRules) {
  Backend b;
  Docs d{JsonCaller{&b, ""}, fs::canonical(b.project("shop"))};
  // Lies beside the docs folder, one step above it: a target that "../secret.txt" and a link can
  // reach for, with a text that shows whether anything got through.
  write_file(d.project / "secret.txt", "not yours");

  // A project without a docs folder: writes make it.
  JsonAnswer created = d.call("create", {{"file_path", "guides/getting-started"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.body,
            json({{"status", "ok"}, {"path", "guides/getting-started.md"}, {"name", "getting-started.md"}}));
  EXPECT_EQ(read_file(d.project / "docs/guides/getting-started.md"), "# Getting Started\n\n");
  // Under umask 077 a plain creation would give 0600 for the file and 0700 for its folder, so 0644
  // and 0755 show that the modes are set on purpose.
  EXPECT_EQ(file_mode(d.project / "docs/guides/getting-started.md"), 0644) << "the backend runs with umask 077";
  EXPECT_EQ(file_mode(d.project / "docs/guides"), 0755);
  // Creation accepts just .md and .txt as endings, although the listing also knows .rst. The
  // second, identical call then meets the finished name, not the one sent.
  EXPECT_EQ(d.call("create", {{"file_path", "notes.rst"}}).body["path"], "notes.rst.md");
  EXPECT_EQ(d.call("create", {{"file_path", "notes.rst"}}).body, error("File already exists"));
  EXPECT_EQ(d.call("create", {{"file_path", "to<do>:\"list|?*"}}).body["path"], "todolist.md");
  EXPECT_EQ(read_file(d.project / "docs/todolist.md"), "# Todolist\n\n");
  // Text sent by the caller is stored as it is, with no generated heading in front.
  EXPECT_EQ(d.call("create", {{"file_path", "plan.txt"}, {"content", "own text"}}).body["name"], "plan.txt");
  EXPECT_EQ(read_file(d.project / "docs/plan.txt"), "own text");
  // Both separators become blanks and the extension goes, so my_first-doc.md is titled "My First
  // Doc".
  EXPECT_EQ(d.call("create", {{"file_path", "my_first-doc.md"}}).status, 200);
  EXPECT_EQ(read_file(d.project / "docs/my_first-doc.md"), "# My First Doc\n\n");

  JsonAnswer saved = d.call("save", {{"file_path", "guides/getting-started.md"}, {"content", "# Hi\n"}});
  ASSERT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["path"], "guides/getting-started.md");
  EXPECT_EQ(saved.body["modified"].get<std::string>().size(), 26u);
  EXPECT_EQ(read_file(d.project / "docs/guides/getting-started.md"), "# Hi\n");
  write_file(d.project / "docs/guides/getting-started.md", "# Hi\n\xFF");  // not UTF-8: read with U+FFFD
  JsonAnswer read = d.call("read", {{"file_path", "guides/getting-started.md"}});
  ASSERT_EQ(read.status, 200) << read.raw;
  // The one bad byte comes back as the three bytes EF BF BD, and the valid text before it is
  // unchanged.
  EXPECT_EQ(read.body, json({{"status", "ok"},
                             {"content", "# Hi\n\xEF\xBF\xBD"},
                             {"path", "guides/getting-started.md"},
                             {"name", "getting-started.md"}}));
  // Neither new nor new/deep exists yet; a save makes both and still gives the file its readable
  // mode.
  EXPECT_EQ(d.call("save", {{"file_path", "new/deep/x.md"}, {"content", "x"}}).status, 200);
  EXPECT_EQ(file_mode(d.project / "docs/new/deep/x.md"), 0644);

  EXPECT_EQ(d.call("create-folder", {{"folder_name", "drafts/2026"}}).body,
            json({{"status", "ok"}, {"folder", "drafts/2026"}}));
  // The repeated call must fail, not quietly succeed, so that a caller can tell a new folder from
  // one already in use.
  EXPECT_EQ(d.call("create-folder", {{"folder_name", "drafts/2026"}}).body, error("Folder already exists"));

  // Out of the docs folder: reads and deletes find nothing, writes are refused; a link leading out too.
  fs::create_symlink(d.project / "secret.txt", d.project / "docs/link.md");
  // Three different ways out: a parent step, a link that sits inside the folder but points
  // outside, and an absolute path.
  for (const char* path : {"../secret.txt", "link.md", "/etc/passwd"}) {
    EXPECT_EQ(d.call("read", {{"file_path", path}}).body, error("File not found")) << path;
    EXPECT_EQ(d.call("delete", {{"file_path", path}}).body, error("File not found")) << path;
    EXPECT_EQ(d.call("save", {{"file_path", path}, {"content", "x"}}).body, error("Invalid path")) << path;
  }
  EXPECT_EQ(d.call("save", {{"file_path", "../x.md"}, {"content", "x"}}).status, 400);
  // The name turns into "../../x.md" before it is checked, so this shows that adding the suffix
  // does not hide the parent steps.
  EXPECT_EQ(d.call("create", {{"file_path", "../../x"}}).body, error("Invalid path"));
  // Checked after the reads, deletes and saves above: an error answer alone would not prove that
  // the file was left untouched.
  EXPECT_EQ(read_file(d.project / "secret.txt"), "not yours");
  EXPECT_FALSE(fs::exists(d.project / "x.md"));

  for (const char* route : {"list", "read", "save", "create", "create-folder", "delete"}) {
    // One body with the fields of all six routes, so none stops at a missing required field. The
    // refusal comes from resolving docs_dir, before the route's own work starts.
    JsonAnswer a =
        d.call(route, {{"docs_dir", "../elsewhere"}, {"file_path", "a.md"}, {"content", ""}, {"folder_name", "f"}});
    EXPECT_EQ(a.status, 400) << route;
    EXPECT_EQ(a.body, error("Invalid path")) << route;
  }

  EXPECT_EQ(d.call("delete", {{"file_path", "plan.txt"}}).body, json({{"status", "ok"}}));
  EXPECT_FALSE(fs::exists(d.project / "docs/plan.txt"));
}

TEST(DocsRoutes, TheListingWalk) {
  Backend b;
  Docs d{JsonCaller{&b, ""}, fs::canonical(b.project("shop"))};
  // An empty object is enough, since call() adds the project folder and docs_dir defaults to
  // "docs".
  JsonAnswer first = d.call("list", json::object());
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body,
            json({{"status", "ok"}, {"docs", json::array()}, {"folders", json::array()}, {"docs_dir", "docs"}}));
  EXPECT_TRUE(fs::is_directory(d.project / "docs")) << "a missing docs folder is created";

  fs::path docs = d.project / "docs";
  // Each name tests one rule: .wip.md is listed because the leading-dot rule applies to folders,
  // API.MDX because case is ignored, image.png is not a document, and empty/.keep leaves a folder
  // without documents that must still be listed.
  for (const char* f : {"README.md", ".wip.md", "b/API.MDX", "b/a/deep.rst", "b/image.png", "notes.txt",
                        "node_modules/x.md", ".git/x.md", ".cache/x.md", "build/x.md", "empty/.keep"})
    write_file(docs / f, "x");
  fs::create_directories(docs / "only-folder");
  fs::create_directories(d.project / "outside");
  write_file(d.project / "outside/o.md", "o");
  // The link points to a folder holding a document, so following it would add "linked" to the
  // folders and o.md to the documents.
  fs::create_symlink(d.project / "outside", docs / "linked");
  JsonAnswer got = d.call("list", json::object());
  ASSERT_EQ(got.status, 200) << got.raw;
  std::vector<std::string> paths;
  for (const auto& doc : got.body["docs"]) paths.push_back(doc["path"]);
  // A folder's own files come before those of its subfolders, which is why notes.txt precedes
  // b/API.MDX. Within a folder the order is by byte value: "." before "R" before "n".
  EXPECT_EQ(paths, (std::vector<std::string>{".wip.md", "README.md", "notes.txt", "b/API.MDX", "b/a/deep.rst"}));
  EXPECT_EQ(got.body["folders"], json::array({"b", "b/a", "empty", "only-folder"}));
  // The fifth entry, b/a/deep.rst. This index holds only while the order checked above does.
  const json& deep = got.body["docs"][4];
  EXPECT_EQ(deep["name"], "deep.rst");
  EXPECT_EQ(deep["folder"], "b/a");
  EXPECT_EQ(deep["size"], 1);
  EXPECT_TRUE(deep["modified"].is_number_float());

  // Another docs folder, named as sent.
  EXPECT_EQ(d.call("list", {{"docs_dir", "docs/b"}}).body["docs_dir"], "docs/b");
  // Paths are relative to the docs folder in use, so the folder seen as "b/a" before is now just
  // "a".
  EXPECT_EQ(d.call("list", {{"docs_dir", "docs/b"}}).body["folders"], json::array({"a"}));
}

// Self-host: a signed-in administrator, on a folder inside the allowed project roots.
TEST(DocsRoutes, SelfHostNeedsAnAdministratorInsideTheAllowedRoots) {
  TempDir allowed, elsewhere;
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = allowed.path().string();
  Backend b(o);
  // The order of the two sign-ups matters: the first account becomes the administrator, the second
  // an ordinary user.
  std::string admin = testing_support::sign_up_and_sign_in(b, "ann@a.example");
  std::string user = testing_support::sign_up_and_sign_in(b, "bob@a.example");
  // Both projects have the same name and both exist, so the allowed root is the only difference
  // between them.
  fs::path inside = allowed / "shop", outside = elsewhere / "shop";
  fs::create_directories(inside);
  fs::create_directories(outside);

  JsonAnswer anonymous = Docs{JsonCaller{&b, ""}, inside}.call("list", json::object());
  EXPECT_EQ(anonymous.status, 401);
  EXPECT_EQ(anonymous.body["error"], "Sign in required.");
  JsonAnswer plain = Docs{JsonCaller{&b, user}, inside}.call("list", json::object());
  EXPECT_EQ(plain.status, 403);
  EXPECT_EQ(plain.body["error"], "Administrators only.");
  // An administrator passes the guard, so this 403 comes from the project-folder rule and has the
  // routes' own envelope.
  JsonAnswer far = Docs{JsonCaller{&b, admin}, outside}.call("create", {{"file_path", "a"}});
  EXPECT_EQ(far.status, 403);
  EXPECT_EQ(far.body, error("Project folder is outside the allowed project roots"));
  // The refusal must come before ensure_docs, or a forbidden request would still leave a folder
  // behind.
  EXPECT_FALSE(fs::exists(outside / "docs"));
  JsonAnswer ok = Docs{JsonCaller{&b, admin}, inside}.call("create", {{"file_path", "a"}});
  EXPECT_EQ(ok.status, 200) << ok.raw;
  EXPECT_TRUE(fs::exists(inside / "docs/a.md"));
}

}  // namespace
}  // namespace zom::docs_api
