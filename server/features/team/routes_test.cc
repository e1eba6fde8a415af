// The /api/team routes against the built backend in self-host mode: pairing tokens and who may use
// them, the identity answer, and bare repositories with working copies made and read by real git.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::team {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::TempDir;

// Drives the routes over HTTP against one backend that the whole suite shares, with an
// administrator and a plain member signed in once. Tests make pairing tokens, build repositories
// with real git under a temporary root, and write the project registry and the SQLite database
// directly where no team route can set the state up. That state stays for later tests, so each one
// uses folder names of its own and looks for its own entries, not for totals over all tokens.
std::string sh(const std::string& line) {
  auto r = testing_support::run_shell("set -e; " + line + " 2>&1");
  EXPECT_EQ(r.status, 0) << line << "\n" << r.out;
  return r.out;
}

class TeamRoutesTest : public ::testing::Test {
 protected:
  // The temporary root and its home folder must exist before the backend starts, because its
  // environment names both. The callers come last, as they need a running backend.
  static void SetUpTestSuite() {
    roots = new TempDir();
    fs::create_directories(roots->path() / "home");
    BackendOptions o;
    o.env["TESSARYN_MODE"] = "self-host";
    // Makes the temporary root the allowed project root, so the tests can use folders below it and
    // expect a refusal for /etc.
    o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots->path().string();
    o.env["HOME"] = (roots->path() / "home").string();  // setup-repo's global safe.directory entries
    backend = new Backend(o);
    // Both accounts are made by the same call. The tests rely on the one made first passing as
    // administrator and the second not.
    admin = new JsonCaller(testing_support::new_account(*backend, "root@example.com").first);
    member = new JsonCaller(testing_support::new_account(*backend, "tech@example.com").first);
  }
  // Undone in reverse order: the callers go before the backend they talk to, and the folder
  // holding its home goes last.
  static void TearDownTestSuite() {
    delete member;
    delete admin;
    delete backend;
    delete roots;
  }
  static std::string new_token(const std::string& name) {
    auto a = admin->post("/api/team/generate-token", {{"name", name}, {"expires_days", 30}});
    EXPECT_EQ(a.status, 200) << a.raw;
    // Falls back to an empty string, so a failed request shows up as the status failure above and
    // not as a thrown JSON error.
    return a.body.value("token", "");
  }
  // Puts the pairing token where an account's access token would go, which is how a paired
  // instance calls.
  static JsonCaller paired(const std::string& token) { return JsonCaller{backend, token}; }
  // Read directly for what the routes do not show, such as the key hash and the organisation of a
  // row.
  static fs::path db_file() { return backend->dir() / "data" / "tessaryn.db"; }
  // The organisation of the account with that e-mail address.
  static std::string org_of(const std::string& email) {
    // Goes from the e-mail address to the user and on to the membership. The text is pasted into
    // the SQL, so it must hold no quote.
    auto rows = testing_support::query_sqlite(db_file(),
                                              "SELECT m.org_id FROM organization_members m JOIN users u ON u.id = "
                                              "m.user_id WHERE u.email = '" +
                                                  email + "'");
    EXPECT_EQ(rows.size(), 1u) << email;
    // EXPECT_EQ does not stop the function, so the empty case needs its own answer before rows[0]
    // is read.
    return rows.empty() ? "" : rows[0]["org_id"];
  }
  // Adds projects to the registry: (folder, organisation) each.
  static void register_projects(const std::vector<std::pair<fs::path, std::string>>& add) {
    fs::path file = backend->dir() / "deploy_data" / "mcp_projects.json";
    // Existing entries are read first and written back, so projects registered by earlier tests
    // survive.
    json list = fs::exists(file) ? json::parse(testing_support::read_file(file)) : json::array();
    for (const auto& [folder, org] : add) {
      // Ids follow the list length: with two entries present the next one is "p3".
      std::string id = "p" + std::to_string(list.size() + 1);
      list.push_back(
          {{"id", id}, {"name", folder.filename().string()}, {"projectFolder", folder.string()}, {"org_id", org}});
    }
    fs::create_directories(file.parent_path());
    testing_support::write_file(file, list.dump(2));
  }
  // A signed-in administrator of a new organisation of its own.
  static JsonCaller new_administrator(const std::string& email) {
    testing_support::sign_up_and_sign_in(*backend, email);
    // The flag is set straight in the database, and the sign-in below comes after it, so the
    // returned caller rests on a session opened as an administrator.
    testing_support::run_sqlite(db_file(), "UPDATE users SET is_admin = 1 WHERE email = '" + email + "'");
    auto r = backend->client()->Post("/auth/login",
                                     json{{"identifier", email}, {"password", "Correct-Horse-42-battery"}}.dump(),
                                     "application/json");
    // The client's result is empty when no answer came, so it is tested before the status or body
    // is read.
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : "no answer");
    return JsonCaller{backend, r ? json::parse(r->body).value("access_token", "") : ""};
  }

  // Shared by all tests of the suite and owned by the fixture: made in SetUpTestSuite, deleted in
  // TearDownTestSuite.
  static TempDir* roots;
  static Backend* backend;
  static JsonCaller* admin;
  static JsonCaller* member;
};
// Static members need one definition outside the class; they stay null until SetUpTestSuite runs.
TempDir* TeamRoutesTest::roots = nullptr;
Backend* TeamRoutesTest::backend = nullptr;
JsonCaller* TeamRoutesTest::admin = nullptr;
JsonCaller* TeamRoutesTest::member = nullptr;

