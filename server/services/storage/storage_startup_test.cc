// The backend from outside: sign-up provisions the user's folder; a bad table prefix stops start-up.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include <set>

#include "support/testing.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;

// Lists the tables of a database file, opened read-only so that looking never creates or changes
// it. A file that cannot be opened gives an empty set, which makes the callers' count checks fail.
std::set<std::string> tables_of(const fs::path& file) {
  std::set<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) return out;
  // The backend is still running and may hold a lock on the file, so a read waits up to ten
  // seconds for it.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  // If this fails, st stays null: the loop is skipped and finalizing null does nothing. The column
  // text lives only until the next step, so each name is copied into the set.
  sqlite3_prepare_v2(db, "SELECT name FROM sqlite_master WHERE type = 'table'", -1, &st, nullptr);
  while (st && sqlite3_step(st) == SQLITE_ROW) out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
  sqlite3_finalize(st);
  sqlite3_close(db);
  return out;
}

TEST(StorageStartup, FirstWriteCreatesTheUsersFolderDatabaseAndSettings) {
  BackendOptions opts;
  opts.config_yaml = testing_support::test_config_yaml();
  // A prefix of its own gives table names such as foo_lists, so finding them shows that the
  // setting reached both the user's database and the main one.
  opts.env["ZOM_APP_TABLE_PREFIX"] = "foo";
  opts.env["TESSARYN_MODE"] = "self_host";
  Backend b(opts);
  auto c = b.client();
  json body = {{"email", "pia@example.org"}, {"password", "correct horse battery"}};
  auto r = c->Post("/auth/signup", body.dump(), "application/json");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->status, 200) << r->body;
  fs::path users = b.dir() / "storage" / "app_workspace" / "users";
  // The users folder may exist as long as it is empty. exists() comes first because is_empty()
  // throws on a missing path.
  EXPECT_FALSE(fs::exists(users) && !fs::is_empty(users)) << "the sign-up made a folder";

  // The first write of the account makes its folder, database and settings.
  auto login =
      c->Post("/auth/login", json{{"identifier", "pia@example.org"}, {"password", "correct horse battery"}}.dump(),
              "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = json::parse(login->body)["access_token"];
  auto list = c->Post("/workspace/lists", {{"Authorization", "Bearer " + token}}, json{{"name", "First"}}.dump(),
                      "application/json");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->status, 200) << list->body;

  std::vector<fs::path> folders;
  for (const auto& e : fs::directory_iterator(users)) folders.push_back(e.path());
  ASSERT_FALSE(folders.empty()) << b.log();
  // The loop passes over folders without a database or without the prefixed table. Without this
  // flag the test would succeed having checked nothing.
  bool found = false;
  for (const auto& user : folders) {
    if (!fs::exists(user / "database.db")) continue;
    auto tables = tables_of(user / "database.db");
    if (!tables.count("foo_lists")) continue;
    found = true;
    EXPECT_TRUE(tables.count("foo_id_mappings"));
    json st = json::parse(testing_support::read_file(user / "settings.json"));
    EXPECT_EQ(st["background_dim"], 86);
    EXPECT_EQ(st["user_message"], "Welcome to your workspace!");
    // The folder is named after the account id (a UUID), never the user name.
    EXPECT_EQ(user.filename().string().size(), std::string("user_").size() + 36) << user;
  }
  EXPECT_TRUE(found) << b.log();
  // The main database carries the workspace tables too.
  EXPECT_TRUE(tables_of(b.dir() / "data" / "tessaryn.db").count("foo_lists"));
}

// What a backend killed in the middle of its state-file writes leaves: the writer's temporary files
// beside the data folder's state files and in a user's folder. The next start removes those, and only
// those.
TEST(StorageStartup, TemporaryFilesOfAKilledBackendGoAtTheNextStart) {
  // Declared before the backend, so the folder is destroyed after it.
  testing_support::TempDir root;
  fs::path data = root / "data";
  fs::path user = root / "storage" / "app_workspace" / "users" / "user_6c1d0f3a-1111-4222-8333-444455556666";
  // These share one form: a leading dot, a file name, ".tmp-" and digits. They lie in the data
  // folder, its history subfolder and directly in a user's folder.
  std::vector<fs::path> ours = {data / ".mcp_projects.json.tmp-8146020392937458187",
                                data / "history" / ".deploy-history.json.tmp-17",
                                user / ".settings.json.tmp-5021889938718520441"};
  // notes.tmp-1 lacks the leading dot and settings.json is a finished file. The last two have the
  // full form of a temporary file but lie in the user's images and attachments, so here the place
  // decides, not the name.
  std::vector<fs::path> kept = {data / "notes.tmp-1", user / "settings.json",
                                user / "images" / "backgrounds" / ".photo.jpg.tmp-3",
                                user / "attachments" / ".draft.tmp-12"};
  for (const auto& p : ours) testing_support::write_file(p, "{\"half\": ");
  for (const auto& p : kept) testing_support::write_file(p, "{}");
  BackendOptions opts;
  opts.config_yaml = testing_support::test_config_yaml();
  opts.env["TESSARYN_DATA_DIR"] = data.string();
  opts.env["ZOM_DB_PATH"] = (data / "tessaryn.db").string();
  opts.env["ZOM_DEFAULT_STORAGE_BASE"] = (root / "storage").string();
  Backend b(opts);
  // The files are checked as soon as this answers, so the removal has to be finished by the time
  // the backend serves requests.
  auto r = b.client()->Get("/health");
  ASSERT_TRUE(r);
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p << "\n" << b.log();
  for (const auto& p : kept) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST(StorageStartup, InvalidTablePrefixStopsStartUp) {
  BackendOptions opts;
  opts.config_yaml = testing_support::test_config_yaml();
  opts.env["ZOM_APP_TABLE_PREFIX"] = "foo; DROP TABLE users";
  // This backend is expected to exit, so there is no ready state to wait for.
  opts.wait_ready = false;
  Backend b(opts);
  int status = b.process().wait(std::chrono::seconds(20));
  EXPECT_NE(status, 0);
  // A process still running after 20 seconds gives -1, which would also pass the check for a
  // non-zero status.
  EXPECT_NE(status, -1) << "still running";
  // Ties the exit to the prefix, since any other start-up failure would also end with a non-zero
  // status.
  EXPECT_NE(b.log().find("Invalid workspace table prefix"), std::string::npos) << b.log();
}

}  // namespace
