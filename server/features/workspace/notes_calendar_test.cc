// Notes, reminders, calendar events and the calendar feed from outside, against the built backend
// running in Europe/Berlin time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>

#include "base/encoding.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;

const char* kConfig =
    "platform:\n  timezone: Europe/Berlin\n"
    "database:\n  type: sqlite\n  uri: \"sqlite:///./data/tessaryn.db\"\n"
    "auth:\n  secret_key: \"0123456789abcdef0123456789abcdef\"\n  algorithm: HS256\n"
    "roles:\n"
    "  admin: {can_query: true, can_execute: true, can_manage_users: true}\n"
    "  agent: {can_query: true, can_execute: true, can_manage_users: false}\n"
    "server:\n  host: 127.0.0.1\n";

struct Answer {
  int status = 0;
  json body;
  std::string raw;
  std::string content_type;
};

Answer answer_of(const httplib::Result& r) {
  Answer a;
  if (!r) return a;
  a.status = r->status;
  a.raw = r->body;
  a.content_type = r->get_header_value("Content-Type");
  a.body = json::parse(r->body, nullptr, false);
  return a;
}

struct Caller {
  const Backend* b;
  std::string token;
  std::string as_user;

  Answer call(const std::string& method, const std::string& path,
              const std::optional<json>& body = std::nullopt) const {
    auto c = b->client();
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    if (!as_user.empty()) h.emplace("X-User-ID", as_user);
    std::string text = body ? body->dump() : "";
    return answer_of(method == "GET"    ? c->Get(path.c_str(), h)
                     : method == "POST" ? c->Post(path.c_str(), h, text, "application/json")
                     : method == "PUT"  ? c->Put(path.c_str(), h, text, "application/json")
                                        : c->Delete(path.c_str(), h));
  }
  Answer get(const std::string& p) const { return call("GET", p); }
  Answer post(const std::string& p, const json& body) const { return call("POST", p, body); }
  Answer put(const std::string& p, const json& body) const { return call("PUT", p, body); }
  Answer del(const std::string& p) const { return call("DELETE", p); }
};

std::string error_of(const Answer& a) { return a.body.is_object() ? a.body.value("error", "") : a.raw; }

std::vector<std::string> ids_of(const Answer& a) {
  std::vector<std::string> out;
  if (a.body.is_array())
    for (const auto& r : a.body) out.push_back(r.value("id", ""));
  return out;
}

class WorkspaceNotes : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing_support::BackendOptions o;
    o.config_yaml = kConfig;
    backend = new Backend(o);
    auto person = [](const std::string& email) {
      Caller c{backend, testing_support::sign_up_and_sign_in(*backend, email)};
      auto first = c.token.find('.');
      auto payload = auth::base64url_decode(c.token.substr(first + 1, c.token.find('.', first + 1) - first - 1));
      return std::make_pair(c, json::parse(payload.value_or("{}")).value("user_id", ""));
    };
    std::tie(*ann, ann_id) = person("ann@example.com");
    std::tie(*ben, ben_id) = person("ben@example.com");
  }
  static void TearDownTestSuite() {
    delete backend;
    backend = nullptr;
  }

  static fs::path user_dir(const std::string& key) {
    return backend->dir() / "storage" / "app_workspace" / "users" / ("user_" + key);
  }
  static std::string stored_file(const std::string& key, const std::string& rel, const std::string& bytes) {
    fs::path p = user_dir(key) / rel;
    fs::create_directories(p.parent_path());
    testing_support::write_file(p, bytes);
    return "/files/" + key + "/app_workspace/users/user_" + key + "/" + rel;
  }

  static Backend* backend;
  static std::unique_ptr<Caller> ann, ben;
  static std::string ann_id, ben_id;
};

Backend* WorkspaceNotes::backend = nullptr;
std::unique_ptr<Caller> WorkspaceNotes::ann = std::make_unique<Caller>();
std::unique_ptr<Caller> WorkspaceNotes::ben = std::make_unique<Caller>();
std::string WorkspaceNotes::ann_id, WorkspaceNotes::ben_id;

