// Per-user databases: creation with the workspace tables, prefix rules, column steps and back-fill,
// seeding, row operations, and backup and restore that never lose the current data.
#include "services/storage/user_database_manager.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/environment.h"
#include "services/storage/path_signature.h"
#include "services/storage/storage_test_util.h"
#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Any key would do, since each test has its own temporary folder. It ends up in the folder name
// (user_<key>) and in the stats record's user_id.
const std::string kKey = "6c1d0f3a-1111-4222-8333-444455556666";

// Order matters here: `files` is built from `tmp`, and members are destroyed in reverse. The
// manager keeps a reference to `files`, so a test declares its Fixture before its manager and the
// manager is gone first.
struct Fixture {
  TempDir tmp;
  FileStorageManager files{tmp / "storage", "app_workspace"};
  // The settings start-up read: none of the seeding and naming ones unless a test sets them.
  Environment settings;
  fs::path user() const { return files.users_dir() / ("user_" + kKey); }
  // Reads `settings` at the moment of the call, and the manager it returns has seeded nobody yet.
  // A test that changes a setting or wants seeding to run again on an existing database therefore
  // asks for a new one.
  std::unique_ptr<UserDatabaseManager> manager() {
    return std::make_unique<UserDatabaseManager>(files, UserDatabaseSettings::from(settings));
  }
};

std::set<std::string> table_names(db::Adapter& a) {
  std::set<std::string> out;
  // SQLite keeps tables and indexes in the same catalogue, so one set answers for both. It also
  // lists the indexes SQLite makes itself, so tests look names up instead of comparing the whole
  // set.
  for (const auto& r : a.get_session()->query("SELECT name FROM sqlite_master WHERE type IN ('table', 'index')"))
    out.insert(r["name"].get<std::string>());
  return out;
}

json settings_of(const fs::path& user) { return json::parse(read_file(user / "settings.json")); }

TEST(UserDatabase, FirstOpenCreatesTablesAndSeedsSettings) {
  Fixture f;
  auto m = f.manager();
  auto a = m->get_user_database(kKey);
  EXPECT_EQ(m->get_user_database(kKey), a);  // cached
  EXPECT_TRUE(fs::is_regular_file(f.user() / "database.db"));
  auto names = table_names(*a);
  for (const char* t :
       {"lists", "tasks", "notes", "categories", "staff", "calendar_events", "reminders", "id_mappings"})
    EXPECT_TRUE(names.count(std::string("app_workspace_") + t)) << t;
  EXPECT_TRUE(names.count("idx_app_workspace_lists_project_id"));
  // With the default prefix this index name carries no prefix, unlike the tables and the index
  // above. With prefix "foo" it becomes uq_foo_id_mappings_resource_client, as the next test
  // checks.
  EXPECT_TRUE(names.count("uq_id_mappings_resource_client"));
  json st = settings_of(f.user());
  EXPECT_EQ(st["background_dim"], 86);
  EXPECT_EQ(st["user_message"], "Welcome to your workspace!");
  // With no background path set the key is left out altogether, not stored as null or empty text.
  EXPECT_FALSE(st.contains("background_image"));
  EXPECT_TRUE(m->get_user_data(kKey, "lists").empty());
  // The key becomes part of a folder name, so one with a path separator is refused before it can
  // point elsewhere.
  EXPECT_THROW(m->get_user_database("a/b"), StorageError);
}

TEST(UserDatabase, TablePrefixFromEnvironment) {
  {
    Fixture f;
    f.settings.table_prefix = "foo";
    auto m = f.manager();
    EXPECT_TRUE(table_names(*m->get_user_database(kKey)).count("foo_lists"));
    EXPECT_EQ(m->tables().id_mappings, "foo_id_mappings");
    EXPECT_TRUE(table_names(*m->get_user_database(kKey)).count("uq_foo_id_mappings_resource_client"));
  }
  // Each value breaks the identifier rule in its own way: a hyphen, a leading digit, a space, SQL
  // text, quotes, a non-ASCII letter. The last has only letters and underscores, so its 53
  // characters are what rules it out. The prefix goes into table names in SQL text, where it
  // cannot be a bound parameter.
  for (const char* bad : {"foo-bar", "1abc", "a b", "x;DROP TABLE y", "\"q\"", "ä",
                          "a_very_long_prefix_that_goes_on_and_on_and_on_forever"}) {
    Environment settings;
    settings.table_prefix = bad;
    EXPECT_THROW(table_prefix_from(settings.table_prefix), std::invalid_argument) << bad;
    EXPECT_THROW(UserDatabaseSettings::from(settings), std::invalid_argument) << bad;
  }
}

