#include "services/deploy/push_events.h"

#include <mutex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "platform/state_file.h"
#include "services/jobs/registry.h"

namespace zom::deploy {

namespace {

using json = nlohmann::ordered_json;

// Every read-change-write of a push event file happens under it.
std::mutex& push_events_mutex() {
  static std::mutex mu;
  return mu;
}

std::optional<json> read_locked(const std::filesystem::path& file) {
  json v = state_file::read(file, json(nullptr));
  if (!v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

std::string push_event_key(std::string_view project_folder) { return auth::sha256_hex(project_folder).substr(0, 16); }

std::filesystem::path push_event_file(const std::filesystem::path& deploy_data, std::string_view project_folder) {
  return deploy_data / "push-events" / (push_event_key(project_folder) + ".json");
}

json write_push_event(const std::filesystem::path& deploy_data, const PushEvent& event) {
  json record = {{"project_folder", event.project_folder},
                 {"commit", event.commit},
                 {"branch", event.branch},
                 {"message", event.message},
                 {"pusher", event.pusher},
                 {"pushed_at", jobs::utc_now_iso() + "Z"},
                 {"deployed", false}};
  std::lock_guard<std::mutex> lock(push_events_mutex());
  state_file::write(push_event_file(deploy_data, event.project_folder), record, {.keep_unreadable = true});
  return record;
}

std::optional<json> read_push_event(const std::filesystem::path& deploy_data, std::string_view project_folder) {
  std::lock_guard<std::mutex> lock(push_events_mutex());
  return read_locked(push_event_file(deploy_data, project_folder));
}

bool mark_push_event_deployed(const std::filesystem::path& deploy_data, std::string_view project_folder) {
  std::lock_guard<std::mutex> lock(push_events_mutex());
  auto file = push_event_file(deploy_data, project_folder);
  auto event = read_locked(file);
  if (!event) return false;
  (*event)["deployed"] = true;
  try {
    state_file::write(file, *event);
    return true;
  } catch (const std::exception& e) {
    log::get("zom.deploy")->warn("Could not mark the push event deployed: {}", redact::safe_error_message(e));
    return false;
  }
}

}  // namespace zom::deploy
