// The reconcile history: `<data>/server_reconcile_history.json`, one row per run (successful or
// failed), newest first, at most 40. A row's identity is its reconcile_id, else its job_id. The file is
// the state: every operation reads it afresh under one process-wide lock, taken once per call.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace zom::reconcile {

using json = nlohmann::ordered_json;

inline constexpr const char* kHistoryFile = "server_reconcile_history.json";
inline constexpr size_t kHistoryMax = 40;

class History {
 public:
  explicit History(const std::filesystem::path& data_dir) : file_(data_dir / kHistoryFile) {}

  const std::filesystem::path& file() const { return file_; }

  // Puts the row in front (rows of the same identity go), keeps 40. A row without identity is
  // ignored; a write failure is logged and the row lost.
  void append_entry(const json& entry) const;
  // Sets the top-level keys of `updates` on the first row of that identity (nested values replaced
  // whole). False for an empty id or update, an unknown id, or a failed write (logged).
  bool patch_entry(const std::string& reconcile_id, const json& updates) const;
  // The newest `limit` rows, `limit` kept within 1..40.
  json list_history(long long limit = 30) const;
  // The newest row, or the newest of that server id when one is given.
  std::optional<json> get_last_for_server(const std::optional<std::string>& server_id) const;
  std::optional<json> get_by_reconcile_id(const std::string& reconcile_id) const;

 private:
  std::filesystem::path file_;
};

// A row's identity: its reconcile_id, else its job_id; empty when it has neither.
std::string identity_of(const json& row);

}  // namespace zom::reconcile