// Follows one token through its life: made, stored as a hash, listed, used on the team routes,
// refused elsewhere, revoked and then refused everywhere it is tried.
TEST_F(TeamRoutesTest, TokensAreShownOnceAndCheckedAsPairingTokensOnly) {
  // The nearest values outside the range of 1 to 3650, one at each end.
  for (int days : {0, 3651}) {
    auto a = admin->post("/api/team/generate-token", {{"expires_days", days}});
    EXPECT_EQ(a.status, 400) << days;
    EXPECT_EQ(a.error(), "expires_days must be between 1 and 3650.");
  }
  // One day is the lowest lifetime accepted, so this also covers the lower edge from the inside.
  auto one = admin->post("/api/team/generate-token", {{"name", "laptop"}, {"expires_days", 1}});
  ASSERT_EQ(one.status, 200) << one.raw;
  std::string token = one.body["token"];
  EXPECT_EQ(token.size(), 43u);
  EXPECT_EQ(one.body["name"], "laptop");
  EXPECT_EQ(one.body["expires_at"].get<std::string>().back(), 'Z');
  auto rows =
      testing_support::query_sqlite(backend->dir() / "data" / "tessaryn.db",
                                    "SELECT key_hash, role, permissions, scopes FROM api_keys WHERE name = 'laptop'");
  ASSERT_EQ(rows.size(), 1u);
  std::string hash = rows[0]["key_hash"];
  EXPECT_EQ(rows[0]["role"], "team_client");
  // generate_token puts no scopes into the row it inserts, and the test expects the selected
  // column to be missing from the result.
  EXPECT_EQ(rows[0].count("scopes"), 0u) << "no scopes: never an agent-key sign-in";

  auto list = admin->get("/api/team/tokens");
  ASSERT_EQ(list.status, 200);
  // Searches the raw answer text, so a leak under any key would be found, not just under an
  // expected one.
  EXPECT_EQ(list.raw.find(token), std::string::npos);
  EXPECT_EQ(list.raw.find(hash), std::string::npos);
  bool listed = false;
  for (const auto& t : list.body) listed |= t["token_id"] == one.body["token_id"];
  EXPECT_TRUE(listed);

  // The pairing token is no sign-in; on the team routes it is a pairing client.
  EXPECT_EQ(paired(token).get("/auth/me").status, 401);
  auto info = paired(token).get("/api/team/info");
  ASSERT_EQ(info.status, 200) << info.raw;
  // A token caller has no username, so the answer names the kind of caller. Below, the
  // administrator gets "root" from the same field.
  EXPECT_EQ(info.body["token_name"], "pairing-token");
  // The shared backend sets no instance name, so this is the fallback text of team_info.
  EXPECT_EQ(info.body["instance_name"], "Tessaryn Server");
  EXPECT_EQ(admin->get("/api/team/info").body["token_name"], "root");
  EXPECT_EQ(member->get("/api/team/info").error(), "Not authorised to query team info.");
  EXPECT_EQ(member->get("/api/team/tokens").error(), "Only administrators can manage team pairing tokens.");
  // An unknown token is not a known but unprivileged caller: it gets 401, while the member above
  // is signed in and gets a refusal.
  EXPECT_EQ(paired("not-a-token").get("/api/team/info").status, 401);
  EXPECT_EQ(paired(token).get("/api/team/tokens").status, 401) << "a pairing token manages no tokens";

  auto revoked = admin->del("/api/team/token/" + one.body["token_id"].get<std::string>());
  EXPECT_EQ(revoked.body, (json{{"ok", true}, {"token_id", one.body["token_id"]}}));
  // After revocation the same token is turned away like an unknown one.
  EXPECT_EQ(paired(token).get("/api/team/info").status, 401);
  EXPECT_EQ(admin->del("/api/team/token/nope").error(), "Token not found.");
  list = admin->get("/api/team/tokens");
  for (const auto& t : list.body) EXPECT_NE(t["token_id"], one.body["token_id"]) << "revoked tokens are not listed";

  // Neither the token nor its hash may reach the backend's log; checked at the end so that every
  // request above is covered.
  EXPECT_EQ(backend->log().find(token), std::string::npos);
  EXPECT_EQ(backend->log().find(hash), std::string::npos);
}

