// The team source flow between two real backends: a self-hosted team server holding a working copy
// of a bare repository, and a member's local instance that pulls from it with a pairing token.
#include <gtest/gtest.h>

#include <httplib.h>
#include <sys/stat.h>
#include <thread>

#include <nlohmann/json.hpp>

#include "services/archive/snapshot_tar.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string trimmed(const std::string& s) {
  auto b = s.find_first_not_of(" \n\t"), e = s.find_last_not_of(" \n\t");
  return b == std::string::npos ? "" : s.substr(b, e - b + 1);
}

std::string sh(const std::string& line) {
  auto r = testing_support::run_shell("set -e; " + line + " 2>&1");
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  return trimmed(r.out);
}
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// What the backend answered (status 0: no answer).
using Reply = testing_support::JsonAnswer;

Reply post_form(const Backend& b, const std::string& path, const std::string& token,
                const httplib::MultipartFormDataItems& items) {
  auto c = b.client();
  c->set_read_timeout(120, 0);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  auto r = c->Post(path.c_str(), h, items);
  return testing_support::JsonCaller::answer_of(r);
}

class TeamSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(roots / "home");
    sh("git init -q --bare -b main " + q(bare) + " && git clone -q " + q(bare) + " " + q(work) + " 2>/dev/null; cd " +
       q(work) +
       " && git checkout -qb main && mkdir -p data node_modules/x src && echo keep > .env && echo db > "
       "data/app.db && echo dep > node_modules/x/i.js && echo old > src/old.ts && echo main > src/main.ts && " +
       "printf '.env\\n*.db\\nnode_modules/\\n' > .gitignore && git add -A && git -c user.name=Dev -c "
       "user.email=d@x.test commit -qm first && git push -q origin main");
    BackendOptions o;
    o.env["TESSARYN_MODE"] = "self-host";
    o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
    o.env["HOME"] = (roots / "home").string();
    server = std::make_unique<Backend>(o);
    admin = testing_support::new_account(*server, "root@example.com").first;
    auto t = admin.post("/api/team/generate-token", {{"name", "member-laptop"}});
    ASSERT_EQ(t.status, 200) << t.raw;
    token = t.body["token"];
    token_id = t.body["token_id"];
    // The working copy is a project of the administrator's organisation, and the pairing token is that
    // organisation's: a token reaches only its organisation's project folders.
    auto registered = admin.post("/api/mcp/projects",
                                 {{"projects", json::array({{{"id", "app"}, {"projectFolder", work.string()}}})}});
    ASSERT_EQ(registered.status, 200) << registered.raw;
    // The registry writes the agent files into the folder in the background; a receive that overlaps
    // that write would commit half of them. Its last file ends it.
    testing_support::wait_until([&] { return fs::exists(work / "APP_FEATURES.md"); });
    stamp_tokens_with_their_organisation();
  }

  // A pairing token belongs to the organisation of the account that made it.
  void stamp_tokens_with_their_organisation() {
    testing_support::run_sqlite(server->dir() / "data" / "tessaryn.db",
                                "UPDATE api_keys SET org_id = (SELECT org_id FROM organization_members m WHERE "
                                "m.user_id = api_keys.user_id) WHERE org_id IS NULL OR org_id = ''");
  }

  // A snapshot of a member's copy: src/main.ts changed, src/old.ts deleted, a new file.
  fs::path member_snapshot() {
    fs::path copy = roots / "member-copy";
    write_file(copy / "src/main.ts", "changed\n");
    write_file(copy / "src/new.ts", "new\n");
    write_file(copy / ".gitignore", ".env\n*.db\nnode_modules/\n");
    return archive::build_snapshot_tar(copy, Paths{}, roots.path());
  }

  TempDir roots;
  fs::path bare = roots / "srv/git/app.git", work = roots / "opt/projects/app";
  std::unique_ptr<Backend> server;
  JsonCaller admin;
  std::string token, token_id;
};