TEST(UserDatabase, SeedingRules) {
  Fixture f;
  // This manager lives only to the end of the statement. It leaves behind a database that is no
  // longer new, one list, and a settings.json holding the defaults.
  f.manager()->create_user_data(kKey, "list", {{"name", " INBOX "}});
  fs::path bg = f.tmp / "bg.png";
  write_file(bg, "png bytes");
  {
    f.settings.seed_default_lists = "Yes";
    f.settings.default_bg_path = bg.string();
    f.settings.default_bg_dim = "150";
    f.settings.default_user_message = "Hallo";
    // Seeding keeps keys that are already there, so without this removal the dim of 86 and the
    // default message from the first open would hide the values set above.
    fs::remove(f.user() / "settings.json");
    auto m = f.manager();
    json lists = m->get_user_data(kKey, "lists");
    std::multiset<std::string> names;
    for (const auto& l : lists) names.insert(l["name"].get<std::string>());
    // Only "Deadlines" is added, and the existing list keeps its spaces and capitals. A multiset
    // is used because a plain set would hide a list seeded twice.
    EXPECT_EQ(names, (std::multiset<std::string>{" INBOX ", "Deadlines"}));
    for (const auto& l : lists)
      if (l["name"] == "Deadlines") {
        EXPECT_EQ(l["icon"], "Calendar");
        EXPECT_EQ(l["color"], "#F5B971");
        // Row reads give booleans as the texts "True" and "False", not as JSON booleans.
        EXPECT_EQ(l["is_project"], "False");
      }
    json st = settings_of(f.user());
    EXPECT_EQ(st["background_dim"], 100);
    EXPECT_EQ(st["user_message"], "Hallo");
    // The setting names a copy inside the user's own folder, so the user's background does not
    // depend on the configured file staying in place. The test fixes the copy's folder, extension
    // and bytes, but not its name.
    fs::path copy = st["background_image"].get<std::string>();
    EXPECT_EQ(copy.parent_path(), f.user() / "images" / "backgrounds");
    EXPECT_EQ(copy.extension(), ".png");
    EXPECT_EQ(read_file(copy), "png bytes");
  }
  f.settings = Environment{};
  // Raw text against the stored number: "-5" is clamped up to 0, "abc" is no number and falls back
  // to 86, and "42" is in range and stays. The upper end was covered above, where 150 became 100.
  struct Dim {
    const char* raw;
    int expected;
  } dims[] = {{"-5", 0}, {"abc", 86}, {"42", 42}};
  for (const auto& d : dims) {
    f.settings.default_bg_dim = d.raw;
    fs::remove(f.user() / "settings.json");
    f.manager()->get_user_database(kKey);
    EXPECT_EQ(settings_of(f.user())["background_dim"], d.expected) << d.raw;
  }
  f.settings = Environment{};
  // Keys already present are kept; an unreadable file counts as empty.
  write_file(f.user() / "settings.json", "{\"user_message\":\"mine\",\"background_dim\":3,\"x\":[1]}");
  f.manager()->get_user_database(kKey);
  // The whole document is compared, so this also shows that a key seeding knows nothing of ("x")
  // survives.
  EXPECT_EQ(settings_of(f.user()), json::parse("{\"user_message\":\"mine\",\"background_dim\":3,\"x\":[1]}"));
  write_file(f.user() / "settings.json", "{broken");
  f.manager()->get_user_database(kKey);
  EXPECT_EQ(settings_of(f.user())["user_message"], "Welcome to your workspace!");
}

