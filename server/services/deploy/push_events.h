// Push events of team source sharing: one JSON file per project folder under <deploy data>/push-events,
// named after the folder path's digest. The team source flow writes and reads them; a successful deploy
// of the folder marks its event deployed.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zom::deploy {

// The first 16 characters of the lower-case hex SHA-256 of the folder path, taken exactly as given.
std::string push_event_key(std::string_view project_folder);
// <deploy_data>/push-events/<key>.json
std::filesystem::path push_event_file(const std::filesystem::path& deploy_data, std::string_view project_folder);

struct PushEvent {
  std::string project_folder;
  std::string commit;  // short id of the commit the push made; empty when none
  std::string branch;
  std::string message;
  std::string pusher;
};

// Replaces the folder's event with a new one: `pushed_at` now (UTC, ending "Z"), `deployed` false.
// Throws std::runtime_error when the file cannot be written.
nlohmann::ordered_json write_push_event(const std::filesystem::path& deploy_data, const PushEvent& event);
// The folder's event; none when there is none or its file is unreadable.
std::optional<nlohmann::ordered_json> read_push_event(const std::filesystem::path& deploy_data,
                                                      std::string_view project_folder);
// Sets `deployed` of the folder's event; false when there is no event or it could not be written
// (logged; never throws).
bool mark_push_event_deployed(const std::filesystem::path& deploy_data, std::string_view project_folder);

}  // namespace zom::deploy
