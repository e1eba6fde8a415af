// The /api/notes routes in process against our own node: slugs and folders, moves, attachments with
// their free names and the paths that stay inside a folder's directory, the node stopped, and in
// self-host mode the sign-in rule and organisations kept apart (their attachments included).
#include <gtest/gtest.h>

#include "http/router.h"
#include "services/knowledge/content_testing.h"
#include "services/vek/client.h"

namespace zom::notes_api {
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using module_testing::Answer;

class NotesRoutes : public knowledge::testing::ContentModuleTest {
 protected:
  explicit NotesRoutes(bool self_host = false) : ContentModuleTest(self_host) {}
  void SetUp() override {
    mount(module(), "notes-routes-test-secret-0123456789");
    // A read first, so that writes are not refused by the fail-fast rule of a node not seen yet.
    ASSERT_EQ(call("GET", "/api/notes/folders", std::nullopt, tok()).status, 200);
  }
  virtual std::string tok() { return ""; }

  fs::path attachments() { return node.library() / "attachments" / "notes"; }
  json create(const json& body, const std::string& t = "") {
    Answer a = call("POST", "/api/notes/create", body, t.empty() ? tok() : t);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body;
  }
  // Uploads files (name, bytes) as the frame hands them over.
  Answer upload(const std::string& folder, const std::string& slug,
                const std::vector<std::pair<std::string, std::string>>& files, const std::string& t = "") {
    http::Request r =
        local_request("POST", "/api/notes/" + folder + "/" + slug + "/attachments", t.empty() ? tok() : t);
    int n = 0;
    for (const auto& [name, bytes] : files) {
      fs::path p = tmp.path() / ("upload-" + std::to_string(n++));
      testing_support::write_file(p, bytes);
      r.file_lists["files"].push_back(http::UploadedFile{p, name, "image/png", bytes.size()});
    }
    http::Response res = app.handle(r);
    return {res.status, json::parse(res.body, nullptr, false)};
  }
  http::Response download(const std::string& folder, const std::string& name, const std::string& t = "") {
    http::Request r = local_request("GET", "/api/notes/" + folder + "/attachments/" + name, t.empty() ? tok() : t);
    return app.handle(r);
  }
};

TEST_F(NotesRoutes, SlugsFoldersAndMoves) {
  EXPECT_EQ(create({{"title", "Meeting Notes"}})["slug"], "meeting-notes");
  EXPECT_EQ(create({{"title", "Meeting Notes"}})["slug"], "meeting-notes-1");
  json cafe = create({{"title", "Café: plan/2"}, {"folder", "a/b"}, {"content", "x"}});
  EXPECT_EQ(cafe["slug"], "café-plan2");
  EXPECT_EQ(cafe["folder"], "ab");
  EXPECT_EQ(call("GET", "/api/notes/folders").body["folders"], json::array({"General", "ab"}));

  Answer general = call("POST", "/api/notes/folders", json{{"name", "General"}});
  EXPECT_EQ(general.status, 400);
  EXPECT_EQ(general.body, json({{"status", "error"}, {"message", "Folder already exists"}}));
  Answer made = call("POST", "/api/notes/folders", json{{"name", "Ops"}});
  EXPECT_EQ(made.body, json({{"status", "ok"}, {"folder", "Ops"}}));
  EXPECT_EQ(call("GET", "/api/notes/Ops/untitled-note").body["note"]["title"], "Untitled Note");
  EXPECT_EQ(
      call("POST", "/api/notes/folders/rename", json{{"old_name", "ab"}, {"new_name", "General"}}).body["message"],
      "Target folder already exists");
  EXPECT_EQ(call("POST", "/api/notes/folders/rename", json{{"old_name", "General"}, {"new_name", "x"}}).body["message"],
            "Cannot rename General folder");
  EXPECT_EQ(call("POST", "/api/notes/folders/rename", json{{"old_name", "nope"}, {"new_name", "x"}}).status, 404);

  // Into the folder it is in: a free slug there, so "-1".
  Answer same = call("POST", "/api/notes/General/meeting-notes/move", json{{"target_folder", "General"}});
  EXPECT_EQ(same.body, json({{"status", "ok"}, {"slug", "meeting-notes-2"}, {"folder", "General"}}));
  Answer moved = call("POST", "/api/notes/ab/café-plan2/move", json{{"target_folder", "Ops"}});
  EXPECT_EQ(moved.body["slug"], "café-plan2");
  EXPECT_EQ(call("GET", "/api/notes/Ops/café-plan2").body["note"]["content"], "x");
  EXPECT_EQ(call("GET", "/api/notes/ab/café-plan2").body["message"], "Note not found");

  // A new title keeps the slug; the list is newest first and filters by folder.
  Answer changed = call("PUT", "/api/notes/Ops/café-plan2", json{{"title", "Renamed"}});
  EXPECT_EQ(changed.body["slug"], "café-plan2");
  json list = call("GET", "/api/notes/list").body["notes"];
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["title"], "Renamed");
  for (size_t i = 1; i < list.size(); ++i) EXPECT_GE(list[i - 1]["modified"], list[i]["modified"]);
  EXPECT_EQ(call("GET", "/api/notes/list?folder=Ops").body["notes"].size(), 2u);

