// GET/DELETE /history and GET /connections/{conn_id}/rollbacks.
#include "features/deploy_versions/history_routes.h"

#include "services/deploy/rollback.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <set>

#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/history.h"
#include "services/deploy/version_numbers.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/remote/bounded_call.h"
#include "services/remote/commands/deploy_history.h"
#include "services/remote/connections.h"

namespace zom::deploy {

namespace ja = json_access;

namespace {

using namespace std::chrono_literals;

// A server that does not answer within this long is taken as unreachable.
constexpr auto kRemoteHistoryLimit = 8s;

auto& logger() { return log::named<"zom.deploy.history">(); }

// Makes a comparison key out of a job_id of whatever JSON type: the number 17 and the string " 17
// " both become "17", so they count as the same job. Null becomes an empty key.
std::string id_text(const json& v) {
  if (v.is_string()) return str::trim(v.get<std::string>());
  if (v.is_null()) return "";
  return v.dump();
}

// Builds the answer in a fixed order: local entries, then the server's entries merged in, then the
// highest version, then the page. The total and the highest version describe the merged list,
// while only the records on the page are masked and returned.
http::Response list_history(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json q = req.valid_query();
  auto limit = q["limit"].get<long long>();
  auto offset = q["offset"].get<long long>();
  auto project = ja::trimmed_text(q, "app_project_id");
  bool include_remote = q["include_remote"].get<bool>();

  json entries = history_filtered_for_project(s.deploy.history().for_tenant(tenant), project);
  bool remote_available = false;
  // The server is asked only for a named project and a tenant that covers the whole instance.
  // Otherwise the answer holds local entries alone and remote_history_available stays false.
  if (project && include_remote && tenant.whole_instance()) {
    // An unknown project id is no error here: the merge is skipped and the filtered local list is
    // answered.
    if (auto found = projects::find_project(projects::load_projects_for_secrets(s.projects), *project)) {
      // The read owns a copy of the project: past the limit this request is answered without it.
      auto remote = remote::call_within<RemoteHistory>(s.clock, kRemoteHistoryLimit, [&s, p = *found, tenant]() {
        // Services is captured by reference, unlike the project and the tenant, so it must outlive
        // a read that runs past the limit.
        return fetch_remote_deploy_history(s.connections, s.remote, p, tenant);
      });
      if (remote) {
        remote_available = remote->reachable;
        // Reachability and entries are separate results: a server that was reached but gave no
        // entries still sets the flag.
        if (remote->entries) {
          std::set<std::string> seen;
          // Seeding the set with the local ids first makes the local record win over the server's
          // copy of the same job.
          for (const auto& e : entries)
            if (e.is_object() && e.contains("job_id")) seen.insert(id_text(e["job_id"]));
          for (auto& e : *remote->entries) {
            // A server entry without an id cannot be matched against the local ones, so it is left
            // out rather than risk showing a job twice.
            if (!e.contains("job_id") || e["job_id"].is_null()) continue;
            // Repeats within the server's own list are dropped too: with local job a and server
            // jobs a, b, b, only one b is added.
            if (!seen.insert(id_text(e["job_id"])).second) continue;
            entries.push_back(std::move(e));
          }
          // Merged entries were appended at the end, so the list must be sorted again before it is
          // cut into pages.
          sort_history_newest_first(entries);
        }
      }
    }
  }

  std::optional<std::string> max_version = history_max_version(entries, project);
  json page = json::array();
  // With 120 entries, offset 100 and limit 50, this returns indexes 100 to 119 and the total stays
  // 120. An offset past the end or a limit of 0 gives an empty page.
  for (size_t i = static_cast<size_t>(offset); i < entries.size() && page.size() < static_cast<size_t>(limit); ++i)
    page.push_back(mask_deploy_history_record(entries[i]));
  return http::Response::json_body(json{{"status", "ok"},
                                        {"history", std::move(page)},
                                        {"total", entries.size()},
                                        {"max_version", max_version ? json(*max_version) : json(nullptr)},
                                        {"remote_history_available", remote_available}});
}

http::Response clear_history(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json q = req.valid_query();
  auto project = ja::trimmed_text(q, "app_project_id");
  std::size_t removed = 0;
  try {
    removed = s.deploy.history().clear(tenant, project);
  } catch (const std::exception& e) {
    // The exception text goes to the log, masked; the caller gets a fixed sentence instead.
    logger()->error("Clearing the deploy history failed: {}", redact::mask_sensitive_str(e.what()));
    return http::status_error(500, "Could not write the deploy history.");
  }
  // Clearing everything as a whole-instance tenant answers without a count; the other cases carry
  // "removed".
  if (tenant.whole_instance() && !project)
    return http::Response::json_body(json{{"status", "ok"}, {"message", "Deploy history cleared"}});
  return http::Response::json_body(
      json{{"status", "ok"},
           {"message", "Removed " + std::to_string(removed) + " deploy record(s) for this project."},
           {"removed", removed}});
}

http::Response list_rollbacks(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  const std::string& conn_id = req.param("conn_id");
  auto record = s.connections.record(conn_id, tenant);
  // The lookup is made for the current tenant, and a miss ends here, before any secret is
  // decrypted or the server is contacted.
  if (!record) return http::status_error(404, "Connection not found");

  remote::SSHCredentials creds = s.connections.credentials_of(*record);
  json secrets = s.connections.decrypt_secrets(*record);

  // Trailing slashes are cut so the command gets one form of the path: "/opt/app//" becomes
  // "/opt/app". The size check keeps a plain "/" from becoming empty.
  std::string install_dir = ja::trimmed_text(*record, "install_dir").value_or("/opt/tessaryn");
  while (install_dir.size() > 1 && install_dir.back() == '/') install_dir.pop_back();

  remote::RunOptions opts;
  // Each login but root runs the listing through sudo. The name is trimmed and lowercased first,
  // so " Root " counts as root; a stored sudo password is passed on only when sudo is used.
  opts.sudo = str::lower(str::trim(creds.username)) != "root";
  if (opts.sudo && secrets.contains("sudoPassword")) opts.sudo_password = secrets["sudoPassword"].get<std::string>();
  remote::CommandResult r = s.remote.run(creds, remote::commands::list_rollback_archives(install_dir).render(), opts);
  // The log takes stderr, or stdout when stderr is empty, and masks it. The caller learns only
  // that the listing failed.
  if (r.exit_code != 0) {
    logger()->error("Listing rollback archives of connection {} failed: {}", redact::mask_sensitive_str(conn_id),
                    redact::mask_sensitive_str(str::trim(r.err.empty() ? r.out : r.err)));
    return http::status_error(500, "Could not list the rollback archives.");
  }
  return http::Response::json_body(
      json{{"status", "ok"}, {"rollbacks", parse_snapshot_listing(r.out, /*date_from_name=*/false)}});
}

}  // namespace

void add_history_routes(http::Router& r, Services& s) {
  r.get("/connections/{conn_id}/rollbacks", with(s, list_rollbacks))
      .describe("Code archives a server installation keeps for rollbacks")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  // list_history reads limit, offset and include_remote without checking them, so it depends on
  // these defaults and bounds. A missing value would throw there, and an offset of -1 would turn
  // into a huge index and an empty page.
  r.get("/history", with(s, list_history))
      .query({http::int_field("limit").def(50).min(0).max(1000).describe("Most entries to answer (0-1000)"),
              http::int_field("offset").def(0).min(0).describe("Entries to skip"),
              http::str_field("app_project_id").describe("Only this project's entries, with its server's merged in"),
              http::bool_field("include_remote").def(true).describe("Merge the project server's shared history")})
      .describe("Deploy history, newest first")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.del("/history", with(s, clear_history))
      .query({http::str_field("app_project_id").describe("Only this project's entries")})
      .describe("Clear the local deploy history")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
