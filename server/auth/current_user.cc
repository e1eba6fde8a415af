/*
 * Turns the credentials of a request into a caller and decides what that caller may reach. The
 * cookie value is tried before the bearer value, and each is tried as a sign-in token, then as an
 * agent key, then as a configuration key. The caller found is kept in the request's ctx, so guards
 * and handlers that follow do not resolve it again. admit() applies the access scope of a route,
 * and the tenant methods combine the caller's organisation with the instance mode.
 */
#include "auth/current_user.h"

#include <mutex>

#include "auth/accounts.h"
#include "auth/api_keys.h"
#include "auth/auth_manager.h"
#include "auth/instance_mode.h"
#include "auth/jwt.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "http/router.h"

namespace zom::auth {

namespace ja = json_access;

using json = nlohmann::ordered_json;

namespace {

constexpr const char* kSessionCookie = "tessaryn_session";
// Keys into the request's ctx, which holds values of any type. The reader must cast to the type
// stored: a CurrentUser here, a tenant::Tenant under the next key; another type makes any_cast
// throw.
constexpr const char* kCacheKey = "zom.current_user";
constexpr const char* kTenantKey = "zom.tenant";

auto& logger() { return log::named<"zom.auth">(); }

// Why a credential was refused; logged at debug level only, never shown to the caller.
struct Refused {
  std::string reason;
};

// Reads a version that may be a number or a text: " 3 " gives 3, a fraction is cut off, and null
// means there is none. "3x" is refused by comparing pos with the length, because stoll alone would
// stop at the "x" and return 3.
std::optional<long long> as_int(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) return static_cast<long long>(v.get<double>());
  if (v.is_string()) {
    std::string s = str::trim(v.get<std::string>());
    size_t pos = 0;
    long long n = std::stoll(s, &pos);  // throws for text that is not a number
    if (pos != s.size()) throw std::invalid_argument("not an integer: token version");
    return n;
  }
  if (v.is_null()) return std::nullopt;
  throw std::invalid_argument("not an integer: token version");
}

// Refuses an account that may not sign in, or whose tokens were retired by a password change.
void check_account(const json& account, const json& claims) {
  if (!accounts::is_usable(account)) throw Refused{"Inactive account"};
  auto ver = claims.find("ver");
  std::optional<long long> token_ver = ver == claims.end() ? std::nullopt : as_int(*ver);
  std::optional<long long> account_ver = as_int(account.value("token_version", json()));
  // The versions are compared only when both sides have one. A token with ver 1 is refused once
  // the account stands at 2.
  if (token_ver && account_ver && *token_ver != *account_ver) throw Refused{"Token expired; please sign in again"};
}

// The token's account, checked, and its organisation (`account` stays empty for a renamed account
// found by id only). Throws Refused for a token that speaks for no usable account.
void find_token_account(db::Session& s, const json& claims, const std::string& sub, std::optional<json>& account,
                        std::optional<std::string>& org_id) {
  // The account id the token carries names its account; the user name is only a label (it may
  // have changed since, or passed to another account, or differ from another only in case).
  std::string claim_id = ja::written_text(claims, "user_id");
  // Tells a real id from a label: it differs from the user name and is at least 30 characters long
  // or has a hyphen. A short value such as "42" is not trusted as an id, and the account is looked
  // up by name first.
  bool id_like = claim_id != sub && (claim_id.size() >= 30 || claim_id.find('-') != std::string::npos);
  if (id_like) {
    account = accounts::find_by_id(s, claim_id);
    // Does not fall back to the user name, which may belong to another account by now.
    if (!account) throw Refused{"Token account no longer exists"};
    check_account(*account, claims);
    // A renamed account keeps its tokens until they expire, without its organisation.
    if (accounts::text(*account, "username") == sub) org_id = accounts::first_org_id(s, accounts::text(*account, "id"));
  } else if ((account = accounts::find_by_username(s, sub))) {
    check_account(*account, claims);
    org_id = accounts::first_org_id(s, accounts::text(*account, "id"));
  } else {
    // Neither a real id nor a known name so far, so the claim is the last way to an account; a
    // null claim counts as a missing one.
    if (!claims.contains("user_id") || claims["user_id"].is_null()) throw Refused{"Invalid token user"};
    // A renamed account: its id still names it, and its state still governs the token. An account
    // that no longer exists at all speaks for nobody.
    auto by_id = accounts::find_by_id(s, ja::written_text(claims, "user_id"));
    if (!by_id) throw Refused{"Token account no longer exists"};
    // The account is checked but not handed back, so account and org_id stay empty and the caller
    // gets no organisation.
    check_account(*by_id, claims);
  }
}

// The application's resolver asked for the user id a token names by a label only; false: refused.
bool resolve_user_id(const UserIdResolver& resolver, const std::string& sub, std::string& user_id) {
  if (!resolver) return true;
  try {
    auto resolved = resolver(user_id, sub);
    // An empty answer leaves user_id as it was. The caller then decides whether that value can
    // serve as an id.
    if (resolved && !resolved->empty()) user_id = *resolved;
  } catch (const http::HttpError&) {
    // The resolver may choose its own HTTP answer, which goes through unchanged; other standard
    // exceptions just refuse this credential.
    throw;
  } catch (const std::exception& e) {
    logger()->debug("Sign-in token refused: Failed to resolve user ID ({})", redact::safe_error_message(e));
    return false;
  }
  return true;
}

CurrentUser signed_in_user(const json& claims, const std::string& sub, const std::string& user_id,
                           const std::optional<std::string>& org_id) {
  CurrentUser u;
  u.username = sub;
  u.user_id = user_id;
  u.org_id = org_id;
  // Role and permissions come from the token and not from the account, so a role changed on the
  // account shows up with the next token. Entries that are not strings are skipped.
  u.role = ja::written_text(claims, "role");
  auto perms = claims.find("permissions");
  if (perms != claims.end() && perms->is_array())
    for (const auto& p : *perms)
      if (p.is_string()) u.permissions.push_back(p.get<std::string>());
  u.is_admin = u.role == "admin";
  return u;
}

}  // namespace