TEST_F(TeamSourceTest, ReceiveMirrorsTheSnapshotCommitsAndRecordsThePush) {
  fs::path tgz = member_snapshot();
  httplib::MultipartFormDataItems items = {{"project_folder", work.string(), "", ""},
                                           {"archive", read_file(tgz), "snapshot.tgz", "application/gzip"}};
  Reply r = post_form(*server, "/api/deploy/source/receive-and-commit", token, items);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["message"], "Changes received, committed, and pushed to bare repo");
  EXPECT_EQ(sh("git -C " + q(bare) + " rev-parse --short main"), r.body["commit"].get<std::string>());
  EXPECT_EQ(sh("git -C " + q(bare) + " show main:src/main.ts"), "changed");
  EXPECT_EQ(sh("git -C " + q(bare) + " ls-tree -r --name-only main"), ".gitignore\nsrc/main.ts\nsrc/new.ts")
      << "the deletion is committed";
  // What snapshots leave out is neither copied nor deleted.
  EXPECT_EQ(read_file(work / ".env"), "keep\n");
  EXPECT_EQ(read_file(work / "data/app.db"), "db\n");
  EXPECT_EQ(read_file(work / "node_modules/x/i.js"), "dep\n");
  EXPECT_FALSE(fs::exists(work / "src/old.ts"));

  auto status = admin.get("/api/deploy/source/push-status?project_folder=" + work.string());
  EXPECT_EQ(status.body["has_push"], true) << status.raw;
  EXPECT_EQ(status.body["pusher"], "member-laptop");
  EXPECT_EQ(status.body["commit"], r.body["commit"]);

  // A snapshot without the ignore file: its deletion is committed, the files it ignored are still not.
  fs::remove(roots / "member-copy/.gitignore");
  fs::path bare_snapshot = archive::build_snapshot_tar(roots / "member-copy", Paths{}, roots.path());
  httplib::MultipartFormDataItems again = {{"project_folder", work.string(), "", ""},
                                           {"pusher_name", "Ana", "", ""},
                                           {"archive", read_file(bare_snapshot), "snapshot.tgz", ""}};
  Reply second = post_form(*server, "/api/deploy/source/receive-and-commit", "", again);
  EXPECT_EQ(second.status, 401) << "neither signed in nor paired";
  second = post_form(*server, "/api/deploy/source/receive-and-commit", admin.token, again);
  ASSERT_EQ(second.status, 200) << second.raw;
  EXPECT_EQ(sh("git -C " + q(bare) + " ls-tree -r --name-only main"), "src/main.ts\nsrc/new.ts");
  EXPECT_EQ(admin.get("/api/deploy/source/push-status?project_folder=" + work.string()).body["pusher"], "Ana");

  // Refusals: a hostile archive, folders that are no shared working copy, a revoked token.
  TempDir hostile;
  sh("cd " + q(hostile.path()) + " && ln -s /etc/passwd p && mkfifo f && tar -czf h.tgz f");
  items[1] = {"archive", read_file(hostile / "h.tgz"), "h.tgz", "application/gzip"};
  EXPECT_EQ(post_form(*server, "/api/deploy/source/receive-and-commit", token, items).status, 400);
  for (const fs::path& bad : {server->dir() / "data", fs::path("/etc"), roots / "home"}) {
    httplib::MultipartFormDataItems other = {{"project_folder", bad.string(), "", ""},
                                             {"archive", read_file(tgz), "s.tgz", ""}};
    int st = post_form(*server, "/api/deploy/source/receive-and-commit", token, other).status;
    EXPECT_TRUE(st == 400 || st == 403) << bad << " " << st;
  }
  ASSERT_EQ(admin.del("/api/team/token/" + token_id).status, 200);
  items[1] = {"archive", read_file(tgz), "snapshot.tgz", "application/gzip"};
  Reply revoked = post_form(*server, "/api/deploy/source/receive-and-commit", token, items);
  EXPECT_EQ(revoked.status, 403);
  EXPECT_EQ(revoked.body.value("error", ""), "Invalid, expired, or revoked team pairing token.");
}

