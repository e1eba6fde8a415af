// Who may have a stored file: the access rules of every /files route, the public profile images, and
// the addresses handed out for stored files (signed unless public). Signatures themselves are the
// context's storage::PathSigner (s.storage.signer()).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "auth/current_user.h"
#include "services/storage/path_signature.h"

namespace zom::files {

// The caller's user key: its user id, else its user name (a key from the configuration file has no id).
std::string caller_key(const auth::CurrentUser& user);
// 403 "Access denied" unless `key` is the caller's own or the caller is an administrator by its record
// (auth::is_administrator: the configured roles are not asked).
void require_self_or_admin(const auth::CurrentUser& user, const std::string& key);

// Storage paths are relative to the storage base with "/" between components, and are judged by
// components, never as text.
//
// A public profile image: <namespace>/users/user_<k>/images/{avatars,banners,headers}/<name...>, or
// the same without the namespace (the legacy layout).
bool is_public_path(const std::string& storage_path, const std::string& app_namespace);
// A path in the key's own folder: <namespace>/users/user_<key>/<name...>, or the legacy
// users/user_<key>/<name...>.
bool is_own_path(const std::string& storage_path, const std::string& app_namespace, const std::string& key);

// The key of the user folder a storage path lies in (<namespace>/users/user_<key>/..., or the legacy
// users/user_<key>/...); nullopt for a path in no user folder.
std::optional<std::string> owner_key(const std::string& storage_path, const std::string& app_namespace);

// `requested` (backslashes read as "/") resolved against `base` with dot segments and links followed;
// the storage path it ends at, or nullopt when that lies outside the base.
std::optional<std::string> canonical_storage_path(const std::filesystem::path& base, const std::string& requested);

// The address of a stored file for its owner's key: "/files/<key>/<storage path>", with ?sig=... unless
// the path is public (signed by `signer`).
std::string file_url(const storage::PathSigner& signer, const std::string& key, const std::string& storage_path,
                     const std::string& app_namespace);

}  // namespace zom::files
