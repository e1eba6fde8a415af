// The environment-drift check against a real sshd (tests/target_host), and the namespace reset from
// outside: which names differ, a remote path read as written, the missing file, sudo without a
// password, and the reset's refusals and deletions against the built backend.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "support/json_caller.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::admin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TempDir;
using testing_support::write_file;

// One target host serves five projects over two server records, and each project brings out one
// result: a plain comparison, a missing file, a read through sudo, a denied read, and no server at
// all. The projects share one local folder, so swapping its files near the end changes the local
// side of the comparison.
TEST(AdminEnvDrift, ComparesNamesWithTheServersFileReadAsWritten) {
  std::string why = TargetHost::unavailable_reason();
  if (!why.empty()) GTEST_SKIP() << why;
  TargetHost target;
  NetworkScope scope(target);  // the backend started below lives in the target's network
  TempDir tmp;
  // The target's own host line goes into a file of the test, which ZOM_SSH_KNOWN_HOSTS names
  // further down. The key beside it gets mode 0600, as the OpenSSH client refuses a private key
  // that others can read.
  write_file(tmp / "known_hosts", target.known_hosts_line());
  write_file(tmp / "id_ed25519", target.private_key(testing_support::TargetKey::kEd25519));
  ::chmod((tmp / "id_ed25519").c_str(), 0600);
  fs::create_directories(tmp / "local");
  // The three lines cover a comment, an `export` prefix with blanks round the equals sign, and a
  // plain assignment. They give two names, API_KEY and DB_URL; only DB_URL is also in the remote
  // file.
  write_file(tmp / "local" / ".env.example",
             "# settings of the app\nexport API_KEY = 'local-secret-value'\nDB_URL=sqlite:///local.db\n");

  // The deploy path holds a blank and a command substitution: read as that path, never run.
  const std::string odd = "/var/www/a b/$(touch /tmp/x)";
  std::string out;
  // The path is put in single quotes into `d` and used as "$d" afterwards, so the set-up itself
  // never runs the substitution; otherwise /tmp/x would exist before the backend did anything.
  // `set -e` turns a failed step into a non-zero result. The file under /srv/rootonly gets mode
  // 600, which keeps tlogin from reading it.
  ASSERT_EQ(target.exec("set -e\nd='" + odd +
                            "'\nmkdir -p \"$d\" /srv/rootonly\n"
                            "printf 'DB_URL=postgres://remote-secret-value\\nEXTRA=1\\n' > \"$d/.env\"\n"
                            "chown -R tlogin \"/var/www/a b\"\n"
                            "printf 'DB_URL=x\\nROOT_ONLY=1\\n' > /srv/rootonly/.env\nchmod 600 /srv/rootonly/.env\n",
                        &out),
            0)
      << out;

  BackendOptions o;
  o.env["ZOM_SSH_KNOWN_HOSTS"] = (tmp / "known_hosts").string();
  Backend b(o);
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");
  // An ASSERT that fails in here leaves only the lambda, and the test goes on with its next line.
  // It also needs the lambda to return nothing.
  auto server = [&](const std::string& slug, const std::string& user, bool sudo) {
    JsonAnswer a = admin.post("/admin/servers", {{"slug", slug},
                                                 {"display_name", slug},
                                                 {"host", target.host()},
                                                 {"port", target.port()},
                                                 {"ssh_user", user},
                                                 {"ssh_key_path", (tmp / "id_ed25519").string()},
                                                 {"requires_sudo", sudo}});
    ASSERT_EQ(a.status, 201) << a.raw;
  };
  server("plain", "tlogin", false);
  // The second record differs from the first in its login and in asking for sudo, which is what
  // lets it read the root-only file.
  server("root", "tnopass", true);
  auto project = [&](const std::string& slug, const json& extra) {
    json body = {{"slug", slug}, {"name", slug}, {"storage_root", (tmp / "local").string()}};
    // `extra` is laid over the three common members, so a project that passes an empty object has
    // a local folder but no server.
    body.update(extra);
    JsonAnswer a = admin.post("/admin/projects", body);
    ASSERT_EQ(a.status, 201) << a.raw;
  };
  // This project sends no env_file_path, so the remote file is found through the target's
  // deploy_path. The slash added at its end must not keep `.env` in that folder from being found.
  project("odd",
          {{"primary_server_slug", "plain"}, {"targets", {{{"server_slug", "plain"}, {"deploy_path", odd + "/"}}}}});
  project("missing", {{"primary_server_slug", "plain"}, {"env_file_path", "/var/www/none/.env"}});
  // These two projects name the same remote file and differ in their server: through sudo it is
  // read, as tlogin it is refused.
  project("sudo", {{"primary_server_slug", "root"}, {"env_file_path", "/srv/rootonly/.env"}});
  project("nosudo", {{"primary_server_slug", "plain"}, {"env_file_path", "/srv/rootonly/.env"}});
  project("noserver", json::object());

  JsonAnswer drift = admin.get("/admin/projects/odd/env-drift");
  ASSERT_EQ(drift.status, 200) << drift.raw;
  // DB_URL counts as matched although its two values differ, since names alone are compared. The
  // remote side lacks API_KEY and has EXTRA on top.
  EXPECT_EQ(drift.body["data"],
            json({{"missing_keys", {"API_KEY"}}, {"extra_keys", {"EXTRA"}}, {"matched_keys", {"DB_URL"}}}));
  EXPECT_FALSE(fs::exists(target.path("/tmp/x"))) << "the path's command substitution ran";

  JsonAnswer sudo = admin.get("/admin/projects/sudo/env-drift");
  ASSERT_EQ(sudo.status, 200) << sudo.raw;
  // ROOT_ONLY stands only in the file with mode 600, so seeing it here shows that the read went
  // through sudo.
  EXPECT_EQ(sudo.body["data"]["extra_keys"], json({"ROOT_ONLY"}));

  // The slug "nothing" was never registered, while "noserver" exists but names no server; the two
  // must be told apart by status and text.
  struct Refusal {
    const char* slug;
    int status;
    std::string error;
  } refusals[] = {
      {"missing", 404, "Remote .env not found at /var/www/none/.env"},
      {"noserver", 400, "Project lacks a primary server for deployment"},
      {"nothing", 404, "Project not found"},
  };
  for (const auto& r : refusals) {
    JsonAnswer a = admin.get(std::string("/admin/projects/") + r.slug + "/env-drift");
    EXPECT_EQ(a.status, r.status) << r.slug << ": " << a.raw;
    EXPECT_EQ(a.error(), r.error) << r.slug;
  }
  JsonAnswer denied = admin.get("/admin/projects/nosudo/env-drift");
  EXPECT_EQ(denied.status, 500);
  // A match at position 0 means the text starts with this prefix. The rest comes from the remote
  // side, so only its "Permission denied" part is looked for.
  EXPECT_EQ(denied.error().rfind("Failed to read remote .env: ", 0), 0u) << denied.raw;
  EXPECT_NE(denied.error().find("Permission denied"), std::string::npos) << denied.raw;

  // With .env.example gone the local names come from .env: the remote file holds DB_URL and EXTRA,
  // so ONLY_LOCAL is missing there. With both gone there is nothing to compare, and the answer is
  // an error.
  fs::remove(tmp / "local" / ".env.example");
  write_file(tmp / "local" / ".env", "ONLY_LOCAL=1\n");
  EXPECT_EQ(admin.get("/admin/projects/odd/env-drift").body["data"]["missing_keys"], json({"ONLY_LOCAL"}));
  fs::remove(tmp / "local" / ".env");
  EXPECT_EQ(admin.get("/admin/projects/odd/env-drift").error(), "No .env.example or .env found in project root");

  // Checked last, so that the log covers every request above, the failed ones included. Both
  // values stood in files that the first comparison read.
  for (const char* value : {"local-secret-value", "remote-secret-value"})
    EXPECT_EQ(b.log().find(value), std::string::npos) << value << " reached the log";
}

