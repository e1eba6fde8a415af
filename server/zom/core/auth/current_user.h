// The signed-in caller of a request and the permission guards routes call first.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "../api/request.h"

namespace zom::auth {

struct CurrentUser {
  std::string username;
  std::string user_id;
  std::optional<std::string> org_id;
  std::string role;
  std::vector<std::string> permissions;
  bool is_admin = false;
  // Set only for agent keys.
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> agent_key_id;

  bool has_permission(const std::string& p) const {
    for (const auto& x : permissions)
      if (x == p) return true;
    return false;
  }
  bool is_agent_key() const { return agent_key_id.has_value(); }
};

// Resolves the caller (cookie, then bearer: sign-in token, agent key, configuration key); cached on the request.
std::optional<CurrentUser> get_optional_current_user(http::Request& req);
// Like above; throws HttpError 401 when nobody is signed in.
CurrentUser get_current_user(http::Request& req);

// Guards: throw HttpError 401/403 with the fixed messages, else return the caller.
CurrentUser require_read(http::Request& req);
CurrentUser require_write(http::Request& req);
CurrentUser require_admin(http::Request& req);

}  // namespace zom::auth