TEST(UserDatabase, OlderFileGetsNewColumnsAndProjectReferences) {
  Fixture f;
  fs::create_directories(f.user());
  // These tables lack lists.project_id, tasks.amount and tasks.manual_order. Each list row is one
  // case of the back-fill, which reads a project reference from the JSON in the description and
  // looks it up among the id mappings of type 'project'.
  testing_support::run_sqlite(f.user() / "database.db", R"(
    CREATE TABLE app_workspace_lists (id VARCHAR PRIMARY KEY, created_at DATETIME, updated_at DATETIME,
      name VARCHAR NOT NULL, icon VARCHAR, description TEXT, header_image_url VARCHAR, is_project BOOLEAN,
      color VARCHAR, is_archived BOOLEAN);
    CREATE TABLE app_workspace_tasks (id VARCHAR PRIMARY KEY, created_at DATETIME, updated_at DATETIME,
      title VARCHAR NOT NULL, description TEXT, status VARCHAR, completed BOOLEAN, due VARCHAR, due_date VARCHAR,
      priority VARCHAR, notes TEXT, url VARCHAR, list_id VARCHAR NOT NULL, category_id VARCHAR, member VARCHAR,
      attachments TEXT, tags TEXT, is_archived BOOLEAN);
    CREATE TABLE app_workspace_id_mappings (id VARCHAR PRIMARY KEY, created_at DATETIME, updated_at DATETIME,
      resource_type VARCHAR NOT NULL, client_id VARCHAR NOT NULL, server_id VARCHAR NOT NULL);
    INSERT INTO app_workspace_id_mappings VALUES ('m1', NULL, NULL, 'project', 'client-7', 'server-7');
    INSERT INTO app_workspace_id_mappings VALUES ('m2', NULL, NULL, 'task', 'client-8', 'server-8');
    INSERT INTO app_workspace_lists (id, name, description) VALUES
      ('mapped', 'A', '{"projectId": "client-7"}'),
      ('unmapped', 'B', '{"project_id": "raw-9"}'),
      ('other-type', 'C', '{"projectId": "client-8"}'),
      ('not-json', 'D', 'projectId: client-7'),
      ('not-object', 'E', '["client-7"]'),
      ('none', 'F', NULL);
    INSERT INTO app_workspace_tasks (id, title, list_id) VALUES ('t1', 'old task', 'mapped');
  )");
  auto m = f.manager();
  auto a = m->get_user_database(kKey);
  auto cols = [&](const std::string& t) {
    std::set<std::string> out;
    for (const auto& r : a->get_session()->query("PRAGMA table_info(\"" + t + "\")")) out.insert(r["name"]);
    return out;
  };
  EXPECT_TRUE(cols("app_workspace_tasks").count("amount"));
  EXPECT_TRUE(cols("app_workspace_tasks").count("manual_order"));
  EXPECT_TRUE(cols("app_workspace_lists").count("project_id"));
  EXPECT_TRUE(table_names(*a).count("idx_app_workspace_lists_project_id"));
  std::map<std::string, json> project;
  for (const auto& r : a->get_session()->query("SELECT id, project_id FROM app_workspace_lists"))
    project[r["id"]] = r["project_id"];
  // client-7 has a 'project' mapping and becomes server-7. raw-9, written under the other spelling
  // project_id, has no mapping and is kept as it stands. client-8 is mapped only as a 'task', so
  // that mapping is not used and the client id stays.
  EXPECT_EQ(project["mapped"], "server-7");
  EXPECT_EQ(project["unmapped"], "raw-9");
  EXPECT_EQ(project["other-type"], "client-8");
  // A description that is plain text, a JSON array or NULL leaves the reference NULL, and opening
  // the database still succeeds.
  EXPECT_TRUE(project["not-json"].is_null());
  EXPECT_TRUE(project["not-object"].is_null());
  EXPECT_TRUE(project["none"].is_null());
  json task = m->get_user_data(kKey, "tasks", std::string("t1"));
  ASSERT_EQ(task.size(), 1u);
  // A row older than the column reads the same default as a new task.
  EXPECT_EQ(task[0]["manual_order"], "0");
}

