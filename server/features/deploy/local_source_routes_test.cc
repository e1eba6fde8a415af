// The local source store against the built backend: publish from a folder, serve with and without a
// snapshot token, refuse unsafe ids, and fail closed when the stored token cannot be opened.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::TempDir;
using testing_support::write_file;

// The two keys differ only in their first two characters, which is enough to keep a token sealed
// under one from being opened under the other. Only the first test uses kKeyB, to restart on data
// written under kKeyA.
constexpr const char* kKeyA = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";
constexpr const char* kKeyB = "b1Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

// The temporary folder is the one allowed project root, so a project to be published has to be
// created beneath it. The data folder is an argument of its own so that two backends can be
// started on the same store with different keys.
BackendOptions options(const TempDir& roots, const fs::path& deploy_data, const char* key) {
  BackendOptions o;
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = deploy_data.string();
  o.env["TESSARYN_SECRETS_KEY"] = key;
  return o;
}

// Runs two backends one after the other on one data folder. The first publishes the same project
// twice, open and then guarded; the second starts with another key and has to refuse what the
// first one stored.
TEST(LocalSourceStore, PublishServeTokensAndIds) {
  TempDir roots;
  fs::path project = roots / "shop";
  // Of these files only src/main.ts may reach the archive. The others each stand for something a
  // snapshot leaves out: git data, dependencies, env files, a database, and server and storage
  // data.
  for (const char* f : {".git/config", "node_modules/x/i.js", ".env", ".env.local", "app.db", "server/zom/data/x.json",
                        "web/storage/a.png", "src/main.ts"})
    write_file(project / f, "x");
  fs::path data = roots / "deploy-data";
  std::string id;
  {
    // The inner block ends this backend before the one with the other key starts on the same
    // folder.
    Backend b(options(roots, data, kKeyA));
    JsonCaller c{&b, ""};
    auto open = c.post("/api/deploy/local-source/publish-snapshot",
                       {{"project_id", "shop"}, {"project_folder", project.string()}});
    ASSERT_EQ(open.status, 200) << open.raw;
    // The client sends no credentials: a snapshot published without a token is served to a plain
    // request.
    auto got = b.client()->Get(open.body["download_url"].get<std::string>().c_str());
    ASSERT_TRUE(got);
    EXPECT_EQ(got->status, 200);
    write_file(roots / "s.tgz", got->body);
    // tar lists folders with a trailing slash, and grep drops those. Comparing the whole output,
    // not searching it, makes any extra file fail the test.
    EXPECT_EQ(testing_support::run_shell("tar -tzf '" + (roots / "s.tgz").string() + "' | grep -v '/$'").out,
              "./src/main.ts\n");

    // This second publish of the same project becomes its latest snapshot, so from here on the
    // latest route asks for the token.
    auto guarded = c.post("/api/deploy/local-source/publish-snapshot",
                          {{"project_id", "shop"}, {"project_folder", project.string()}, {"token", "s3cret"}});
    ASSERT_EQ(guarded.status, 200) << guarded.raw;
    id = guarded.body["snapshot_id"];
    EXPECT_EQ(c.get("/api/deploy/local-source/latest/shop").status, 403);
    EXPECT_EQ(c.get("/api/deploy/local-source/latest/shop?token=wrong").status, 403);
    auto latest = c.get("/api/deploy/local-source/latest/shop?token=s3cret");
    EXPECT_EQ(latest.body["snapshot_id"], id) << latest.raw;
    // The token must not stand in the stored file as plain text.
    EXPECT_EQ(testing_support::read_file(data / "local-source/shop/latest.json").find("s3cret"), std::string::npos);

    // Decoded, the first and last ids are "../x" and "..", which would climb out of the store; the
    // middle one is the folder that holds the upload sessions beside the projects. Either refusal
    // status will do, as long as nothing is served.
    for (const char* bad : {"..%2Fx", ".upload-session", "%2E%2E"}) {
      auto a = c.get(std::string("/api/deploy/local-source/latest/") + bad);
      EXPECT_TRUE(a.status == 400 || a.status == 404) << bad << " " << a.status;
      EXPECT_NE(a.status, 200);
    }
    // The same climb, this time through the JSON body, where no URL decoding or route matching
    // comes first. The check after it looks for a folder made one level above the store.
    EXPECT_EQ(c.post("/api/deploy/local-source/publish-snapshot",
                     {{"project_id", "../x"}, {"project_folder", project.string()}})
                  .status,
              400);
    EXPECT_FALSE(fs::exists(data / "local-source/../x"));
  }
  // Served after the secrets key changed: the token cannot be opened, so nothing is served.
  Backend b(options(roots, data, kKeyB));
  JsonCaller c{&b, ""};
  // The token is the right one, yet the answer is the ordinary refusal: a stored token that cannot
  // be opened must count as a mismatch, not as a snapshot without a token.
  auto refused = c.get("/api/deploy/local-source/latest/shop?token=s3cret");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.value("error", ""), "Unauthorized snapshot token");
}

