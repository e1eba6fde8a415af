/*
 * Works out the addresses a deploy answers at and announces how it ended. The two address
 * functions are plain string rules without shared state. For the announcement, control runs from
 * the job's record in the table, through the payload builder, to the event bus. The record must
 * already hold its final status when publishing starts, because any other status yields no payload
 * and the call ends without an event.
 */
#include "services/deploy/deploy_outcome.h"

#include "base/local_time.h"

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::deploy {

namespace {

auto& logger() { return log::named<"zom.deploy">(); }

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

bool only_digits_dots_colons(const std::string& s) {
  for (char c : s)
    if (!(c >= '0' && c <= '9') && c != '.' && c != ':') return false;
  return true;
}

std::string without_trailing_slashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

std::string preview_domain(const std::string& branch, const std::string& domain) {
  std::string slug = branch;
  for (auto& c : slug)
    if (c == '/' || c == ' ') c = '-';
  if (slug.size() > 50) slug.resize(50);
  std::string base = str::trim(domain);
  // Without a ":" find gives npos, and substr then keeps the whole domain.
  base = base.substr(0, base.find(':'));
  return "preview-" + slug + "." + base;
}

std::string deployment_url(const std::string& effective_domain, bool deploy_frontend, const std::string& route_prefix,
                           bool mapping_path) {
  std::string domain = str::trim(effective_domain);
  bool https = domain.find('.') != std::string::npos && !only_digits_dots_colons(domain);
  std::string base = str::starts_with(domain, "http") ? domain : (https ? "https://" : "http://") + domain;
  if (deploy_frontend) return base;
  std::string rp = without_trailing_slashes(str::trim(route_prefix.empty() ? "/" : route_prefix));
  if (mapping_path && rp.empty()) rp = "/";
  if (rp == "/") return base;
  return base + rp + "/";
}

std::optional<json> deploy_outcome_payload(const std::string& job_id, const std::string& status,
                                           const std::optional<std::string>& error,
                                           const std::optional<std::string>& project_id,
                                           const std::string& project_name, const std::string& domain,
                                           const std::optional<std::string>& triggered_by,
                                           const std::optional<std::string>& version) {
  std::string event;
  if (status == "completed") event = "deploy_success";
  else if (status == "error") event = "deploy_failure";
  else return std::nullopt;
  // ordered_json keeps the keys as inserted, and absent texts stay in as null, so a consumer finds
  // the same nine keys for success and failure.
  return json{{"event", event},
              {"job_id", job_id},
              {"project_id", text_or_null(project_id)},
              {"project_name", project_name},
              {"domain", domain},
              {"triggered_by", text_or_null(triggered_by)},
              {"version", text_or_null(version)},
              {"error", text_or_null(error)},
              {"timestamp", local_time::utc_iso_seconds(local_time::now_utc())}};
}

void publish_deploy_outcome(events::EventBus& bus, const jobs::Table& table, const std::string& job_id,
                            const std::optional<std::string>& project_id, const std::string& project_name,
                            const std::string& domain, const std::optional<std::string>& triggered_by,
                            const std::optional<std::string>& org_id) {
  try {
    std::optional<json> record = table.get(job_id);
    if (!record) return;
    std::optional<std::string> error;
    // An error that is null or not a string counts as absent.
    if (auto e = record->find("error"); e != record->end() && e->is_string()) error = e->get<std::string>();
    // The version the deploy settled on (a rollback records the one it put back).
    std::optional<std::string> version;
    // The order decides: once effective_version gave a non-empty text, version is no longer looked
    // at.
    for (const char* key : {"effective_version", "version"}) {
      if (auto v = record->find(key);
          !version && v != record->end() && v->is_string() && !v->get<std::string>().empty())
        version = v->get<std::string>();
    }
    // A record without a status reads as "", which gives no payload.
    std::optional<json> payload = deploy_outcome_payload(job_id, record->value("status", ""), error, project_id,
                                                         project_name, domain, triggered_by, version);
    if (!payload) return;
    bus.publish_threadsafe("deploy:lifecycle", *payload, events::EventScope{org_id, std::nullopt});
  } catch (const std::exception& e) {
    // The error text passes through redact before it reaches the log.
    logger()->warn("Failed to publish deploy:lifecycle event for job {}: {}", job_id,
                   redact::mask_sensitive_str(e.what()));
  }
}

}  // namespace zom::deploy