// Sends the same request twice and checks the paths, the git folder and the trust entries, then
// tries a bad name and a root outside the allowed ones.
TEST_F(TeamRoutesTest, SetupRepoMakesABareRepositoryAndAWorkingCopyOnce) {
  JsonCaller client = paired(new_token("member"));
  fs::path git_root = roots->path() / "srv/git", deploy_root = roots->path() / "opt/projects";
  json body = {{"repo_name", "shop"},
               {"project_slug", "Shop Front!"},
               {"git_root", git_root.string()},
               {"deploy_root", deploy_root.string()}};
  // The working copy it makes is then registered as a project of the token's organisation.
  register_projects({{deploy_root / "Shop-Front", org_of("root@example.com")}});
  // The slug "Shop Front!" is expected back as the folder "Shop-Front", while the bare repository
  // keeps the plain name shop.git.
  auto a = client.post("/api/team/setup-repo", body);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["bare_repo_path"], (git_root / "shop.git").string());
  EXPECT_EQ(a.body["server_project_folder"], (deploy_root / "Shop-Front").string());
  EXPECT_EQ(a.body["message"], "Repo ready: " + (git_root / "shop.git").string() + " \u2192 working copy " +
                                   (deploy_root / "Shop-Front").string());
  EXPECT_TRUE(fs::exists(deploy_root / "Shop-Front/.git"));
  // The second call finds both folders. It passes because the working copy is registered for the
  // token's organisation and its origin is this bare repository.
  auto again = client.post("/api/team/setup-repo", body);
  EXPECT_EQ(again.body["server_project_folder"], a.body["server_project_folder"]);
  // The backend's HOME is below the temporary root, so its global git settings land in this file
  // and not in those of the person running the tests.
  std::string trusted = testing_support::read_file(roots->path() / "home/.gitconfig");
  size_t count = 0;
  // Counts occurrences, moving on one character after each hit. The bare repository's entry ends
  // in shop.git and does not match, so 1 means a single entry for the working copy.
  for (size_t at = trusted.find("Shop-Front"); at != std::string::npos; at = trusted.find("Shop-Front", at + 1))
    ++count;
  EXPECT_EQ(count, 1u) << "safe.directory is added once:\n" << trusted;

  // A blank inside the name fails the pattern, before any folder is looked at.
  EXPECT_EQ(client.post("/api/team/setup-repo", {{"repo_name", "my shop"}}).status, 400);
  auto outside = client.post("/api/team/setup-repo", {{"repo_name", "x"}, {"git_root", "/etc"}});
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.error(), "Folder is not a shared project working copy");
  // The refusal has to come before the directories and the repository are created, so nothing may
  // be left on disk.
  EXPECT_FALSE(fs::exists("/etc/x.git"));
}

