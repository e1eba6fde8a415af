/*
 * Works on account and organisation rows held as JSON: finds them, judges whether they are usable,
 * picks free user names, derives roles and issues tokens. Callers pass in an open session and no
 * commit is made here, so inserts last only if the caller commits them. The lookups return whole
 * rows, which the usability and role functions then read without another query. Token issue joins
 * the pieces: role and version from the row, permissions from AuthManager, and the organisation
 * from the membership table.
 */
#include "auth/accounts.h"

#include "auth/auth_manager.h"
#include "base/json_access.h"
#include "base/strings.h"
#include "http/http_error.h"

namespace zom::auth::accounts {

namespace {

std::optional<json> first_row(const json& rows) {
  // Returns a copy of the row, so it outlives the result set.
  if (rows.is_array() && !rows.empty()) return rows[0];
  return std::nullopt;
}

std::string hint_of(const json& user) {
  json meta = metadata(user);
  // app_role wins over role, and a null or blank value falls through to the next key: {"app_role":
  // " ", "role": "Owner"} gives "owner".
  for (const char* key : {"app_role", "role"}) {
    auto it = meta.find(key);
    if (it == meta.end() || it->is_null()) continue;
    std::string v = json_access::as_text(*it);
    v = str::lower(str::trim(v));
    if (!v.empty()) return v;
  }
  return "";
}

}  // namespace

bool truthy(const json& v) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) {
    std::string s = str::lower(str::trim(v.get<std::string>()));
    return s == "1" || s == "t" || s == "true" || s == "yes" || s == "on";
  }
  // Null, arrays and objects count as false, so a null column never grants anything.
  return false;
}

json metadata(const json& user) {
  auto it = user.find("user_metadata");
  if (it == user.end()) return json::object();
  json m = db::json_column(*it);
  // Anything but an object becomes an empty one, so callers can use find() without checking the
  // type first.
  return m.is_object() ? m : json::object();
}

std::string text(const json& row, const char* column) { return json_access::written_text(row, column); }

bool is_system_account(const json& user) {
  json meta = metadata(user);
  auto it = meta.find("system");
  // Stricter than truthy(): 1 or the text "true" does not make a system account.
  return it != meta.end() && it->is_boolean() && it->get<bool>();
}

bool is_usable(const json& user) {
  auto active = user.find("is_active");
  // A missing or null is_active counts as active; only a value that is present and not truthy
  // shuts the account out.
  if (active != user.end() && !active->is_null() && !truthy(*active)) return false;
  auto deleted = user.find("deleted_at");
  // An empty text in deleted_at means not deleted, the same as null.
  return deleted == user.end() || deleted->is_null() || (deleted->is_string() && deleted->get<std::string>().empty());
}

std::optional<json> find_by_id(db::Session& s, const std::string& id) {
  return first_row(s.query("SELECT * FROM users WHERE id = :id", {{"id", id}}));
}

std::optional<json> find_by_username(db::Session& s, const std::string& username) {
  // MariaDB compares text ignoring case by default: keep only the byte-exact match.
  for (const auto& row : s.query("SELECT * FROM users WHERE username = :u", {{"u", username}}))
    if (text(row, "username") == username) return row;
  return std::nullopt;
}

json find_all_by_username_ci(db::Session& s, const std::string& username) {
  // Ties on created_at are settled by id, so the first row is the same on each call.
  return s.query("SELECT * FROM users WHERE lower(username) = :u ORDER BY created_at, id",
                 {{"u", str::lower(username)}});
}

std::optional<json> find_by_email_ci(db::Session& s, const std::string& email) {
  return first_row(
      s.query("SELECT * FROM users WHERE lower(email) = :e ORDER BY created_at, id", {{"e", str::lower(email)}}));
}

std::optional<json> find_by_identifier(db::Session& s, const std::string& identifier) {
  std::string id = str::trim(identifier);
  if (id.empty()) return std::nullopt;
  // The e-mail goes first: if the text is one account's address and another's user name, the
  // address wins. Next comes the exact name, so with both "Ann" and "ann" stored, "ann" finds its
  // own row and "ANN" gets the older one.
  if (auto u = find_by_email_ci(s, id)) return u;
  if (auto u = find_by_username(s, id)) return u;
  return first_row(find_all_by_username_ci(s, id));
}

bool any_account(db::Session& s) { return !s.query("SELECT id FROM users LIMIT 1").empty(); }

long long count_real_users(db::Session& s) {
  long long n = 0;
  // The system flag sits inside the metadata JSON, so each row is fetched and judged in code; the
  // cost grows with the number of accounts.
  for (const auto& row : s.query("SELECT user_metadata FROM users"))
    if (!is_system_account(row)) ++n;
  return n;
}

std::string normalize_username(const std::string& base, const std::string& fallback) {
  std::string out;
  // Other bytes are dropped, not replaced: "Ann.Lee-7" becomes "annlee7". The fallback is returned
  // as given, without this filter.
  for (char c : str::lower(base))
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
  return out.empty() ? fallback : out;
}

