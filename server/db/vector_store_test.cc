/*
 * Runs VectorStore against a real SQLite file with the sqlite-vec extension, first on tables laid
 * out by hand as an older local database has them, then on collections of two organisations. The
 * fixture gives each test a temporary database and one adapter, which the stores and the direct
 * SQL session share. The tests are skipped where the extension is not beside the test program.
 */
#include "db/vector_store.h"

#include <gtest/gtest.h>

#include "base/errors.h"
#include "base/paths.h"
#include "base/tenant_testing.h"
#include "db/db_settings.h"
#include "db/migrations.h"
#include "db/sqlite_adapter.h"
#include "support/testing.h"

namespace zom::db {
namespace {

using tenant::TenantTesting;

class VectorStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    const DatabaseFiles files{.backend_root = Paths::resolve().backend_root};  // the extension beside the program
    // A skip in SetUp also skips the test body, so nothing uses the adapter, which is still null
    // at this point.
    if (!std::filesystem::exists(sqlite_vec_path(files.backend_root), ec))
      GTEST_SKIP() << "vec0.so is not beside the test program";
    // Runs before the adapter is built and again in TearDown, so that migration state is not
    // carried from one test into the next.
    reset_migrations_for_testing();
    adapter = std::make_shared<SqliteAdapter>("sqlite:///" + (tmp_.path() / "main.db").string(), DatabaseTuning{},
                                              MigrationRecord::kMain, files);
  }
  void TearDown() override { reset_migrations_for_testing(); }
  std::vector<std::string> hits(const VectorStore& store, const tenant::Tenant& t, const std::vector<double>& q) {
    std::vector<std::string> out;
    // k = 10 is more than the records these tests store, so the limit does not hide a visible one.
    for (const auto& h : store.search(t, q, 10, std::nullopt)) out.push_back(h.record_id);
    return out;
  }

  testing_support::TempDir tmp_;
  std::shared_ptr<SqliteAdapter> adapter;
  const tenant::Tenant local = tenant::Tenant::local();
  const tenant::Tenant a = TenantTesting::organisation("org-a");
  const tenant::Tenant b = TenantTesting::organisation("org-b");
};

// A collection a local database made before collections had owners (tables "vec_docs" and
// "vec_map_docs", no org_id column) is read and written as before; it is no organisation's.
TEST_F(VectorStoreTest, ALocalDatabasesCollectionsReadAsBefore) {
  {
    // The block ends this session before the store opens sessions of its own.
    auto s = adapter->get_session();
    s->execute("CREATE VIRTUAL TABLE vec_docs USING vec0(embedding float[3])");
    s->execute(
        "CREATE TABLE vec_map_docs (rowid INTEGER PRIMARY KEY AUTOINCREMENT, record_id TEXT NOT NULL UNIQUE, "
        "user_id TEXT, metadata TEXT, created_at DATETIME DEFAULT CURRENT_TIMESTAMP)");
    s->execute("INSERT INTO vec_map_docs (record_id, user_id, metadata) VALUES ('old', 'u1', '{\"t\":1}')");
    // Rowid 1 is the id the map table gave its first row, so the two rows belong together.
    s->execute("INSERT INTO vec_docs (rowid, embedding) VALUES (1, '[1,0,0]')");
    s->commit();
  }
  VectorStore docs(adapter, local, "docs");
  ASSERT_TRUE(docs.exists());
  // Needed before the search below, whose SELECT names org_id; ensure_table, which would also add
  // it, is not called in this test.
  docs.ensure_owner_column();
  EXPECT_EQ(docs.stored_dims(), 3);
  EXPECT_EQ(VectorStore::list_collections(*adapter, local), std::vector<std::string>{"docs"});
  EXPECT_EQ(hits(docs, local, {1, 0, 0}), std::vector<std::string>{"old"});
  EXPECT_TRUE(docs.upsert(local, "new", {0, 1, 0}, "u1", nullptr));
  // Two for u1: the row from before and the one just written.
  EXPECT_EQ(docs.count(local, "u1"), 2);
  // An organisation has no collection of that name.
  EXPECT_FALSE(VectorStore(adapter, a, "docs").exists());
  EXPECT_EQ(VectorStore::list_collections(*adapter, a), std::vector<std::string>{});
}

// Two organisations each have their own collection of one name, of their own length; neither sees,
// searches, counts or deletes the other's records; a caller without an organisation has none.
TEST_F(VectorStoreTest, EachOrganisationHasItsOwnCollectionOfAName) {
  VectorStore as(adapter, a, "kb", 3), bs(adapter, b, "kb", 2);
  as.ensure_table();
  EXPECT_FALSE(bs.exists()) << "A's collection is not B's";
  EXPECT_EQ(bs.stored_dims(), 0);
  bs.ensure_table();
  EXPECT_EQ(VectorStore(adapter, a, "kb").stored_dims(), 3);
  EXPECT_EQ(VectorStore(adapter, b, "kb").stored_dims(), 2);
  // Both organisations use the id doc-1. In a shared map table the second upsert would find the
  // first one's row and return false.
  ASSERT_TRUE(as.upsert(a, "doc-1", {1, 0, 0}, std::nullopt, {{"who", "a"}}));
  ASSERT_TRUE(bs.upsert(b, "doc-1", {0, 1}, std::nullopt, {{"who", "b"}})) << "B's own record of that id";
  EXPECT_EQ(as.search(a, {1, 0, 0}, 5, std::nullopt).at(0).metadata, json({{"who", "a"}}));
  EXPECT_EQ(bs.search(b, {0, 1}, 5, std::nullopt).at(0).metadata, json({{"who", "b"}}));
  EXPECT_TRUE(bs.remove(b, "doc-1"));
  EXPECT_EQ(as.count(a, std::nullopt), 1) << "B's delete left A's record";
  EXPECT_EQ(bs.count(b, std::nullopt), 0);

  VectorStore(adapter, a, "notes", 3).ensure_table();
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(VectorStore::list_collections(*adapter, a), (std::vector<std::string>{"kb", "notes"}));
  EXPECT_EQ(VectorStore::list_collections(*adapter, b), std::vector<std::string>{"kb"});
  EXPECT_EQ(VectorStore::list_collections(*adapter, local), std::vector<std::string>{})
      << "organisations' collections are not local collections";

  const tenant::Tenant nobody = TenantTesting::nobody();
  EXPECT_EQ(VectorStore::list_collections(*adapter, nobody), std::vector<std::string>{});
  try {
    // Listing gives such a caller an empty result, but opening a store throws from the
    // constructor, before a table is looked up.
    VectorStore(adapter, nobody, "kb");
    FAIL() << "a caller without an organisation opened a collection";
  } catch (const errors::StatusError& e) {
    EXPECT_EQ(e.status(), 401);
  }
}

}  // namespace
}  // namespace zom::db
