/*
 * Keeps a history of health samples per project key and serves it over two routes. A POST goes
 * through record_health, which rejects unknown status words, to HealthStore::save; that appends
 * the sample and compares it with the one before to decide whether to publish an event. A GET goes
 * through read_history to HealthStore::history, which narrows the stored rows first by age and
 * then by count. Both paths build the row key with health_storage_key, so a reader finds only
 * samples written under the same organisation.
 */
#include "features/deploy_checks/health_store.h"

#include <memory>
#include <regex>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "services/deploy/deploy_scope.h"
#include "services/feature_module.h"

namespace zom::deploy {

namespace fs = std::filesystem;

namespace {

constexpr const char* kHistoryFile = "health-history.json";

auto& logger() { return log::named<"zom.deploy.health">(); }

std::string utc_now_text() { return local_time::iso(local_time::now_utc()); }

// A stored timestamp as a UTC instant: YYYY-MM-DDTHH:MM:SS with an optional fraction (up to six
// digits) and an optional final "Z"; no other zone.
std::optional<local_time::sys_us> parse_utc(const json& value) {
  // The fixed digit counts keep each later std::stoi call on at most four digits, so none of them
  // can throw. A lower-case "z" at the end is accepted too.
  static const std::regex form(R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?[Zz]?$)");
  if (!value.is_string()) return std::nullopt;
  std::string text = value.get<std::string>();
  std::smatch m;
  if (!std::regex_match(text, m, form)) return std::nullopt;
  using namespace std::chrono;
  year_month_day day{year{std::stoi(m[1].str())}, month{static_cast<unsigned>(std::stoi(m[2].str()))},
                     std::chrono::day{static_cast<unsigned>(std::stoi(m[3].str()))}};
  int h = std::stoi(m[4].str()), min = std::stoi(m[5].str()), sec = std::stoi(m[6].str());
  // Second 60 passes as a leap second and carries over when the parts are added: 23:59:60 becomes
  // 00:00:00 of the next day.
  if (!day.ok() || h > 23 || min > 59 || sec > 60) return std::nullopt;
  std::string fraction = m[7].matched ? m[7].str() : "";
  // Pads on the right to make microseconds: ".5" becomes "500000", not 5. The pattern allows six
  // digits at most, so the count cannot go below zero.
  fraction.append(6 - fraction.size(), '0');
  return local_time::sys_us{sys_days{day}} + hours{h} + minutes{min} + seconds{sec} + microseconds{std::stol(fraction)};
}

}  // namespace

bool is_health_status(const std::string& status) {
  return status == "healthy" || status == "unhealthy" || status == "unknown";
}

std::string health_storage_key(const std::string& key, const std::optional<std::string>& org) {
  // An empty organisation counts as none. With org "acme" and key "shop" the row key is
  // "acme:shop"; without one it is "shop".
  return org && !org->empty() ? *org + ":" + key : key;
}

HealthStore::HealthStore(const fs::path& deploy_data)
    : store_(deploy_data / kHistoryFile, {.max = kHealthSamplesPerKey, .write = {.keep_unreadable = true}}) {}

bool HealthStore::save(events::EventBus& bus, const std::string& key, const std::string& status,
                       const std::optional<std::string>& org) const {
  // The append hands back the key's previous sample, so the comparison below needs no second read
  // that another writer could slip in front of.
  json last = store_.append(health_storage_key(key, org), json{{"timestamp", utc_now_text()}, {"status", status}});
  std::optional<std::string> previous;
  if (last.is_object())
    if (auto it = last.find("status"); it != last.end() && it->is_string()) previous = it->get<std::string>();
  // An empty optional differs from "healthy", so a key's first sample publishes nothing. Only
  // directly adjacent samples count: healthy, unknown, unhealthy stays silent, and so does a
  // second unhealthy in a row.
  if (previous != "healthy" || status != "unhealthy") return false;
  try {
    bus.publish_threadsafe(kHealthTransitionTopic,
                           json{{"event", "health_unhealthy"},
                                {"key", key},
                                {"project_id", key},
                                {"org_id", org ? json(*org) : json(nullptr)},
                                {"timestamp", utc_now_text()}},
                           events::EventScope{.org_id = org});
  } catch (const std::exception& e) {
    // The sample is already stored here. A failed publish is logged and answered as false, and the
    // next unhealthy sample does not try again, as its predecessor is then unhealthy.
    logger()->warn("Failed to publish health:transition event for {}: {}", redact::mask_sensitive_str(key),
                   redact::mask_sensitive_str(e.what()));
    return false;
  }
  return true;
}

json HealthStore::history(const std::string& key, const std::optional<std::string>& org, int limit, int hours) const {
  json samples = store_.rows(health_storage_key(key, org));
  if (hours > 0) {
    auto cutoff = local_time::now_utc() - std::chrono::hours(hours);
    json kept = json::array();
    // One unreadable row switches the age filter off: the loop stops, the partial `kept` is
    // dropped and `samples` stays complete for the limit below.
    bool readable = true;
    for (const auto& sample : samples) {
      auto t = sample.is_object() ? parse_utc(sample.value("timestamp", json())) : std::nullopt;
      if (!t) {
        readable = false;
        break;
      }
      if (*t >= cutoff) kept.push_back(sample);
    }
    if (readable) samples = std::move(kept);
  }
  // A limit of zero or less still yields the newest sample. Rows run oldest first, so the surplus
  // goes from the front: 7 rows with limit 3 lose the first 4.
  if (limit < 1) limit = 1;
  if (samples.size() > static_cast<size_t>(limit))
    samples.erase(samples.begin(), samples.begin() + static_cast<long>(samples.size() - limit));
  return samples;
}

namespace {

http::Response record_health(Services& s, const HealthStore& store, http::Request& req) {
  auto org = current_org_id_open(s, req);
  json body = req.valid_body();
  std::string status = body["status"].get<std::string>();
  // Checked before save, which stores whatever status text it receives.
  if (!is_health_status(status)) return http::status_error(400, "Invalid status");
  store.save(s.events, body["key"].get<std::string>(), status, org);
  return http::Response::json_body(json{{"status", "ok"}, {"message", "Health recorded"}});
}

http::Response read_history(Services& s, const HealthStore& store, http::Request& req) {
  auto org = current_org_id_open(s, req);
  json q = req.valid_query();
  json history = store.history(q["key"].get<std::string>(), org, q["limit"].get<int>(), q["hours"].get<int>());
  return http::Response::json_body(json{{"status", "ok"}, {"history", history}});
}

}  // namespace

void add_health_history_routes(http::Router& r, Services& s) {
  // The one object of the samples file, shared by the two routes.
  auto store = std::make_shared<const HealthStore>(s.paths.deploy_data);
  // Each handler copies the shared pointer, so the store lives as long as either route. `s` is
  // held by reference and must outlive the router.
  r.post("/health-record", [&s, store](http::Request& req) { return record_health(s, *store, req); })
      .body(http::make_schema("HealthRecordRequest", {http::str_field("key").required().max_len(http::kMaxNameChars),
                                                      http::str_field("status").required().max_len(64)}))
      .describe("Record a health sample (healthy, unhealthy or unknown) of a project")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.get("/health-history", [&s, store](http::Request& req) { return read_history(s, *store, req); })
      .query({http::str_field("key").required().max_len(http::kMaxNameChars), http::int_field("limit").def(100).min(1),
              http::int_field("hours").def(168).min(0)})
      .describe("Health samples of a project within the last hours, oldest first")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
