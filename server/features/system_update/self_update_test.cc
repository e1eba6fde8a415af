// The self-update between two real backends, each a copy of the built program
// in a fixture tree of its own: a master in install form serving its tree to a
// paired requester in repository form; stand-in masters for refusals, silence
// and hand-made archives; the kept archives and rollbacks; the setup script;
// the administrator rule of a self-hosted requester.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/strings.h"
#include "services/archive/archive_test_util.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::system_update {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The built program and what it loads beside it (configuration, libraries, templates), linked or
// copied into `<bin>`: the program finds its tree from its own path, so a link to it would not do.
fs::path install_program(const fs::path& bin) {
  fs::create_directories(bin);
  const fs::path built = testing_support::backend_binary().parent_path();
  for (const auto& entry : fs::directory_iterator(built)) {
    std::string name = entry.path().filename().string();
    // Test and benchmark programs lie in the same build folder and are not needed to run the
    // backend.
    if (name.find("_tests") != std::string::npos || name.find("bench") != std::string::npos) continue;
    std::error_code ec;
    // Hard links spare copying the build for every fixture tree, but fail across file systems. The
    // copy after a failure overwrites, since a folder may have been linked in part before the
    // error.
    fs::copy(entry.path(), bin / name, fs::copy_options::recursive | fs::copy_options::create_hard_links, ec);
    if (ec) fs::copy(entry.path(), bin / name, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  }
  return bin / "tessaryn-backend";
}

// Writes a file with its parent folders and sets the mode explicitly, so that the umask of the
// test run does not decide it. Tests compare these modes after an update.
void put(const fs::path& file, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(file.parent_path());
  write_file(file, text);
  fs::permissions(file, mode);
}

// Every file below `root` (relative path → content), without the kept archives
// and the program.
std::map<std::string, std::string> tree_files(const fs::path& root) {
  // Two equal maps mean the same files with the same bytes; modes and empty folders are not
  // compared.
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = it->path().lexically_relative(root).generic_string();
    // The program lies in build/ of a checkout and in app/build/ of an install form. Stopping the
    // recursion skips the whole folder, not just its own entry.
    if (rel == ".tessaryn-rollback" || rel == "build" || rel == "app/build") {
      it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) out[rel] = read_file(it->path());
  }
  return out;
}

