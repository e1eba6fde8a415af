// One user's database opened, used and closed by the idle closer, cycle after cycle, as a user who
// comes back every half minute sees it: the process's memory and open files after each stretch of
// cycles, how many schema migrations ran, and whether the record /health reports ever changed.
//
//   build/bin/user_db_reopen_bench [cycles (1000)]
#include <malloc.h>
#include <spdlog/spdlog.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "db/adapter.h"
#include "db/migrations.h"
#include "services/storage/user_database_manager.h"

namespace fs = std::filesystem;
using namespace zom;
using json = nlohmann::ordered_json;

namespace {

// The field must include its colon and is matched at the start of a line only. std::stol skips the
// blanks after it and stops at the unit, so "VmRSS:   20480 kB" gives 20480. A field that is not
// found gives 0.
long status_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return 0;
}

// The iterator's own descriptor for the folder is counted as well. It adds the same one to every
// row, so growth between rows still shows.
size_t open_files() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int cycles = argc > 1 ? std::atoi(argv[1]) : 1000;
  spdlog::set_level(spdlog::level::warn);
  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char pattern[] = "/tmp/tessaryn-bench-reopen.XXXXXX";
  fs::path tmp = ::mkdtemp(pattern);

  auto main_db = db::create_adapter("sqlite", "sqlite:///" + (tmp / "main.db").string());
  // The address is kept, not a copy. The comparisons at the end therefore notice a different
  // record taking its place, not an edit within the same one.
  const db::MigrationSummary* summary = &db::migration_summary();
  std::atomic<int> migrations{0};
  std::atomic<int> saw_running{0};
  // Registered before the user's database is first opened, so its first migration is counted. The
  // callback holds references to both counters, which must outlive any migration.
  db::register_plugin_migrations(
      [&](db::Adapter&) {
        ++migrations;
        if (db::migration_summary().status == "running") ++saw_running;
      },
      "bench_probe");

  storage::FileStorageManager files(tmp / "storage", "app_workspace");
  storage::UserDatabaseSettings settings;
  // With no idle time to wait out, close_idle() can close the database at once in every cycle.
  settings.idle_close = std::chrono::milliseconds(0);
  settings.seed_default_lists = true;
  storage::UserDatabaseManager m(files, settings);
  const std::string key = "6c1d0f3a-1111-4222-8333-444455556666";
  json list = m.create_user_data(key, "list", {{"name", "Mine"}});
  // Inbox is deleted before the cycles start. If a reopen seeded the default lists again, it would
  // come back as a third list and fail the final check.
  for (const auto& l : m.get_user_data(key, "lists"))
    if (l["name"] == "Inbox") m.delete_user_data(key, "list", l["id"]);

  std::printf("cycle   VmRSS MB   after malloc_trim MB   open files   lists\n");
  auto start = std::chrono::steady_clock::now();
  size_t lists = 0;
  for (int i = 1; i <= cycles; ++i) {
    // The task is deleted again in the same cycle, so the user's data does not pile up and blur
    // the memory figures.
    json task = m.create_user_data(key, "task", {{"title", "t" + std::to_string(i)}, {"list_id", list["id"]}});
    m.delete_user_data(key, "task", task["id"]);
    lists = m.get_user_data(key, "lists").size();
    m.close_idle();
    // A database left open would make the next cycle reuse it instead of reopening it, so the
    // measurement stops here.
    if (m.open_count() != 0) {
      std::fprintf(stderr, "cycle %d: the database stayed open\n", i);
      return 1;
    }
    // Rows appear for cycles 1 and 10 and after each quarter: 1000 cycles add 250, 500, 750 and
    // 1000. Below four cycles the quarter would be 0, so a step of 1 avoids a modulo by zero.
    if (i == 1 || i == 10 || i % (cycles / 4 > 0 ? cycles / 4 : 1) == 0) {
      // Read before malloc_trim hands free heap pages back to the system. The second reading,
      // taken afterwards, is the better sign of memory that is really kept.
      double rss = status_kb("VmRSS:") / 1024.0;
      ::malloc_trim(0);
      std::printf("%5d   %8.1f   %20.1f   %10zu   %5zu\n", i, rss, status_kb("VmRSS:") / 1024.0, open_files(),
                  lists);
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%d cycles in %.1f s (%.2f ms each)\n", cycles, seconds, seconds * 1000 / cycles);
  std::printf("schema migrations of the user's file: %d (a new file migrates once)\n", migrations.load());
  std::printf("/health's record changed: %s; \"running\" seen during a user's migration: %d\n",
              &db::migration_summary() == summary ? "no" : "yes", saw_running.load());
  std::printf("lists after the reopens: %zu (Mine and Deadlines; the deleted Inbox is not seeded again)\n", lists);
  fs::remove_all(tmp);
  // The exit code rests on these four conditions; memory, open files and speed are only printed.
  // Exactly one migration means that no reopen migrated the file again.
  bool ok = &db::migration_summary() == summary && saw_running == 0 && migrations == 1 && lists == 2;
  return ok ? 0 : 1;
}
