// The signed-in caller of a request and the permission guards routes call first.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/instance_mode.h"
#include "base/environment.h"
#include "base/tenant.h"
#include "db/main_database.h"
#include "http/request.h"

namespace zom::auth {

class LazyAuthManager;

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
  // Set only for a sign-in token that named its account by its current name: the account record and
  // (in org_id) its first organisation, as the sign-in read them for this request. A handler that
  // only reads the caller's own record may answer from them instead of reading both again.
  std::shared_ptr<const nlohmann::ordered_json> account;

  bool has_permission(const std::string& p) const {
    for (const auto& x : permissions)
      if (x == p) return true;
    return false;
  }
  bool is_agent_key() const { return agent_key_id.has_value(); }
};

// "Is administrator", by the caller's record alone: the administrator flag, the role "admin", or
// can_manage_users listed on the record. The one definition: Authenticator::is_administrator adds the
// configuration's role table to it, and no other code compares a role to "admin" (scripts/check-is-admin.sh).
bool is_administrator(const CurrentUser& user);

// "resource:action" matching; "*" is a wildcard on either side and "notes" means "notes:*".
bool scope_covers(const std::string& granted, const std::string& required);

// Optional hook of an application: maps a short or name-like user id (with the user name) to the
// id its own data uses; answers nullopt to keep the value. A later registration replaces it.
using UserIdResolver =
    std::function<std::optional<std::string>(const std::string& user_id, const std::string& username)>;

// Resolves who calls (session cookie, then bearer: sign-in token, agent key, configuration key) against
// the main database, and the permission guards routes call first.
class Authenticator {
 public:
  // `env`: the settings read at start-up, for the instance mode of the self-host scopes.
  Authenticator(const db::MainDatabase& database, LazyAuthManager& auth_manager, const InstanceMode& mode)
      : database_(database), auth_manager_(auth_manager), mode_(mode) {}

  // The caller, cached on the request; nullopt when nobody is signed in.
  std::optional<CurrentUser> get_optional_current_user(http::Request& req) const;
  // Like above; throws HttpError 401 when nobody is signed in.
  CurrentUser get_current_user(http::Request& req) const;

  // The access check of the frame (App::set_access_guard): admits the request to a route by the scope it
  // declares (http::Scope), or throws HttpError 401/403 with the fixed messages. The caller it resolves
  // stays on the request, so get_current_user hands it back to the handler without a second lookup.
  void admit(http::Request& req, const http::Route& route) const;
  // `admit` as the App's guard.
  std::function<void(http::Request&, const http::Route&)> access_guard() const;
  // Whose records the request's caller may see and change (base/tenant.h), made once and kept on the
  // request: local mode: the whole instance; self-host: the caller's organisation (signed-in user,
  // agent key or configuration key), or nobody when the caller has none. Self-host without a caller:
  // 401 "Missing authentication credentials", as get_current_user. Adds no database read: the
  // organisation comes with the caller.
  tenant::Tenant tenant(http::Request& req) const;
  // The tenant of a resolved caller (as above, without a request).
  tenant::Tenant tenant_of(const CurrentUser& user) const;
  // The tenant of a store kept per organisation in local mode too (agent keys): the caller's
  // organisation in either mode, nobody without one (whose require_org() answers 401 "Could not
  // resolve organization membership"). 401 "Missing authentication credentials" without a caller.
  tenant::Tenant organisation_tenant(http::Request& req) const;
  // The same for a resolved caller: its organisation, nobody without one, in either mode (the MCP
  // calls of a self-host instance, whose mode the call carries).
  tenant::Tenant organisation_tenant_of(const CurrentUser& user) const;
  // The tenant of a stored record's owner, the organisation its `org_id` names: a team pairing token's
  // api_keys row (auth/team_tokens.h), a webhook mapping a push deploys as. Nobody without one; the
  // whole instance in local mode.
  tenant::Tenant tenant_of_owner(const nlohmann::ordered_json& row) const;

  // auth::is_administrator, or can_manage_users granted to the caller's role by the configuration's
  // role table (an "owner" of the default table): who the administrator routes admit.
  bool is_administrator(const CurrentUser& user) const;

  // Guards: throw HttpError 401/403 with the fixed messages, else return the caller.
  CurrentUser require_read(http::Request& req) const;
  CurrentUser require_write(http::Request& req) const;
  CurrentUser require_admin(http::Request& req) const;
  // 403 "Insufficient permissions. Required: <permission>" unless the record or its role grants it.
  CurrentUser require_permission(http::Request& req, const std::string& permission) const;
  // 403 "Missing required scope: <scope>" unless an administrator, a record without scopes that has a
  // user id, or a granted scope covering the required one.
  CurrentUser require_scope(http::Request& req, const std::string& scope) const;

  // Resolves one credential text (sign-in token, agent key, configuration key); nullopt when all refuse.
  // A database failure of the agent-key lookup propagates (the request ends with 500).
  std::optional<CurrentUser> resolve_token(const std::string& token) const;

  void register_app_user_resolver(UserIdResolver resolver);

 private:
  std::optional<CurrentUser> resolve_sign_in_token(const std::string& token) const;
  std::optional<CurrentUser> resolve_agent_key(const std::string& token) const;
  std::optional<CurrentUser> resolve_candidates(const std::vector<std::string>& creds) const;
  // The caller of a route that needs one, with the route's own 401 text when it has one.
  CurrentUser signed_in_for(http::Request& req, const http::Route& route) const;

  const db::MainDatabase& database_;
  LazyAuthManager& auth_manager_;
  const InstanceMode& mode_;
  mutable std::mutex resolver_mu_;
  UserIdResolver resolver_;
};

}  // namespace zom::auth