// A status of 0 means that no response arrived. The raw text is kept beside the parsed body so
// that a failed check can print what the server sent.
struct Form {
  int status = 0;
  json body;
  std::string raw;
};

Form post_form(const Backend& b, const std::string& path, const httplib::MultipartFormDataItems& items,
               const std::string& bearer = "") {
  httplib::Headers h;
  if (!bearer.empty()) h.emplace("Authorization", "Bearer " + bearer);
  auto r = b.client()->Post(path.c_str(), h, items);
  Form f;
  if (!r) return f;
  f.status = r->status;
  f.raw = r->body;
  // With exceptions turned off, a reply that is not JSON gives a discarded value instead of
  // throwing out of the test.
  f.body = json::parse(r->body, nullptr, false);
  return f;
}

// The members of a served snapshot that are files, sorted.
std::string served_files(const Backend& b, const TempDir& dir, const std::string& url) {
  // Sends no Authorization header, so a token has to be part of the URL. A failed request and any
  // status but 200 give the same "not served", which lets callers assert a refusal by comparing
  // strings. The C locale fixes the sort order on every machine.
  auto got = b.client()->Get(url.c_str());
  if (!got || got->status != 200) return "not served";
  write_file(dir / "served.tgz", got->body);
  return testing_support::run_shell("tar -tzf '" + (dir / "served.tgz").string() + "' | grep -v '/$' | LC_ALL=C sort")
      .out;
}

