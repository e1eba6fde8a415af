// The /api/library routes against the built backend: the overview, reveal (a recording stand-in for
// xdg-open), export as a download, import through multipart uploads with conflicts and overwrite, the
// upload limits, the services catalogue, and who may call what on a self-hosted server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::library_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::CurlAnswer;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// A backend whose Library lies in its home folder (~/Olvanor/Library), with a stand-in xdg-open that
// writes what it was asked to open.
struct LibraryBackend {
  explicit LibraryBackend(bool self_host = false) {
    write_file(bin.path() / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"$0.log\"\n");
    fs::permissions(bin.path() / "xdg-open", static_cast<fs::perms>(0755));
    BackendOptions o;
    o.env["PATH"] = bin.path().string() + ":/usr/bin:/bin";
    o.env["OLVANOR_FACTORY_LIBRARY_ROOT"] = (bin.path() / "no-factory").string();
    if (self_host) o.env["TESSARYN_MODE"] = "self-host";
    // Its own temporary folder, so leftovers are told apart from those of backends running beside it.
    fs::create_directories(temp());
    o.env["TMPDIR"] = temp().string();
    // The Library goes under the backend's home, a folder of the test's (the backend resolves the
    // Library's folder once, at start-up).
    fs::create_directories(home());
    o.env["HOME"] = home().string();
    o.env["OLVANOR_LIBRARY_ROOT"] = (home() / "Olvanor" / "Library").string();
    b = std::make_unique<Backend>(o);
    caller = JsonCaller{b.get(), ""};
  }
  fs::path temp() const { return bin.path() / "tmp"; }
  fs::path home() const { return fs::canonical(bin.path()) / "home"; }
  fs::path library() const { return home() / "Olvanor" / "Library"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(b->port()) + path; }
  // A multipart upload of `file` as the field "file".
  CurlAnswer upload(const std::string& path, const fs::path& file, const std::string& token = "") const {
    std::vector<std::string> args = {"-X", "POST", "-F", "file=@" + file.string() + ";filename=lib.olvlib"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back(url(path));
    return testing_support::curl(args);
  }
  CurlAnswer export_to(const fs::path& out, const std::string& token = "") const {
    std::vector<std::string> args = {"-X", "POST"};
    if (!token.empty()) args.insert(args.end(), {"-H", "Authorization: Bearer " + token});
    args.push_back(url("/api/library/export"));
    CurlAnswer a = testing_support::curl(args);
    write_file(out, a.body);
    return a;
  }

  TempDir bin;
  std::unique_ptr<Backend> b;
  JsonCaller caller;
};

json body_of(const CurlAnswer& a) { return json::parse(a.body, nullptr, false); }

TEST(LibraryRoutes, OverviewRevealAndCatalogue) {
  LibraryBackend l;
  JsonAnswer got = l.caller.get("/api/library");
  ASSERT_EQ(got.status, 200) << got.raw;
  const json& o = got.body;
  EXPECT_EQ(o["status"], "ok");
  EXPECT_EQ(o["root"]["path"], l.library().string());
  EXPECT_EQ(o["root"]["display_path"], "~/Olvanor/Library");
  EXPECT_EQ(o["userLibrary"]["editable"], true);
  EXPECT_EQ(o["factoryLibrary"], json({{"editable", false}, {"managedBy", "vek"}, {"exists", false}}));
  EXPECT_EQ(o["runtime"], json({{"portable", false}}));
  std::vector<std::string> ids, labels;
  for (const auto& c : o["categories"]) {
    ids.push_back(c["id"]);
    labels.push_back(c["label"]);
    EXPECT_EQ(c["display_path"], "~/Olvanor/Library/" + c["id"].get<std::string>());
    EXPECT_EQ(c["exists"], true);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"knowledge", "notes", "chunks", "capabilities", "commands", "services",
                                           "attachments", "collections"}));
  EXPECT_EQ(labels.front(), "Knowledge");
  EXPECT_EQ(o["ownership"]["library"], "Portable user content shared by Olvanor applications");
  EXPECT_TRUE(fs::is_directory(l.library() / "collections"));

  JsonAnswer tools = l.caller.post("/api/library/reveal/tools", json::object());
  EXPECT_EQ(tools.status, 404);
  EXPECT_EQ(tools.body, json({{"status", "error"}, {"message", "Unknown Library category"}}));
  JsonAnswer notes = l.caller.post("/api/library/reveal/notes", json::object());
  ASSERT_EQ(notes.status, 200) << notes.raw;
  EXPECT_EQ(notes.body, json({{"status", "ok"}, {"path", (l.library() / "notes").string()}}));
  ASSERT_EQ(l.caller.post("/api/library/reveal", json::object()).status, 200);
  fs::path opened = l.bin.path() / "xdg-open.log";
  for (int i = 0; i < 200 && (!fs::exists(opened) || read_file(opened).size() < 2); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string log;
  for (int i = 0; i < 200; ++i) {
    log = fs::exists(opened) ? read_file(opened) : "";
    if (log.find(l.library().string() + "\n") != std::string::npos && log.find("/notes\n") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_NE(log.find((l.library() / "notes").string() + "\n"), std::string::npos) << log;
  EXPECT_NE(log.find(l.library().string() + "\n"), std::string::npos) << log;

  // The catalogue: a key left out empties its list; a list is required.
  JsonAnswer empty = l.caller.get("/api/library/services");
  EXPECT_EQ(empty.body, json({{"status", "ok"}, {"services", json::array()}, {"categories", json::array()}}));
  ASSERT_EQ(l.caller.patch("/api/library/services", json{{"services", json::array({{{"id", "s1"}}})}}).status, 200);
  fs::path catalog = l.library() / "services/catalog.json";
  EXPECT_EQ(read_file(catalog),
            "{\n  \"schemaVersion\": 1,\n  \"services\": [\n    {\n      \"id\": \"s1\"\n    }\n  ],\n"
            "  \"categories\": []\n}\n");
  JsonAnswer bad = l.caller.patch("/api/library/services", json{{"services", "x"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, json({{"status", "error"}, {"message", "Invalid services catalog"}}));
  EXPECT_EQ(l.caller.get("/api/library/services").body["services"], json::array({{{"id", "s1"}}}));
  write_file(catalog, "not json");
  EXPECT_EQ(l.caller.get("/api/library/services").body["services"], json::array());
}

TEST(LibraryRoutes, ExportThenImportThroughTheRoutes) {
  LibraryBackend l;
  ASSERT_EQ(l.caller.get("/api/library").status, 200);
  write_file(l.library() / "notes/a.md", "alpha");
  write_file(l.library() / "knowledge/k.md", "kappa");
  TempDir work;
  fs::path archive = work / "lib.olvlib";
  CurlAnswer exported = l.export_to(archive);
  ASSERT_EQ(exported.status, 200) << exported.headers;
  EXPECT_NE(exported.headers.find("Content-Type: application/vnd.olvanor.library+zip"), std::string::npos)
      << exported.headers;
  EXPECT_NE(exported.headers.find("Content-Disposition: attachment; filename=\"tovin-library.olvlib\""),
            std::string::npos)
      << exported.headers;
  for (const auto& e : fs::directory_iterator(l.temp()))
    EXPECT_EQ(e.path().filename().string().rfind("tessaryn-library-", 0), std::string::npos) << "left " << e.path();

  CurlAnswer preview = l.upload("/api/library/import/preview", archive);
  ASSERT_EQ(preview.status, 200) << preview.body;
  json p = body_of(preview);
  EXPECT_EQ(p["valid"], true);
  EXPECT_EQ(p["categories"], json({{"knowledge", 1}, {"notes", 1}}));
  EXPECT_EQ(p["files"][1]["state"], "identical");
  EXPECT_EQ(p["manifest"]["format"], "olvlib");

  CurlAnswer same = l.upload("/api/library/import", archive);
  ASSERT_EQ(same.status, 200) << same.body;
  EXPECT_EQ(body_of(same), json({{"status", "ok"},
                                 {"imported", 0},
                                 {"skipped", 2},
                                 {"conflicts", json::array()},
                                 {"categories", {{"knowledge", 1}, {"notes", 1}}}}));

  // One file changed and one gone: the import does what the preview says, the changed file kept and
  // skipped, the missing one imported.
  write_file(l.library() / "notes/a.md", "changed");
  fs::remove(l.library() / "knowledge/k.md");
  CurlAnswer conflict = l.upload("/api/library/import", archive);
  ASSERT_EQ(conflict.status, 200) << conflict.body;
  EXPECT_EQ(body_of(conflict), json({{"status", "ok"},
                                     {"imported", 1},
                                     {"skipped", 1},
                                     {"conflicts", {"notes/a.md"}},
                                     {"categories", {{"knowledge", 1}, {"notes", 1}}}}));
  EXPECT_EQ(read_file(l.library() / "notes/a.md"), "changed");
  EXPECT_EQ(read_file(l.library() / "knowledge/k.md"), "kappa");
  CurlAnswer replaced = l.upload("/api/library/import?overwrite=true", archive);
  ASSERT_EQ(replaced.status, 200) << replaced.body;
  EXPECT_EQ(body_of(replaced)["imported"], 1);
  EXPECT_EQ(read_file(l.library() / "notes/a.md"), "alpha");

  write_file(work / "junk.olvlib", "junk");
  CurlAnswer junk = l.upload("/api/library/import/preview", work / "junk.olvlib");
  EXPECT_EQ(junk.status, 400);
  EXPECT_EQ(body_of(junk), json({{"status", "error"}, {"message", "File is not a valid .olvlib archive"}}));

  // Past 100 MiB the archive gets the Library's own refusal; past the route's cap the body is not read (413).
  fs::path big = work / "big.olvlib";
  write_file(big, "");
  fs::resize_file(big, 104857601);
  EXPECT_EQ(body_of(l.upload("/api/library/import/preview", big))["message"],
            "Library archive exceeds the 100 MB limit");
  fs::resize_file(big, 104857600 + 65 * 1024);
  EXPECT_EQ(l.upload("/api/library/import", big).status, 413);

  // A Library of more files than an import takes exports whole; its archive is refused with 413 naming
  // the cap, and nothing of it is imported.
  for (int i = 0; i <= 5000; ++i) write_file(l.library() / "notes/many" / (std::to_string(i) + ".md"), "m");
  fs::path many = work / "many.olvlib";
  ASSERT_EQ(l.export_to(many).status, 200);
  fs::remove_all(l.library() / "notes/many");
  for (const char* route : {"/api/library/import/preview", "/api/library/import"}) {
    CurlAnswer too_many = l.upload(route, many);
    EXPECT_EQ(too_many.status, 413) << route;
    std::string message = body_of(too_many).value("message", "");
    EXPECT_EQ(message.rfind("Library archive lists 50", 0), 0u) << message;
    EXPECT_NE(message.find("an import takes at most 5000 files: split the Library into smaller archives"),
              std::string::npos)
        << message;
  }
  EXPECT_FALSE(fs::exists(l.library() / "notes/many"));
  for (const auto& e : fs::directory_iterator(l.library().parent_path()))
    EXPECT_EQ(e.path().filename().string().rfind("olvlib-import-", 0), std::string::npos) << "left " << e.path();
}

// Self-host: overview, reveal and catalogue for anyone signed in; export, preview and import for an
// administrator only. No opener runs on the server.
TEST(LibraryRoutes, SelfHostNeedsSignInAndAnAdministratorForArchives) {
  LibraryBackend l(true);
  std::string admin = testing_support::sign_up_and_sign_in(*l.b, "ann@a.example");
  std::string user = testing_support::sign_up_and_sign_in(*l.b, "bob@a.example");
  TempDir work;
  fs::path archive = work / "lib.olvlib";

  EXPECT_EQ(l.caller.get("/api/library").status, 401);
  EXPECT_EQ(l.caller.get("/api/library").body["error"], "Sign in required.");
  EXPECT_EQ(l.export_to(archive).status, 401);
  write_file(work / "form.olvlib", "x");
  EXPECT_EQ(l.upload("/api/library/import/preview", work / "form.olvlib").status, 401);

  JsonCaller as_user{l.b.get(), user};
  EXPECT_EQ(as_user.get("/api/library").status, 200);
  EXPECT_EQ(as_user.get("/api/library/services").status, 200);
  JsonAnswer revealed = as_user.post("/api/library/reveal", json::object());
  EXPECT_EQ(revealed.status, 200);
  EXPECT_EQ(l.export_to(archive, user).status, 403);
  CurlAnswer refused = l.upload("/api/library/import", work / "form.olvlib", user);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(body_of(refused)["error"], "Administrators only.");
  EXPECT_EQ(l.upload("/api/library/import/preview", work / "form.olvlib", user).status, 403);

  ASSERT_EQ(l.export_to(archive, admin).status, 200);
  EXPECT_EQ(l.upload("/api/library/import/preview", archive, admin).status, 200);
  EXPECT_EQ(l.upload("/api/library/import", archive, admin).status, 200);
  // fixed sleep: a server never starts the opener, and an opener started by mistake would be a detached
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // fixed sleep: child leaving no other trace
  EXPECT_FALSE(fs::exists(l.bin.path() / "xdg-open.log")) << "no opener on a server";
}

// Self-host: each organisation has a services catalogue of its own; one organisation's replace leaves
// another's as it was, and the local-mode file is not touched.
TEST(LibraryRoutes, SelfHostKeepsOneServicesCatalogueForEachOrganisation) {
  LibraryBackend l(true);
  JsonCaller b{l.b.get(), testing_support::sign_up_and_sign_in(*l.b, "b@b.example")};
  JsonCaller c{l.b.get(), testing_support::sign_up_and_sign_in(*l.b, "c@c.example")};
  const json b_list = json::array({{{"id", "b-db"}, {"name", "B's database"}}});
  ASSERT_EQ(b.patch("/api/library/services", json{{"services", b_list}, {"categories", {"data"}}}).status, 200);

  JsonAnswer fresh = c.get("/api/library/services");
  EXPECT_EQ(fresh.body, json({{"status", "ok"}, {"services", json::array()}, {"categories", json::array()}}))
      << "another organisation's catalogue is not shown";
  ASSERT_EQ(c.patch("/api/library/services", json{{"services", json::array({{{"id", "c-only"}}})}}).status, 200);

  EXPECT_EQ(b.get("/api/library/services").body,
            json({{"status", "ok"}, {"services", b_list}, {"categories", {"data"}}}));
  EXPECT_EQ(c.get("/api/library/services").body["services"], json::array({{{"id", "c-only"}}}));
  EXPECT_FALSE(fs::exists(l.library() / "services" / "catalog.json")) << "the local-mode file stays as it was";
}

}  // namespace
}  // namespace zom::library_api