std::optional<CurrentUser> Authenticator::resolve_sign_in_token(const std::string& token) const {
  // Agent keys and configuration keys are not sign-in tokens: nothing to verify, nothing to log.
  if (!jwt::has_token_shape(token)) return std::nullopt;
  json claims;
  try {
    claims = auth_manager_.get().verify_token(token);
  } catch (const http::HttpError&) {
    // A failed check is not an error for the request yet, as the same value is still tried as an
    // agent key and as a configuration key.
    return std::nullopt;
  }
  std::string sub = ja::written_text(claims, "sub");
  bool has_user_id_claim = claims.contains("user_id") && !claims["user_id"].is_null();
  std::optional<std::string> org_id;
  std::optional<json> account;
  auto adapter = database_.get();
  try {
    // Without an adapter the claims stand alone. The session is a temporary that lives until
    // find_token_account returns, so nothing may keep a reference to it.
    if (adapter && !sub.empty()) find_token_account(*adapter->get_read_session(), claims, sub, account, org_id);
  } catch (const Refused& r) {
    logger()->debug("Sign-in token refused: {}", r.reason);
    return std::nullopt;
  } catch (const std::exception& e) {
    logger()->error("Error validating token: {}", redact::safe_error_message(e));
    if (!has_user_id_claim) return std::nullopt;
  }

  std::string user_id = ja::written_text(claims, "user_id");
  // A token without an id, or with the user name in its place, gets the id of the account found by
  // that name.
  if (account && (user_id.empty() || user_id == sub)) user_id = accounts::text(*account, "id");
  // The reverse of the id test above, made after the account had its chance to supply an id: a
  // long or hyphenated value is final, and "42" goes to the resolver.
  bool needs_lookup =
      user_id.empty() || user_id == sub || (user_id.size() < 30 && user_id.find('-') == std::string::npos);
  if (needs_lookup && adapter && !sub.empty()) {
    UserIdResolver resolver;
    {
      // The resolver is copied under the lock and called outside it, so a slow one does not hold
      // up other requests and may itself register a new one without a deadlock.
      std::lock_guard<std::mutex> lock(resolver_mu_);
      resolver = resolver_;
    }
    if (!resolve_user_id(resolver, sub, user_id)) return std::nullopt;
  }
  // The user name is not accepted as an id. If neither the account nor the resolver supplied a
  // better value, the token is refused.
  if (user_id.empty() || user_id == sub) {
    logger()->debug("Sign-in token refused: Invalid user ID in token");
    return std::nullopt;
  }
  CurrentUser u = signed_in_user(claims, sub, user_id, org_id);
  // The record the sign-in read, kept for the request when it is the caller's own under its current
  // name (then org_id is its first organisation).
  if (account && accounts::text(*account, "username") == sub && accounts::text(*account, "id") == u.user_id)
    u.account = std::make_shared<const json>(std::move(*account));
  return u;
}

