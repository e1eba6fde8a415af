/*
 * Runs the helpers shared by the personal-workspace routes over small tables of inputs and
 * compares what comes back. The user key test alone builds a Services; the others pass plain
 * strings and JSON values, so no database is opened for them. Refusals are checked by status and
 * wording as well, since clients see both. Each table row carries its input into the failure
 * message, so that a broken case can be told from its neighbours.
 */
#include "services/workspace/workspace.h"

#include <gtest/gtest.h>

#include "http/http_error.h"
#include "services/services.h"
#include "support/testing.h"

namespace zom::workspace {
namespace {

// Unset and empty text both give the default, while a lone "/" or "//" gives "", which puts the
// routes at the root. "api/ws/" shows both repairs at once: a slash gained in front, the one at
// the end dropped.
TEST(WorkspacePrefix, IsNormalised) {
  struct Case {
    std::optional<std::string> raw;
    std::string want;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, "/workspace"},
                                         {"", "/workspace"},
                                         {"api/ws/", "/api/ws"},
                                         {"/x//", "/x"},
                                         {"/", ""},
                                         {"//", ""},
                                         {"/workspace", "/workspace"}})
    EXPECT_EQ(normalize_prefix(c.raw), c.want) << c.raw.value_or("(unset)");
}

TEST(WorkspaceUserKey, HeaderRule) {
  // The rest of the environment is the process's own; blanking the mode keeps a value set on the
  // test machine from turning the administrator's row into the self-host membership check.
  Environment local_mode = read_environment();
  local_mode.mode = "";  // no TESSARYN_MODE: local
  Services s{json::object(), local_mode};
  auto req_with = [](const std::string& header) {
    http::Request r;
    // An empty string in the table means that the header is not sent at all, not that it is sent
    // empty.
    if (!header.empty()) r.headers.emplace_back("X-User-ID", header);
    return r;
  };
  auth::CurrentUser bea{.username = "bea", .user_id = "id-bea"};
  auth::CurrentUser admin{.username = "root", .user_id = "id-root", .is_admin = true};
  // Has no user_id, so without a header it works as the default user. Naming "demo_user" in the
  // header is still refused: the default is a fallback, not this caller's own id.
  auth::CurrentUser config_key{.username = "robot"};
  struct Case {
    const auth::CurrentUser* user;
    std::string header;
    std::optional<std::string> want;  // nullopt: 403
  };
  // In local mode an administrator may name any user, yet "../id-cai" and "a\b" get 403: the key
  // also names the user's folder, so path separators must not pass in it.
  for (const auto& c : std::vector<Case>{{&bea, "", "id-bea"},
                                         {&bea, "id-bea", "id-bea"},
                                         {&bea, "id-cai", std::nullopt},
                                         {&admin, "id-cai", "id-cai"},
                                         {&admin, "../id-cai", std::nullopt},
                                         {&admin, "a\\b", std::nullopt},
                                         {&config_key, "", "demo_user"},
                                         {&config_key, "demo_user", std::nullopt}}) {
    auto req = req_with(c.header);
    if (c.want) {
      EXPECT_EQ(user_key_of(s, req, *c.user, "demo_user"), *c.want) << c.user->username << " " << c.header;
      continue;
    }
    // A refusal has to arrive as an HttpError; getting past the call is itself the failure.
    try {
      user_key_of(s, req, *c.user, "demo_user");
      ADD_FAILURE() << c.user->username << " " << c.header << " was let through";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_EQ(e.detail(), "Cannot access another user's workspace");
    }
  }
}

