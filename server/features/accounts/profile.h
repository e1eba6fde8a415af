// The profile an account shows: names and avatars merged from its metadata and settings.json.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "services/services.h"

namespace zom::accounts::profile {

using json = nlohmann::ordered_json;

// Display name and avatar from the user_profile object of the user's settings.json; the display
// name falls back to the user name, the avatar may be null.
struct Summary {
  std::string display_name;
  json avatar;  // text or null
};
Summary summary(Services& s, const json& user);

// The UserProfile record: id, username, email, name, avatar_url, fallback_display_name,
// fallback_avatar_url, custom_display_name, custom_avatar_url, role, is_admin.
json user_profile(Services& s, const json& user);

}  // namespace zom::accounts::profile
