// The deploy profiles document: one JSON object in profiles/deploy-profiles.json where the web UI keeps
// its own state (dashboard image, quick links, accounts, terminal history, ...). In self-host mode the
// lists under `accounts` and `quick_links` are scoped by organisation (each item carries `org_id`);
// every other key is shared. Every function is handed the context's deploy-data folder
// (`s.paths.deploy_data`); every read and read-change-write holds the file's lock of the context
// (`s.file_locks`).
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/tenant.h"
#include "services/file_locks.h"

namespace zom::deploy::profiles {

using json = nlohmann::ordered_json;

// The file holds something that is not JSON (or cannot be read); what() is the read error.
class UnreadableProfiles : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// <deploy-data>/profiles/deploy-profiles.json
std::filesystem::path profiles_file(const std::filesystem::path& deploy_data);

// The document as the tenant sees it (an empty object when the file is missing, unreadable or holds no
// object): the whole instance the whole document; an organisation's `accounts` and `quick_links` (when
// lists) hold only its own object items; a caller without an organisation gets an empty object.
json get_profiles_for_org(FileLocks& locks, const std::filesystem::path& deploy_data, const tenant::Tenant& tenant);

// The whole instance: the document replaces the whole file (an unreadable file is kept aside). An
// organisation: only its items of `accounts` and `quick_links` are replaced, by the document's object
// items stamped with its `org_id`; the file's other keys stay as they are. A caller without an
// organisation changes nothing (401, base/tenant.h).
void save_profiles_for_org(FileLocks& locks, const std::filesystem::path& deploy_data, const json& document,
                           const tenant::Tenant& tenant);

// Top-level keys: null removes a key, any other value replaces it. The whole instance: an unreadable
// file throws UnreadableProfiles and is left as it is. An organisation: `accounts` and `quick_links`
// change only its own items (null counts as an empty list). A caller without an organisation: 401.
void patch_profiles(FileLocks& locks, const std::filesystem::path& deploy_data, const json& patch,
                    const tenant::Tenant& tenant);

// The stored `dash_image` when it is text beginning with "data:", else none. Throws
// UnreadableProfiles for an unreadable file.
std::optional<std::string> dash_image(FileLocks& locks, const std::filesystem::path& deploy_data);

}  // namespace zom::deploy::profiles
