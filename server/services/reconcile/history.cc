/*
 * Stores and reads reconcile runs for one tenant on top of a shared history file object. Writes
 * pass a callback to the store, which applies it to rows of the file; reads copy the rows out and
 * filter them afterwards. Both paths combine the trimmed row identity with the tenant's view of
 * `org_id`, so equal ids in two organisations stay separate rows.
 */
#include "services/reconcile/history.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/strings.h"

namespace zom::reconcile {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.reconcile.history">(); }

}  // namespace

std::shared_ptr<const state_file::HistoryFile> History::open(const std::filesystem::path& data_dir) {
  state_file::HistoryFile::Options options{.max = kHistoryMax, .write = {.secret = true, .keep_unreadable = true}};
  options.unreadable = [](const std::string& why) { logger()->warn("server reconcile history read failed: {}", why); };
  return std::make_shared<const state_file::HistoryFile>(data_dir / kHistoryFile, std::move(options));
}

std::string identity_of(const json& row) {
  std::string id = str::trim(ja::written_text(row, "reconcile_id"));
  if (id.empty()) id = str::trim(ja::written_text(row, "job_id"));
  return id;
}

void History::append_entry(const json& entry) const {
  std::string id = identity_of(entry);
  if (id.empty() || tenant_.owns_nothing() || !entry.is_object()) return;
  json stamped = entry;
  // The caller's `org_id` is dropped first, so ownership comes from the tenant alone. A
  // whole-instance row ends up without the key.
  stamped.erase("org_id");
  if (tenant_.is_organisation()) stamped["org_id"] = tenant_.org_id();
  try {
    // The predicate picks the older rows this one replaces. Without the tenant check, an
    // organisation reusing a foreign id would delete the other's row.
    store_->put_first(stamped, [&](const json& row) {
      return identity_of(row) == id && tenant_.sees(ja::written_text(row, "org_id"));
    });
  } catch (const std::exception& e) {
    logger()->error("server reconcile history write failed: {}", e.what());
  }
}

bool History::patch_entry(const std::string& reconcile_id, const json& updates) const {
  std::string id = str::trim(reconcile_id);
  if (id.empty() || !updates.is_object() || updates.empty()) return false;
  try {
    return store_->change_first([&](json& row) {
      // Returning false passes over this row and leaves it unchanged.
      if (identity_of(row) != id || !tenant_.sees(ja::written_text(row, "org_id"))) return false;
      if (!row.is_object()) row = json::object();
      // `org_id` is skipped so that a patch cannot hand the row to another owner.
      for (const auto& [k, v] : updates.items())
        if (k != "org_id") row[k] = v;
      return true;
    });
  } catch (const std::exception& e) {
    logger()->error("server reconcile history patch failed: {}", e.what());
  }
  return false;
}

json History::list_history(long long limit) const {
  if (limit < 1) limit = 1;
  if (limit > static_cast<long long>(kHistoryMax)) limit = kHistoryMax;
  json rows = store_->rows();
  json mine = json::array();
  for (auto& row : rows) {
    // The limit counts visible rows, not file rows, so foreign rows in between do not shorten the
    // result.
    if (mine.size() >= static_cast<size_t>(limit)) break;
    if (tenant_.sees(ja::written_text(row, "org_id"))) mine.push_back(std::move(row));
  }
  return mine;
}

std::optional<json> History::get_last_for_server(const std::optional<std::string>& server_id) const {
  json rows = list_history(kHistoryMax);
  for (const auto& row : rows) {
    // Rows come newest first, so the first match is the latest.
    if (!server_id || server_id->empty()) return row;
    if (ja::member(row, "server_id") == *server_id) return row;
  }
  return std::nullopt;
}

std::optional<json> History::get_by_reconcile_id(const std::string& reconcile_id) const {
  std::string id = str::trim(reconcile_id);
  if (id.empty()) return std::nullopt;
  for (const auto& row : list_history(kHistoryMax)) {
    if (identity_of(row) == id) return row;
  }
  return std::nullopt;
}

}  // namespace zom::reconcile