// The names in the rollback folder, sorted; a folder that does not exist yet counts as empty.
std::vector<std::string> kept(const fs::path& root) {
  std::vector<std::string> names;
  if (!fs::exists(root / ".tessaryn-rollback")) return names;
  for (const auto& e : fs::directory_iterator(root / ".tessaryn-rollback"))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

std::set<std::string> archive_listing(const fs::path& archive) {
  // Listed by the tar command, so that the backend's own archive code is not the judge of its own
  // output.
  auto r = testing_support::run_shell("tar -tzf '" + archive.string() + "'");
  std::set<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

// A requester checkout (repository form) with its program in build/bin.
struct RequesterTree {
  TempDir dir;
  // One level below the temporary folder, which leaves room for files that lie outside the
  // checkout.
  fs::path root() const { return dir.path() / "checkout"; }
  RequesterTree() {
    // main.cc, a.txt, install.sh and VERSION have counterparts with other content in MasterTree
    // and show what was replaced. only-here.txt has none, and .env and the database are the
    // requester's own; these three must survive an update.
    put(root() / "server/app/main.cc", "// requester main\n");
    put(root() / "src/a.txt", "old a\n");
    put(root() / "src/only-here.txt", "kept\n");
    put(root() / "install/install.sh", "#!/bin/bash\necho old\n", fs::perms(0755));
    put(root() / "VERSION", "1.0.0\n");
    put(root() / ".env", "REQUESTER_SECRET=1\n");
    put(root() / "server/data/tessaryn.db", "requester database");
    install_program(root() / "build/bin");
  }
  fs::path program() const { return root() / "build/bin/tessaryn-backend"; }
};

// A master in install form: app/, install/, VERSION beside the server edition's
// own data, with what a snapshot must never carry.
struct MasterTree {
  TempDir dir;
  fs::path root() const { return dir.path() / "tessaryn"; }
  MasterTree() {
    // app/ holds what a checkout has at its root, so app/src/a.txt here answers to src/a.txt of
    // the requester.
    put(root() / "app/server/app/main.cc", "// master main\n");
    put(root() / "app/src/a.txt", "new a\n");
    put(root() / "app/src/tool.sh", "#!/bin/sh\necho tool\n", fs::perms(0755));
    // From here to the node_modules file, everything must stay out of a snapshot although it lies
    // inside app/: settings, databases, logs, keys, the git folder and installed packages.
    put(root() / "app/.env", "APP_SECRET=1\n");
    put(root() / "app/.env.production", "APP_SECRET=2\n");
    put(root() / "app/server/data/tessaryn.db", "checkout database");
    put(root() / "app/server/logs/zomwell.log", "log");
    put(root() / "app/plugins/deploy_data/profiles/envelope.key", "envelope");
    put(root() / "app/certs/server.pem", "pem");
    put(root() / "app/signing.key", "key");
    put(root() / "app/store.sqlite3", "db");
    put(root() / "app/.git/HEAD", "ref: refs/heads/main\n");
    put(root() / "app/shell/ui/node_modules/x/index.js", "x");
    put(root() / "install/install.sh", "#!/bin/bash\necho new\n", fs::perms(0755));
    put(root() / "install/docker-compose.yml", "services: {}\n");
    put(root() / "VERSION", "2.0.0\n");
    // Settings and data of the server edition beside app/; they must stay out of a snapshot as
    // well.
    put(root() / ".env", "TESSARYN_FRONTEND_PORT=8080\n");
    put(root() / "data/auth_secret.key", "master secret");
    install_program(root() / "app/build/bin");
  }
  fs::path program() const { return root() / "app/build/bin/tessaryn-backend"; }
};

// Options for a backend that runs from the requester's tree. The mode is local unless the test
// names one, so most tests need no sign-in.
BackendOptions requester_options(const RequesterTree& t, std::map<std::string, std::optional<std::string>> env = {}) {
  BackendOptions o;
  o.program = t.program();
  o.env = std::move(env);
  if (!o.env.count("TESSARYN_MODE")) o.env["TESSARYN_MODE"] = "local";
  o.env["TESSARYN_REPO_ROOT"] = "/nonexistent";  // the installation root does not follow it
  return o;
}

// A running self-hosted master with an administrator and one valid pairing token. The backend is
// declared after the tree and is therefore destroyed before the folder it runs from.
struct Master {
  MasterTree tree;
  std::unique_ptr<Backend> backend;
  std::string admin_token, pairing_token, token_id;
  // The master's own temporary folder, where its snapshots are built.
  fs::path temp() const { return tree.dir.path() / "tmp"; }
  Master() {
    BackendOptions o;
    o.program = tree.program();
    // Must exist before the backend starts with TMPDIR pointing at it. A folder of its own lets a
    // test see whether a snapshot was left behind.
    fs::create_directories(temp());
    o.env = {{"TESSARYN_MODE", "self-host"}, {"TMPDIR", temp().string()}};
    backend = std::make_unique<Backend>(o);
    admin_token = testing_support::sign_up_and_sign_in(*backend, "admin@example.test");
    pairing_token = add_pairing_token("t1");
    token_id = "t1";
  }
  // A team_client row of the master's API-key table, as the team routes store one; answers the token.
  std::string add_pairing_token(const std::string& id) const {
    // Only the hash goes into the table; the token itself is returned, as requests have to carry
    // it.
    std::string token = auth::token_urlsafe(32);
    testing_support::run_sqlite(backend->dir() / "data/tessaryn.db",
                                "INSERT INTO api_keys (id, created_at, updated_at, key_hash, name, user_id, role, "
                                "permissions, is_active) VALUES ('" +
                                    id +
                                    "', '2026-01-01 00:00:00', "
                                    "'2026-01-01 00:00:00', '" +
                                    auth::sha256_hex(token) +
                                    "', 'requester', 'admin', "
                                    "'team_client', '[\"team_pair\"]', 1)");
    return token;
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(backend->port()); }
};

// Asks the requester to update itself. `token` is the pairing token meant for the master, while
// `bearer` signs the caller in at the requester and stays empty in local mode.
JsonAnswer update_from(const Backend& requester, const std::string& url, const std::string& token,
                       const std::string& bearer = "") {
  return JsonCaller{&requester, bearer}.post("/api/system/update/self",
                                             json{{"master_server_url", url}, {"master_pairing_token", token}});
}

httplib::Result snapshot(const Backend& b, const std::optional<std::string>& authorization) {
  auto c = b.client();
  httplib::Headers h;
  // nullopt sends no header at all, which is a different case from a header with an empty value.
  if (authorization) h.emplace("Authorization", *authorization);
  return c->Get("/api/system/update/download-self-snapshot", h);
}

// Covers the refusals, then the content of a good download and its clean-up, then a token that has
// expired and one that was revoked. The expired token is the one that worked before, so only the
// changed row can explain its 403.
TEST(SelfUpdateTest, SnapshotDownloadNeedsAValidPairingTokenAndCarriesOnlyTheCode) {
  Master m;
  auto c = [&](const std::optional<std::string>& auth) { return snapshot(*m.backend, auth); };
  struct Refusal {
    const char* what;
    std::optional<std::string> header;
    int status;
    std::string text;
  } refusals[] = {
      {"no header", std::nullopt, 401,
       "Missing or invalid Authorization header. Expected: Bearer "
       "<team-token>"},
      {"Basic", "Basic x", 401,
       "Missing or invalid Authorization header. Expected: Bearer "
       "<team-token>"},
      // Header values lose their trailing blanks on the way in: an empty bearer arrives as "Bearer".
      {"empty bearer", "Bearer ", 401, "Missing or invalid Authorization header. Expected: Bearer <team-token>"},
      {"unknown", "Bearer nope-nope-nope", 403, "Invalid, expired, or revoked team pairing token."},
      {"an admin's sign-in token", "Bearer " + m.admin_token, 403, "Invalid, expired, or revoked team pairing token."},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.what);
    auto a = c(r.header);
    // Checks that an answer came at all, before it is read.
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, r.status);
    EXPECT_EQ(json::parse(a->body).value("error", ""), r.text) << a->body;
  }

  auto good = c("Bearer " + m.pairing_token);
  ASSERT_TRUE(good);
  ASSERT_EQ(good->status, 200) << good->body;
  EXPECT_EQ(good->get_header_value("Content-Type"), "application/gzip");
  EXPECT_NE(good->get_header_value("Content-Disposition").find("tessaryn-snapshot.tgz"), std::string::npos);
  // The archive built for the answer goes once it has been sent.
  // (Other modules keep folders of their own there, such as the plugin uploads folder.)
  auto work_left = [&] {
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(m.temp()))
      if (e.path().filename().string().rfind("tessaryn_plugin_uploads", 0) != 0) left.push_back(e.path().filename());
    return left;
  };
  // The backend removes its work folder after sending, which may be later than the client's last
  // byte, so the test polls for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!work_left().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Comparing the names instead of a count makes a failure show what was left.
  EXPECT_EQ(work_left(), std::vector<std::string>{});
  TempDir tmp;
  write_file(tmp / "s.tgz", good->body);
  auto listing = archive_listing(tmp / "s.tgz");
  EXPECT_TRUE(listing.count("app/src/a.txt"));
  EXPECT_TRUE(listing.count("app/src/tool.sh"));
  EXPECT_TRUE(listing.count("install/docker-compose.yml"));
  EXPECT_TRUE(listing.count("VERSION"));
  for (const auto& member : listing) {
    SCOPED_TRACE(member);
    // Two checks on each member: it lies in one of the three permitted places, and its path holds
    // none of the fragments below. ".env" also catches app/.env.production, and "data/" also
    // catches app/server/data/.
    EXPECT_TRUE(member.rfind("app/", 0) == 0 || member.rfind("install/", 0) == 0 || member == "VERSION");
    for (const char* never : {"deploy_data", ".env", ".key", ".pem", "data/", ".sqlite3", ".git", "node_modules",
                              "server/logs", "app/build"})
      EXPECT_EQ(member.find(never), std::string::npos) << never;
  }
  auto rows = testing_support::query_sqlite(m.backend->dir() / "data/tessaryn.db",
                                            "SELECT last_used FROM api_keys WHERE id = '" + m.token_id + "'");
  // The accepted download must have left its time in the token's row.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_FALSE(rows[0]["last_used"].empty());

  // Expired and revoked tokens.
  testing_support::run_sqlite(m.backend->dir() / "data/tessaryn.db",
                              "UPDATE api_keys SET expires_at = '2000-01-01 00:00:00' WHERE id = '" + m.token_id + "'");
  EXPECT_EQ(c("Bearer " + m.pairing_token)->status, 403);
  std::string other = m.add_pairing_token("t2");
  // The second token works first, so that the 403 below can only come from is_active.
  EXPECT_EQ(c("Bearer " + other)->status, 200);
  testing_support::run_sqlite(m.backend->dir() / "data/tessaryn.db",
                              "UPDATE api_keys SET is_active = 0 WHERE id = 't2'");
  EXPECT_EQ(c("Bearer " + other)->status, 403);
}