TEST_F(WorkspaceNotes, NotesKeepTheirFieldsListsAndArchiveFlag) {
  auto list = ann->post("/workspace/lists", {{"id", "shopping-c"}, {"name", "Shopping"}});
  ASSERT_EQ(list.status, 200) << list.raw;

  auto bare = ann->post("/workspace/notes", {{"title", "Plain"}, {"content", "text"}});
  ASSERT_EQ(bare.status, 200) << bare.raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : bare.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "content", "tags", "list_id", "attachments",
                                            "header_image_url", "url", "is_archived", "created_at", "updated_at"}));
  EXPECT_EQ(bare.body["tags"], json::array());
  EXPECT_EQ(bare.body["attachments"], json::array());
  EXPECT_EQ(bare.body["is_archived"], false);
  EXPECT_TRUE(bare.body["list_id"].is_null());

  // A list's client id is taken through the id mapping of the list table.
  auto tied =
      ann->post("/workspace/notes",
                {{"id", "n-1"}, {"title", "Tied"}, {"content", "x"}, {"list_id", "shopping-c"}, {"tags", {"a", "b"}}});
  ASSERT_EQ(tied.status, 200) << tied.raw;
  EXPECT_EQ(tied.body["id"], "n-1");
  EXPECT_EQ(tied.body["list_id"], list.body["id"]);
  EXPECT_EQ(tied.body["tags"], json({"a", "b"}));

  auto again = ann->post("/workspace/notes", {{"id", "n-1"}, {"title", "Twin"}, {"content", "x"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error_of(again), "Note with this id already exists");

  // Archiving hides the note unless archived ones are asked for; an empty list_id unties it.
  auto archived = ann->put("/workspace/notes/n-1", {{"is_archived", true}, {"list_id", ""}});
  ASSERT_EQ(archived.status, 200) << archived.raw;
  EXPECT_TRUE(archived.body["list_id"].is_null());
  EXPECT_EQ(archived.body["title"], "Tied");
  EXPECT_FALSE(archived.body["updated_at"].is_null());
  EXPECT_EQ(ids_of(ann->get("/workspace/notes")), std::vector<std::string>{bare.body["id"]});
  EXPECT_EQ(ids_of(ann->get("/workspace/notes?archived=true")), (std::vector<std::string>{bare.body["id"], "n-1"}));
}

TEST_F(WorkspaceNotes, BadNoteInputIsRefusedAndStoresNothing) {
  size_t before = ann->get("/workspace/notes?archived=true").body.size();
  struct Case {
    std::string method, path;
    json body;
    int status;
    std::string error;
  } cases[] = {
      {"POST",
       "/workspace/notes",
       {{"title", "T"}, {"content", "c"}, {"list_id", "nope"}},
       400,
       "List not found: nope"},
      {"POST", "/workspace/notes", {{"title", nullptr}, {"content", "c"}}, 422, "Validation failed"},
      {"POST", "/workspace/notes", {{"title", "T"}}, 422, "Validation failed"},
      {"POST", "/workspace/notes", {{"id", "bad\nid"}, {"title", "T"}, {"content", "c"}}, 422, "Validation failed"},
      {"PUT", "/workspace/notes/missing", {{"title", "T"}}, 404, "Note not found"},
      {"DELETE", "/workspace/notes/missing", nullptr, 404, "Note not found"},
  };
  for (const auto& c : cases) {
    auto a = ann->call(c.method, c.path, c.body.is_null() ? std::nullopt : std::optional<json>(c.body));
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.body.dump() << ": " << a.raw;
    EXPECT_EQ(error_of(a), c.error) << c.body.dump();
  }
  EXPECT_EQ(ann->get("/workspace/notes?archived=true").body.size(), before);

  auto note = ann->post("/workspace/notes", {{"title", "Keep"}, {"content", "c"}});
  auto bad = ann->put("/workspace/notes/" + note.body.value("id", ""), {{"title", "Changed"}, {"list_id", "nope"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(error_of(bad), "List not found: nope");
  auto notes = ann->get("/workspace/notes").body;
  EXPECT_EQ(notes.back()["title"], "Keep");

  // Another user's workspace is closed to a caller that is not an administrator (ann signed up
  // first and is one).
  Caller ben_as_ann{backend, ben->token, ann_id};
  EXPECT_EQ(ben_as_ann.get("/workspace/notes").status, 403);
  EXPECT_EQ(error_of(ben_as_ann.post("/workspace/reminders", {{"title", "x"}, {"remind_date", "2025-01-01"}})),
            "Cannot access another user's workspace");
}

TEST_F(WorkspaceNotes, DeletingANoteDeletesItsFilesInsideTheUsersFolderOnly) {
  std::string own = stored_file(ann_id, "attachments/documents/plan.pdf", "pdf");
  std::string header = stored_file(ann_id, "images/headers/top.png", "png");
  std::string other = stored_file(ben_id, "attachments/documents/bens.pdf", "ben");
  fs::path outside = user_dir(ann_id).parent_path().parent_path() / "outside.txt";
  testing_support::write_file(outside, "outside");
  std::string escape = "/files/" + ann_id + "/app_workspace/users/user_" + ann_id + "/../../outside.txt";

  auto note = ann->post("/workspace/notes", {{"title", "With files"},
                                             {"content", "c"},
                                             {"attachments", {{{"url", own}}, {{"path", other}}, {{"url", escape}}}},
                                             {"header_image_url", header + "?sig=abc"}});
  ASSERT_EQ(note.status, 200) << note.raw;
  auto gone = ann->del("/workspace/notes/" + note.body.value("id", ""));
  EXPECT_EQ(gone.status, 200);
  EXPECT_EQ(gone.body.value("message", ""), "Note deleted successfully");
  EXPECT_FALSE(fs::exists(user_dir(ann_id) / "attachments/documents/plan.pdf"));
  EXPECT_FALSE(fs::exists(user_dir(ann_id) / "images/headers/top.png"));
  EXPECT_TRUE(fs::exists(user_dir(ben_id) / "attachments/documents/bens.pdf"));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_EQ(ann->del("/workspace/notes/" + note.body.value("id", "")).status, 404);
}

TEST_F(WorkspaceNotes, RemindersDefaultTheirStatusAndTakeNullsOnUpdate) {
  auto empty_status = ben->post("/workspace/reminders", {{"id", "r-1"},
                                                         {"title", "Call"},
                                                         {"remind_date", "2025-03-03"},
                                                         {"remind_time", "09:30"},
                                                         {"status", ""},
                                                         {"snooze_until", 1740990000000LL}});
  ASSERT_EQ(empty_status.status, 200) << empty_status.raw;
  std::vector<std::string> keys;
  for (const auto& [k, v] : empty_status.body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "remind_date", "remind_time", "status", "snooze_until",
                                            "created_at", "updated_at"}));
  EXPECT_EQ(empty_status.body["status"], "pending");
  EXPECT_EQ(empty_status.body["remind_date"], "2025-03-03");
  EXPECT_EQ(empty_status.body["snooze_until"], 1740990000000LL);
  auto absent = ben->post("/workspace/reminders", {{"title", "Write"}, {"remind_date", "2025-03-04"}});
  EXPECT_EQ(absent.body["status"], "pending");

  auto changed = ben->put("/workspace/reminders/r-1", {{"status", "done"}, {"snooze_until", nullptr}});
  ASSERT_EQ(changed.status, 200) << changed.raw;
  EXPECT_EQ(changed.body["status"], "done");
  EXPECT_TRUE(changed.body["snooze_until"].is_null());
  EXPECT_EQ(changed.body["remind_time"], "09:30");
  EXPECT_EQ(ids_of(ben->get("/workspace/reminders?archived=true")),
            (std::vector<std::string>{"r-1", absent.body["id"]}));

  for (const json& bad : {json{{"title", "x"}, {"remind_date", "2025-02-30"}}, json{{"title", "x"}},
                          json{{"title", "x"}, {"remind_date", "soon"}}}) {
    auto a = ben->post("/workspace/reminders", bad);
    EXPECT_EQ(a.status, 422) << bad.dump() << ": " << a.raw;
  }
  EXPECT_EQ(ben->put("/workspace/reminders/r-1", {{"remind_date", nullptr}}).status, 422);
  EXPECT_EQ(error_of(ben->put("/workspace/reminders/none", {{"title", "x"}})), "Reminder not found");
  EXPECT_EQ(ben->del("/workspace/reminders/r-1").body.value("message", ""), "Reminder deleted successfully");
  EXPECT_EQ(error_of(ben->del("/workspace/reminders/r-1")), "Reminder not found");
  EXPECT_EQ(ben->get("/workspace/reminders").body.size(), 1u);
}

}  // namespace
}  // namespace zom::workspace