// The reset deletes a scratch namespace (its database with the WAL files, its storage folder) and
// refuses, before deleting anything, the live database and the live storage of the backend that
// serves the request. Relative database addresses and the storage folders are taken under the
// backend root, here a folder of the test's own.
TEST(AdminResetNamespace, DeletesAScratchNamespaceNeverTheLiveOne) {
  TempDir root;
  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env["ZOM_ROOT"] = root.path().string();
  // The live file is set through the environment and not through config.yaml, so `configure` can
  // later change the configured address while the backend keeps its own database.
  o.env["ZOM_DB_PATH"] = (root / "data" / "tessaryn.db").string();
  o.env["ZOM_DEFAULT_STORAGE_BASE"] = (root / "storage").string();
  Backend b(o);
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");
  fs::path live = root / "data" / "tessaryn.db";
  auto reset = [&](const json& body) { return admin.post("/admin/system/reset-namespace", body); };
  // Rewrites the configuration of the running backend. The calls below expect the reset to go by
  // the new address without a restart.
  auto configure = [&](const std::string& uri) {
    write_file(b.dir() / "config.yaml", "database:\n  type: sqlite\n  uri: \"" + uri + "\"\n");
  };

  // The configured address names the live file (as make run's default does): 409, nothing deleted,
  // and the backend goes on.
  fs::create_directories(root / "storage" / "scratch");
  configure("sqlite:///./data/tessaryn.db");
  // The namespace is a valid one and confirmed, so the 409 can only come from the database
  // address.
  JsonAnswer refused = reset({{"namespace", "scratch"}, {"confirm", true}});
  EXPECT_EQ(refused.status, 409) << refused.raw;
  EXPECT_TRUE(fs::exists(live));
  EXPECT_TRUE(fs::exists(root / "storage" / "scratch")) << "refused before anything was deleted";
  EXPECT_EQ(testing_support::JsonCaller{&b}.get("/health").body.value("status", ""), "healthy");

  // From here the configured database is a scratch file, so the refusals below come from the flag
  // or the namespace and not from the database.
  configure("sqlite:///./data/scratch.db");
  const std::string one_folder = "Namespace must be a single folder name (no '/', '\\', '.' or '..')";
  // An empty `error` means that only the status is compared.
  struct Refusal {
    json body;
    int status;
    std::string error;
  } refusals[] = {
      {{{"namespace", "scratch"}}, 400, "Confirmation flag is required."},
      {{{"namespace", "scratch"}, {"confirm", false}}, 400, "Confirmation flag is required."},
      {{{"namespace", ".."}, {"confirm", true}}, 400, one_folder},
      {{{"namespace", "a/b"}, {"confirm", true}}, 400, one_folder},
      {{{"namespace", "app_workspace"}, {"confirm", true}}, 409, ""},  // the live storage namespace
  };
  for (const auto& r : refusals) {
    JsonAnswer a = reset(r.body);
    EXPECT_EQ(a.status, r.status) << r.body.dump() << ": " << a.raw;
    if (!r.error.empty()) {
      EXPECT_EQ(a.error(), r.error);
    }
  }
  EXPECT_TRUE(fs::is_directory(root / "storage" / "app_workspace" / "users"));

  fs::path scratch = root / "data" / "scratch.db";
  // The main file and its two companions hold a single letter, so their removal cannot rest on a
  // readable database. The file under `users` makes the storage folder non-empty, which calls for
  // a recursive removal.
  for (const char* suffix : {"", "-wal", "-shm"}) write_file(scratch.string() + suffix, "x");
  write_file(root / "storage" / "scratch" / "users" / "f.txt", "x");
  JsonAnswer done = reset({{"namespace", "scratch"}, {"confirm", true}});
  ASSERT_EQ(done.status, 200) << done.raw;
  EXPECT_EQ(done.body["result"], json({{"database_removed", true}, {"storage_removed", true}}));
  for (const char* suffix : {"", "-wal", "-shm"}) EXPECT_FALSE(fs::exists(scratch.string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(root / "storage" / "scratch"));
  // The reset took the scratch files from the very folder that holds the live database, which must
  // still be there and in use.
  EXPECT_TRUE(fs::exists(live));
  EXPECT_EQ(testing_support::JsonCaller{&b}.get("/health").body.value("status", ""), "healthy");
}

}  // namespace
}  // namespace zom::admin