// Runs one update and one rollback from end to end, with a master in install form and a requester
// in repository form, so the snapshot's app/ has to land at the root of the checkout.
TEST(SelfUpdateTest, RequesterTakesTheMastersTreeKeepsItsOwnAndRollsBack) {
  Master m;
  RequesterTree req;
  Backend requester(requester_options(req));
  // What the rollback at the end has to bring back.
  const auto before = tree_files(req.root());

  // The trailing slash must not end up doubled in the address the requester builds.
  JsonAnswer a = update_from(requester, m.url() + "/", m.pairing_token);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (json{{"status", "success"},
                          {"message", "Update complete! Please restart Tessaryn to apply the changes."}}));

  // The master's app/ is the checkout itself; install/ and VERSION are its own.
  EXPECT_EQ(read_file(req.root() / "src/a.txt"), "new a\n");
  EXPECT_EQ(read_file(req.root() / "server/app/main.cc"), "// master main\n");
  EXPECT_EQ(read_file(req.root() / "install/install.sh"), "#!/bin/bash\necho new\n");
  EXPECT_EQ(read_file(req.root() / "install/docker-compose.yml"), "services: {}\n");
  EXPECT_EQ(read_file(req.root() / "VERSION"), "2.0.0\n");
  // The modes travel with the snapshot: tool.sh is new here and must arrive executable.
  EXPECT_EQ(testing_support::file_mode(req.root() / "src/tool.sh"), 0755);
  EXPECT_EQ(testing_support::file_mode(req.root() / "src/a.txt"), 0644);
  // Files the master does not send stay, and nothing the snapshot leaves out
  // arrives.
  EXPECT_EQ(read_file(req.root() / "src/only-here.txt"), "kept\n");
  EXPECT_EQ(read_file(req.root() / ".env"), "REQUESTER_SECRET=1\n");
  EXPECT_EQ(read_file(req.root() / "server/data/tessaryn.db"), "requester database");
  // "app" is in this list because its content belongs at the root; a folder of that name would
  // mean the layout was not translated.
  for (const char* never : {"app", ".env.production", "signing.key", "certs/server.pem", "plugins", "data", ".git",
                            "shell/ui/node_modules", "store.sqlite3"})
    EXPECT_FALSE(fs::exists(req.root() / never)) << never;

  // The code as it was, kept before it was replaced.
  auto names = kept(req.root());
  ASSERT_EQ(names.size(), 1u);
  // The kept code is readable by its owner only, folder and file alike.
  EXPECT_EQ(testing_support::file_mode(req.root() / ".tessaryn-rollback"), 0700);
  EXPECT_EQ(testing_support::file_mode(req.root() / ".tessaryn-rollback" / names[0]), 0600);
  auto listing = archive_listing(req.root() / ".tessaryn-rollback" / names[0]);
  // Kept archives use the install layout, with app/ in front, although this checkout has no such
  // folder.
  EXPECT_TRUE(listing.count("app/src/a.txt"));
  EXPECT_TRUE(listing.count("install/install.sh"));
  EXPECT_FALSE(listing.count("app/.env"));
  EXPECT_FALSE(listing.count("app/server/data/tessaryn.db"));

  JsonCaller local{&requester, ""};
  JsonAnswer list = local.get("/api/system/update/rollbacks");
  ASSERT_EQ(list.status, 200) << list.raw;
  ASSERT_EQ(list.body["rollbacks"].size(), 1u);
  EXPECT_EQ(list.body["rollbacks"][0]["filename"], names[0]);
  EXPECT_GT(list.body["rollbacks"][0]["size"].get<long>(), 0);
  // The dates are given in UTC with an explicit offset.
  EXPECT_TRUE(str::ends_with(list.body["rollbacks"][0]["date"].get<std::string>(), "+00:00"));

  // Rolling back to it brings the replaced bytes back.
  JsonAnswer back = local.post("/api/system/update/rollback", json{{"filename", names[0]}});
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body, (json{{"status", "success"},
                             {"message",
                              "Rollback complete! Please restart "
                              "Tessaryn to apply the changes."}}));
  auto after = tree_files(req.root());
  // Goes through the earlier files only. Files the update added, such as src/tool.sh, are not
  // compared.
  for (const auto& [path, content] : before) EXPECT_EQ(after[path], content) << path;
  EXPECT_EQ(kept(req.root()).size(), 1u) << "a rollback keeps no archive of its own";
}

