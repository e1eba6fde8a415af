// The namespace reset: what it deletes (the configured SQLite file with its companions, the storage
// folder), what it refuses before deleting anything, and the SQLite path rule.
#include "services/app_namespace/app_namespace.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "support/testing.h"

namespace zom::app_namespace {
namespace {

namespace fs = std::filesystem;

// The code of the refusal `call` throws; none when it throws none.
std::optional<errors::Code> refusal_code(const std::function<void()>& call) {
  try {
    // Only StatusError is caught. Another exception type leaves this helper and fails the test, so
    // it cannot pass for a refusal.
    call();
  } catch (const errors::StatusError& e) {
    return e.code();
  }
  return std::nullopt;
}
using testing_support::TempDir;
using testing_support::write_file;

// Gives each test a backend root whose storage/shop folder holds a file one level further down, so
// a reset has to delete recursively.
class ResetNamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root / "storage" / "shop" / "users");
    write_file(root / "storage" / "shop" / "users" / "a.txt", "a");
  }

  fs::path config(const std::string& uri) {
    // Each call overwrites the same config.yaml, so a path returned earlier names whatever URI was
    // written last.
    fs::path p = root / "config.yaml";
    write_file(p, "database:\n  type: sqlite\n  uri: \"" + uri + "\"\n");
    return p;
  }
  ResetResult reset(const std::string& ns, const fs::path& config_file, const LiveData& live) {
    return reset_namespace(ns, config_file, root.path(), live);
  }
  void database(const fs::path& file) {
    fs::create_directories(file.parent_path());
    // The empty suffix writes the database file itself, the others its companions.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) write_file(file.string() + suffix, "x");
  }

  TempDir root;
};

TEST_F(ResetNamespaceTest, DeletesTheConfiguredDatabaseWithItsCompanionsAndTheStorageFolder) {
  fs::path db = root / "data" / "shop.db";
  database(db);
  // The relative URI also exercises resolution against the root. With an empty LiveData neither
  // conflict check can apply.
  ResetResult r = reset("shop", config("sqlite:///./data/shop.db"), {});
  EXPECT_TRUE(r.database_removed);
  EXPECT_TRUE(r.storage_removed);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) EXPECT_FALSE(fs::exists(db.string() + suffix)) << suffix;
  EXPECT_FALSE(fs::exists(root / "storage" / "shop"));

  // Nothing left: nothing removed. A server database is not this helper's: only the folder goes.
  r = reset("shop", config("sqlite:///./data/shop.db"), {});
  // Repeating a reset is no error: the flags tell whether this call found something to delete.
  EXPECT_FALSE(r.database_removed || r.storage_removed);
  fs::create_directories(root / "storage" / "shop");
  r = reset("shop", config("postgresql://u:p@db/shop"), {});
  EXPECT_FALSE(r.database_removed);
  EXPECT_TRUE(r.storage_removed);
}

TEST_F(ResetNamespaceTest, RefusalsDeleteNothing) {
  fs::path db = root / "data" / "live.db";
  database(db);
  // db is absolute, so the address gets a fourth slash, the form that is not joined to the backend
  // root.
  fs::path cfg = config("sqlite:///" + db.string());
  // These cover the empty name, both dot names, both separators and a control character. LiveData
  // is empty, so the refusals come from the name alone.
  for (const std::string& ns : std::vector<std::string>{"", ".", "..", "a/b", "a\\b", "../storage", "a\nb"})
    EXPECT_EQ(refusal_code([&] { reset(ns, cfg, {}); }), errors::Code::Invalid) << ns;

  // The configured file is the live one (reached through another spelling of the path).
  EXPECT_EQ(refusal_code([&] { reset("shop", config("sqlite:///./data/../data/live.db"), {.database_file = db}); }),
            errors::Code::Conflict);
  // The folder holds the live storage namespace, or the live database.
  EXPECT_EQ(refusal_code([&] { reset("shop", cfg, {.storage_namespace = root / "storage" / "shop" / "users"}); }),
            errors::Code::Conflict);
  // The URI below names data/other.db, which does not exist, so the conflict can come only from
  // the folder check.
  fs::path live_in_storage = root / "storage" / "shop" / "main.db";
  write_file(live_in_storage, "x");
  EXPECT_EQ(
      refusal_code([&] { reset("shop", config("sqlite:///./data/other.db"), {.database_file = live_in_storage}); }),
      errors::Code::Conflict);

  // Looked at after all the refusals above, so a deletion by an earlier one would show here too.
  EXPECT_TRUE(fs::exists(db));
  EXPECT_TRUE(fs::exists(db.string() + "-wal"));
  EXPECT_TRUE(fs::exists(root / "storage" / "shop" / "users" / "a.txt"));
  // The name is acceptable, so the throw comes from opening the configuration file.
  EXPECT_THROW(reset("shop", root / "no-such-config.yaml", {}), std::runtime_error);
}