// Unset, the server names itself by the machine's own name; set, members are told the configured name
// and the public host their clone address must reach (behind NAT or a proxy).
TEST_F(TeamRoutesTest, TheServerNamesItselfAsConfigured) {
  auto unset = admin->post("/api/team/setup-repo", {{"repo_name", "named"},
                                                    {"git_root", (roots->path() / "srv/git").string()},
                                                    {"deploy_root", (roots->path() / "opt/projects").string()}});
  ASSERT_EQ(unset.status, 200) << unset.raw;
  // Asks the machine for its full name and falls back to the short one, in the same order as
  // host_name.
  std::string machine = testing_support::run_shell("hostname -f 2>/dev/null || hostname").out;
  // Cuts the newline the command prints. If the output held nothing else, the search gives npos,
  // and adding 1 wraps to 0, which clears the string.
  machine.erase(machine.find_last_not_of(" \n") + 1);
  EXPECT_EQ(unset.body["clone_url_ssh"], "git@" + machine + ":" + (roots->path() / "srv/git/named.git").string());

  // Declared before the backend that uses it, so it is destroyed after that backend.
  TempDir other;
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = other.path().string();
  o.env["HOME"] = other.path().string();
  // The blanks around the name are deliberate: the answer below is expected without them.
  o.env["TESSARYN_INSTANCE_NAME"] = "  Harbour Team  ";
  o.env["TESSARYN_PUBLIC_HOST"] = "git.harbour.example";
  Backend named(o);
  // This second backend has its own database, so it needs an account of its own even under the
  // same address.
  JsonCaller root(testing_support::new_account(named, "root@example.com").first);
  EXPECT_EQ(root.get("/api/team/info").body["instance_name"], "Harbour Team");
  auto repo = root.post("/api/team/setup-repo", {{"repo_name", "shop"},
                                                 {"git_root", (other.path() / "git").string()},
                                                 {"deploy_root", (other.path() / "work").string()}});
  ASSERT_EQ(repo.status, 200) << repo.raw;
  EXPECT_EQ(repo.body["clone_url_ssh"], "git@git.harbour.example:" + (other.path() / "git/shop.git").string());
}