TEST(LocalSourceStore, BrowserUploadsInOneRequestAndInSessions) {
  TempDir roots;
  fs::path data = roots / "deploy-data";
  Backend b(options(roots, data, kKeyA));
  JsonCaller c{&b, ""};
  // The file's relative path travels as the part's filename, and every file shares the field name
  // "files".
  auto part = [](const std::string& name, const std::string& content) {
    return httplib::MultipartFormData{"files", content, name, "application/octet-stream"};
  };
  // Unsafe names are skipped; a backslash is a folder separator; what the snapshot rules leave out is
  // counted as uploaded and left out of the archive.
  Form one = post_form(b, "/api/deploy/local-source/publish-upload",
                       {{"project_id", " web ", "", ""},
                        part("../x", "x"),
                        part("a/../b", "x"),
                        part(".git/config", "x"),
                        part("x/.git/HEAD", "x"),
                        part("dir/", "x"),
                        part("a\\b.txt", "ab"),
                        part("/src/main.ts", "main"),
                        part(".env", "SECRET")});
  ASSERT_EQ(one.status, 200) << one.raw;
  // Three of the eight parts count: a\b.txt, /src/main.ts and .env. The five others climb with
  // "..", lie in a .git folder or name a folder. The archive then holds two files, as .env is left
  // out and the leading slash is dropped.
  EXPECT_EQ(one.body["files_uploaded"], 3);
  EXPECT_EQ(served_files(b, roots, one.body["download_url"]), "./a/b.txt\n./src/main.ts\n");
  EXPECT_FALSE(fs::exists(roots / "x"));
  // An upload whose parts were all skipped is an error of its own, told apart from one that
  // carried no file at all.
  Form skipped = post_form(b, "/api/deploy/local-source/publish-upload",
                           {{"project_id", "web", "", ""}, part("../x", "x"), part(".git/config", "x")});
  EXPECT_EQ(skipped.status, 400);
  EXPECT_EQ(skipped.body["error"], "No valid files in upload");
  EXPECT_EQ(post_form(b, "/api/deploy/local-source/publish-upload", {{"project_id", "web", "", ""}}).body["error"],
            "No files uploaded");
  EXPECT_EQ(
      post_form(b, "/api/deploy/local-source/publish-upload", {{"project_id", "../x", "", ""}, part("a", "a")}).status,
      400);

  // A session: parts, slices of one file at their offsets, then the finish publishes with a token.
  auto start = c.post("/api/deploy/local-source/upload-session/start", {{"project_id", "web"}});
  ASSERT_EQ(start.status, 200) << start.raw;
  std::string sid = start.body["session_id"];
  EXPECT_EQ(sid.size(), 32u);
  Form added = post_form(b, "/api/deploy/local-source/upload-session/part",
                         {{"session_id", sid, "", ""}, {"project_id", "web", "", ""}, part("src/a.ts", "a")});
  EXPECT_EQ(added.body["files_added"], 1) << added.raw;
  // The offset is passed as text so that malformed values can be sent too. An empty session
  // argument stands for the session started above.
  auto slice = [&](const std::string& path, const std::string& offset, const std::string& bytes,
                   const std::string& project = "web", const std::string& session = "") {
    return post_form(b, "/api/deploy/local-source/upload-session/file-slice",
                     {{"session_id", session.empty() ? sid : session, "", ""},
                      {"project_id", project, "", ""},
                      {"relative_path", path, "", ""},
                      {"byte_offset", offset, "", ""},
                      {"chunk", bytes, "blob", "application/octet-stream"}});
  };
  // Each slice has to start where the file ends: 6 bytes at offset 0, then 5 bytes at offset 6,
  // which leaves the file at 11.
  EXPECT_EQ(slice("big.bin", "0", "hello ").body["bytes_written"], 6);
  EXPECT_EQ(slice("big.bin", "6", "world").body["bytes_written"], 5);
  // Each case spoils one field of a slice. Those about the project or session use offset 11, the
  // correct next one, so the offset cannot be the reason for the refusal. A session id of the
  // wrong form and a well-formed but unknown one get different messages.
  struct Case {
    std::string path, offset, project, session, error;
  } cases[] = {
      {"big.bin", "0", "web", "", "Unexpected byte_offset: expected 11, got 0"},
      {"big.bin", "-1", "web", "", "Invalid byte_offset"},
      {"big.bin", "x", "web", "", "Invalid byte_offset"},
      {"../big.bin", "0", "web", "", "Invalid relative_path"},
      {".git/config", "0", "web", "", "Invalid relative_path"},
      {"big.bin", "11", "other", "", "project_id does not match this session"},
      {"big.bin", "11", "web", "../" + sid, "invalid session_id"},
      {"big.bin", "11", "web", std::string(32, 'a'), "Unknown or expired upload session"},
  };
  for (const auto& k : cases) {
    Form f = slice(k.path, k.offset, "!", k.project, k.session);
    EXPECT_EQ(f.status, 400) << k.error;
    EXPECT_EQ(f.body.value("error", ""), k.error) << f.raw;
  }
  auto finish = c.post("/api/deploy/local-source/upload-session/finish",
                       {{"session_id", sid}, {"project_id", "web"}, {"token", "t0k"}});
  ASSERT_EQ(finish.status, 200) << finish.raw;
  // Counts files, not requests: src/a.ts and big.bin, the latter sent in two slices.
  EXPECT_EQ(finish.body["files_uploaded"], 2);
  std::string url = finish.body["download_url"];
  EXPECT_EQ(served_files(b, roots, url), "not served") << "the token guards it";
  auto got = b.client()->Get((url + "?token=t0k").c_str());
  ASSERT_TRUE(got);
  write_file(roots / "s.tgz", got->body);
  // Exactly the two accepted slices: none of the refused "!" bytes reached the file.
  EXPECT_EQ(testing_support::run_shell("tar -xOzf '" + (roots / "s.tgz").string() + "' ./big.bin").out, "hello world");
  EXPECT_FALSE(fs::exists(data / "local-source/.upload-session" / sid)) << "the finish removes the session";
  EXPECT_EQ(c.post("/api/deploy/local-source/upload-session/finish", {{"session_id", sid}, {"project_id", "web"}})
                .body.value("error", ""),
            "Unknown or expired upload session");

  // A session older than six hours is removed by the next start.
  std::string old = c.post("/api/deploy/local-source/upload-session/start", {{"project_id", "web"}}).body["session_id"];
  fs::path old_dir = data / "local-source/.upload-session" / old;
  ASSERT_TRUE(fs::exists(old_dir));
  // Backdating the folder by seven hours stands in for waiting.
  fs::last_write_time(old_dir, fs::file_time_type::clock::now() - std::chrono::hours(7));
  ASSERT_EQ(c.post("/api/deploy/local-source/upload-session/start", {{"project_id", "web"}}).status, 200);
  EXPECT_FALSE(fs::exists(old_dir));
}

