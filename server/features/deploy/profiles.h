// The deploy profiles document: one JSON object in profiles/deploy-profiles.json where the web UI keeps
// its own state (dashboard image, quick links, accounts, terminal history, ...). In self-host mode the
// lists under `accounts` and `quick_links` are scoped by organisation (each item carries `org_id`);
// every other key is shared. Every read-change-write holds the file's own process-wide lock.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace zom::deploy::profiles {

using json = nlohmann::ordered_json;
using OrgId = std::optional<std::string>;  // none: unscoped (local mode)

// The file holds something that is not JSON (or cannot be read); what() is the read error.
class UnreadableProfiles : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// <deploy-data>/profiles/deploy-profiles.json
std::filesystem::path profiles_file();

// The document (an empty object when the file is missing, unreadable or holds no object); with an
// organisation, `accounts` and `quick_links` (when lists) hold only that organisation's object items.
json get_profiles_for_org(const OrgId& org_id);

// Without an organisation the document replaces the whole file (an unreadable file is kept aside).
// With one, only the organisation's items of `accounts` and `quick_links` are replaced, by the
// document's object items stamped with `org_id`; the file's other keys stay as they are.
void save_profiles_for_org(const json& document, const OrgId& org_id);

// Top-level keys: null removes a key, any other value replaces it. Without an organisation an
// unreadable file throws UnreadableProfiles and is left as it is. With one, `accounts` and
// `quick_links` change only the organisation's items (null counts as an empty list).
void patch_profiles(const json& patch, const OrgId& org_id);

// The stored `dash_image` when it is text beginning with "data:", else none. Throws
// UnreadableProfiles for an unreadable file.
std::optional<std::string> dash_image();

}  // namespace zom::deploy::profiles