// Reads a repository first without commits, then with two, and goes on to refused branches, a
// folder without git and callers out of reach.
TEST_F(TeamRoutesTest, GitLogAndHeadReadAWorkingCopyAndRefuseOptionBranches) {
  JsonCaller client = paired(new_token("reader"));
  fs::path work = roots->path() / "opt/log-copy";
  fs::path plain = roots->path() / "opt/plain";
  fs::create_directories(work);
  fs::create_directories(plain);
  // Both folders are registered, so the plain one later fails for having no .git and not for being
  // out of reach.
  register_projects({{work, org_of("root@example.com")}, {plain, org_of("root@example.com")}});
  // Names the first branch main, the one the routes read when no branch is given.
  sh("cd '" + work.string() + "' && git init -q -b main");
  std::string head_path = "/api/team/git-head?project_folder=" + work.string();
  // No commit exists yet, so git log fails inside the handler; git-head still answers ok with null
  // fields.
  auto empty = client.get(head_path);
  EXPECT_EQ(empty.body["status"], "ok");
  EXPECT_EQ(empty.body["commit"], nullptr);

  // The author is given on the command line, so the commits do not depend on the machine's git
  // settings. The bar in the subject shows that it is not taken for a field separator.
  sh("cd '" + work.string() +
     "' && for i in 1 2; do echo $i > f && git add f && git -c user.name=Dev -c "
     "user.email=d@x.test commit -qm \"step $i | with a bar\"; done");
  // 500 is above the limit and is lowered to 50, not refused, so both commits come back.
  auto log = client.get("/api/team/git-log?project_folder=" + work.string() + "&limit=500");
  ASSERT_EQ(log.status, 200) << log.raw;
  ASSERT_EQ(log.body["commits"].size(), 2u) << log.raw;
  // Git lists the newest commit first, so index 0 is step 2.
  EXPECT_EQ(log.body["commits"][0]["message"], "step 2 | with a bar");
  EXPECT_EQ(log.body["commits"][0]["author"], "Dev");
  // A limit of 0 is raised to 1, hence one commit out of two.
  EXPECT_EQ(client.get("/api/team/git-log?project_folder=" + work.string() + "&limit=0").body["commits"].size(), 1u);
  auto head = client.get(head_path);
  EXPECT_EQ(head.body["message"], "step 2 | with a bar");
  EXPECT_EQ(head.body["short_commit"], log.body["commits"][0]["short_sha"]);

  // The file git log would write if the branch text below were read as its --output option. It
  // must not exist after both routes were tried.
  fs::path written = roots->path() / "x";
  for (const char* route : {"/api/team/git-log", "/api/team/git-head"}) {
    auto bad =
        client.get(std::string(route) + "?project_folder=" + work.string() + "&branch=--output=" + written.string());
    EXPECT_EQ(bad.status, 400) << route;
    EXPECT_EQ(bad.error(), "branch is not a valid branch name");
  }
  EXPECT_FALSE(fs::exists(written));

  auto not_repo = client.get("/api/team/git-log?project_folder=" + plain.string());
  // A reachable folder that is no repository is reported inside the answer, unlike the 403 for
  // folders out of reach.
  EXPECT_EQ(not_repo.body["status"], "error");
  EXPECT_EQ(not_repo.body["error"], "Not a git repo: " + plain.string());
  // A folder that is no project of the token's organisation is not shared.
  EXPECT_EQ(client.get("/api/team/git-log?project_folder=" + roots->path().string()).error(),
            "Folder is not a shared project working copy");
  // The backend's own data folder is refused to a team caller as well.
  EXPECT_EQ(client.get("/api/team/git-log?project_folder=" + backend->dir().string() + "/data").status, 403);
  EXPECT_EQ(member->get("/api/team/git-log?project_folder=" + work.string()).error(), "Not authorised.");
}