// Agent keys: api_keys rows with scopes (team pairing tokens have none and never sign in).
std::optional<CurrentUser> Authenticator::resolve_agent_key(const std::string& token) const {
  auto adapter = database_.get();
  if (!adapter) return std::nullopt;
  // The lookup goes by digest, so the key itself is not put into the query.
  const std::string key_hash = hash_api_key(token);
  std::optional<json> key;
  json scopes;
  {
    auto s = adapter->get_read_session();
    json rows = s->query("SELECT * FROM api_keys WHERE key_hash = :h AND deleted_at IS NULL AND scopes IS NOT NULL",
                         {{"h", key_hash}});
    for (auto& row : rows) {
      // An inactive row is passed over and the search goes on, whereas an expired key or an
      // unusable owner below ends it at once.
      if (!accounts::truthy(row.value("is_active", json(false)))) continue;
      scopes = db::json_column(row.value("scopes", json()));
      // The query keeps out SQL NULL, but the column may still hold the JSON text "null", which
      // also means no scopes.
      if (scopes.is_null()) continue;
      std::string expires = accounts::text(row, "expires_at");
      if (!expires.empty()) {
        auto at = local_time::parse_local_datetime(expires);  // stored in UTC
        // Both sides are in UTC, so the instance's time zone does not shift the expiry. At the
        // exact moment of expiry the key still works.
        if (at < local_time::now_utc()) return std::nullopt;
      }
      // A key stops working with its owner's account, and with the account gone.
      auto owner = accounts::find_by_id(*s, accounts::text(row, "user_id"));
      if (!owner || !accounts::is_usable(*owner)) return std::nullopt;
      // Moved out last, after the row's fields have been read, because the row is not usable
      // afterwards.
      key = std::move(row);
      break;
    }
  }
  if (!key) return std::nullopt;
  {
    // The read session ended with the block above, so this write does not run while it is open. A
    // key that was refused does not get here, and its last_used stays as it was.
    auto s = adapter->get_session();
    s->execute("UPDATE api_keys SET last_used = :t WHERE id = :id",
               {{"t", utc_now_db()}, {"id", accounts::text(*key, "id")}});
    s->commit();
  }

  CurrentUser u;
  // The prefix keeps the name of a key distinct from the user name of an account.
  u.username = "agent:" + accounts::text(*key, "name");
  u.user_id = accounts::text(*key, "user_id");
  std::string org = accounts::text(*key, "org_id");
  if (!org.empty()) u.org_id = org;
  u.role = "agent";
  u.scopes = std::vector<std::string>{};
  if (scopes.is_array())
    for (const auto& sc : scopes)
      if (sc.is_string()) u.scopes->push_back(sc.get<std::string>());
  u.agent_key_id = accounts::text(*key, "id");
  return u;
}

namespace {

std::optional<std::string> bearer_token(const http::Request& req) {
  auto h = req.header("Authorization");
  if (!h) return std::nullopt;
  std::string v = str::trim(*h);
  auto sp = v.find_first_of(" \t");
  // Splits at the first blank or tab and trims the rest, so "bearer   abc" gives "abc". A header
  // with no blank, or with another scheme, gives no credential.
  if (sp != std::string::npos && str::iequals(v.substr(0, sp), "bearer")) {
    std::string cred = str::trim(v.substr(sp + 1));
    if (!cred.empty()) return cred;
  }
  if (str::starts_with(*h, "Bearer ")) {
    std::string cred = str::trim(h->substr(7));
    if (!cred.empty()) return cred;
  }
  return std::nullopt;
}

std::vector<std::string> candidates(const http::Request& req) {
  std::vector<std::string> out;
  // The cookie goes first, so it decides when both would resolve. A stale cookie does no harm to a
  // good bearer value, which is tried next.
  if (auto c = req.cookie(kSessionCookie); c && !c->empty()) out.push_back(*c);
  if (auto b = bearer_token(req)) out.push_back(*b);
  return out;
}

}  // namespace

std::optional<CurrentUser> Authenticator::resolve_candidates(const std::vector<std::string>& creds) const {
  for (const auto& c : creds)
    if (auto u = resolve_token(c)) return u;
  return std::nullopt;
}

std::optional<CurrentUser> Authenticator::resolve_token(const std::string& token) const {
  // The order goes from the most specific form to the least: a token is known by its shape, an
  // agent key by its row, and what is left is compared with the configured keys.
  std::optional<CurrentUser> u = resolve_sign_in_token(token);
  if (!u) u = resolve_agent_key(token);
  if (!u) {
    try {
      // An HTTP error here means that the value is no configuration key either; u stays empty and
      // the credential counts as unresolved.
      u = auth_manager_.get().verify_api_key(token);
    } catch (const http::HttpError&) {
    }
  }
  return u;
}