// Six updates make six archives, of which the oldest must go. The local change tells the newest
// archive from the others.
TEST(SelfUpdateTest, SixUpdatesKeepFiveArchivesAndTheNewestHoldsTheLastCode) {
  Master m;
  RequesterTree req;
  Backend requester(requester_options(req));
  for (int i = 0; i < 6; ++i) {
    // Made just before the last update, so only the archive kept by that update holds this text.
    if (i == 5) put(req.root() / "src/a.txt", "local change\n");
    JsonAnswer a = update_from(requester, m.url(), m.pairing_token);
    ASSERT_EQ(a.status, 200) << i << ": " << a.raw;
  }
  JsonCaller local{&requester, ""};
  JsonAnswer list = local.get("/api/system/update/rollbacks");
  ASSERT_EQ(list.body["rollbacks"].size(), 5u) << list.raw;
  EXPECT_EQ(kept(req.root()).size(), 5u);
  // The last update has replaced the local change, so finding it again below proves that it came
  // out of the archive.
  EXPECT_EQ(read_file(req.root() / "src/a.txt"), "new a\n");
  JsonAnswer back =
      local.post("/api/system/update/rollback", json{{"filename", list.body["rollbacks"][0]["filename"]}});
  ASSERT_EQ(back.status, 200) << back.raw;
  // Any other kept archive would bring "new a" here, so this checks both the newest-first order
  // and which archive was dropped.
  EXPECT_EQ(read_file(req.root() / "src/a.txt"), "local change\n");
}