  EXPECT_EQ(call("DELETE", "/api/notes/folders/General").body["message"], "Cannot delete General folder");
  EXPECT_EQ(call("DELETE", "/api/notes/folders/Ops").body, json({{"status", "ok"}}));
  EXPECT_EQ(call("GET", "/api/notes/folders").body["folders"], json::array({"General"}));
}

TEST_F(NotesRoutes, AttachmentsTakeFreeNamesAndStayInTheirFolder) {
  create({{"title", "Shots"}, {"folder", "Pics"}});
  testing_support::write_file(attachments() / "Pics" / "image.png", "older");
  Answer up = upload("Pics", "shots", {{"image.png", "one"}, {"image.png", "two"}, {"", "anonymous"}});
  ASSERT_EQ(up.status, 200) << up.body.dump();
  ASSERT_EQ(up.body["added"].size(), 3u);
  EXPECT_EQ(up.body["added"][0], "image_1.png");
  EXPECT_EQ(up.body["added"][1], "image_2.png");
  EXPECT_TRUE(up.body["added"][2].get<std::string>().starts_with("file_"));
  EXPECT_EQ(testing_support::read_file(attachments() / "Pics" / "image.png"), "older");
  EXPECT_EQ(testing_support::read_file(attachments() / "Pics" / "image_2.png"), "two");

  json note = call("GET", "/api/notes/Pics/shots").body["note"];
  ASSERT_EQ(note["attachments"].size(), 3u);
  EXPECT_EQ(note["attachments"][0], json({{"name", "image_1.png"}, {"exists", true}, {"size", 3}}));

  http::Response got = download("Pics", "image_1.png");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.header("Content-Disposition").find("attachment"), 0u);
  EXPECT_EQ(got.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(download("Pics", "missing.png").status, 404);
  testing_support::write_file(node.library() / "secret.txt", "outside");
  fs::create_symlink(node.library() / "secret.txt", attachments() / "Pics" / "leak.txt");
  http::Response leak = download("Pics", "leak.txt");
  EXPECT_EQ(leak.status, 404);
  EXPECT_EQ(json::parse(leak.body)["message"], "Attachment not found");
  EXPECT_EQ(download("..", "secret.txt").status, 404);

  // A folder named ".." has no attachment directory: nothing is written anywhere.
  create({{"title", "Up"}, {"folder", ".."}});
  Answer bad = upload("..", "up", {{"x.png", "bytes"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["message"], "Invalid path");
  EXPECT_FALSE(fs::exists(node.library() / "attachments" / "x.png"));

  // Moving into a folder that holds a file of the same name: nothing is overwritten, the note records the new name.
  testing_support::write_file(attachments() / "Other" / "image_1.png", "theirs");
  ASSERT_EQ(call("POST", "/api/notes/Pics/shots/move", json{{"target_folder", "Other"}}).status, 200);
  EXPECT_EQ(testing_support::read_file(attachments() / "Other" / "image_1.png"), "theirs");
  EXPECT_EQ(testing_support::read_file(attachments() / "Other" / "image_1_1.png"), "one");
  json after = call("GET", "/api/notes/Other/shots").body["note"];
  EXPECT_EQ(after["attachments"][0]["name"], "image_1_1.png");
  EXPECT_TRUE(after["attachments"][0]["exists"]);
  EXPECT_FALSE(fs::exists(attachments() / "Pics" / "image_2.png"));

  // Removing one attachment drops its entry and its file; deleting the note removes the rest.
  EXPECT_EQ(call("DELETE", "/api/notes/Other/shots/attachments/image_2.png").status, 200);
  EXPECT_FALSE(fs::exists(attachments() / "Other" / "image_2.png"));
  EXPECT_EQ(call("GET", "/api/notes/Other/shots").body["note"]["attachments"].size(), 2u);
  EXPECT_EQ(call("DELETE", "/api/notes/Other/shots").status, 200);
  EXPECT_FALSE(fs::exists(attachments() / "Other" / "image_1_1.png"));
  EXPECT_TRUE(fs::exists(attachments() / "Other" / "image_1.png"));
}

// A folder renamed onto a directory of the new name left over on disk (no note is in that folder):
// the attachments move with their notes, the left-over files stay, and deleting a new folder of the
// old name later removes none of them.
TEST_F(NotesRoutes, RenameOntoALeftOverDirectoryKeepsEveryAttachment) {
  create({{"title", "shots"}, {"folder", "Pics"}});
  ASSERT_EQ(upload("Pics", "shots", {{"image.png", "mine"}, {"plan.png", "plan"}}).status, 200);
  testing_support::write_file(attachments() / "Photos" / "image.png", "left over");
  testing_support::write_file(attachments() / "Photos" / "other.png", "other");

  Answer renamed = call("POST", "/api/notes/folders/rename", json{{"old_name", "Pics"}, {"new_name", "Photos"}});
  ASSERT_EQ(renamed.status, 200) << renamed.body.dump();
  json note = call("GET", "/api/notes/Photos/shots").body["note"];
  ASSERT_EQ(note["attachments"].size(), 2u) << note.dump();
  for (const auto& a : note["attachments"]) EXPECT_TRUE(a["exists"]) << a.dump();
  EXPECT_EQ(testing_support::read_file(attachments() / "Photos" / "image.png"), "mine");
  EXPECT_EQ(testing_support::read_file(attachments() / "Photos" / "image.png.leftover"), "left over");
  EXPECT_EQ(testing_support::read_file(attachments() / "Photos" / "other.png"), "other");
  EXPECT_FALSE(fs::exists(attachments() / "Pics")) << "nothing is left under the old name";

  ASSERT_EQ(call("POST", "/api/notes/folders", json{{"name", "Pics"}}).status, 200);
  ASSERT_EQ(call("DELETE", "/api/notes/folders/Pics").status, 200);
  EXPECT_EQ(testing_support::read_file(attachments() / "Photos" / "plan.png"), "plan");
  EXPECT_EQ(testing_support::read_file(attachments() / "Photos" / "image.png"), "mine");
}

TEST_F(NotesRoutes, WithTheNodeDownOnlyGeneralIsLeftAndWritesFail) {
  create({{"title", "Kept"}, {"folder", "Ops"}});
  node.kill();
  // The reads say the node is out of reach, not that there are no notes.
  for (const char* path : {"/api/notes/folders", "/api/notes/list", "/api/notes/list?folder=Ops"}) {
    Answer a = call("GET", path);
    EXPECT_EQ(a.status, 200) << path;
    EXPECT_EQ(a.body["vek_available"], false) << path << " " << a.body.dump();
    EXPECT_EQ(a.body["warning"], vek::client::kOfflineText) << path;
  }
  EXPECT_EQ(call("GET", "/api/notes/folders").body["folders"], json::array({"General"}));
  EXPECT_EQ(call("GET", "/api/notes/list").body["notes"], json::array());
  Answer one = call("GET", "/api/notes/Ops/kept");
  EXPECT_EQ(one.status, 503);
  EXPECT_NE(one.body.dump().find("The knowledge node is offline"), std::string::npos) << one.body.dump();
  EXPECT_EQ(call("POST", "/api/notes/create", json{{"title", "New"}}).status, 503);
  // Writes to a stored note say the node is down, not that the note is missing.
  EXPECT_EQ(call("PUT", "/api/notes/Ops/kept", json{{"content", "x"}}).status, 503);
  EXPECT_EQ(call("POST", "/api/notes/Ops/kept/move", json{{"target_folder", "General"}}).status, 503);
  EXPECT_EQ(call("DELETE", "/api/notes/Ops/kept").status, 503);
  EXPECT_EQ(call("DELETE", "/api/notes/Ops/kept/attachments/a.png").status, 503);
  EXPECT_EQ(call("POST", "/api/notes/folders", json{{"name", "General"}}).status, 400);
  EXPECT_EQ(call("POST", "/api/notes/folders", json{{"name", "Fresh"}}).status, 503);
}

class SelfHostNotesRoutes : public NotesRoutes {
 protected:
  SelfHostNotesRoutes() : NotesRoutes(true) {}
  std::string tok() override { return token(alice); }
};

TEST_F(SelfHostNotesRoutes, SignInRequiredAndOrganisationsApart) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/notes/folders"}, {"GET", "/api/notes/list"}, {"GET", "/api/notes/Ops/attachments/a.png"}}) {
    Answer a = call(method, path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body.value("error", ""), "Sign in required.") << a.body.dump();
  }
  create({{"title", "Secret plan"}, {"folder", "Ops"}});
  ASSERT_EQ(upload("Ops", "secret-plan", {{"plan.png", "alice's"}}).status, 200);
  EXPECT_TRUE(fs::exists(attachments() / "org-a" / "Ops" / "plan.png"));

  std::string b = token(bob);
  EXPECT_EQ(call("GET", "/api/notes/folders", std::nullopt, b).body["folders"], json::array({"General"}));
  EXPECT_EQ(call("GET", "/api/notes/Ops/secret-plan", std::nullopt, b).status, 404);
  EXPECT_EQ(download("Ops", "plan.png", b).status, 404);
  EXPECT_EQ(download("Ops", "plan.png").status, 200);
  // Bob's folder of the same name is his own.
  create({{"title", "Other plan"}, {"folder", "Ops"}}, b);
  EXPECT_EQ(call("GET", "/api/notes/list", std::nullopt, b).body["notes"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/notes/list", std::nullopt, tok()).body["notes"].size(), 1u);
}

}  // namespace
}  // namespace zom::notes_api
