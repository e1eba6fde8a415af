/*
 * Keeps the latest push of each project folder as a small JSON file under the deploy data. Writing
 * a push replaces the record and sets deployed back to false; marking it deployed later changes
 * that flag alone. The file is found by hashing the folder's text, so callers must spell the
 * folder the same way each time.
 */
#include "services/deploy/push_events.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "platform/state_file.h"
#include "services/jobs/registry.h"

namespace zom::deploy {

namespace {

using json = nlohmann::ordered_json;

}  // namespace

// 16 hex digits, a file name of fixed length without slashes whatever the folder contains.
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
  state_file::write(push_event_file(deploy_data, event.project_folder), record, {.keep_unreadable = true});
  return record;
}

std::optional<json> read_push_event(const std::filesystem::path& deploy_data, std::string_view project_folder) {
  // The null default makes a missing record fail the object test below, like one of the wrong
  // shape.
  json v = state_file::read(push_event_file(deploy_data, project_folder), json(nullptr));
  if (!v.is_object()) return std::nullopt;
  return v;
}

bool mark_push_event_deployed(const std::filesystem::path& deploy_data, std::string_view project_folder) {
  try {
    return state_file::update_existing(push_event_file(deploy_data, project_folder), [](json& event) {
      if (!event.is_object()) return false;
      event["deployed"] = true;
      return true;
    });
  } catch (const std::exception& e) {
    // Failing to mark is logged and reported as false, never thrown to the caller.
    log::get("zom.deploy")->warn("Could not mark the push event deployed: {}", redact::safe_error_message(e));
    return false;
  }
}

}  // namespace zom::deploy