CurrentUser Authenticator::get_current_user(http::Request& req) const {
  if (auto it = req.ctx.find(kCacheKey); it != req.ctx.end()) return std::any_cast<CurrentUser>(it->second);
  auto creds = candidates(req);
  if (creds.empty()) {
    logger()->warn("No session cookie or Authorization bearer");
    throw http::HttpError(401, "Missing authentication credentials");
  }
  auto u = resolve_candidates(creds);
  if (!u) throw http::HttpError(401, "Invalid authentication credentials");
  // A success is stored and a refusal is not, so a later call on a refused request resolves its
  // credentials again.
  req.ctx[kCacheKey] = *u;
  return *u;
}

std::optional<CurrentUser> Authenticator::get_optional_current_user(http::Request& req) const {
  // Comes before the cache, so OPTIONS has no optional caller even if an earlier guard stored one.
  if (req.method == "OPTIONS") return std::nullopt;
  if (auto it = req.ctx.find(kCacheKey); it != req.ctx.end()) return std::any_cast<CurrentUser>(it->second);
  auto creds = candidates(req);
  if (creds.empty()) return std::nullopt;
  auto u = resolve_candidates(creds);
  if (u) req.ctx[kCacheKey] = *u;
  return u;
}

CurrentUser Authenticator::require_permission(http::Request& req, const std::string& permission) const {
  CurrentUser u = get_current_user(req);
  // The caller's own list comes first and the role table second; one of them is enough. This lets
  // a token carry a permission that its role lacks.
  if (u.has_permission(permission)) return u;
  if (auth_manager_.get().check_permission(u.role, permission)) return u;
  throw http::HttpError(403, "Insufficient permissions. Required: " + permission);
}

CurrentUser Authenticator::require_read(http::Request& req) const { return require_permission(req, "can_query"); }
CurrentUser Authenticator::require_write(http::Request& req) const { return require_permission(req, "can_execute"); }
// Goes by permission and does not look at is_admin. The role "admin" passes only if its own list
// or the role table grants can_manage_users, whereas is_administrator() accepts the role by name.
CurrentUser Authenticator::require_admin(http::Request& req) const {
  return require_permission(req, "can_manage_users");
}

bool is_administrator(const CurrentUser& user) {
  return user.is_admin || user.role == "admin" || user.has_permission("can_manage_users");
}

bool Authenticator::is_administrator(const CurrentUser& user) const {
  // The qualified name is needed: inside the class a plain is_administrator means this method,
  // which would call itself without end.
  return auth::is_administrator(user) || auth_manager_.get().check_permission(user.role, "can_manage_users");
}

bool scope_covers(const std::string& granted, const std::string& required) {
  auto split = [](const std::string& s) {
    auto colon = s.find(':');
    // A missing action becomes "*". As a grant, "notes" then covers any action; as a requirement,
    // it is met only by a grant whose action is "*" too. With several colons the first one splits.
    if (colon == std::string::npos) return std::pair<std::string, std::string>(s, "*");
    return std::pair<std::string, std::string>(s.substr(0, colon), s.substr(colon + 1));
  };
  auto [gr, ga] = split(granted);
  auto [rr, ra] = split(required);
  return (gr == "*" || gr == rr) && (ga == "*" || ga == ra);
}

CurrentUser Authenticator::require_scope(http::Request& req, const std::string& scope) const {
  CurrentUser u = get_current_user(req);
  if (u.is_admin) return u;
  if ((!u.scopes || u.scopes->empty()) && !u.user_id.empty()) return u;
  if (u.scopes)
    for (const auto& g : *u.scopes)
      if (scope_covers(g, scope)) return u;
  throw http::HttpError(403, "Missing required scope: " + scope);
}

tenant::Tenant Authenticator::tenant_of(const CurrentUser& user) const {
  // A local instance has a single tenant, whoever asks. On a self-hosted one a caller without an
  // organisation becomes nobody() and does not fall back to the local tenant.
  if (!mode_.self_host()) return tenant::Tenant::local();
  if (!user.org_id || user.org_id->empty()) return tenant::Tenant::nobody();
  return tenant::Tenant::organisation(*user.org_id);
}