// Stand-in masters: a refusal, a silent one, and one that serves a given
// archive.
struct StandIn {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::string archive;  // the bytes to serve; empty: 403
  StandIn() {
    // The handler reads `archive` anew for each request, so a test can serve one archive after
    // another from the same server. It sets the bytes between updates, while no request is
    // running.
    server.Get("/api/system/update/download-self-snapshot", [this](const httplib::Request&, httplib::Response& res) {
      if (archive.empty()) {
        res.status = 403;
        // The 400 blanks make the answer longer than the 300 characters an error text may quote,
        // so that the cut can be tested.
        res.set_content(std::string("{\"error\":\"Invalid, expired, or revoked "
                                    "team pairing token.\"}") +
                            std::string(400, ' '),
                        "application/json");
        return;
      }
      res.set_content(archive, "application/gzip");
    });
    // Redirects to plain http, which the requester has to refuse without connecting there.
    server.Get("/redirect-elsewhere/api/system/update/download-self-snapshot",
               [](const httplib::Request&, httplib::Response& res) { res.set_redirect("http://127.0.0.1:9/x"); });
    port = testing_support::serve_on_loopback(server, thread);
  }
  // Stops serving before the members are destroyed, as the thread works on `server`.
  ~StandIn() { testing_support::stop_serving(server, thread); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }
};

