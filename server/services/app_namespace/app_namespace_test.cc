// The namespace reset: what it deletes (the configured SQLite file with its companions, the storage
// folder), what it refuses before deleting anything, and the SQLite path rule.
#include "services/app_namespace/app_namespace.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "support/testing.h"

namespace zom::app_namespace {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

class ResetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths::set_backend_root_for_testing(root.path());
    fs::create_directories(root / "storage" / "shop" / "users");
    write_file(root / "storage" / "shop" / "users" / "a.txt", "a");
  }
  void TearDown() override { paths::set_backend_root_for_testing({}); }

  fs::path config(const std::string& uri) {
    fs::path p = root / "config.yaml";
    write_file(p, "database:\n  type: sqlite\n  uri: \"" + uri + "\"\n");
    return p;
  }
  void database(const fs::path& file) {
    fs::create_directories(file.parent_path());
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) write_file(file.string() + suffix, "x");
  }

  TempDir root;
};

TEST_F(ResetNamespaceTest, DeletesTheConfiguredDatabaseWithItsCompanionsAndTheStorageFolder) {
  fs::path db = root / "data" / "shop.db";
  database(db);
  ResetResult r = reset_namespace("shop", config("sqlite:///./data/shop.db"), {});
  EXPECT_TRUE(r.database_removed);
  EXPECT_TRUE(r.storage_removed);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(root / "storage" / "shop"));

  // Nothing left: nothing removed. A server database is not this helper's: only the folder goes.
  r = reset_namespace("shop", config("sqlite:///./data/shop.db"), {});
  EXPECT_FALSE(r.database_removed || r.storage_removed);
  fs::create_directories(root / "storage" / "shop");
  r = reset_namespace("shop", config("postgresql://u:p@db/shop"), {});
  EXPECT_FALSE(r.database_removed);
  EXPECT_TRUE(r.storage_removed);
}

TEST_F(ResetNamespaceTest, RefusalsDeleteNothing) {
  fs::path db = root / "data" / "live.db";
  database(db);
  fs::path cfg = config("sqlite:///" + db.string());
  for (const std::string& ns : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "../storage", "a\nb"})
    EXPECT_THROW(reset_namespace(ns, cfg, {}), InvalidInput) << ns;

  // The configured file is the live one (reached through another spelling of the path).
  EXPECT_THROW(reset_namespace("shop", config("sqlite:///./data/../data/live.db"), {.database_file = db}),
               LiveDataConflict);
  // The folder holds the live storage namespace, or the live database.
  EXPECT_THROW(reset_namespace("shop", cfg, {.storage_namespace = root / "storage" / "shop" / "users"}),
               LiveDataConflict);
  fs::path live_in_storage = root / "storage" / "shop" / "main.db";
  write_file(live_in_storage, "x");
  EXPECT_THROW(reset_namespace("shop", config("sqlite:///./data/other.db"), {.database_file = live_in_storage}),
               LiveDataConflict);

  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(root / "storage" / "shop" / "users" / "a.txt"));
  EXPECT_THROW(reset_namespace("shop", root / "no-such-config.yaml", {}), std::runtime_error);
}

TEST(SqlitePathTest, OnlySqliteAddressesRelativeToTheBackendRoot) {
  TempDir root;
  paths::set_backend_root_for_testing(root.path());
  EXPECT_EQ(sqlite_path("sqlite:///./data/x.db"), fs::weakly_canonical(root / "data" / "x.db"));
  EXPECT_EQ(sqlite_path("sqlite:////var/tmp/y.db"), fs::path("/var/tmp/y.db"));
  EXPECT_THROW(sqlite_path("mysql://u@h/db"), InvalidInput);
  paths::set_backend_root_for_testing({});
}

}  // namespace
}  // namespace zom::app_namespace