// The session's bytes are capped by the archive-import setting: a part past it is refused whole.
TEST(LocalSourceStore, UploadSessionsStopAtTheCap) {
  TempDir roots;
  BackendOptions o = options(roots, roots / "deploy-data", kKeyA);
  o.env["ZOM_MAX_IMPORT_BYTES"] = "10";
  Backend b(o);
  JsonCaller c{&b, ""};
  std::string sid = c.post("/api/deploy/local-source/upload-session/start", {{"project_id", "p"}}).body["session_id"];
  auto part = [&](const std::string& name, const std::string& bytes) {
    return post_form(b, "/api/deploy/local-source/upload-session/part",
                     {{"session_id", sid, "", ""}, {"project_id", "p", "", ""}, {"files", bytes, name, ""}});
  };
  // The cap is 10 bytes for the session as a whole. The first 6 fit; 6 more would make 12, so the
  // second part is refused although it would fit alone.
  EXPECT_EQ(part("a", "123456").status, 200);
  Form over = part("b", "123456");
  EXPECT_EQ(over.status, 413) << over.raw;
  EXPECT_FALSE(fs::exists(roots / "deploy-data/local-source/.upload-session" / sid / "root/b"));
}

// Self-host: a snapshot belongs to the registry project of its id. Only that project's organisation
// publishes it and reads it (a signed-in member, or a pairing token of the organisation); another
// organisation's caller gets the answers of a project without snapshots, and changes nothing.
TEST(LocalSourceStore, SelfHostSnapshotsAreTheirProjectsOrganisations) {
  TempDir roots;
  fs::path project = roots / "shop", theirs = roots / "bobs";
  write_file(project / "src/main.ts", "a\n");
  write_file(theirs / "src/main.ts", "b\n");
  fs::path data = roots / "deploy-data";
  BackendOptions o = options(roots, data, kKeyA);
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  JsonCaller ann = testing_support::new_account(b, "ann@a.example").first;
  JsonCaller bob = testing_support::new_administrator(b, "bob@b.example");
  // Publishing looks the id up in the project registry here, so both projects are registered
  // first, each by its own account.
  ASSERT_EQ(ann.post("/api/mcp/projects",
                     {{"projects", json::array({{{"id", "shop"}, {"projectFolder", project.string()}}})}})
                .status,
            200);
  ASSERT_EQ(
      bob.post("/api/mcp/projects", {{"projects", json::array({{{"id", "bobs"}, {"projectFolder", theirs.string()}}})}})
          .status,
      200);
  auto published = ann.post("/api/deploy/local-source/publish-snapshot",
                            {{"project_id", "shop"}, {"project_folder", project.string()}});
  ASSERT_EQ(published.status, 200) << published.raw;
  const std::string id = published.body["snapshot_id"];
  // Kept to show later that the refused attempts left the stored file byte for byte the same.
  const std::string latest_file = testing_support::read_file(data / "local-source/shop/latest.json");
  auto a_token = ann.post("/api/team/generate-token", {{"name", "ann-laptop"}});
  auto b_token = bob.post("/api/team/generate-token", {{"name", "bob-laptop"}});
  ASSERT_EQ(a_token.status, 200);
  ASSERT_EQ(b_token.status, 200);
  // Ties each token to its user's organisation directly in the database. SQLite takes the first
  // row of such a subquery, so the outcome is clear only while a user has a single membership.
  testing_support::run_sqlite(b.dir() / "data" / "tessaryn.db",
                              "UPDATE api_keys SET org_id = (SELECT org_id FROM organization_members m WHERE "
                              "m.user_id = api_keys.user_id)");

  JsonCaller anonymous{&b, ""};
  EXPECT_EQ(anonymous.get("/api/deploy/local-source/latest/shop").status, 401);
  EXPECT_EQ(anonymous.get("/api/deploy/local-source/download/shop/" + id).status, 401);

  JsonCaller b_paired{&b, b_token.body["token"]};
  // Status and raw body must equal the answer for an id that does not exist, so a caller cannot
  // learn that another organisation's project is there.
  for (const JsonCaller& other : {bob, b_paired}) {
    auto unknown = other.get("/api/deploy/local-source/latest/nothing");
    EXPECT_EQ(unknown.status, 404);
    auto latest = other.get("/api/deploy/local-source/latest/shop");
    EXPECT_EQ(latest.status, 404);
    EXPECT_EQ(latest.raw, unknown.raw);
    auto download = other.get("/api/deploy/local-source/download/shop/" + id);
    EXPECT_EQ(download.status, 404);
    EXPECT_EQ(download.raw, unknown.raw);
  }
  // The folder is bob's own, so only the project id can cause the refusal.
  auto foreign = bob.post("/api/deploy/local-source/publish-snapshot",
                          {{"project_id", "shop"}, {"project_folder", theirs.string()}});
  auto unknown = bob.post("/api/deploy/local-source/publish-snapshot",
                          {{"project_id", "nothing"}, {"project_folder", theirs.string()}});
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(foreign.error(), "Project not found: shop");
  EXPECT_EQ(unknown.error(), "Project not found: nothing");
  // The reverse case: his own project id with the other organisation's folder, which must not be
  // packed into his snapshot.
  auto into_theirs = bob.post("/api/deploy/local-source/publish-snapshot",
                              {{"project_id", "bobs"}, {"project_folder", project.string()}});
  EXPECT_EQ(into_theirs.status, 403) << into_theirs.raw;
  EXPECT_EQ(testing_support::read_file(data / "local-source/shop/latest.json"), latest_file);
  // Two projects are registered on this instance, but bob is shown one.
  EXPECT_EQ(bob.get("/api/deploy/local-source/projects").body["projects"].size(), 1u);

  // The project's own organisation reads it, signed in or paired.
  EXPECT_EQ(ann.get("/api/deploy/local-source/latest/shop").body["snapshot_id"], id);
  JsonCaller a_paired{&b, a_token.body["token"]};
  EXPECT_EQ(a_paired.get("/api/deploy/local-source/latest/shop").body["snapshot_id"], id);
  // Knowing the exact download URL is not enough: without credentials it is refused, and the same
  // URL with the organisation's pairing token is served.
  EXPECT_EQ(served_files(b, roots, "/api/deploy/local-source/download/shop/" + id), "not served");
  auto got = b.client()->Get(("/api/deploy/local-source/download/shop/" + id).c_str(),
                             httplib::Headers{{"Authorization", "Bearer " + a_token.body["token"].get<std::string>()}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->status, 200);
}

}  // namespace
}  // namespace zom::deploy