// First the failures of the address or the download, which come before the code is kept, then
// archives that arrive whole but are refused when they are placed. In both halves the tree must
// stay byte for byte the same.
TEST(SelfUpdateTest, FailedDownloadsAndHostileArchivesChangeNothing) {
  RequesterTree req;
  Backend requester(requester_options(req));
  const auto before = tree_files(req.root());
  StandIn refusing;
  testing_support::SilentListener silent;
  // A port that was free a moment ago, so a connection to it should be refused.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
  struct Case {
    const char* what;
    std::string url;
    int status;
    // Only the beginning is compared, since the rest of the text depends on how the connection
    // failed.
    std::string starts;
  } cases[] = {
      {"master answers 403", refusing.url(), 502, "Master Server returned 403: {\"error\":\"Invalid, expired"},
      {"nothing listens", closed, 502, "Failed to download update: "},
      {"redirect to http", refusing.url() + "/redirect-elsewhere", 502, "Failed to download update: "},
      {"http to another host", "http://192.0.2.1:8000", 400, "master_server_url must use https"},
      {"no scheme", "example.com", 400, "master_server_url must use https"},
  };
  // The loopback addresses pass the https rule and fail later with 502. The last two are refused
  // with 400 before anything is sent.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    JsonAnswer a = update_from(requester, c.url, "tok");
    EXPECT_EQ(a.status, c.status) << a.raw;
    EXPECT_EQ(a.error().rfind(c.starts, 0), 0u) << a.error();
    // The download comes before keep_current_code, so a failed one leaves no archive behind.
    EXPECT_TRUE(kept(req.root()).empty());
    EXPECT_EQ(tree_files(req.root()), before);
  }
  JsonAnswer refused = update_from(requester, refusing.url(), "tok");
  // The text before the quoted answer has a fixed length, so whatever goes beyond it must stay
  // within 300 characters.
  EXPECT_LE(refused.error().size(), std::string("Master Server returned 403: ").size() + 300);

  // Archives that are no snapshot: refused whole, after the code was kept,
  // before anything is written.
  using namespace archive::testing;
  StandIn serving;
  TempDir work;
  // Every archive here starts with a member that could be placed by itself. If the good members
  // were written before the bad one was found, the comparison of the trees would show it.
  std::vector<std::pair<const char*, std::vector<nlohmann::json>>> hostile = {
      {"../x", {file("app/a.txt", "a"), file("../x", "escape")}},
      {"link", {file("app/a.txt", "a"), link("symlink", "app/l", "/etc/passwd")}},
      {".env", {file("app/src/a.txt", "changed"), file("app/.env", "S=1")}},
      {"data/x", {file("app/src/a.txt", "changed"), file("data/x", "x")}},
      {"a key", {file("app/src/a.txt", "changed"), file("app/id.key", "x")}},
      {"not gzip", {}},
  };
  int n = 0;
  for (const auto& [what, members] : hostile) {
    SCOPED_TRACE(what);
    fs::path file = work / ("a" + std::to_string(++n) + ".tgz");
    // The empty member list stands for a file that is no gzip at all.
    if (members.empty()) write_file(file, "this is no archive");
    else make_archive(file, members);
    serving.archive = read_file(file);
    JsonAnswer a = update_from(requester, serving.url(), "tok");
    // 500 and not 502: the download itself succeeded, and the failure belongs to the placing step.
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_EQ(a.error().rfind("Extraction failed: ", 0), 0u) << a.error();
    // tree_files leaves out the rollback folder, where each of these attempts has added an
    // archive.
    EXPECT_EQ(tree_files(req.root()), before);
  }
}