// Gives two organisations one project and one token each, then tries every crossing: reading,
// setting up over, listing and revoking.
TEST_F(TeamRoutesTest, TokensAndProjectsStayInsideTheirOrganisation) {
  JsonCaller other = new_administrator("boss@other.example");
  fs::path ours = roots->path() / "opt/ours-copy", theirs = roots->path() / "opt/theirs-copy";
  for (const fs::path& p : {ours, theirs}) {
    fs::create_directories(p);
    // The subject names the folder, so a leak of the other organisation's history can be found by
    // its text.
    sh("cd '" + p.string() +
       "' && git init -q -b main && echo x > f && git add f && git -c user.name=Dev -c "
       "user.email=d@x.test commit -qm 'first of " +
       p.filename().string() + "'");
  }
  register_projects({{ours, org_of("root@example.com")}, {theirs, org_of("boss@other.example")}});
  // Sends no lifetime, so the schema's default applies.
  auto made = admin->post("/api/team/generate-token", {{"name", "ours"}});
  auto made_theirs = other.post("/api/team/generate-token", {{"name", "theirs"}});
  ASSERT_EQ(made.status, 200) << made.raw;
  ASSERT_EQ(made_theirs.status, 200) << made_theirs.raw;
  std::string our_id = made.body["token_id"].get<std::string>();
  JsonCaller our_token = paired(made.body["token"].get<std::string>());
  JsonCaller their_token = paired(made_theirs.body["token"].get<std::string>());

  // Each token reads its own organisation's project; the other's answers as a folder that is not shared.
  EXPECT_EQ(their_token.get("/api/team/git-log?project_folder=" + theirs.string()).body["commits"].size(), 1u);
  EXPECT_EQ(our_token.get("/api/team/git-log?project_folder=" + ours.string()).body["commits"].size(), 1u);
  for (const char* route : {"/api/team/git-log", "/api/team/git-head"}) {
    auto foreign = our_token.get(std::string(route) + "?project_folder=" + theirs.string());
    EXPECT_EQ(foreign.status, 403) << route << foreign.raw;
    EXPECT_EQ(foreign.error(), "Folder is not a shared project working copy") << route;
    // The refusal must not carry a commit of the foreign folder, even in part of its raw text.
    EXPECT_EQ(foreign.raw.find("first of"), std::string::npos) << route;
    // An administrator of one organisation reaches no project of another either.
    EXPECT_EQ(other.get(std::string(route) + "?project_folder=" + ours.string()).status, 403) << route;
  }
  // Setting up a repository never takes over another organisation's working copy.
  auto hijack = our_token.post("/api/team/setup-repo", {{"repo_name", "theirs-copy"},
                                                        {"project_slug", "theirs-copy"},
                                                        {"git_root", (roots->path() / "srv/git").string()},
                                                        {"deploy_root", (roots->path() / "opt").string()}});
  // Slug and deploy root together name the other organisation's existing working copy, so the
  // refusal comes before any git command changes it.
  EXPECT_EQ(hijack.status, 403) << hijack.raw;
  // The foreign repository was made without a remote. An empty list shows that no origin was added
  // to it.
  EXPECT_EQ(sh("cd '" + theirs.string() + "' && git remote"), "");

  // Tokens are listed and revoked inside their organisation: another's id is an unknown id.
  auto listed = other.get("/api/team/tokens");
  ASSERT_EQ(listed.status, 200);
  for (const auto& t : listed.body) EXPECT_NE(t["token_id"], our_id);
  bool own_listed = false;
  for (const auto& t : admin->get("/api/team/tokens").body) own_listed |= t["token_id"] == our_id;
  EXPECT_TRUE(own_listed);
  // The next checks compare this answer with the one for an id that does not exist: status and
  // text must match, so the caller cannot learn that the id is in use.
  auto foreign_revoke = other.del("/api/team/token/" + our_id);
  auto unknown_revoke = other.del("/api/team/token/no-such-token");
  EXPECT_EQ(foreign_revoke.status, 404);
  EXPECT_EQ(foreign_revoke.status, unknown_revoke.status);
  EXPECT_EQ(foreign_revoke.error(), unknown_revoke.error());
  EXPECT_EQ(our_token.get("/api/team/info").status, 200) << "the token is still active";

  // A token made before tokens carried an organisation belongs to nobody: it reaches no project.
  auto rows = testing_support::query_sqlite(db_file(), "SELECT org_id FROM api_keys WHERE id = '" + our_id + "'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["org_id"], org_of("root@example.com"));
  // Clears the organisation by hand to stand for such an old row. The token itself remains active;
  // only its tenant now reaches no folder, which gives 403 and not 401.
  testing_support::run_sqlite(db_file(), "UPDATE api_keys SET org_id = NULL WHERE id = '" + our_id + "'");
  EXPECT_EQ(our_token.get("/api/team/git-log?project_folder=" + ours.string()).status, 403);
}

}  // namespace
}  // namespace zom::team
