/*
 * Works out the name and avatar shown for an account from two sources: the metadata on its user
 * row and the `user_profile` object in its settings.json. summary() prefers the file, while
 * user_profile() prefers the metadata and calls summary() to fill what is left. Both take the user
 * row as JSON and need no database session, so callers run them after theirs has ended.
 */
#include "features/accounts/profile.h"

#include "auth/accounts.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/state_file.h"
#include "services/storage/file_storage_manager.h"

namespace zom::accounts::profile {

namespace ja = json_access;

using namespace auth;

namespace {

auto& logger() { return log::named<"zom.auth">(); }

json text_or_null(const std::string& s) { return s.empty() ? json(nullptr) : json(s); }

}  // namespace

Summary summary(Services& s, const json& user) {
  std::string username = auth::accounts::text(user, "username");
  Summary out;
  // The metadata name is only the starting value; a non-blank name in settings.json replaces it
  // below.
  out.display_name = ja::trimmed_text(auth::accounts::metadata(user), "name").value_or("");
  out.avatar = nullptr;
  try {
    // No folder yet (nothing stored): nothing to read, and none is made for it.
    auto folder = s.storage.files().existing_user_storage_path(auth::accounts::text(user, "id"));
    json settings = folder ? state_file::read(*folder / "settings.json") : json();
    json p = settings.is_object() ? settings.value("user_profile", json()) : json();
    if (p.is_object()) {
      // The first non-blank key wins: with a blank `display_name`, no `full_name` and `name`
      // "Ada", the result is "Ada".
      for (const char* key : {"display_name", "full_name", "name", "username"}) {
        std::string v = ja::trimmed_text(p, key).value_or("");
        if (!v.empty()) {
          out.display_name = v;
          break;
        }
      }
      std::string avatar = ja::trimmed_text(p, "avatar_url").value_or("");
      if (avatar.empty()) avatar = ja::trimmed_text(p, "avatar").value_or("");
      out.avatar = text_or_null(avatar);
    }
  } catch (const std::exception& e) {
    // An unreadable file does not fail the request: the values gathered so far stay, and the user
    // name still fills an empty display name.
    logger()->warn("Failed to load profile metadata for {}: {}", username, redact::safe_error_message(e));
  }
  if (out.display_name.empty()) out.display_name = username;
  return out;
}

json user_profile(Services& s, const json& user) {
  json meta = auth::accounts::metadata(user);
  std::string username = auth::accounts::text(user, "username");
  Summary sum = summary(s, user);

  std::string custom_name = ja::trimmed_text(meta, "custom_display_name").value_or("");
  std::string fallback_name;
  for (const char* key : {"name", "display_name", "full_name"}) {
    fallback_name = ja::trimmed_text(meta, key).value_or("");
    if (!fallback_name.empty()) break;
  }
  // Reached when the metadata holds no name at all; summary() has already fallen back to the user
  // name.
  if (fallback_name.empty()) fallback_name = str::trim(sum.display_name);
  std::string name = !custom_name.empty() ? custom_name : !fallback_name.empty() ? fallback_name : username;

  std::string custom_avatar;
  for (const char* key : {"custom_avatar_url", "avatar", "avatar_url"}) {
    custom_avatar = ja::trimmed_text(meta, key).value_or("");
    if (!custom_avatar.empty()) break;
  }
  // Filled only when no custom avatar exists, so with a custom one `fallback_avatar_url` is null
  // even if settings.json names an avatar.
  json fallback_avatar = custom_avatar.empty() ? sum.avatar : json(nullptr);
  json avatar_url = custom_avatar.empty() ? fallback_avatar : json(custom_avatar);

  std::string email = auth::accounts::text(user, "email");
  // `id` carries the user name here, not the account id of the row.
  return json{{"id", username},
              {"username", username},
              {"email", text_or_null(email)},
              {"name", name},
              {"avatar_url", avatar_url},
              {"fallback_display_name", text_or_null(fallback_name)},
              {"fallback_avatar_url", fallback_avatar},
              {"custom_display_name", text_or_null(custom_name)},
              {"custom_avatar_url", text_or_null(custom_avatar)},
              {"role", auth::accounts::display_role(user)},
              {"is_admin", auth::accounts::truthy(user.value("is_admin", json(false)))}};
}

}  // namespace zom::accounts::profile