tenant::Tenant Authenticator::tenant(http::Request& req) const {
  if (auto it = req.ctx.find(kTenantKey); it != req.ctx.end()) return std::any_cast<tenant::Tenant>(it->second);
  // In local mode the credentials are not touched, so this works without a caller; in self-host
  // mode a missing or unusable one ends in a 401. The result is kept for later calls on the
  // request.
  tenant::Tenant t = mode_.self_host() ? tenant_of(get_current_user(req)) : tenant::Tenant::local();
  req.ctx[kTenantKey] = t;
  return t;
}

tenant::Tenant Authenticator::organisation_tenant(http::Request& req) const {
  return organisation_tenant_of(get_current_user(req));
}

// Unlike tenant_of, this ignores the instance mode: a local caller without an organisation gets
// nobody() here, not the local tenant.
tenant::Tenant Authenticator::organisation_tenant_of(const CurrentUser& user) const {
  if (!user.org_id || user.org_id->empty()) return tenant::Tenant::nobody();
  return tenant::Tenant::organisation(*user.org_id);
}

// Takes the organisation from a stored row, for use where the owner of the data counts and not the
// caller of a request.
tenant::Tenant Authenticator::tenant_of_owner(const json& row) const {
  if (!mode_.self_host()) return tenant::Tenant::local();
  std::string org = accounts::text(row, "org_id");
  if (org.empty()) return tenant::Tenant::nobody();
  return tenant::Tenant::organisation(org);
}

CurrentUser Authenticator::signed_in_for(http::Request& req, const http::Route& route) const {
  // A route text replaces both standard 401 texts, for a missing credential as well as for an
  // unusable one; that is why the optional form is used below.
  if (route.sign_in_refusal.empty()) return get_current_user(req);
  std::optional<CurrentUser> user = get_optional_current_user(req);
  if (!user) throw http::HttpError(401, route.sign_in_refusal);
  return *user;
}

void Authenticator::admit(http::Request& req, const http::Route& route) const {
  using http::Scope;
  bool self_host = mode_.self_host();
  switch (route.access) {
    // Nothing is resolved for these two, so a handler that wants to know its caller has to ask for
    // it.
    case Scope::Open:
    case Scope::SignInOptional: return;
    // The returned caller is not needed. The call matters for its exception and for the caller it
    // leaves in the request.
    case Scope::SignedIn: get_current_user(req); return;
    case Scope::Read: require_read(req); return;
    case Scope::Write: require_write(req); return;
    case Scope::Admin: require_admin(req); return;
    case Scope::SelfHostSignedIn:
      if (self_host) signed_in_for(req, route);
      return;
    case Scope::SelfHostAdmin:
      if (!self_host) return;
      if (route.permission_refusal.empty()) {
        // Run first so that a missing caller gets the text of the route; require_admin would
        // answer with the standard one.
        if (!route.sign_in_refusal.empty()) signed_in_for(req, route);
        require_admin(req);
        return;
      }
      // The method is meant here, which also asks the role table, so a role such as "steward" that
      // is granted can_manage_users there is admitted.
      if (CurrentUser u = signed_in_for(req, route); !is_administrator(u))
        throw http::HttpError(403, route.permission_refusal);
      return;
    case Scope::SelfHostMember: {
      // A self-host caller of an organisation: 401 "Sign in required." without a caller, and the
      // tenant's 401 "Could not resolve organization membership" without an organisation.
      if (!self_host) return;
      // Asked before tenant(), which would throw its own text for a missing caller.
      if (!get_optional_current_user(req)) throw http::HttpError(401, "Sign in required.");
      tenant(req).require_org();
      return;
    }
    case Scope::SelfHostOperator: {
      if (!self_host) return;
      // The optional form makes a missing caller and one without the rights get the same 403. The
      // check below uses the record alone, so a role that is an administrator only through the
      // role table is refused.
      auto user = get_optional_current_user(req);
      if (user && auth::is_administrator(*user)) return;
      throw http::HttpError(403, "Administrator access is required");
    }
    case Scope::LocalOnly:
      if (self_host) throw http::HttpError(403, route.refusal);
      return;
  }
}

std::function<void(http::Request&, const http::Route&)> Authenticator::access_guard() const {
  // The function holds a plain pointer to this object, so the Authenticator must outlive whatever
  // keeps the guard.
  return [this](http::Request& req, const http::Route& route) { admit(req, route); };
}

// Replaces any earlier resolver. Requests that have already copied the old one finish with it, and
// an empty resolver switches the lookup off.
void Authenticator::register_app_user_resolver(UserIdResolver resolver) {
  std::lock_guard<std::mutex> lock(resolver_mu_);
  resolver_ = std::move(resolver);
}

}  // namespace zom::auth
