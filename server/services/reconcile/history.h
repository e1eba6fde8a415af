// The reconcile history: `<data>/server_reconcile_history.json`, one row per run (successful or
// failed), newest first, at most 40. A row's identity is its reconcile_id, else its job_id. The file is
// the state: every operation reads it afresh under the lock of its history file object
// (platform/history_file.h), taken once per call; the reconcile door holds that object and every
// History it hands out shares it.
//
// A History is the file as one tenant sees it (base/tenant.h): rows carry the organisation of their
// run (`org_id`, absent for the whole instance's runs), an organisation reads and patches only its
// own rows and appends rows stamped with itself; another organisation's reconcile id is an unknown one.
//
//   reconcile::History h = s.reconcile.history(s.auth.tenant(req));
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/tenant.h"
#include "platform/history_file.h"

namespace zom::reconcile {

using json = nlohmann::ordered_json;

inline constexpr const char* kHistoryFile = "server_reconcile_history.json";
inline constexpr size_t kHistoryMax = 40;

class History {
 public:
  // The history file of `data_dir`, for the one owner that shares it (the door).
  static std::shared_ptr<const state_file::HistoryFile> open(const std::filesystem::path& data_dir);

  // The shared file as `tenant` sees it.
  History(std::shared_ptr<const state_file::HistoryFile> file, tenant::Tenant tenant)
      : store_(std::move(file)), tenant_(std::move(tenant)) {}
  // The file of `data_dir` as `tenant` sees it, with a lock of its own (tests, tools).
  History(const std::filesystem::path& data_dir, tenant::Tenant tenant) : History(open(data_dir), std::move(tenant)) {}

  const std::filesystem::path& file() const { return store_->file(); }
  // The same file as another tenant sees it.
  History for_tenant(const tenant::Tenant& tenant) const { return History(store_, tenant); }

  // Puts the row (stamped with the tenant's organisation) in front (the tenant's rows of the same
  // identity go), keeps 40. A row without identity is ignored; a write failure is logged and the row
  // lost; a tenant without an organisation writes nothing.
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
  std::shared_ptr<const state_file::HistoryFile> store_;
  tenant::Tenant tenant_;
};

// A row's identity: its reconcile_id, else its job_id; empty when it has neither.
std::string identity_of(const json& row);

}  // namespace zom::reconcile