LocalName local_name_rule(bool self_host) { return self_host ? LocalName::kOrdinary : LocalName::kKept; }

bool is_reserved_username(const std::string& username, LocalName rule) {
  return rule == LocalName::kKept && str::lower(str::trim(username)) == "local";
}

bool username_taken(db::Session& s, const std::string& username, LocalName rule) {
  // The reserved name is tested first, which spares the query.
  return is_reserved_username(username, rule) || !find_all_by_username_ci(s, username).empty();
}

void require_free_username(db::Session& s, const std::string& username, LocalName rule) {
  if (username_taken(s, username, rule)) throw http::HttpError(400, "Username already exists");
}

std::string unique_username(db::Session& s, const std::string& base, const std::string& fallback, LocalName rule) {
  std::string name = normalize_username(base, fallback);
  if (!username_taken(s, name, rule)) return name;
  // The plain name counts as the first, so numbering starts at 2: with "ann" and "ann2" taken the
  // result is "ann3". Under kKept a base of "Local" gives "local2" at the earliest.
  for (int n = 2;; ++n) {
    std::string candidate = name + std::to_string(n);
    if (!username_taken(s, candidate, rule)) return candidate;
  }
}

std::string token_role(const json& user) {
  std::string hint = hint_of(user);
  // The hint beats is_admin, so "owner" stays "owner" even when is_admin is 0. "standard" is not
  // accepted here, unlike in display_role, and leaves the choice to is_admin.
  if (hint == "admin" || hint == "owner" || hint == "developer") return hint;
  return truthy(user.value("is_admin", json(false))) ? "admin" : "agent";
}

std::string display_role(const json& user) {
  std::string hint = hint_of(user);
  if (hint == "admin" || hint == "owner" || hint == "standard" || hint == "developer") return hint;
  return truthy(user.value("is_admin", json(false))) ? "admin" : "standard";
}

std::optional<std::string> first_org_id(db::Session& s, const std::string& user_id) {
  json rows = s.query(
      "SELECT org_id FROM organization_members WHERE user_id = :u AND deleted_at IS NULL ORDER BY created_at, id",
      {{"u", user_id}});
  // Rows with an empty org_id are passed over, which is why the query does not stop at one row.
  for (const auto& r : rows) {
    std::string org = text(r, "org_id");
    if (!org.empty()) return org;
  }
  return std::nullopt;
}

bool is_member(db::Session& s, const std::string& user_id, const std::string& org_id) {
  return !s.query("SELECT id FROM organization_members WHERE user_id = :u AND org_id = :o AND deleted_at IS NULL",
                  {{"u", user_id}, {"o", org_id}})
              .empty();
}

void create_organization(db::Session& s, db::Dialect d, const std::string& org_id, const std::string& user_id,
                         const std::string& name, const std::string& slug) {
  // The organisation goes in before the membership that names it. Both use the caller's session,
  // so one commit should cover the pair.
  db::insert_row(s, d, "organizations",
                 {{"id", org_id}, {"name", name}, {"slug", slug}, {"plan", "free"}, {"is_active", true}});
  db::insert_row(s, d, "organization_members",
                 {{"id", db::new_uuid()}, {"org_id", org_id}, {"user_id", user_id}, {"org_role", "owner"}});
}

IssuedToken issue_token(const AuthManager& am, db::Session& s, const json& user) {
  return issue_token(am, user, first_org_id(s, text(user, "id")));
}

IssuedToken issue_token(const AuthManager& am, const json& user, const std::optional<std::string>& org) {
  std::string role = token_role(user);
  std::string user_id = text(user, "id");
  long long version = 1;
  // value() returns a temporary, and binding it to a const reference keeps it alive to the end of
  // the function.
  const json& ver = user.value("token_version", json());
  if (ver.is_number_integer()) version = ver.get<long long>();
  else if (ver.is_string()) {
    // The version may arrive as text: "7" gives 7. stoll throws on text without leading digits or
    // out of range, and the version then stays 1.
    try {
      version = std::stoll(ver.get<std::string>());
    } catch (...) {
    }
  }
  // The permissions are copied into the token now, so a later change to the role table does not
  // alter tokens already issued.
  json claims = {{"sub", text(user, "username")},
                 {"user_id", user_id},
                 {"org_id", org ? json(*org) : json(nullptr)},
                 {"role", role},
                 {"permissions", am.get_user_permissions(role)},
                 {"ver", version}};
  // Minutes become seconds, 30 giving 1800; the same figure sets the token's expiry and the
  // reported expires_in.
  long long lifetime = am.access_token_expire_minutes() * 60;
  return {am.create_access_token(std::move(claims), lifetime), lifetime};
}

Db require_db(const db::MainDatabase& database) {
  auto adapter = database.require();
  // The shared pointer in Db keeps the adapter alive for as long as the caller holds the result.
  return Db{adapter, db::dialect_of(adapter->type())};
}

}  // namespace zom::auth::accounts
