// Per-user databases under load: a session keeps its database open through the idle closer, the bound
// on open databases and an administrator's work on the folder; seeding runs once; reopening a
// current file migrates nothing and changes no record /health reports.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include "base/log_capture_testing.h"
#include "db/migrations.h"
#include "platform/state_file.h"
#include "services/storage/user_database_manager.h"
#include "support/testing.h"

namespace zom::storage {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

std::string key_of(int i) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "6c1d0f3a-2222-4222-8333-%012d", i);
  return buf;
}

struct Fixture {
  TempDir tmp;
  FileStorageManager files{tmp / "storage", "app_workspace"};
  fs::path user(const std::string& key) const { return files.users_dir() / ("user_" + key); }
  UserDatabaseSettings settings() const {
    UserDatabaseSettings s;
    s.idle_close = 1h;
    return s;
  }
};

// Waits for a condition, checked every few milliseconds, for at most a minute.
bool eventually(const std::function<bool()>& done) { return testing_support::wait_until(done, 60s, 2ms); }

// A countdown all threads wait at, so that every session is open at once.
class Gate {
 public:
  explicit Gate(int n) : left_(n) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (--left_ == 0) cv_.notify_all();
    cv_.wait(lock, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

// Work a request does in its session: a write, then a read of it.
void use_session(db::Session& s, const std::string& lists, const std::string& name) {
  s.execute("INSERT INTO " + lists + " (id, name) VALUES (:id, :name)", {{"id", name}, {"name", name}});
  json rows = s.query("SELECT name FROM " + lists + " WHERE id = :id", {{"id", name}});
  ASSERT_EQ(rows.size(), 1u);
  s.commit();
}

size_t rows_named(UserDatabaseManager& m, const std::string& key, const std::string& name) {
  size_t n = 0;
  for (const auto& l : m.get_user_data(key, "lists"))
    if (l["name"] == name) ++n;
  return n;
}

TEST(UserDatabaseLifetime, OpenSessionsOutliveTheIdleCloserTheBoundAndDrops) {
  Fixture f;
  UserDatabaseSettings settings = f.settings();
  settings.idle_close = 0ms;  // every database without a session is idle at once
  UserDatabaseManager m(f.files, settings);
  const std::string lists = m.tables().lists;

  // (a) The idle closer, and a dropped cache, while a session is open: the session works to its end.
  {
    const std::string key = key_of(1);
    auto s = m.get_user_session(key);
    for (int i = 0; i < 20; ++i) m.close_idle();
    EXPECT_EQ(m.open_count(), 1u) << "the idle closer closed a database with an open session";
    m.drop_cached(key);
    EXPECT_EQ(m.open_count(), 0u);
    EXPECT_EQ(m.open_sessions(key), 1);
    use_session(*s, lists, "kept through the closer");
  }
  EXPECT_EQ(m.open_sessions(key_of(1)), 0);
  EXPECT_EQ(rows_named(m, key_of(1), "kept through the closer"), 1u);
  m.close_idle();
  EXPECT_EQ(m.open_count(), 0u);

  // (b) 80 users at once, past the bound of 64: each new open finds every other database busy, so
  // none is closed under its session; once the sessions end the bound holds again.
  UserDatabaseSettings bounded = f.settings();
  UserDatabaseManager many(f.files, bounded);
  constexpr int kUsers = 80;
  Gate all_open(kUsers);
  std::atomic<int> done{0};
  std::atomic<size_t> most_open{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kUsers; ++i)
    threads.emplace_back([&, i] {
      auto s = many.get_user_session(key_of(100 + i));
      all_open.arrive_and_wait();
      size_t open = many.open_count();
      for (size_t seen = most_open.load(); open > seen && !most_open.compare_exchange_weak(seen, open);) {
      }
      use_session(*s, lists, "user " + std::to_string(i));
      ++done;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), kUsers);
  EXPECT_EQ(most_open.load(), static_cast<size_t>(kUsers)) << "a database was closed while its session was open";
  many.close_idle();
  EXPECT_LE(many.open_count(), bounded.max_open);
  for (int i : {0, 40, 79}) EXPECT_EQ(rows_named(many, key_of(100 + i), "user " + std::to_string(i)), 1u);
}

TEST(UserDatabaseLifetime, FolderWorkWaitsForOpenSessionsOrAnswersInUse) {
  Fixture f;
  UserDatabaseSettings settings = f.settings();
  settings.busy_wait = 50ms;
  auto quick = std::make_unique<UserDatabaseManager>(f.files, settings);
  const std::string key = key_of(7);
  const std::string lists = quick->tables().lists;
  quick->create_user_data(key, "list", {{"name", "Before"}});
  fs::path backups = f.tmp / "backups";
  quick->backup_user_data(key, backups / "one");

  // A session that does not end in time: restore, import and delete answer 409 and change nothing.
  {
    auto s = quick->get_user_session(key);
    try {
      quick->restore_user_data(key, backups / "one");
      FAIL() << "the restore ran under an open session";
    } catch (const UserDataInUse& e) {
      EXPECT_EQ(e.status(), 409);
      EXPECT_STREQ(e.what(), "The user's data is in use; try again.");
    }
    fs::path staged = f.files.users_dir() / ".import_staged";
    fs::copy(backups / "one" / ("user_" + key), staged, fs::copy_options::recursive);
    EXPECT_THROW(quick->swap_in_user_folder(key, staged), UserDataInUse);
    EXPECT_TRUE(fs::exists(staged));
    fs::remove_all(staged);
    EXPECT_THROW(quick->hold_for_folder_work(key), UserDataInUse);
    EXPECT_FALSE(quick->folder_work_pending(key)) << "a refused hold stayed";
    use_session(*s, lists, "During");
  }
  EXPECT_EQ(rows_named(*quick, key, "During"), 1u);
  quick.reset();

  // With time enough, the administrator's call waits: the open session finishes its work first, new
  // sessions wait for the restore, and then see the restored data.
  settings.busy_wait = 60s;
  UserDatabaseManager m(f.files, settings);
  auto s = m.get_user_session(key);
  auto restore = std::async(std::launch::async, [&] { return m.restore_user_data(key, backups / "one"); });
  ASSERT_TRUE(eventually([&] { return m.folder_work_pending(key); }));
  EXPECT_EQ(restore.wait_for(0s), std::future_status::timeout) << "the restore did not wait for the session";
  use_session(*s, lists, "Last before the restore");
  s.reset();
  auto reader = std::async(std::launch::async, [&] { return rows_named(m, key, "Before"); });
  EXPECT_TRUE(restore.get());
  EXPECT_EQ(reader.get(), 1u);
  EXPECT_EQ(rows_named(m, key, "During"), 0u) << "the restore brought the backup's rows";

  // Delete (the administrator's: a hold, then the folder goes) with a session open: it waits too.
  auto s2 = m.get_user_session(key);
  auto del = std::async(std::launch::async, [&] {
    auto hold = m.hold_for_folder_work(key);
    f.files.cleanup_user_storage(key);
  });
  ASSERT_TRUE(eventually([&] { return m.folder_work_pending(key); }));
  use_session(*s2, lists, "Before the delete");
  s2.reset();
  del.get();
  EXPECT_FALSE(fs::exists(f.user(key)));
  EXPECT_EQ(m.open_count(), 0u);
}

TEST(UserDatabaseLifetime, OpeningADatabaseHoldsUpOnlyItsOwnUser) {
  Fixture f;
  // Opens of the key in `blocked` wait until the test lets them go on.
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  std::string blocked;
  std::map<std::string, int> opens;
  UserDatabaseManager m(f.files, f.settings(), [&](const std::string& uri) {
    {
      std::unique_lock<std::mutex> lock(gate_mu);
      std::string key = uri.substr(uri.find("user_") + 5, 36);
      ++opens[key];
      gate_cv.notify_all();
      gate_cv.wait(lock, [&] { return key != blocked; });
    }
    return db::create_adapter("sqlite", uri, {}, db::MigrationRecord::kOwnFile);
  });
  auto block = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(gate_mu);
    blocked = key;
  };
  auto unblock = [&] {
    std::lock_guard<std::mutex> lock(gate_mu);
    blocked.clear();
    gate_cv.notify_all();
  };
  auto opens_of = [&](const std::string& key) {
    std::lock_guard<std::mutex> lock(gate_mu);
    return opens[key];
  };

  // Two requests of one user while its database opens: one open, both served; another user's
  // requests go on meanwhile.
  const std::string slow = key_of(11);
  block(slow);
  auto first = std::async(std::launch::async, [&] { m.create_user_data(slow, "list", {{"name", "A"}}); });
  ASSERT_TRUE(eventually([&] { return opens_of(slow) == 1; }));
  auto second = std::async(std::launch::async, [&] { m.create_user_data(slow, "list", {{"name", "B"}}); });
  m.create_user_data(key_of(12), "list", {{"name", "Other"}});
  EXPECT_EQ(rows_named(m, key_of(12), "Other"), 1u);
  unblock();
  first.get();
  second.get();
  EXPECT_EQ(opens_of(slow), 1) << "two requests opened the same database";
  EXPECT_EQ(rows_named(m, slow, "A") + rows_named(m, slow, "B"), 2u);

  // Folder work waits for an open in progress, as for a session.
  const std::string opening = key_of(13);
  block(opening);
  auto request = std::async(std::launch::async, [&] { m.create_user_data(opening, "list", {{"name", "C"}}); });
  ASSERT_TRUE(eventually([&] { return opens_of(opening) == 1; }));
  auto work = std::async(std::launch::async, [&] { auto hold = m.hold_for_folder_work(opening); });
  ASSERT_TRUE(eventually([&] { return m.folder_work_pending(opening); }));
  EXPECT_EQ(work.wait_for(0s), std::future_status::timeout) << "folder work ran while the database was opening";
  unblock();
  request.get();
  work.get();
  EXPECT_EQ(rows_named(m, opening, "C"), 1u);
}

// Every reopen below closes the database through the idle closer, whose idle time the test sets.
TEST(UserDatabaseLifetime, WhatAUserDeletesStaysDeletedAcrossReopens) {
  struct Case {
    const char* name;
    bool seed_lists;
    bool default_background;
    std::function<void(UserDatabaseManager&, const std::string& key, const fs::path& settings)> remove;
    std::function<void(UserDatabaseManager&, const std::string& key, const json& settings)> check;
  };
  auto lists_named = [](UserDatabaseManager& m, const std::string& key, const std::string& name) {
    return rows_named(m, key, name);
  };
  auto update_settings = [](const fs::path& file, const std::function<void(json&)>& change) {
    state_file::update(file, change, state_file::WriteOptions{.compact_ascii = true});
  };
  std::vector<Case> cases = {
      {"the seeded Inbox list", true, false,
       [](UserDatabaseManager& m, const std::string& key, const fs::path&) {
         for (const auto& l : m.get_user_data(key, "lists"))
           if (l["name"] == "Inbox") m.delete_user_data(key, "list", l["id"]);
       },
       [&](UserDatabaseManager& m, const std::string& key, const json&) {
         EXPECT_EQ(lists_named(m, key, "Inbox"), 0u);
         EXPECT_EQ(lists_named(m, key, "Deadlines"), 1u);
       }},
      {"both seeded lists", true, true,
       [](UserDatabaseManager& m, const std::string& key, const fs::path&) {
         for (const auto& l : m.get_user_data(key, "lists")) m.delete_user_data(key, "list", l["id"]);
       },
       [](UserDatabaseManager& m, const std::string& key, const json&) {
         EXPECT_TRUE(m.get_user_data(key, "lists").empty());
       }},
      {"the user message", false, false,
       [&](UserDatabaseManager&, const std::string&, const fs::path& file) {
         update_settings(file, [](json& st) { st.erase("user_message"); });
       },
       [](UserDatabaseManager& m, const std::string& key, const json& st) {
         EXPECT_FALSE(st.contains("user_message"));
         EXPECT_TRUE(m.get_user_data(key, "lists").empty()) << "lists seeded with the flag off";
       }},
      {"the default background", false, true,
       [&](UserDatabaseManager&, const std::string&, const fs::path& file) {
         update_settings(file, [](json& st) { st["background_image"] = ""; });
       },
       [](UserDatabaseManager&, const std::string&, const json& st) { EXPECT_EQ(st["background_image"], ""); }},
      {"the background without a default", true, false,
       [&](UserDatabaseManager&, const std::string&, const fs::path& file) {
         update_settings(file, [](json& st) { st.erase("background_dim"); });
       },
       [](UserDatabaseManager&, const std::string&, const json& st) {
         EXPECT_FALSE(st.contains("background_dim"));
         EXPECT_FALSE(st.contains("background_image"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    UserDatabaseSettings settings = f.settings();
    settings.idle_close = 0ms;
    settings.seed_default_lists = c.seed_lists;
    fs::path bg = f.tmp / "bg.jpg";
    write_file(bg, "jpeg bytes");
    if (c.default_background) settings.default_bg_path = bg.string();
    log::LogCapture capture;
    UserDatabaseManager m(f.files, settings);
    const std::string key = key_of(3);
    fs::path settings_file = f.user(key) / "settings.json";
    fs::path backgrounds = f.user(key) / "images" / "backgrounds";
    auto background_files = [&] {
      std::error_code ec;
      size_t n = 0;
      for (fs::directory_iterator it(backgrounds, ec), end; !ec && it != end; it.increment(ec)) ++n;
      return n;
    };

    // First open: seeded as the settings say.
    EXPECT_EQ(lists_named(m, key, "Inbox"), c.seed_lists ? 1u : 0u);
    json st = json::parse(read_file(settings_file));
    EXPECT_EQ(st["user_message"], "Welcome to your workspace!");
    EXPECT_EQ(background_files(), c.default_background ? 1u : 0u);

    c.remove(m, key, settings_file);
    for (int reopen = 0; reopen < 3; ++reopen) {
      m.close_idle();
      ASSERT_EQ(m.open_count(), 0u) << "the idle closer left the database open";
      m.get_user_data(key, "lists");  // opens it again
    }
    c.check(m, key, json::parse(read_file(settings_file)));
    EXPECT_EQ(background_files(), c.default_background ? 1u : 0u) << "a reopen copied the background again";
    EXPECT_EQ(capture.count("Created database for user"), 1) << "a reopen said it created the database";
  }
}

TEST(UserDatabaseLifetime, ReopeningACurrentFileMigratesNothingAndHealthKeepsTheMainRecord) {
  TempDir main_dir;
  db::reset_migrations_for_testing();
  auto main_db = db::create_adapter("sqlite", "sqlite:///" + (main_dir / "main.db").string());
  ASSERT_EQ(db::migration_summary().status, "ok");
  const db::MigrationSummary* summary = &db::migration_summary();
  json main_record = db::get_migration_status();

  // A plugin migration sees what /health would say while a user's database migrates.
  std::atomic<int> runs{0};
  std::mutex seen_mu;
  std::set<std::string> seen;
  db::register_plugin_migrations(
      [&](db::Adapter&) {
        ++runs;
        std::lock_guard<std::mutex> lock(seen_mu);
        seen.insert(db::migration_summary().status.dump());
      },
      "probe");
  {
    Fixture f;
    UserDatabaseSettings settings = f.settings();
    settings.idle_close = 0ms;
    UserDatabaseManager m(f.files, settings);
    m.create_user_data(key_of(5), "list", {{"name", "Kept"}});
    EXPECT_EQ(runs.load(), 1) << "a new file migrates once";
    for (int i = 0; i < 50; ++i) {
      m.close_idle();
      ASSERT_EQ(m.get_user_data(key_of(5), "lists").size(), 1u);
    }
    EXPECT_EQ(runs.load(), 1) << "a reopened current file migrated again";

    // A file from an older schema migrates once when it is opened.
    m.close_idle();
    testing_support::run_sqlite(f.user(key_of(5)) / "database.db", "PRAGMA user_version = 7");
    m.get_user_data(key_of(5), "lists");
    EXPECT_EQ(runs.load(), 2);
  }
  EXPECT_EQ(seen, (std::set<std::string>{"\"ok\""})) << "a user's migration changed the main record";
  EXPECT_EQ(&db::migration_summary(), summary);
  EXPECT_EQ(db::get_migration_status(), main_record);

  // The main database's runs: one summary per state, however many runs.
  db::reset_migrations_for_testing();
  main_db.reset();
  main_db = db::create_adapter("sqlite", "sqlite:///" + (main_dir / "main.db").string());
  const db::MigrationSummary* after_one = &db::migration_summary();
  for (int i = 0; i < 5; ++i) db::apply_schema_migrations(*main_db);
  EXPECT_EQ(&db::migration_summary(), after_one);
  db::reset_migrations_for_testing();
}

TEST(UserDatabaseLifetime, StartUpRemovesOnlyOurOwnStaleTemporaryFiles) {
  Fixture f;
  const std::string key = key_of(9);
  fs::create_directories(f.user(key) / "images");
  std::vector<fs::path> ours = {f.user(key) / ".settings.json.tmp-1234567890123456789",
                                f.files.users_dir() / ".index.json.tmp-42"};
  std::vector<fs::path> theirs = {f.user(key) / "settings.json.tmp-1",       // no leading dot
                                  f.user(key) / ".settings.json.tmp-",       // no number
                                  f.user(key) / ".settings.json.tmp-12ab",   // not a number
                                  f.user(key) / ".tmp-12",                   // no file name
                                  f.user(key) / "images" / ".photo.tmp-12",  // the user's files
                                  f.user(key) / "notes.tmp"};
  for (const auto& p : ours) write_file(p, "partial");
  for (const auto& p : theirs) write_file(p, "user data");
  fs::create_directories(f.user(key) / ".folder.tmp-5");
  remove_stale_temporaries(f.files);
  for (const auto& p : ours) EXPECT_FALSE(fs::exists(p)) << p;
  for (const auto& p : theirs) EXPECT_TRUE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::is_directory(f.user(key) / ".folder.tmp-5"));
}

}  // namespace
}  // namespace zom::storage
