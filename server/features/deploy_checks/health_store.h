// The health history of deployed apps: samples ("healthy", "unhealthy", "unknown") per project key in
// health-history.json of the deploy-data folder, the newest 500 per key, and the health:transition
// event when an app turns unhealthy.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "http/router.h"
#include "platform/history_file.h"
#include "services/events/event_bus.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

inline constexpr size_t kHealthSamplesPerKey = 500;
inline constexpr const char* kHealthTransitionTopic = "health:transition";

bool is_health_status(const std::string& status);

// "<org>:<key>" for a caller with an organisation (self-host), else the key.
std::string health_storage_key(const std::string& key, const std::optional<std::string>& org);

// The samples file, a state_file::KeyedHistoryFile keyed by health_storage_key; the health routes hold
// the one object of the process.
class HealthStore {
 public:
  // <deploy_data>/health-history.json
  explicit HealthStore(const std::filesystem::path& deploy_data);
  const std::filesystem::path& file() const { return store_.file(); }

  // Appends {timestamp (UTC, six-digit fraction, no zone), status} under the file's lock, keeping the
  // key's newest 500. When the key's previous sample was "healthy" and this one is "unhealthy",
  // publishes health:transition {event "health_unhealthy", key, project_id, org_id, timestamp} for the
  // organisation once the file is written. Answers whether it published. Throws when the file cannot be
  // written (nothing is published then).
  bool save(events::EventBus& bus, const std::string& key, const std::string& status,
            const std::optional<std::string>& org) const;

  // The key's samples within the last `hours` (none or 0: all; any unreadable timestamp: all), then the
  // last `limit` of them, oldest first.
  json history(const std::string& key, const std::optional<std::string>& org, int limit, int hours) const;

 private:
  state_file::KeyedHistoryFile store_;
};

// POST /health-record, GET /health-history.
void add_health_history_routes(http::Router& r, Services& s);

}  // namespace zom::deploy