TEST_F(TeamSourceTest, DownloadAndPullFromServerIntoAMemberFolder) {
  auto c = server->client();
  auto get = [&](const fs::path& folder) {
    return c->Get(("/api/deploy/source/download-snapshot?project_folder=" + folder.string()).c_str(),
                  httplib::Headers{{"Authorization", "Bearer " + token}});
  };
  fs::path plain = roots / "opt/plain";
  fs::create_directories(plain);
  for (const fs::path& bad : {server->dir() / "data", fs::path("/etc"), plain}) {
    auto r = get(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403) << bad;
  }
  auto r = get(work);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200);
  write_file(roots / "got.tgz", r->body);
  std::string listing = sh("tar -tzf " + q(roots / "got.tgz") + " | LC_ALL=C sort");
  EXPECT_EQ(listing.find(".git/"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".env"), std::string::npos) << listing;
  EXPECT_EQ(listing.find(".db"), std::string::npos) << listing;
  EXPECT_NE(listing.find("./src/main.ts"), std::string::npos) << listing;

  // The member: a local instance with an account.
  BackendOptions mo;
  mo.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
  Backend member(mo);
  JsonCaller me = testing_support::new_account(member, "me@example.com").first;
  fs::path local = roots / "mine/app";
  write_file(local / "local-only.txt", "stays\n");
  write_file(local / "src/main.ts", "old local\n");
  std::string base = "http://127.0.0.1:" + std::to_string(server->port());
  httplib::MultipartFormDataItems items = {{"local_project_folder", local.string(), "", ""},
                                           {"server_base_url", base, "", ""},
                                           {"team_token", token, "", ""},
                                           {"server_project_folder", work.string(), "", ""}};
  // The member's own page packs a local working copy without a pairing token (the push's first step);
  // the server admits no caller without a token or a sign-in.
  fs::path own = roots / "mine/own";
  write_file(own / "a.txt", "a\n");
  sh("git init -q " + q(own));
  auto packed = member.client()->Get(("/api/deploy/source/download-snapshot?project_folder=" + own.string()).c_str());
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->status, 200) << packed->body;
  write_file(roots / "own.tgz", packed->body);
  EXPECT_NE(sh("tar -tzf " + q(roots / "own.tgz")).find("a.txt"), std::string::npos);
  auto anonymous = c->Get(("/api/deploy/source/download-snapshot?project_folder=" + work.string()).c_str());
  ASSERT_TRUE(anonymous);
  EXPECT_EQ(anonymous->status, 401);

  Reply pulled = post_form(member, "/api/deploy/source/pull-from-server", me.token, items);
  ASSERT_EQ(pulled.status, 200) << pulled.raw;
  EXPECT_EQ(read_file(local / "src/main.ts"), "main\n");
  EXPECT_EQ(read_file(local / "local-only.txt"), "stays\n") << "a pull deletes nothing";
  std::string backup = pulled.body["backup_path"];
  EXPECT_EQ(fs::path(backup).parent_path(), local.parent_path());
  struct stat st {};
  ASSERT_EQ(::stat(backup.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The local instance's own page pulls without an account, under the deploy routes' rule.
  Reply again = post_form(member, "/api/deploy/source/pull-from-server", "", items);
  EXPECT_EQ(again.status, 200) << again.raw;

  items[1] = {"server_base_url", "http://example.com", "", ""};
  Reply refused = post_form(member, "/api/deploy/source/pull-from-server", me.token, items);
  EXPECT_EQ(refused.status, 400) << refused.raw;
  items[1] = {"server_base_url", base, "", ""};
  items[2] = {"team_token", "wrong", "", ""};
  Reply wrong = post_form(member, "/api/deploy/source/pull-from-server", me.token, items);
  EXPECT_EQ(wrong.status, 502);
  EXPECT_EQ(wrong.body.value("error", "").rfind("Server returned 403: ", 0), 0u) << wrong.raw;
  EXPECT_EQ(member.log().find(token), std::string::npos);
}

// Two organisations on one team server: a pairing token reaches the folders of its own organisation's
// projects only. Another organisation's working copy answers as a folder that is no working copy, and
// nothing of it is packed, committed or marked; a folder outside the allowed roots is refused before
// anything tells whether it holds a repository.
TEST_F(TeamSourceTest, APairingTokenReachesItsOwnOrganisationsFoldersOnly) {
  fs::path bob_bare = roots / "srv/git/bob.git", bob_app = roots / "srv/bob-app";
  sh("git init -q --bare -b main " + q(bob_bare) + " && git clone -q " + q(bob_bare) + " " + q(bob_app) +
     " 2>/dev/null; cd " + q(bob_app) + " && git checkout -qb main && echo hush > secret.txt && git add -A && " +
     "git -c user.name=Bob -c user.email=b@x.test commit -qm first && git push -q origin main");
  JsonCaller bob = testing_support::new_administrator(*server, "bob@example.com");
  ASSERT_EQ(
      bob.post("/api/mcp/projects", {{"projects", json::array({{{"id", "bob"}, {"projectFolder", bob_app.string()}}})}})
          .status,
      200);
  auto bob_token = bob.post("/api/team/generate-token", {{"name", "bob-laptop"}});
  ASSERT_EQ(bob_token.status, 200);
  stamp_tokens_with_their_organisation();
  const std::string bob_head = sh("git -C " + q(bob_bare) + " rev-parse main");

  auto c = server->client();
  // The status and the refusal's text (the whole body of a success).
  auto download = [&](const fs::path& folder, const std::string& with) {
    auto r = c->Get(("/api/deploy/source/download-snapshot?project_folder=" + folder.string()).c_str(),
                    httplib::Headers{{"Authorization", "Bearer " + with}});
    if (!r) return std::pair{0, std::string()};
    if (r->status == 200) return std::pair{r->status, r->body};
    return std::pair{r->status, json::parse(r->body, nullptr, false).value("error", r->body)};
  };
  fs::path tgz = member_snapshot();
  auto receive = [&](const fs::path& folder, const std::string& with) {
    return post_form(*server, "/api/deploy/source/receive-and-commit", with,
                     {{"project_folder", folder.string(), "", ""}, {"archive", read_file(tgz), "s.tgz", ""}});
  };
  // An unregistered working copy inside the roots: no organisation's project, so no token's.
  fs::path loose = roots / "opt/loose";
  sh("git init -q " + q(loose));

  const auto not_shared = download(roots / "opt/plain", token);
  EXPECT_EQ(not_shared, std::pair(403, std::string("Folder is not a shared project working copy")));
  for (const fs::path& folder : {bob_app, bob_app / "sub", roots / "srv", loose}) {
    EXPECT_EQ(download(folder, token), not_shared) << folder;
    Reply r = receive(folder, token);
    EXPECT_EQ(r.status, 403) << folder << " " << r.raw;
    EXPECT_EQ(r.body.value("error", ""), "Folder is not a shared project working copy") << folder;
  }
  EXPECT_EQ(sh("git -C " + q(bob_bare) + " rev-parse main"), bob_head);
  EXPECT_EQ(read_file(bob_app / "secret.txt"), "hush\n");
  EXPECT_FALSE(fs::exists(bob_app / "src/new.ts"));
  // Each token still reaches its own organisation's copy.
  EXPECT_EQ(download(bob_app, bob_token.body["token"]).first, 200);
  EXPECT_EQ(download(work, token).first, 200);

  // Outside the roots, a folder holding a repository is refused as one that holds none.
  TempDir outside;
  sh("git init -q " + q(outside / "repo") + " && mkdir -p " + q(outside / "plain"));
  Reply with_git = receive(outside / "repo", token), without = receive(outside / "plain", token);
  EXPECT_EQ(with_git.status, 403);
  EXPECT_EQ(without.status, 403);
  EXPECT_EQ(with_git.body.value("error", ""), without.body.value("error", ""));

  // The push events of A's copy are neither shown to nor marked by B.
  ASSERT_EQ(receive(work, token).status, 200);
  const auto a_status = admin.get("/api/deploy/source/push-status?project_folder=" + work.string());
  ASSERT_EQ(a_status.body["has_push"], true);
  const auto b_status = bob.get("/api/deploy/source/push-status?project_folder=" + work.string());
  EXPECT_EQ(b_status.body, (json{{"status", "ok"}, {"has_push", false}}));
  Reply marked =
      post_form(*server, "/api/deploy/source/mark-deployed", bob.token, {{"project_folder", work.string(), "", ""}});
  EXPECT_EQ(marked.status, 200);
  EXPECT_EQ(admin.get("/api/deploy/source/push-status?project_folder=" + work.string()).body, a_status.body);
}

// The server instance's own page uploads a folder the browser read as a zip (files only, no folder
// entries); a zip that names a path outside the tree is refused whole.
TEST_F(TeamSourceTest, BrowserFolderUploadArrivesAsAZip) {
  TempDir z;
  sh("cd " + q(z.path()) +
     " && python3 -c \"import zipfile; f = zipfile.ZipFile('up.zip', 'w', zipfile.ZIP_DEFLATED);"
     " f.writestr('src/main.ts', 'from the browser\\n'); f.writestr('README.md', 'hi\\n'); f.close();"
     " g = zipfile.ZipFile('bad.zip', 'w'); g.writestr('ok.txt', 'x'); g.writestr('../escape.txt', 'x'); g.close()\"");
  auto upload = [&](const char* file) {
    httplib::MultipartFormDataItems items = {{"project_folder", work.string(), "", ""},
                                             {"branch", "main", "", ""},
                                             {"archive", read_file(z / file), "snapshot.zip", "application/zip"}};
    return post_form(*server, "/api/deploy/source/receive-and-commit", admin.token, items);
  };
  Reply ok = upload("up.zip");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(sh("git -C " + q(bare) + " ls-tree -r --name-only main"), "README.md\nsrc/main.ts");
  EXPECT_EQ(sh("git -C " + q(bare) + " show main:src/main.ts"), "from the browser");
  EXPECT_EQ(read_file(work / ".env"), "keep\n");
  EXPECT_EQ(admin.get("/api/deploy/source/push-status?project_folder=" + work.string()).body["pusher"],
            "Remote instance");

  std::string head = sh("git -C " + q(bare) + " rev-parse main");
  Reply bad = upload("bad.zip");
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_FALSE(fs::exists(work / "ok.txt"));
  EXPECT_FALSE(fs::exists(work.parent_path() / "escape.txt"));
  EXPECT_EQ(sh("git -C " + q(bare) + " rev-parse main"), head);
}

// A member's page (another origin) calls the server's pairing routes: preflights pass without
// credentials, the pairing token admits the call, a sign-in does not.
TEST_F(TeamSourceTest, PagesOfOtherOriginsCallThePairingRoutesWithTheTokenOnly) {
  auto c = server->client();
  const std::string page = "http://127.0.0.1:1";
  auto pre = c->Options("/api/team/info", httplib::Headers{{"Origin", page},
                                                           {"Access-Control-Request-Method", "GET"},
                                                           {"Access-Control-Request-Headers", "authorization"}});
  ASSERT_TRUE(pre);
  EXPECT_EQ(pre->status, 200);
  EXPECT_EQ(pre->get_header_value("Access-Control-Allow-Origin"), page);
  EXPECT_FALSE(pre->has_header("Access-Control-Allow-Credentials"));
  auto info = c->Get("/api/team/info", httplib::Headers{{"Origin", page}, {"Authorization", "Bearer " + token}});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, 200) << info->body;
  EXPECT_EQ(json::parse(info->body)["token_name"], "pairing-token");
  EXPECT_EQ(info->get_header_value("Access-Control-Allow-Origin"), page);
  auto signed_in =
      c->Get("/api/team/info", httplib::Headers{{"Origin", page}, {"Authorization", "Bearer " + admin.token}});
  ASSERT_TRUE(signed_in);
  EXPECT_EQ(signed_in->status, 403) << "a sign-in is no credential from another origin";

  fs::path tgz = member_snapshot();
  httplib::MultipartFormDataItems items = {{"project_folder", work.string(), "", ""},
                                           {"archive", read_file(tgz), "snapshot.tgz", "application/gzip"}};
  httplib::Headers as_admin = {{"Origin", page}, {"Authorization", "Bearer " + admin.token}};
  auto refused = c->Post("/api/deploy/source/receive-and-commit", as_admin, items);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403) << refused->body;
  auto pushed = c->Post("/api/deploy/source/receive-and-commit",
                        httplib::Headers{{"Origin", page}, {"Authorization", "Bearer " + token}}, items);
  ASSERT_TRUE(pushed);
  EXPECT_EQ(pushed->status, 200) << pushed->body;
  EXPECT_EQ(pushed->get_header_value("Access-Control-Allow-Origin"), page);
  // Routes that take no pairing token still refuse that origin.
  auto other = c->Post("/api/team/generate-token", as_admin, R"({"name":"x"})", "application/json");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->status, 403);
}

}  // namespace
}  // namespace zom::deploy
