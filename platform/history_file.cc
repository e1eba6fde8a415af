/*
 * Keeps capped lists of JSON rows by reading the whole file, changing the value in memory and
 * writing it back whole. Each public method here takes the object's mutex once and holds it from
 * the read through the write; the _locked helpers expect it held, since std::mutex cannot be taken
 * twice by one thread. The callbacks run under it too, so they must not call these methods on the
 * same object.
 */
#include "platform/history_file.h"

namespace zom::state_file {

json HistoryFile::rows_locked() const {
  ReadResult r = read_checked(file_);
  if (r.status == ReadStatus::kUnreadable && options_.unreadable) options_.unreadable(r.error);
  if (!r.ok() || !r.value.is_array()) return json::array();
  return std::move(r.value);
}

void HistoryFile::put_first_locked(json rows, const json& row, const std::function<bool(const json&)>& replaced) const {
  // The new row goes in before the cap is looked at, so it is kept even with a max of 0. With max
  // 3 and rows d, c, b, a new c that replaces the old one gives c, d, b.
  json next = json::array({row});
  for (auto& old : rows) {
    if (next.size() >= options_.max) break;
    if (!replaced || !replaced(old)) next.push_back(std::move(old));
  }
  write(file_, next, options_.write);
}

json HistoryFile::rows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rows_locked();
}

void HistoryFile::put_first(const json& row, const std::function<bool(const json&)>& replaced) const {
  std::lock_guard<std::mutex> lock(mu_);
  put_first_locked(rows_locked(), row, replaced);
}

bool HistoryFile::put_first_unless(const json& row, const std::function<bool(const json&)>& same) const {
  std::lock_guard<std::mutex> lock(mu_);
  json rows = rows_locked();
  for (const auto& old : rows)
    if (same(old)) return false;
  put_first_locked(std::move(rows), row, same);
  return true;
}

bool HistoryFile::change_first(const std::function<bool(json&)>& change) const {
  std::lock_guard<std::mutex> lock(mu_);
  json rows = rows_locked();
  for (auto& row : rows) {
    if (!change(row)) continue;
    write(file_, rows, options_.write);
    return true;
  }
  return false;
}

size_t HistoryFile::remove(const std::function<bool(const json&)>& drop) const {
  std::lock_guard<std::mutex> lock(mu_);
  json kept = json::array();
  size_t removed = 0;
  for (auto& row : rows_locked()) {
    if (drop(row)) ++removed;
    else kept.push_back(std::move(row));
  }
  write(file_, kept, options_.write);
  return removed;
}

json KeyedHistoryFile::rows(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  json all = read(file_);
  if (!all.is_object()) return json::array();
  auto it = all.find(key);
  return it != all.end() && it->is_array() ? *it : json::array();
}

json KeyedHistoryFile::append(const std::string& key, const json& row) const {
  std::lock_guard<std::mutex> lock(mu_);
  json all = read(file_);
  if (!all.is_object()) all = json::object();
  json& rows = all[key];
  if (!rows.is_array()) rows = json::array();
  json previous = rows.empty() ? json() : rows.back();
  rows.push_back(row);
  // With max 2 and rows a1, a2, a3 the difference is 1, so a1 goes. Without the test the unsigned
  // subtraction would wrap for a shorter list.
  if (rows.size() > options_.max)
    rows.erase(rows.begin(), rows.begin() + static_cast<long>(rows.size() - options_.max));
  write(file_, all, options_.write);
  return previous;
}

}  // namespace zom::state_file