TEST(WorkspaceMetadata, ReadingNeverFailsAndUpdatesKeepOldText) {
  EXPECT_EQ(safe_parse_metadata(json("[1, 2]")), json::object());
  EXPECT_EQ(safe_parse_metadata(json("not json")), json::object());
  EXPECT_EQ(safe_parse_metadata(json(nullptr)), json::object());
  // Well-formed but nested 100 deep: the answer must be the empty object, as for other lists, and
  // not an exception.
  EXPECT_EQ(safe_parse_metadata(json(std::string(100, '[') + std::string(100, ']'))), json::object());
  EXPECT_EQ(safe_parse_metadata(json("{\"a\": 1}")), (json{{"a", 1}}));

  EXPECT_EQ(metadata_for_update(json("")), json::object());
  EXPECT_EQ(metadata_for_update(json("plain words")), (json{{"descriptionText", "plain words"}}));
  // Valid JSON that is no object is kept as text too, where safe_parse_metadata would give {} and
  // a later save would lose it.
  EXPECT_EQ(metadata_for_update(json("[1]")), (json{{"descriptionText", "[1]"}}));

  // "b" stands before "a" because the stored text must keep insertion order. The emoji lies above
  // U+FFFF and so needs two escapes: 0x1F600 - 0x10000 = 0xF600, whose upper ten bits give d83d
  // and lower ten de00.
  json meta = {{"b", "caf\u00e9 \xF0\x9F\x98\x80"}, {"a", {1, {{"x", nullptr}}}}, {"t", true}};
  EXPECT_EQ(dump_metadata(meta), R"({"b": "caf\u00e9 \ud83d\ude00", "a": [1, {"x": null}], "t": true})");
  EXPECT_EQ(json::parse(dump_metadata(meta)), meta);
}

TEST(WorkspaceMetadata, ProjectNoteAttachmentsReducedToReferences) {
  struct Case {
    const char* what;
    json metadata;
    // Points into the objects declared below, which must outlive the table. The row holds its own
    // copy of the metadata, so the test compares contents, not addresses.
    const json* expect_notes;  // nullptr: no notes object
    const char* key;
  };
  json with_notes = {{"notes", {{"attachments", json::array()}}}};
  json both = {{"projectNotes", json::object()}, {"notes", {{"text", "n"}}}};
  json project = {{"projectNotes", {{"text", "p"}}}, {"notes", {{"text", "n"}}}};
  json listed = {{"projectNotes", json::array({1})}};
  // The two functions ask different questions: the notes come from the first non-empty value, the
  // key from whether "projectNotes" exists at all. With both present and "projectNotes" empty, the
  // text is read from "notes" but goes back under "projectNotes". A non-empty list there ends the
  // search with nullptr.
  for (const auto& c : std::vector<Case>{
           {"notes only", with_notes, &with_notes["notes"], "notes"},
           {"empty projectNotes falls to notes, written back under projectNotes", both, &both["notes"], "projectNotes"},
           {"projectNotes first", project, &project["projectNotes"], "projectNotes"},
           {"not an object", listed, nullptr, "projectNotes"},
           {"none", json{{"x", 1}}, nullptr, "notes"},
       }) {
    const json* notes = project_notes_of(c.metadata);
    if (c.expect_notes) {
      ASSERT_NE(notes, nullptr) << c.what;
      EXPECT_EQ(*notes, *c.expect_notes) << c.what;
    } else {
      EXPECT_EQ(notes, nullptr) << c.what;
    }
    EXPECT_EQ(project_notes_key(c.metadata), c.key) << c.what;
  }

  // Six entries give four. The first loses its Base64 data and gets no url; the second's url wins
  // over its data; the third's empty url falls through to data, which holds an address; "d" stays
  // without its ftp url. The bare text and the number are dropped.
  json attachments = json::parse(R"([
    {"id": 1, "name": "a.png", "type": "image/png", "size": 10, "data": "iVBORw0KGgo=", "extra": true},
    {"id": 2, "name": "b.pdf", "url": "/files/u/app/users/user_u/attachments/pdfs/b.pdf?sig=x", "data": "JVBERi0="},
    {"id": 3, "url": "", "data": "https://example.com/c.txt"},
    {"name": "d", "url": "ftp://example.com/d"},
    "inline text",
    7
  ])");
  EXPECT_EQ(reduced_attachments(attachments), json::parse(R"([
    {"id": 1, "name": "a.png", "type": "image/png", "size": 10},
    {"id": 2, "name": "b.pdf", "type": null, "size": null, "url": "/files/u/app/users/user_u/attachments/pdfs/b.pdf?sig=x"},
    {"id": 3, "name": null, "type": null, "size": null, "url": "https://example.com/c.txt"},
    {"id": null, "name": "d", "type": null, "size": null}
  ])"));
  EXPECT_EQ(reduced_attachments(json("x")), json::array());
}