TEST(UserDatabase, RowOperations) {
  Fixture f;
  auto m = f.manager();
  json list = m->create_user_data(kKey, "list", {{"name", "Work"}, {"is_project", true}});
  // The caller gave no id, so the manager made one; 36 characters is the length of a UUID in text
  // form.
  EXPECT_EQ(list["id"].get<std::string>().size(), 36u);
  // Index 10 comes right after the ten characters of YYYY-MM-DD, so 'T' there marks the ISO form.
  // The row read back below is held to the same form.
  EXPECT_EQ(list["created_at"].get<std::string>()[10], 'T');
  json task = m->create_user_data(kKey, "task", {{"title", "Write"}, {"list_id", list["id"]}, {"tags", {"a", "b"}}});
  json rows = m->get_user_data(kKey, "tasks");
  ASSERT_EQ(rows.size(), 1u);
  json row = rows[0];
  std::vector<std::string> keys;
  // `json` is the ordered kind, so the keys come in the order they were inserted, and that order,
  // from id to manual_order, is part of what callers get.
  for (const auto& [k, v] : row.items()) keys.push_back(k);
  EXPECT_EQ(keys.front(), "id");
  EXPECT_EQ(keys.back(), "manual_order");
  EXPECT_EQ(row["completed"], "False");
  EXPECT_EQ(row["manual_order"], "0");
  EXPECT_EQ(row["status"], "to-do");
  EXPECT_EQ(row["tags"], json({"a", "b"}));
  EXPECT_TRUE(row["due"].is_null());
  EXPECT_EQ(row["created_at"].get<std::string>()[10], 'T');
  EXPECT_EQ(m->get_user_data(kKey, "lists")[0]["is_project"], "True");

  // An update skips a column the table does not have, while a create with one throws, as the
  // "bogus" note below shows.
  json updated = m->update_user_data(kKey, "task", task["id"], {{"completed", true}, {"no_such_column", 1}});
  EXPECT_EQ(updated["completed"], "True");
  EXPECT_FALSE(updated.contains("no_such_column"));
  // A missing id gives an empty array on read, an exception on update and false on delete.
  EXPECT_TRUE(m->get_user_data(kKey, "tasks", std::string("missing")).empty());

  try {
    // Creating takes the singular type name; the plural is for reading only, so "tasks" is unknown
    // here.
    m->create_user_data(kKey, "tasks", {{"title", "x"}});
    FAIL() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "Unknown data type: tasks");
  }
  try {
    m->update_user_data(kKey, "task", "nope", {{"title", "x"}});
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "task with id nope not found");
  }
  EXPECT_THROW(m->create_user_data(kKey, "note", {{"title", "t"}, {"content", "c"}, {"bogus", 1}}), std::exception);

  // The counts also show that the refused creates above left no rows: one task and no notes.
  json stats = m->get_user_storage_stats(kKey);
  EXPECT_EQ(stats["lists_count"], 1);
  EXPECT_EQ(stats["tasks_count"], 1);
  EXPECT_EQ(stats["notes_count"], 0);
  EXPECT_EQ(stats["user_id"], kKey);
  EXPECT_TRUE(m->delete_user_data(kKey, "task", task["id"]));
  EXPECT_FALSE(m->delete_user_data(kKey, "task", task["id"]));
}

