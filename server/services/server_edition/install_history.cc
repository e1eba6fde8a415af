/*
 * Shapes the record of an ended remote install into a fixed snapshot and keeps those snapshots in
 * a capped JSON file, newest first. Writers use append or ensure, which key entries on job_id and
 * turn an exception from the store into a log line. Readers go through list, which asks the store
 * for its rows and applies the tenant filter, so summaries, entry and latest_for inherit both the
 * filter and the order.
 */
#include "services/server_edition/install_history.h"

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::server_edition {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.server_edition.install_history">(); }

// Anything but an array, such as the null of a missing field, gives an empty array, so a
// snapshot's log and transcript can be read as lists without a check.
json tail_of(const json& list, size_t n) {
  if (!list.is_array()) return json::array();
  json out = json::array();
  // The sizes are compared before the subtraction because size_t wraps: 3 - 40 would become a huge
  // start index. With 500 lines and n = 120 the copy starts at 380.
  size_t start = list.size() > n ? list.size() - n : 0;
  for (size_t i = start; i < list.size(); ++i) out.push_back(list[i]);
  return out;
}

std::string clean_dir(std::string d) {
  d = str::trim(d);
  while (d.size() > 1 && d.back() == '/') d.pop_back();
  // The loop above stops at one character, so "/" survives, and " /opt/x// " has become "/opt/x".
  // Empty text also reads as "/".
  return d.empty() ? "/" : d;
}

}  // namespace

InstallHistory::InstallHistory(const std::filesystem::path& data_dir)
    : store_(data_dir / kInstallHistoryFile,
             {.max = kInstallHistoryMax, .write = {.secret = true}, .unreadable = [](const std::string& why) {
                logger()->warn("Could not read remote install history: {}", why);
              }}) {}

// Fields are copied by name, so a record key that is not named here, such as initiated_by_role_id,
// stays out of the history. The record's `status` is stored as `install_status`.
json build_finished_snapshot(const std::string& job_id, const json& record) {
  auto field = [&](const char* key) -> json {
    auto it = record.find(key);
    return it == record.end() ? json() : *it;
  };
  // An absent flag becomes false, while field() leaves null. A job that ended before verification
  // therefore has install_verified false but install_verified_local null.
  auto flag = [&](const char* key) { return ja::boolean(record, key).value_or(false); };
  json resolved = field("install_resolved");
  json snap;
  snap["job_id"] = job_id;
  snap["install_status"] = field("status");
  for (const char* k : {"host", "install_dir", "frontend_port", "progress", "current", "open_url", "error",
                        "finished_at", "started_at"}) {
    snap[k] = field(k);
  }
  snap["bootstrap_used"] = flag("bootstrap_used");
  snap["install_verified"] = flag("install_verified");
  snap["install_verified_local"] = field("install_verified_local");
  snap["install_verified_public"] = field("install_verified_public");
  snap["verification_failure_code"] = field("verification_failure_code");
  snap["verification_transcript"] = tail_of(field("verification_transcript"), 40);
  snap["install_resolved"] = resolved;
  snap["target_app_version"] =
      resolved.is_object() && resolved.contains("backend_health_version") ? resolved["backend_health_version"] : json();
  snap["target_build_id"] = resolved.is_object() && resolved.contains("backend_health_build_id")
                                ? resolved["backend_health_build_id"]
                                : json();
  snap["session_kind"] = field("session_kind");
  snap["log"] = tail_of(field("log"), 120);
  for (const char* k : {"from_version", "to_version", "rollback_artifact_path", "backup_created_at",
                        "rollback_attempted", "rollback_succeeded"}) {
    snap[k] = field(k);
  }
  return snap;
}

void InstallHistory::append(const json& snapshot) const {
  std::string id = ja::written_text(snapshot, "job_id");
  if (id.empty()) return;
  try {
    // The match on job_id makes a repeated append replace the older entry and move it to the
    // front.
    store_.put_first(snapshot, [&](const json& e) { return ja::written_text(e, "job_id") == id; });
  } catch (const std::exception& e) {
    logger()->error("Failed to write remote install history: {}", e.what());
  }
}

json InstallHistory::list(const tenant::Tenant& tenant) const {
  json all = store_.rows();
  if (tenant.whole_instance()) return all;
  json out = json::array();
  for (auto& e : all)
    if (tenant.sees(ja::written_text(e, "org_id"))) out.push_back(std::move(e));
  return out;
}

json InstallHistory::summaries(const tenant::Tenant& tenant) const {
  // The keys are split around bootstrap_used because ordered_json keeps insertion order: kBefore,
  // the flag and kAfter together fix the order of a summary.
  static constexpr const char* kBefore[] = {"job_id",      "session_kind", "host",     "install_status",
                                            "finished_at", "started_at",   "open_url", "frontend_port"};
  static constexpr const char* kAfter[] = {"install_verified",   "install_verified_local", "install_verified_public",
                                           "target_app_version", "target_build_id",        "from_version",
                                           "to_version",         "rollback_succeeded"};
  json items = json::array();
  for (const auto& e : list(tenant)) {
    json item = json::object();
    // Reading a missing key of a const json with [] is undefined, so contains is asked first.
    for (const char* k : kBefore) item[k] = e.contains(k) ? e[k] : json();
    item["bootstrap_used"] =
        e.contains("bootstrap_used") && e["bootstrap_used"].is_boolean() && e["bootstrap_used"].get<bool>();
    for (const char* k : kAfter) item[k] = e.contains(k) ? e[k] : json();
    items.push_back(std::move(item));
  }
  return redact::mask_sensitive_dict(items);
}

std::optional<json> InstallHistory::entry(const std::string& job_id, const tenant::Tenant& tenant) const {
  for (const auto& e : list(tenant)) {
    if (ja::written_text(e, "job_id") == job_id) return e;
  }
  return std::nullopt;
}

void InstallHistory::ensure(const std::optional<json>& snapshot) const {
  if (!snapshot) return;
  std::string id = ja::written_text(*snapshot, "job_id");
  if (id.empty()) return;
  try {
    // Unlike append, an entry already stored under this job_id stays as it is, in its place.
    store_.put_first_unless(*snapshot, [&](const json& e) { return ja::written_text(e, "job_id") == id; });
  } catch (const std::exception& e) {
    logger()->warn("ensure_snapshot_in_history failed for {}: {}", id, e.what());
  }
}

std::optional<json> InstallHistory::latest_for(const std::string& host, const std::string& install_dir,
                                               const tenant::Tenant& tenant) const {
  std::string h = str::trim(host);
  std::string d = clean_dir(install_dir);
  // The list is newest first, so the first match is the latest install of that host and directory.
  for (const auto& e : list(tenant)) {
    if (str::trim(ja::written_text(e, "host")) == h && clean_dir(ja::written_text(e, "install_dir")) == d) return e;
  }
  return std::nullopt;
}

}  // namespace zom::server_edition