TEST(WorkspaceStorageRefs, FromStoredValues) {
  struct Case {
    std::string value;
    std::optional<StorageRef> want;
  };
  // After "/files/" the first segment is the user and the rest the path, with host, query and
  // fragment cut off; a user without a path names no file. Text without that marker is taken as a
  // path under the fallback user, even when it mentions user_u9, unless it is a full address.
  for (const auto& c : std::vector<Case>{
           {"/files/u1/app_workspace/users/user_u1/a.pdf?sig=abc&exp=1",
            StorageRef{"u1", "app_workspace/users/user_u1/a.pdf"}},
           {"https://host:8000/files/u1/x/y.png#frag", StorageRef{"u1", "x/y.png"}},
           {"/files/u1", std::nullopt},
           {"/files/u1/", std::nullopt},
           {"storage/users/user_u9/pic.png", StorageRef{"me", "storage/users/user_u9/pic.png"}},
           {"///app_workspace/users/user_me/z.txt", StorageRef{"me", "app_workspace/users/user_me/z.txt"}},
           {"https://example.com/picture.png", std::nullopt},
           {"   ", std::nullopt},
           {"", std::nullopt},
       }) {
    auto got = extract_storage_reference(c.value, "me");
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.value;
    if (got && c.want) {
      EXPECT_EQ(got->user, c.want->user) << c.value;
      EXPECT_EQ(got->path, c.want->path) << c.value;
    }
  }

  std::vector<std::string> urls;
  // "b" and "c" come before "d" and "e" because an object's own address keys are read before its
  // nested values; the 5, 7 and null add nothing.
  iter_attachment_urls(json::parse(R"([
    "a", {"url": "b", "path": 5, "file_path": "c", "meta": {"path": "d"}, "more": ["e"]}, 7, null])"),
                       urls);
  EXPECT_EQ(urls, (std::vector<std::string>{"a", "b", "c", "d", "e"}));
}

TEST(WorkspaceIds, ResourceTypesAndClientIds) {
  // Case, outer spaces, hyphens and plurals are all levelled, and "events" is a short name for
  // calendar_event.
  for (const auto& [text, want] :
       std::vector<std::pair<std::string, std::string>>{{"Tasks", "task"},
                                                        {" calendar-events ", "calendar_event"},
                                                        {"events", "calendar_event"},
                                                        {"PROJECT", "project"},
                                                        {"lists", "list"}})
    EXPECT_EQ(normalize_resource_type(text), want) << text;
  try {
    normalize_resource_type("category");
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 400);
    EXPECT_EQ(e.detail(), "Unsupported resource type: category");
  }
  // Named variables, because the check takes a non-const reference. An empty result means
  // accepted; 255 characters is the last length that passes.
  json ok = std::string(255, 'x');
  json long_id = std::string(256, 'x');
  json control = "a\x01";
  EXPECT_FALSE(check_client_id(ok));
  EXPECT_TRUE(check_client_id(long_id));
  EXPECT_TRUE(check_client_id(control));
  // Two UTF-8 bytes above 0x7F. They are negative where char is signed, so a plain "less than
  // 0x20" test would take them for control characters.
  json accented = std::string() + "\xC3\xA9";
  EXPECT_FALSE(check_client_id(accented));
}

}  // namespace
}  // namespace zom::workspace
