// Account rows: lookups, the user-name rule, roles, organisations and token issue.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <string>

#include "db/adapter.h"
#include "db/main_database.h"
#include "db/tables.h"

namespace zom::auth {
class AuthManager;
}

namespace zom::auth::accounts {

using json = nlohmann::ordered_json;

// A boolean column as stored by any of the databases (true/false, 1/0, "t"/"true"/"1").
bool truthy(const json& v);
// The account's user_metadata as an object (empty object when null or not an object).
json metadata(const json& user);
// A column as text (json_access::written_text): "" when missing or null, numbers in JSON notation.
std::string text(const json& row, const char* column);
// True for the local identity (user_metadata.system exactly true).
bool is_system_account(const json& user);
// False when is_active is false or deleted_at is set.
bool is_usable(const json& user);

std::optional<json> find_by_id(db::Session& s, const std::string& id);
// Exactly this user name, compared byte for byte whatever the database's collation.
std::optional<json> find_by_username(db::Session& s, const std::string& username);
// Every account whose user name equals this one in any letter case, oldest first. Names are unique
// ignoring case for every account made today, but older databases may hold names that differ only
// in case: callers never pick one of several by name alone.
json find_all_by_username_ci(db::Session& s, const std::string& username);
std::optional<json> find_by_email_ci(db::Session& s, const std::string& email);  // any letter case
// For sign-in: the e-mail address (any letter case), else exactly the user name, else the user name
// in any letter case; the identifier is trimmed. The password check decides between lookalikes.
std::optional<json> find_by_identifier(db::Session& s, const std::string& identifier);
bool any_account(db::Session& s);
// Accounts that are not system accounts (soft-deleted rows count).
long long count_real_users(db::Session& s);

// Whether the local identity's name is kept free of callers' choices: in local mode, where the local
// identity is made ("local" in any letter case); a self-hosted instance makes none, so there the
// name is an ordinary one (an account holding it is still taken).
enum class LocalName { kKept, kOrdinary };
LocalName local_name_rule(bool self_host);
bool is_reserved_username(const std::string& username, LocalName rule);
// True when the name is reserved or an account holds it in any letter case.
bool username_taken(db::Session& s, const std::string& username, LocalName rule);
// HttpError 400 "Username already exists" unless the name is free (see username_taken). Every route
// that sets a user name a caller chose (sign-up, rename, an administrator's create) calls it.
void require_free_username(db::Session& s, const std::string& username, LocalName rule);

// Lower case, a-z and 0-9 only; `fallback` when nothing is left.
std::string normalize_username(const std::string& base, const std::string& fallback);
// The normalised base, or it followed by 2, 3, ... until the name is free (username_taken). The local
// identity itself is named under LocalName::kOrdinary.
std::string unique_username(db::Session& s, const std::string& base, const std::string& fallback, LocalName rule);

// "admin", "owner" or "developer" from the metadata hint, else "admin"/"agent" by is_admin.
std::string token_role(const json& user);
// "admin", "owner", "standard" or "developer" from the hint, else "admin"/"standard" by is_admin.
std::string display_role(const json& user);

// org_id of the account's first membership whose deleted_at is null.
std::optional<std::string> first_org_id(db::Session& s, const std::string& user_id);
// Whether the account has a membership of the organisation whose deleted_at is null.
bool is_member(db::Session& s, const std::string& user_id, const std::string& org_id);

// Adds a one-member organisation with this id, owned by the account (not committed).
void create_organization(db::Session& s, db::Dialect d, const std::string& org_id, const std::string& user_id,
                         const std::string& name, const std::string& slug);

struct IssuedToken {
  std::string access_token;
  long long expires_in = 0;  // seconds
};
// Signs a sign-in token for the account with the configured lifetime.
IssuedToken issue_token(const AuthManager& am, db::Session& s, const json& user);
// The same for an account whose first organisation is known (first_org_id): signs outside any session.
IssuedToken issue_token(const AuthManager& am, const json& user, const std::optional<std::string>& org);

// The main adapter and its dialect; db::DatabaseNotOpen (503 "Database not initialized") before start-up opened it.
struct Db {
  std::shared_ptr<db::Adapter> adapter;
  db::Dialect dialect;
  std::unique_ptr<db::Session> session() const { return adapter->get_session(); }
  std::unique_ptr<db::Session> read_session() const { return adapter->get_read_session(); }
};
Db require_db(const db::MainDatabase& database);

}  // namespace zom::auth::accounts
