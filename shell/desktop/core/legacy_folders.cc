/*
 * Moves user data out of the earlier folder layout and later deletes what is left of it. Migration
 * has to run before the backend first uses the new places, because an item whose destination
 * exists is not moved. The health poll triggers the deletion, and only after a healthy answer, so
 * the old runtime stays on disk while the new one is unproven. Both steps share one table of state
 * items: what could not be moved is spared when the rest is deleted.
 */
#include "core/legacy_folders.h"

#include <thread>
#include <utility>
#include <vector>

#include "core/health_probe.h"
#include "platform/app_paths.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

// Legacy state items inside `backend-src` and where they belong now.
constexpr std::pair<const char*, const char*> kLegacyItems[] = {
    {"backend-src/plugins/deploy_data", "deploy_data"},
    {"backend-src/storage", "storage"},
    {"backend-src/tessaryn_settings.json", "tessaryn_settings.json"},
};

// Looks at the entry itself, so a symbolic link with a missing target still counts as existing and
// is neither overwritten nor overlooked.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Deletes everything under `dir` except the `keep` paths (and the folders that lead to them).
void remove_all_except(const fs::path& dir, const std::vector<fs::path>& keep, std::error_code& ec) {
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const fs::path p = entry.path();
    bool kept = false, leads_to_kept = false;
    for (const auto& k : keep) {
      // With backend-src/plugins/deploy_data to keep, "plugins" only leads to it and is entered,
      // "deploy_data" is kept whole, and their other neighbours are deleted.
      if (p == k) kept = true;
      if (zom::app_paths::lies_within(k, p)) leads_to_kept = leads_to_kept || p != k;
    }
    if (kept) continue;
    // A symbolic link is never entered; remove_all deletes the link and leaves its target alone.
    if (leads_to_kept && fs::is_directory(fs::symlink_status(p, ec))) {
      remove_all_except(p, keep, ec);
    } else {
      fs::remove_all(p, ec);
    }
    if (ec) return;
  }
}

}  // namespace

void migrate_legacy_items(const fs::path& data_root, const Reporter& report) {
  std::error_code ec;
  const fs::path legacy = data_root / "backend-src";
  if (!fs::is_directory(legacy, ec)) return;
  for (const auto& [from_rel, to_rel] : kLegacyItems) {
    const fs::path from = data_root / from_rel, to = data_root / to_rel;
    // An existing destination wins, so state of the current layout is never replaced by older
    // state.
    if (!exists_no_follow(from) || exists_no_follow(to)) continue;
    fs::create_directories(to.parent_path(), ec);  // a failure shows in the rename
    fs::rename(from, to, ec);
    if (ec) {
      report("Could not migrate " + from.string() + ": " + ec.message());
    } else {
      report("Migrated " + from.string() + " -> " + to.string());
    }
  }
}

void reclaim_legacy_runtime(const fs::path& data_root, const Reporter& report) {
  for (const char* name : {"venv", "backend-src"}) {
    const fs::path dir = data_root / name;
    std::error_code ec;
    // A symbolic link under one of these names is left alone.
    if (!fs::is_directory(fs::symlink_status(dir, ec))) continue;
    // State items that were not moved (failed, or their destination already existed) are user
    // data: the runtime around them goes, they stay.
    std::vector<fs::path> keep;
    for (const auto& [from_rel, to_rel] : kLegacyItems) {
      if (exists_no_follow(data_root / from_rel)) keep.push_back(data_root / from_rel);
    }
    ec.clear();
    // The kept items all lie in backend-src, so venv goes whole in either case. The std::string
    // makes this a comparison of text and not of pointers.
    if (keep.empty() || name != std::string("backend-src")) {
      fs::remove_all(dir, ec);
    } else {
      remove_all_except(dir, keep, ec);
    }
    if (ec) {
      report("Could not reclaim " + dir.string() + ": " + ec.message());
      continue;
    }
    report("Reclaimed legacy " + dir.string());
    if (name == std::string("backend-src")) {
      for (const auto& k : keep) report("Kept " + k.string() + ": it was not migrated");
    }
  }
}

// Blocks the calling thread. With the defaults there are 59 pauses of 2 s between 60 probes, 118 s
// in all, plus up to about 1 s for each probe. No pause follows the last attempt, and 0 attempts
// give false without a probe.
bool run_health_poll(const fs::path& data_root, std::uint16_t port, const Reporter& report, HealthPollOptions options) {
  for (int attempt = 0; attempt < options.attempts; ++attempt) {
    if (probe_health(port).healthy) {
      reclaim_legacy_runtime(data_root, report);
      return true;
    }
    if (attempt + 1 < options.attempts) std::this_thread::sleep_for(options.interval);
  }
  return false;
}

}  // namespace tessaryn::shell