TEST(UserDatabase, BackupAndRestore) {
  Fixture f;
  auto m = f.manager();
  json list = m->create_user_data(kKey, "list", {{"name", "Before"}});
  // The returned path is relative to the base storage folder, which is why later checks join it to
  // base_storage_path().
  std::string file = f.files.store_attachment(kKey, "original", "a.txt")["file_path"];

  fs::path backups = f.tmp / "backups";
  std::string dir = m->backup_user_data(kKey, backups / "one");
  EXPECT_EQ(dir, (backups / "one").string());
  EXPECT_TRUE(fs::is_regular_file(backups / "one" / ("user_" + kKey) / "database.db"));
  EXPECT_THROW(m->backup_user_data(kKey, backups / "one"), std::exception);  // an existing copy is not overwritten

  // Changes after the backup.
  m->delete_user_data(kKey, "list", list["id"]);
  m->create_user_data(kKey, "list", {{"name", "After"}});
  EXPECT_TRUE(f.files.delete_file(kKey, file));
  // Asks the manager afresh on each call, so it sees whichever database is in place at that
  // moment, before or after a restore.
  auto lists = [&] {
    std::set<std::string> out;
    for (const auto& l : m->get_user_data(kKey, "lists")) out.insert(l["name"]);
    return out;
  };
  ASSERT_EQ(lists(), std::set<std::string>{"After"});

  // Restores that cannot work leave the current data as it is.
  EXPECT_THROW(m->restore_user_data(kKey, backups / "missing"), std::runtime_error);
  // A backup folder that does not exist throws, but one that exists without a copy for this user
  // returns false.
  fs::create_directories(backups / "empty");
  EXPECT_FALSE(m->restore_user_data(kKey, backups / "empty"));
  // The damage is done to copies, so that "one" stays whole for the restore at the end.
  fs::copy(backups / "one", backups / "truncated", fs::copy_options::recursive);
  fs::path cut = backups / "truncated" / ("user_" + kKey) / "database.db";
  // Half the file still begins with a valid SQLite header, so looking at the header alone would
  // accept it; the missing pages are what the quick check finds. The next case has no valid header
  // at all.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_THROW(m->restore_user_data(kKey, backups / "truncated"), std::runtime_error);
  fs::copy(backups / "one", backups / "garbage", fs::copy_options::recursive);
  write_file(backups / "garbage" / ("user_" + kKey) / "database.db", std::string(8192, 'z'));
  EXPECT_THROW(m->restore_user_data(kKey, backups / "garbage"), std::runtime_error);
  EXPECT_EQ(lists(), std::set<std::string>{"After"});
  // The attachment deleted after the backup is still gone, so the failed restores brought back no
  // files either.
  EXPECT_FALSE(fs::exists(f.files.base_storage_path() / file));
  // Staging happens beside the user's folder, so an abandoned stage or a moved-aside old folder
  // would show up here as a second entry.
  for (const auto& e : fs::directory_iterator(f.files.users_dir()))
    EXPECT_EQ(e.path().filename(), "user_" + kKey) << "left behind: " << e.path();

  // A good backup brings back rows and files; the next access reopens the restored file.
  EXPECT_TRUE(m->restore_user_data(kKey, backups / "one"));
  EXPECT_EQ(lists(), std::set<std::string>{"Before"});
  EXPECT_EQ(read_file(f.files.base_storage_path() / file), "original");
  for (const auto& e : fs::directory_iterator(f.files.users_dir()))
    EXPECT_EQ(e.path().filename(), "user_" + kKey) << "left behind: " << e.path();
}

TEST(UserDatabase, DroppingTheCacheReopensAReplacedFile) {
  Fixture f;
  auto m = f.manager();
  m->create_user_data(kKey, "list", {{"name", "Old"}});
  // No session is open, so the database closes here. Were it still open, the manager would go on
  // using the deleted file.
  m->drop_cached(kKey);
  fs::remove(f.user() / "database.db");
  // A leftover write-ahead log must not sit beside a new database. SQLite may already have removed
  // these two on closing, and fs::remove only returns false for a file that is not there.
  fs::remove(f.user() / "database.db-wal");
  fs::remove(f.user() / "database.db-shm");
  fs::remove(f.user() / "settings.json");
  // This manager has already seeded the key once; it does so again because the database file is
  // new.
  EXPECT_TRUE(m->get_user_data(kKey, "lists").empty());
  EXPECT_TRUE(fs::exists(f.user() / "settings.json"));  // seeded again
}

