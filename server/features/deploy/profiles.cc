/*
 * Reads and writes the profiles JSON file and scopes two of its lists by organisation. Functions
 * that take a tenant resolve it before they lock the file, and the lock is then held to the end,
 * so a read, its change and its write cannot interleave with another call. An empty owner()
 * selects the whole-document path; a set one goes through replace_org_items, which relies on each
 * item's org_id. The strict flag of read_document decides whether an unreadable file throws or
 * reads as empty.
 */
#include "features/deploy/profiles.h"

#include <mutex>

#include "platform/state_file.h"

namespace zom::deploy::profiles {

namespace fs = std::filesystem;

namespace {

constexpr const char* kScopedLists[] = {"accounts", "quick_links"};

// The file's content: the object it holds, else an empty one; an unreadable file throws when asked.
json read_document(const fs::path& file, bool strict) {
  state_file::ReadResult r = state_file::read_checked(file);
  if (r.status == state_file::ReadStatus::kUnreadable && strict) throw UnreadableProfiles(r.error);
  // Callers can rely on getting an object: a missing file or a JSON array gives {} as well.
  if (!r.ok() || !r.value.is_object()) return json::object();
  return std::move(r.value);
}

void write_document(const fs::path& file, const json& document) {
  // Accounts may hold sign-in details for the user's services: owner-only from the start.
  state_file::write(file, document, {.secret = true, .keep_unreadable = true});
}

bool owned_by(const json& item, const std::string& org_id) {
  // An item whose org_id is missing or not a string belongs to no organisation. `item` must be an
  // object, which callers check first.
  auto it = item.find("org_id");
  return it != item.end() && it->is_string() && it->get_ref<const std::string&>() == org_id;
}

json org_view(json document, const std::string& org_id) {
  for (const char* key : kScopedLists) {
    auto it = document.find(key);
    if (it == document.end() || !it->is_array()) continue;
    json mine = json::array();
    for (const auto& item : *it)
      if (item.is_object() && owned_by(item, org_id)) mine.push_back(item);
    *it = std::move(mine);
  }
  return document;
}

// Replaces the organisation's items of the scoped lists in `stored` by the object items of `given`.
void replace_org_items(json& stored, const json& given, const std::string& org_id) {
  for (const char* key : kScopedLists) {
    json merged = json::array();
    if (auto it = stored.find(key); it != stored.end() && it->is_array()) {
      // Keeps the objects of other organisations, and those without an org_id; the caller's own
      // are left out because `given` supplies them anew.
      for (const auto& item : *it)
        if (item.is_object() && !owned_by(item, org_id)) merged.push_back(item);
    }
    if (auto it = given.find(key); it != given.end() && it->is_array()) {
      for (json item : *it) {
        if (!item.is_object()) continue;
        // Overwrites any org_id the item came with, so ownership follows the caller and not the
        // request.
        item["org_id"] = org_id;
        merged.push_back(std::move(item));
      }
    }
    stored[key] = std::move(merged);
  }
}

void merge_keys(json& stored, const json& patch, bool skip_scoped) {
  for (const auto& [key, value] : patch.items()) {
    if (skip_scoped && (key == "accounts" || key == "quick_links")) continue;
    if (value.is_null()) stored.erase(key);
    else stored[key] = value;
  }
}

}  // namespace

fs::path profiles_file(const fs::path& deploy_data) { return deploy_data / "profiles" / "deploy-profiles.json"; }

json get_profiles_for_org(FileLocks& locks, const fs::path& deploy_data, const tenant::Tenant& tenant) {
  if (tenant.owns_nothing()) return json::object();
  const fs::path file = profiles_file(deploy_data);
  std::lock_guard<std::mutex> lock(locks.of(file));
  json document = read_document(file, false);
  return tenant.whole_instance() ? document : org_view(std::move(document), tenant.org_id());
}

void save_profiles_for_org(FileLocks& locks, const fs::path& deploy_data, const json& document,
                           const tenant::Tenant& tenant) {
  // Comes before the lock and the file access, so a refused caller leaves the file untouched.
  const std::optional<std::string> org_id = tenant.owner();  // a caller without an organisation: 401
  const fs::path file = profiles_file(deploy_data);
  std::lock_guard<std::mutex> lock(locks.of(file));
  if (!org_id) {
    write_document(file, document);
    return;
  }
  json stored = read_document(file, false);
  replace_org_items(stored, document, *org_id);
  write_document(file, stored);
}

void patch_profiles(FileLocks& locks, const fs::path& deploy_data, const json& patch, const tenant::Tenant& tenant) {
  const std::optional<std::string> org_id = tenant.owner();  // a caller without an organisation: 401
  const fs::path file = profiles_file(deploy_data);
  std::lock_guard<std::mutex> lock(locks.of(file));
  if (!org_id) {
    json stored = read_document(file, true);
    merge_keys(stored, patch, false);
    write_document(file, stored);
    return;
  }
  json stored = read_document(file, false);
  merge_keys(stored, patch, true);
  if (patch.contains("accounts") || patch.contains("quick_links")) {
    // Starts from the organisation's current items because replace_org_items swaps both lists. For
    // the patch {"accounts": null}, `view` has accounts [] and the existing quick_links; without
    // the latter, those links would be dropped.
    json view = org_view(stored, *org_id);
    for (const char* key : kScopedLists) {
      if (auto it = patch.find(key); it != patch.end()) view[key] = it->is_null() ? json::array() : *it;
    }
    replace_org_items(stored, view, *org_id);
  }
  write_document(file, stored);
}

std::optional<std::string> dash_image(FileLocks& locks, const fs::path& deploy_data) {
  const fs::path file = profiles_file(deploy_data);
  std::lock_guard<std::mutex> lock(locks.of(file));
  json document = read_document(file, true);
  auto it = document.find("dash_image");
  if (it == document.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  if (text.rfind("data:", 0) != 0) return std::nullopt;
  // Copies the text into the result before `document`, which `text` refers into, is destroyed.
  return text;
}

}  // namespace zom::deploy::profiles
