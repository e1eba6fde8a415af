// Account rows: lookups, the user-name rule, roles, organisations and token issue.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "db/adapter.h"
#include "db/main_database.h"
#include "db/tables.h"

namespace zom::auth::accounts {

using json = nlohmann::ordered_json;

// A boolean column as stored by any of the databases (true/false, 1/0, "t"/"true"/"1").
bool truthy(const json& v);
// The account's user_metadata as an object (empty object when null or not an object).
json metadata(const json& user);
std::string text(const json& row, const char* column);
// True for the local identity (user_metadata.system exactly true).
bool is_system_account(const json& user);
// False when is_active is false or deleted_at is set.
bool is_usable(const json& user);

std::optional<json> find_by_id(db::Session& s, const std::string& id);
std::optional<json> find_by_username(db::Session& s, const std::string& username);     // exact
std::optional<json> find_by_username_ci(db::Session& s, const std::string& username);  // any letter case
std::optional<json> find_by_email_ci(db::Session& s, const std::string& email);        // any letter case
// E-mail address first, then user name, both case-insensitive; the identifier is trimmed.
std::optional<json> find_by_identifier(db::Session& s, const std::string& identifier);
bool any_account(db::Session& s);
// Accounts that are not system accounts (soft-deleted rows count).
long long count_real_users(db::Session& s);

// Lower case, a-z and 0-9 only; `fallback` when nothing is left.
std::string normalize_username(const std::string& base, const std::string& fallback);
// The normalised base, or it followed by 2, 3, ... until no account has exactly that name.
std::string unique_username(db::Session& s, const std::string& base, const std::string& fallback);

// "admin", "owner" or "developer" from the metadata hint, else "admin"/"agent" by is_admin.
std::string token_role(const json& user);
// "admin", "owner", "standard" or "developer" from the hint, else "admin"/"standard" by is_admin.
std::string display_role(const json& user);

// org_id of the account's first membership whose deleted_at is null.
std::optional<std::string> first_org_id(db::Session& s, const std::string& user_id);

// Adds a one-member organisation with this id, owned by the account (not committed).
void create_organization(db::Session& s, db::Dialect d, const std::string& org_id, const std::string& user_id,
                         const std::string& name, const std::string& slug);

struct IssuedToken {
  std::string access_token;
  long long expires_in = 0;  // seconds
};
// Signs a sign-in token for the account with the configured lifetime.
IssuedToken issue_token(db::Session& s, const json& user);

// The main adapter and its dialect; HttpError 503 "Database not initialized" before start-up opened it.
struct Db {
  std::shared_ptr<db::Adapter> adapter;
  db::Dialect dialect;
  std::unique_ptr<db::Session> session() const { return adapter->get_session(); }
};
Db require_db(const db::MainDatabase& database);

}  // namespace zom::auth::accounts
