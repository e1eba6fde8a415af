/*
 * Records deploys in a local file and in a shared file on the server, and reads, filters, masks
 * and sorts such entries. A record is stamped with the device and saved locally first, then
 * appended on the server, so a server failure costs only the shared line. The organisation is the
 * dividing rule: it is set from the tenant in the local file, decides who sees or clears an entry
 * there, and is removed from what goes to the server. Reading the server file yields entries in
 * file order, which sort_history_newest_first can reorder.
 */
#include "services/deploy/history.h"

#include <algorithm>
#include <exception>
#include <set>

#include "base/device.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/remote/commands/deploy_history.h"
#include "services/remote/connections.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

auto& logger() { return log::named<"zom.deploy.history">(); }

// Folds absent and blank values into one case, so callers test once and receive trimmed text.
std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = str::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

// The compact line of a server entry: no blanks, UTF-8 as it is, never the organisation.
std::string server_line(json entry) {
  // The entry is a copy, so the caller keeps its org_id. Line breaks inside strings are escaped by
  // dump, which keeps one entry on one line, and invalid UTF-8 is replaced where dump would
  // otherwise throw.
  entry.erase("org_id");
  return entry.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

std::filesystem::path deploy_history_file(const std::filesystem::path& deploy_data) {
  return deploy_data / "history" / "deploy-history.json";
}

History::History(const std::filesystem::path& deploy_data)
    : store_(deploy_history_file(deploy_data), {.max = kLocalHistoryLimit, .write = {.keep_unreadable = true}}) {}

void History::save(const json& entry, const tenant::Tenant& tenant) const {
  json record = entry;
  // An org_id that arrives inside the entry is dropped first, so ownership comes from the tenant
  // alone. Without an organisation the record carries no org_id.
  record.erase("org_id");
  if (tenant.is_organisation()) record["org_id"] = tenant.org_id();
  try {
    store_.put_first(record);
  } catch (const std::exception& e) {
    // The deploy's outcome does not depend on its record.
    logger()->debug("Could not save the deploy record: {}", redact::mask_sensitive_str(e.what()));
  }
}

namespace {

void warn_not_appended(const std::string& why) {
  logger()->warn("[deploy] Could not append remote deploy history: {}", redact::mask_sensitive_str(why));
}

void append_line(const json& entry, const std::string& root, remote::Session& session, const remote::ExecOptions& how) {
  // A non-zero exit becomes an exception, so the callers' catch blocks treat a failed command like
  // a failed connection.
  remote::CommandResult r = session.run(remote::commands::append_history_line(root, server_line(entry)), how);
  if (r.exit_code != 0) throw std::runtime_error(str::trim(r.err.empty() ? r.out : r.err));
}

// The stamped copy, saved locally; answers it.
json stamped_and_saved(const History& history, const json& entry, const tenant::Tenant& tenant) {
  // An entry that is not an object is replaced by an empty one, because a key can only be set on
  // an object; the record then holds little more than the device.
  json stamped = entry.is_object() ? entry : json::object();
  stamped["device"] = device::device_name();
  history.save(stamped, tenant);
  return stamped;
}

}  // namespace

void append_remote_deploy_history(const remote::Executor& ssh, const json& entry, const remote::SSHCredentials& creds,
                                  const std::string& remote_app_root) {
  try {
    // Repeating an append is not harmless: if the line was written but the answer got lost, a
    // retry would add it twice.
    remote::Session session = ssh.open(creds, remote::SessionOptions{.retries = 0});
    append_line(entry, remote_app_root, session, {});
  } catch (const std::exception& e) {
    warn_not_appended(e.what());
  }
}

json record_deploy_history(const History& history, const json& entry, const remote::Executor& ssh,
                           const std::optional<remote::SSHCredentials>& creds,
                           const std::optional<std::string>& remote_app_root, const tenant::Tenant& tenant) {
  json stamped = stamped_and_saved(history, entry, tenant);
  if (creds && remote_app_root && !str::trim(*remote_app_root).empty())
    append_remote_deploy_history(ssh, stamped, *creds, str::trim(*remote_app_root));
  return stamped;
}

json record_deploy_history(const History& history, const json& entry, JobSession& remote,
                           const std::string& remote_app_root, const tenant::Tenant& tenant) {
  json stamped = stamped_and_saved(history, entry, tenant);
  std::string root = str::trim(remote_app_root);
  // The local save has already happened, so a blank root skips nothing but the server line.
  if (root.empty()) return stamped;
  try {
    // The session is fetched inside the try, so a connection that cannot be opened ends as a
    // warning too and the stamped entry is still returned.
    append_line(stamped, root, remote.get(), {.sudo = true});
  } catch (const std::exception& e) {
    warn_not_appended(e.what());
  }
  return stamped;
}

json History::all() const { return store_.rows(); }

json History::for_tenant(const tenant::Tenant& tenant) const {
  json list = store_.rows();
  // A tenant that covers the whole instance skips the filter and also gets entries without an
  // organisation.
  if (tenant.whole_instance()) return list;
  json out = json::array();
  for (const auto& e : list)
    if (tenant.sees(ja::text(e, "org_id"))) out.push_back(e);
  return out;
}

json mask_deploy_history_record(const json& entry) {
  json masked = redact::mask_sensitive_dict(entry);
  if (masked.is_object()) {
    // The error field is free text, so it gets the redaction for deploy output on top of the
    // masking by key.
    auto it = masked.find("error");
    if (it != masked.end() && it->is_string()) *it = remote::redact_deploy_output(it->get<std::string>());
  }
  return masked;
}

json history_filtered_for_project(const json& entries, const std::optional<std::string>& app_project_id) {
  auto id = non_blank(app_project_id);
  if (!id) return entries;
  json out = json::array();
  // The wanted id is trimmed, the stored one is not: " 7 " finds entries with "7". An entry
  // without the field never matches, since an absent value differs from a present one.
  for (const auto& e : entries)
    if (ja::text(e, "app_project_id") == id) out.push_back(e);
  return out;
}

RemoteHistory fetch_remote_deploy_history(const remote::SavedConnections& connections, const remote::Executor& ssh,
                                          const json& project, const tenant::Tenant& tenant) {
  try {
    auto server_id = non_blank(ja::text(project, "serverId"));
    // A project that is not an object yields a null value here, hence no root, and the function
    // answers "not reachable" without connecting.
    auto root = non_blank(
        ja::text(project.is_object() ? project.value("deployConfig", json::object()) : json(), "remoteAppRoot"));
    if (!server_id || !root) return {};
    auto record = connections.record(*server_id, tenant);
    // The record is looked up for the tenant, so a server id without a record for this tenant ends
    // here, before credentials are taken.
    if (!record) return {};
    remote::SSHCredentials creds = connections.credentials_of(*record);

    remote::RunOptions once;
    once.retries = 0;
    std::string path = remote::commands::deploy_history_path(*root);
    remote::CommandResult r = ssh.run(creds, remote::commands::print_file_or_marker(path).render(), once);
    if (r.exit_code != 0) {
      logger()->warn("[deploy] Could not fetch remote deploy history: {}",
                     redact::mask_sensitive_str(str::trim(r.err.empty() ? r.out : r.err)));
      return {};
    }
    // The marker separates two cases: a missing file answers reachable without entries, while an
    // existing empty file answers reachable with an empty array.
    if (str::trim(r.out) == remote::commands::kNoHistoryFileMarker) return {.reachable = true, .entries = std::nullopt};
    return {.reachable = true, .entries = parse_remote_history_lines(r.out)};
  } catch (const std::exception& e) {
    logger()->warn("[deploy] Could not fetch remote deploy history: {}", redact::mask_sensitive_str(e.what()));
    return {};
  }
}

json parse_remote_history_lines(const std::string& text) {
  json entries = json::array();
  for (const auto& raw : str::split(text, '\n')) {
    std::string line = str::trim(raw);
    if (line.empty()) continue;
    auto parsed = json_reader::read<json>(line);
    // Lines that are simply not JSON are dropped quietly; other reader faults are logged. Either
    // way the remaining lines are still read, so one damaged line does not hide the history.
    if (!parsed.ok()) {
      if (parsed.fault != json_reader::Fault::Syntax)
        logger()->warn("A line of the server's deploy history was skipped: {}", parsed.message());
      continue;
    }
    if (!parsed.value.is_object()) continue;
    entries.push_back(std::move(parsed.value));
  }
  return entries;
}

void sort_history_newest_first(json& entries) {
  if (!entries.is_array()) return;
  // The comparison is by text, which matches time order as long as timestamps share one sortable
  // format. An entry with just started_at "2024-05-02" comes before one with finished_at
  // "2024-05-01"; an entry with neither counts as "" and goes last.
  auto when = [](const json& e) {
    if (auto f = ja::text(e, "finished_at"); f && !f->empty()) return *f;
    return ja::text(e, "started_at").value_or("");
  };
  std::stable_sort(entries.begin(), entries.end(), [&](const json& a, const json& b) { return when(a) > when(b); });
}

// A blank project id means no project filter, so every entry the tenant sees is removed. With an
// id, both conditions must hold, and another organisation's entries for the same project stay.
std::size_t History::clear(const tenant::Tenant& tenant, const std::optional<std::string>& app_project_id) const {
  auto project = non_blank(app_project_id);
  return store_.remove([&](const json& e) {
    return tenant.sees(ja::text(e, "org_id")) && (!project || ja::text(e, "app_project_id") == project);
  });
}

}  // namespace zom::deploy