// The script writes what it sees of its environment into a file, which proves that it ran and what
// it was given. A script that fails then has to give a warning after an update and after a
// rollback.
TEST(SelfUpdateTest, SetupScriptRunsWithoutTheBackendsSecretsAndItsFailureIsAWarning) {
  Master m;
  // Lies in the master's app/, so the update puts it at the requester's root and the same update
  // then runs it.
  put(m.tree.root() / "app/Setup Tessaryn.command",
      "echo \"key=[$TESSARYN_SECRETS_KEY] mode=[$TESSARYN_NONINTERACTIVE]\" > "
      "setup-ran.txt\n");
  RequesterTree req;
  // The requester's own process has the key set, so the empty brackets below mean that it was not
  // handed on to the script.
  Backend requester(requester_options(req, {{"TESSARYN_SECRETS_KEY", "Yt0Q8pB_3Yr4b9Ki6qH4dF4-Pu0qFt3eXjj5e5p8wRw="}}));
  JsonAnswer a = update_from(requester, m.url(), m.pairing_token);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["status"], "success");
  // The script names a relative path; finding the file here shows that it ran in the root of the
  // tree.
  EXPECT_EQ(read_file(req.root() / "setup-ran.txt"), "key=[] mode=[1]\n");

  // Replaces the script on the master, so the next update brings one that ends with exit status 3.
  put(m.tree.root() / "app/Setup Tessaryn.command", "echo 'no compiler' >&2; exit 3\n");
  a = update_from(requester, m.url(), m.pairing_token);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body, (json{{"status", "warning"},
                          {"message",
                           "Code downloaded and extracted, but dependency "
                           "setup failed. Please run Setup "
                           "Tessaryn.command manually, then restart."}}));
  // The archive kept before that update holds the script that worked: a rollback to it runs that one.
  JsonCaller local{&requester, ""};
  // Newest first, so entry 0 is the archive kept by the update just made.
  auto newest = local.get("/api/system/update/rollbacks").body["rollbacks"][0]["filename"];
  JsonAnswer back = local.post("/api/system/update/rollback", json{{"filename", newest}});
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body["status"], "success") << back.raw;
  // Updated twice with the failing script, the newest archive holds it: the rollback warns.
  ASSERT_EQ(update_from(requester, m.url(), m.pairing_token).body["status"], "warning");
  // The rollback above put the working script back, so the first of these two updates still keeps
  // that one. Only the second keeps an archive with the failing script.
  ASSERT_EQ(update_from(requester, m.url(), m.pairing_token).body["status"], "warning");
  newest = local.get("/api/system/update/rollbacks").body["rollbacks"][0]["filename"];
  back = local.post("/api/system/update/rollback", json{{"filename", newest}});
  ASSERT_EQ(back.status, 200) << back.raw;
  EXPECT_EQ(back.body, (json{{"status", "warning"},
                             {"message",
                              "Rollback extracted, but dependency setup failed. Please run Setup "
                              "Tessaryn.command manually, then restart."}}));
}

// Covers an installation without archives, then names that must not be found, then a file with a
// proper name whose content is no archive.
TEST(SelfUpdateTest, RollbackNamesAndDamagedArchives) {
  RequesterTree req;
  Backend requester(requester_options(req));
  JsonCaller local{&requester, ""};
  // No rollback folder exists yet; the list must still be an empty array.
  EXPECT_EQ(local.get("/api/system/update/rollbacks").body, (json{{"rollbacks", json::array()}}));

  fs::path folder = req.root() / ".tessaryn-rollback";
  fs::create_directories(folder);
  // Has the name of a kept archive but not the content, so it is found and fails only when it is
  // placed.
  write_file(folder / "tessaryn-code-20260101T000000Z.tar.gz", "damaged");
  write_file(req.dir.path() / "outside.tar.gz", "outside");
  // The link's name fits and its target exists, so only the check for links can refuse it.
  fs::create_symlink(req.dir.path() / "outside.tar.gz", folder / "tessaryn-code-link.tar.gz");
  write_file(folder / "other.tar.gz", "not ours");
  // Path parts, a link, a foreign file and a missing one all get the same answer, which does not
  // tell whether such a file exists.
  for (const char* name : {"a/b", "..", ".", "tessaryn-code-link.tar.gz", "other.tar.gz", "../outside.tar.gz",
                           "tessaryn-code-missing.tar.gz"}) {
    JsonAnswer a = local.post("/api/system/update/rollback", json{{"filename", name}});
    EXPECT_EQ(a.status, 404) << name << ": " << a.raw;
    EXPECT_EQ(a.error(), "Rollback file not found.") << name;
  }
  const auto before = tree_files(req.root());
  JsonAnswer damaged =
      local.post("/api/system/update/rollback", json{{"filename", "tessaryn-code-20260101T000000Z.tar.gz"}});
  EXPECT_EQ(damaged.status, 500) << damaged.raw;
  // This wording belongs to the handler for ArchiveProblem; the general one begins with "Failed to
  // extract rollback".
  EXPECT_EQ(damaged.error().rfind("Rollback extraction failed: ", 0), 0u) << damaged.error();
  EXPECT_EQ(tree_files(req.root()), before);

  JsonAnswer list = local.get("/api/system/update/rollbacks");
  ASSERT_EQ(list.body["rollbacks"].size(), 1u) << list.raw;  // links and other names are not listed
  // The size in bytes of the text "damaged".
  EXPECT_EQ(list.body["rollbacks"][0]["size"], 7);
}