TEST(SqlitePathTest, OnlySqliteAddressesRelativeToTheBackendRoot) {
  TempDir root;
  // x.db does not exist; weakly_canonical resolves the part of the path that does and normalises
  // the rest.
  EXPECT_EQ(sqlite_path("sqlite:///./data/x.db", root.path()), fs::weakly_canonical(root / "data" / "x.db"));
  // The fourth slash begins an absolute path, so the root plays no part.
  EXPECT_EQ(sqlite_path("sqlite:////var/tmp/y.db", root.path()), fs::path("/var/tmp/y.db"));
  EXPECT_EQ(refusal_code([&] { sqlite_path("mysql://u@h/db", root.path()); }), errors::Code::Invalid);
}

}  // namespace
}  // namespace zom::app_namespace

namespace zom::app_namespace {
namespace {

// A configuration written and read back keeps its keys in their order and its values' types; texts
// that would read back as numbers, flags or null stay texts.
TEST(NamespaceHelpers, ConfigurationsRoundTrip) {
  testing_support::TempDir tmp;
  const std::filesystem::path file = tmp.path() / "config.yaml";
  const nlohmann::ordered_json cfg = nlohmann::ordered_json::parse(R"({
    "platform": {"timezone": "Europe/Berlin", "version": "1.10"},
    "database": {"type": "sqlite", "uri": "sqlite:///./data/app.db", "pool": 5, "echo": false},
    "cors": {"origins": ["http://localhost:3000", "tessaryn://localhost"]},
    "labels": {"yes": "yes", "null": "null", "zero": "007", "name": "Café: ünïcode", "empty": ""},
    "nothing": null
  })");
  save_config(cfg, file);
  // Comparing the dumps catches changed order and changed types alike: the text 007 prints with
  // quotes, a number without.
  EXPECT_EQ(load_config(file).dump(), cfg.dump());
  // rfind with position 0 can match only at the start, so 0 means the file begins with this key.
  EXPECT_EQ(testing_support::read_file(file).rfind("platform:", 0), 0u) << "block YAML, first key first";

  testing_support::write_file(file, "");
  EXPECT_TRUE(load_config(file).is_null());
  // A sequence is valid YAML, so it gets through the parser and is refused by the check for a
  // mapping.
  testing_support::write_file(file, "- a\n- b\n");
  EXPECT_EQ(refusal_code([&] { load_config(file); }), errors::Code::Invalid);
  testing_support::write_file(file, "a: [unclosed\n");
  EXPECT_THROW(load_config(file), std::runtime_error);
  EXPECT_THROW(load_config(tmp.path() / "missing.yaml"), std::runtime_error);
  EXPECT_EQ(refusal_code([&] { save_config(nlohmann::ordered_json::array(), file); }), errors::Code::Invalid);
  // The type is checked before anything is written, so the text from the earlier step is still
  // there.
  EXPECT_EQ(testing_support::read_file(file), "a: [unclosed\n") << "a refused save leaves the file alone";
}

TEST(NamespaceHelpers, StorageNamespaceFoldersAndSecrets) {
  testing_support::TempDir tmp;
  // The storage base does not exist yet, only its parent does, so the call has to create the base
  // as well.
  std::filesystem::path made = ensure_storage_namespace("shop", tmp.path() / "storage");
  EXPECT_EQ(made, tmp.path() / "storage" / "shop");
  EXPECT_TRUE(std::filesystem::is_directory(made / "users"));
  EXPECT_EQ(ensure_storage_namespace("shop", tmp.path() / "storage"), made) << "a second call finds it";
  for (const char* bad : {"", ".", "..", "a/b", "a\\b"}) {
    EXPECT_EQ(refusal_code([&] { ensure_storage_namespace(bad, tmp.path() / "storage"); }), errors::Code::Invalid)
        << bad;
  }

  std::string a = generate_secret(), b = generate_secret();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);
  // npos means that no character lies outside the URL-safe alphabet; a padding sign would fail
  // here.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
}

}  // namespace
}  // namespace zom::app_namespace