// Open files of this process (its /proc/self/fd entries).
size_t open_file_count() {
  size_t n = 0;
  // The iterator's own descriptor is counted too, but in every call, so it cancels out when two
  // counts are compared.
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

TEST(UserDatabase, OpenDatabasesAreABoundedSetThatClosesWhenIdle) {
  Fixture f;
  UserDatabaseSettings settings = UserDatabaseSettings::from(f.settings);
  settings.max_open = 3;
  // An hour keeps idle closing out of this part, so only the bound can close a database.
  settings.idle_close = std::chrono::seconds(3600);
  auto m = std::make_unique<UserDatabaseManager>(f.files, settings);
  size_t files_before = open_file_count();
  std::vector<std::string> keys;
  // Starting at 10 keeps the suffix at two digits (10 to 49), so all keys have the same length.
  for (int i = 0; i < 40; ++i) keys.push_back("6c1d0f3a-1111-4222-8333-4444555500" + std::to_string(10 + i));
  for (const auto& k : keys) m->create_user_data(k, "list", {{"name", "L " + k}});
  EXPECT_EQ(m->open_count(), 3u);
  // The margin of 20 has room for several files per open database, but not for forty databases
  // with at least one file each.
  EXPECT_LT(open_file_count(), files_before + 20) << "forty databases were used, three stay open";
  // A closed database opens again with its rows.
  EXPECT_EQ(m->get_user_data(keys[0], "lists").size(), 1u);

  // One in use is never closed, however many others come and go.
  auto held = m->get_user_database(keys[5]);
  for (const auto& k : keys) m->get_user_data(k, "lists");
  EXPECT_LE(m->open_count(), 3u);
  m->get_user_data(keys[6], "lists");
  // One share is the test's and the other the cache entry's. Had the entry been dropped, the count
  // would be 1 and the next access would open a second adapter on the same file.
  EXPECT_EQ(held.use_count(), 2) << "the held adapter is still the cache's";
  held.reset();

  // Unused for the idle time: all of them close.
  settings.idle_close = std::chrono::seconds(0);
  // The manager took its settings by value, so the change above does not reach `m`; a second
  // manager is needed to try an idle time of zero.
  auto quick = std::make_unique<UserDatabaseManager>(f.files, settings);
  quick->get_user_data(keys[1], "lists");
  // Called directly so that the test need not wait for the manager's own thread. If that thread
  // closed the database first, the count is still 0.
  quick->close_idle();
  EXPECT_EQ(quick->open_count(), 0u);
}

TEST(UserDatabase, ReadsOfAUserWithoutFilesCreateNothing) {
  Fixture f;
  auto m = f.manager();
  EXPECT_FALSE(m->has_user_database(kKey));
  EXPECT_TRUE(f.files.list_user_files(kKey).empty());
  json stats = m->get_user_storage_stats(kKey);
  // A user without a database has counts of zero, not an error or the empty object that stands for
  // one.
  EXPECT_EQ(stats["lists_count"], 0);
  EXPECT_EQ(stats["total_size_bytes"], 0);
  const std::string lists = "SELECT name FROM " + m->tables().lists;
  {
    // The block ends this session before the create below makes the real database.
    auto read = m->get_user_read_session(kKey);
    EXPECT_EQ(read->query(lists), json::array());
    EXPECT_THROW(read->execute("DELETE FROM " + m->tables().lists), db::DbError) << "a read session wrote";
  }
  EXPECT_FALSE(fs::exists(f.user())) << "a read made the user's folder";
  m->create_user_data(kKey, "list", {{"name", "First"}});
  EXPECT_TRUE(m->has_user_database(kKey));
  EXPECT_EQ(m->get_user_storage_stats(kKey)["lists_count"], 1);
  // The same call now reads the real file. The nested braces build an array of one object with one
  // key.
  EXPECT_EQ(m->get_user_read_session(kKey)->query(lists), (json::array({{{"name", "First"}}})));
}

TEST(UserDatabase, SignUpProvisionsTheUsersFolder) {
  TempDir tmp;
  // Storage keeps a reference to these settings, so they are declared before it and outlive it.
  Environment settings;
  settings.storage_base = (tmp / "storage").string();
  // An empty namespace falls back to "app_workspace", which is why that name is in the path below.
  settings.app_namespace = "";
  Storage storage(settings, {}, nullptr, [] { return std::string("secret"); });
  fs::path user = tmp / "storage" / "app_workspace" / "users" / ("user_" + kKey);
  // A storage not prepared yet makes no user folders.
  storage.provision_user(kKey);
  EXPECT_FALSE(fs::exists(user));
  // Besides building the managers, this switches provisioning on; the same call that did nothing
  // above now makes the folders, the database and the settings.
  init_storage(storage);
  storage.provision_user(kKey);
  EXPECT_TRUE(fs::is_regular_file(user / "database.db"));
  EXPECT_TRUE(fs::is_directory(user / "images" / "avatars"));
  EXPECT_TRUE(fs::is_directory(user / "attachments" / "pdfs"));
  EXPECT_EQ(settings_of(user)["background_dim"], 86);
  // The signer must use the secret given by the callback, so its result equals signing the same
  // path with that secret directly.
  EXPECT_EQ(storage.signer().sign("x"), sign_path_with_secret("secret", "x"));
}

}  // namespace
}  // namespace zom::storage