// In self-host mode the three guarded routes refuse anonymous callers with 401 and ordinary users
// with 403, while the update check stays open to everyone.
TEST(SelfUpdateTest, SelfHostedRequesterNeedsAnAdministrator) {
  RequesterTree req;
  Backend requester(requester_options(req, {{"TESSARYN_MODE", "self-host"}}));
  // The first account of an instance is its administrator; the second one is an ordinary user.
  std::string admin = testing_support::sign_up_and_sign_in(requester, "admin@example.test");
  std::string user = testing_support::sign_up_and_sign_in(requester, "user@example.test");
  json update = {{"master_server_url", "https://master.example.test"}, {"master_pairing_token", "t"}};
  for (const auto& [token, status, text] : std::vector<std::tuple<std::string, int, std::string>>{
           {"", 401, "Missing authentication credentials"},
           {"not-a-token", 401, "Missing authentication credentials"},
           {user, 403, "Administrator access is required"}}) {
    JsonCaller c{&requester, token};
    // The bodies are well formed and "x" is no kept archive, so a 401 or 403 here shows that the
    // guard answers before the handler looks at the request.
    for (JsonAnswer a : {c.post("/api/system/update/self", update), c.get("/api/system/update/rollbacks"),
                         c.post("/api/system/update/rollback", json{{"filename", "x"}})}) {
      EXPECT_EQ(a.status, status) << a.raw;
      EXPECT_EQ(a.error(), text);
    }
  }
  JsonCaller c{&requester, admin};
  EXPECT_EQ(c.get("/api/system/update/rollbacks").status, 200);
  JsonCaller anonymous{&requester, ""};
  // The check route is added without the administrator guard.
  EXPECT_EQ(anonymous.get("/api/system/update/check").status, 200);
}

// A program that finds no source tree around it must answer each of the three routes with the same
// 500, instead of an empty list or a 404.
TEST(SelfUpdateTest, AProgramOutsideAnySourceTreeHasNoRoot) {
  TempDir tmp;
  BackendOptions o;
  // The folder holds the program alone, with none of the source files a tree is known by.
  o.program = install_program(tmp / "loose/bin");
  o.env = {{"TESSARYN_MODE", "local"}};
  Backend b(o);
  JsonCaller c{&b, ""};
  // The handlers look for the tree before they use the address or the file name, so no download is
  // started here.
  for (JsonAnswer a :
       {c.post("/api/system/update/self", json{{"master_server_url", "https://m.test"}, {"master_pairing_token", "t"}}),
        c.get("/api/system/update/rollbacks"), c.post("/api/system/update/rollback", json{{"filename", "x"}})}) {
    EXPECT_EQ(a.status, 500) << a.raw;
    EXPECT_EQ(a.error(), "Cannot determine Tessaryn root directory.");
  }
}

}  // namespace
}  // namespace zom::system_update
