/*
 * Serves the account routes under /auth: sign-up, sign-in and sign-out, e-mail verification,
 * password and profile changes, and links between accounts. add_routes() binds each handler to its
 * path, schema and body limit. A typical handler finds the caller's row by account id, does slow
 * work such as password hashing outside any database session, then writes and commits in a short
 * one. Handlers that sign somebody in or show a profile issue a token from the row and add the
 * merged profile. Expected refusals are thrown as HttpError, while other failures are logged and
 * answered with a fixed text.
 */
#include "features/accounts/routes.h"

#include <chrono>

#include "auth/accounts.h"
#include "auth/auth_manager.h"
#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "auth/passwords.h"
#include "base/config.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "features/accounts/profile.h"
#include "features/accounts/requests.h"
#include "features/accounts/verification_mail.h"
#include "http/attempt_throttle.h"
#include "http/http_error.h"
#include "platform/app_paths.h"

#ifndef TESSARYN_DEVELOPER_KEY_SHA256
#define TESSARYN_DEVELOPER_KEY_SHA256 ""
#endif

namespace zom::accounts {

namespace ja = json_access;

using namespace auth;

using http::HttpError;
using http::Request;
using http::Response;
using json = nlohmann::ordered_json;
namespace acc = auth::accounts;

namespace {

constexpr const char* kPendingApproval =
    "Your account is pending administrator approval. You will be able to sign in after an admin approves it.";
constexpr const char* kNotVerified =
    "Email not verified. Please check your email and verify your account before logging in.";

auto& logger() { return log::named<"zom.auth">(); }

bool https_public_url(const Services& s) { return str::starts_with(str::lower(s.env.public_url), "https://"); }

// Without a token the members `access_token` and `expires_in` are still present, as null; sign-up
// answers this way because it does not sign the new account in.
json auth_response(const json& message, const std::optional<acc::IssuedToken>& token = std::nullopt,
                   const json& user = nullptr) {
  return json{{"success", true},        {"access_token", token ? json(token->access_token) : json(nullptr)},
              {"token_type", "bearer"}, {"expires_in", token ? json(token->expires_in) : json(nullptr)},
              {"user", user},           {"message", message}};
}

json basic(const std::string& message) { return json{{"success", true}, {"message", message}}; }

// Logs a failure with its type and masked text; the answer carries only the fixed message.
[[noreturn]] void fail(int status, const char* message, const std::exception& e) {
  logger()->error("{}: {}", message, redact::safe_error_message(e));
  throw HttpError(status, message);
}

// Runs a route body; HttpErrors pass, database failures and anything else become fixed 500 texts.
template <typename F>
auto guarded(const char* db_message, const char* other_message, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const HttpError&) {
    // Passed on unchanged, so a 401 or 409 thrown inside a body keeps its own status and message.
    throw;
  } catch (const http::ValidationError&) {
    throw;
  } catch (const db::DbError& e) {
    // DbError is itself a std::exception, so this handler has to stand before the general one or
    // its message would never be used.
    fail(500, db_message, e);
  } catch (const std::exception& e) {
    fail(500, other_message, e);
  }
}

bool developer_key_valid(const Services& s) {
  const std::string& key = s.env.developer_key;
  std::string expected = TESSARYN_DEVELOPER_KEY_SHA256;
  // A SHA-256 digest in hex is 64 characters long; with an expected value of any other length no
  // key is accepted.
  if (key.empty() || expected.size() != 64) return false;
  // The comparison takes the same time wherever the first difference lies, so timing does not show
  // how much of the digest matched.
  return constant_time_equals(sha256_hex(key), str::lower(expected));
}

std::string now_db() { return db::now_db(); }

// Local time plus a duration, in the stored form.
std::string local_db_time_after(std::chrono::seconds delta) {
  std::string s = local_time::iso(local_time::now_local() + delta);
  // The stored form has a space where ISO text has the "T". The text must contain a "T", since the
  // position found is used unchecked.
  s[s.find('T')] = ' ';
  return s;
}

// Returns names trimmed and in lower case, so callers must compare them with lowered names.
// Entries that are not text or are blank are skipped: ["Ada ", 5, ""] gives just "ada".
std::vector<std::string> linked_names(const json& meta) {
  std::vector<std::string> out;
  auto it = meta.find("linked");
  if (it == meta.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (!v.is_string()) continue;
    std::string name = str::lower(str::trim(v.get<std::string>()));
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// Empty metadata is stored as null rather than as an empty object.
json metadata_column(const json& meta) { return meta.empty() ? json(nullptr) : meta; }

// The caller's own account, by the account id its sign-in token carries (never by user name). Agent
// keys and configuration keys have no account of their own here: a key never yields a sign-in token.
std::optional<json> own_account(db::Session& s, const CurrentUser& u) {
  if (u.is_agent_key() || u.user_id.empty()) return std::nullopt;
  return acc::find_by_id(s, u.user_id);
}

// The caller's own account; 401 "Not authenticated" when none.
json caller_account(db::Session& s, const CurrentUser& u) {
  auto account = own_account(s, u);
  if (!account) throw HttpError(401, "Not authenticated");
  return *account;
}

// The account a linked name stands for: the one (in any letter case) whose own list links back to
// `me`, so that a lookalike name never leads to somebody else's account.
std::optional<json> linked_account(db::Session& s, const json& me, const std::string& name) {
  // Links are kept in lower case, so the caller's name is lowered before it is looked for in the
  // other lists.
  std::string my_name = str::lower(acc::text(me, "username"));
  for (const auto& other : acc::find_all_by_username_ci(s, name)) {
    // The caller's own row is passed over, so an account never counts as linked to itself.
    if (acc::text(other, "id") == acc::text(me, "id")) continue;
    for (const auto& back : linked_names(acc::metadata(other)))
      if (back == my_name) return other;
  }
  return std::nullopt;
}

// ---- sign-up ----

Response signup(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  json body = req.valid_body();
  std::string email = str::lower(ja::text(body, "email").value_or(""));
  // Declared outside the guarded body because the log line and the answer after it use what the
  // body found.
  std::string user_id, username;
  bool first = false, approved = false;
  const acc::LocalName names = acc::local_name_rule(services.instance_mode.self_host());
  // Hashed before the session: SQLite writers take turns, and the hash is the slow part of a sign-up.
  const std::string hashed = hash_password(ja::text(body, "password").value_or(""));
  guarded("Failed to create user", "Unexpected error", [&] {
    auto s = db.session();
    if (acc::find_by_email_ci(*s, email)) throw HttpError(400, "Email already registered");
    std::string requested = str::trim(ja::text(body, "username").value_or(""));
    if (requested.empty()) {
      username = acc::unique_username(*s, email.substr(0, email.find('@')), "user", names);
    } else {
      acc::require_free_username(*s, requested, names);
      username = requested;
    }
    // The very first real account becomes the administrator. The count must come before the
    // insert, or the new account would count itself.
    first = acc::count_real_users(*s) == 0;
    // On a self-hosted instance everyone after the first waits for approval; elsewhere accounts
    // are approved at once.
    approved = first || !services.instance_mode.self_host();
    json meta = json::object();
    std::string name = str::trim(ja::text(body, "name").value_or(""));
    if (!name.empty()) meta["name"] = name;
    // The developer key matters only for the first account, which becomes "developer" with a valid
    // key and "admin" without; later ones start as "technician".
    meta["role"] = first ? (developer_key_valid(services) ? "developer" : "admin") : "technician";
    user_id = db::new_uuid();
    // `email_verified` is stored as true, so login_attempt() does not hold these accounts back for
    // verification; `signup_approved` is what can still stop them.
    db::insert_row(*s, db.dialect, "users",
                   {{"id", user_id},
                    {"username", username},
                    {"email", email},
                    {"hashed_password", hashed},
                    {"is_active", true},
                    {"is_admin", first},
                    {"user_metadata", meta},
                    {"token_version", 1},
                    {"email_verified", true},
                    {"created_via_signup", true},
                    {"signup_approved", approved}});
    // The account, its organisation and its membership are one unit: an account without its
    // organisation could never use the organisation's routes, nor sign up again.
    std::string org_id = db::new_uuid();
    // The last argument joins the normalised user name and the first eight characters of the
    // organisation id, such as "ada-1a2b3c4d", so organisations of similar names stay apart.
    acc::create_organization(*s, db.dialect, org_id, user_id, username + "'s Organization",
                             acc::normalize_username(username, "user") + "-" + org_id.substr(0, 8));
    s->commit();
  });
  logger()->info("User signed up: {} (first administrator: {}, approved: {})", username, first, approved);
  // The account's folder and database appear on its first use that writes, not here: a sign-up
  // that is never approved or never used leaves nothing on disk and holds no open database.

  std::string message = first ? "First administrator account created. Sign in with your email and password."
                        : approved
                            ? "Account created. You can now sign in."
                            : "Account created. An administrator must approve your account before you can sign in.";
  return Response::json_body(auth_response(message));
}

// ---- sign-in ----

Response login_attempt(Services& services, const acc::Db& db, const std::string& identifier,
                       const std::string& password) {
  // Row and organisation are copied out of the read session, because everything after it works
  // without that session.
  std::optional<json> user;
  std::optional<std::string> org;
  {
    auto read = db.read_session();
    user = acc::find_by_identifier(*read, identifier);
    if (user) org = acc::first_org_id(*read, acc::text(*user, "id"));
  }  // the read ends here: checking the password (the slow part) holds no database turn
  if (!user || !verify_password(password, acc::text(*user, "hashed_password")))
    throw HttpError(401, "Invalid credentials");
  // Disabled and removed accounts cannot sign in; told apart from nothing else.
  if (!acc::is_usable(*user)) throw HttpError(401, "Invalid credentials");
  // These gates apply only to accounts made by sign-up. They come after the password check, so
  // only someone who knows the password learns that an account is pending.
  if (acc::truthy(user->value("created_via_signup", json(false)))) {
    // A missing or null approval lets the account in; only a value that is present and not truthy
    // answers 403.
    const json& approved = user->value("signup_approved", json(true));
    if (!approved.is_null() && !acc::truthy(approved)) throw HttpError(403, kPendingApproval);
    // Unlike approval, a missing `email_verified` counts as false and stops the sign-in.
    if (!acc::truthy(user->value("email_verified", json(false)))) throw HttpError(403, kNotVerified);
  }
  std::string user_id = acc::text(*user, "id");
  {
    // The sign-in time is written in a short session of its own, only once all checks have passed,
    // so refused attempts write nothing here.
    auto s = db.session();
    s->execute("UPDATE users SET last_login = :t WHERE id = :id", {{"t", now_db()}, {"id", user_id}});
    s->commit();
  }
  auto token = acc::issue_token(services.auth_manager.get(), *user, org);
  logger()->info("User signed in: {}", acc::text(*user, "username"));
  Response res = Response::json_body(auth_response(nullptr, token, profile::user_profile(services, *user)));
  // The cookie gets the lifetime of the token it carries, so the browser drops it when the token
  // runs out.
  res.set_header("Set-Cookie", session_cookie(services, token.access_token, token.expires_in));
  return res;
}

// Recognises the message by its wording: SQLite says "no such column", PostgreSQL "does not
// exist". PostgreSQL uses the same words for a missing table, so that case matches as well.
bool missing_column_error(const std::string& text) {
  std::string t = str::lower(text);
  return t.find("no such column") != std::string::npos || t.find("does not exist") != std::string::npos;
}

Response login(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  // The raw body is read first because an alias has to be copied into `identifier` before the
  // schema is applied; valid_body() would come too late for that.
  json raw = req.json_body();
  if (raw.is_object()) {
    auto id = raw.find("identifier");
    // Absent, null and blank all count as not given. Any other value, even one of the wrong type,
    // is left for the schema to judge.
    bool empty_id = id == raw.end() || id->is_null() || (id->is_string() && str::trim(id->get<std::string>()).empty());
    // The name the account signed up with serves too: "username", or "email" as sign-up takes it.
    for (const char* alias : {"username", "email"}) {
      auto name = raw.find(alias);
      if (empty_id && name != raw.end() && name->is_string()) {
        raw["identifier"] = *name;
        empty_id = false;
      }
    }
  }
  // The schema is taken from the matched route, so this handler works only on a route registered
  // with a body schema, as add_routes() does for /login.
  json body = req.route->body_schema->validate(raw);
  // The schema lets `identifier` be null, so a request that gave no name at all is refused here.
  if (!body["identifier"].is_string()) throw http::ValidationError("identifier", "Field required");
  std::string identifier = body["identifier"].get<std::string>();
  std::string password = ja::text(body, "password").value_or("");
  try {
    return login_attempt(services, db, identifier, password);
  } catch (const HttpError&) {
    throw;
  } catch (const db::DbError& e) {
    // Only a missing column earns a second try; any other database failure is answered at once.
    if (!missing_column_error(e.what())) fail(500, "Database error", e);
    logger()->warn("Database columns missing - may need migration. Error: {}", redact::safe_error_message(e));
    try {
      // login_attempt() opens its own sessions, so the second try starts afresh with nothing left
      // over from the failed one. There is no third.
      return login_attempt(services, db, identifier, password);
    } catch (const HttpError&) {
      throw;
    } catch (const std::exception& e2) {
      fail(500, "Database migration may be needed. Please contact support.", e2);
    }
  } catch (const std::exception& e) {
    fail(500, "Unexpected error", e);
  }
}

// The caller is not looked up, so signing out also succeeds when the session has already expired.
Response logout(Services& services, Request&) {
  Response res = Response::json_body(basic("Logout successful"));
  res.set_header("Set-Cookie", expired_session_cookie(services));
  return res;
}

// ---- e-mail verification ----

Response verify_email(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  json body = req.valid_body();
  std::string token = ja::text(body, "token").value_or("");
  return guarded("Failed to verify email", "Unexpected error", [&] {
    auto s = db.session();
    // An empty token is never looked up; it gives no rows and is answered like an unknown one.
    json rows =
        token.empty() ? json::array() : s->query("SELECT * FROM users WHERE verification_token = :t", {{"t", token}});
    if (rows.empty()) throw HttpError(400, "Invalid verification token");
    const json& user = rows[0];
    // An account that is already verified is answered before the expiry check, so an old token on
    // it does no harm and nothing is written.
    if (acc::truthy(user.value("email_verified", json(false))))
      return Response::json_body(basic("Email already verified"));
    std::string expires = acc::text(user, "verification_token_expires");
    // A row without an expiry has a token that does not run out. Both times are local, matching
    // how local_db_time_after() stored the expiry.
    if (!expires.empty() && local_time::parse_local_datetime(expires) < local_time::now_local())
      throw HttpError(400, "Verification token has expired");
    // Clearing the token along with setting the flag makes it usable once: a second request with
    // it finds no row and gets 400.
    s->execute(
        "UPDATE users SET email_verified = :v, verification_token = NULL, verification_token_expires = NULL, "
        "updated_at = :t WHERE id = :id",
        {{"v", true}, {"t", now_db()}, {"id", acc::text(user, "id")}});
    s->commit();
    logger()->info("Email verified for {}", acc::text(user, "username"));
    return Response::json_body(basic("Email verified successfully. You can now log in."));
  });
}

Response resend_verification(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  json body = req.valid_body();
  std::string email = str::lower(ja::text(body, "email").value_or(""));
  return guarded("Failed to resend verification email", "Unexpected error", [&] {
    std::string token;
    {
      auto s = db.session();
      auto user = acc::find_by_email_ci(*s, email);
      if (!user) return Response::json_body(basic("If the email exists, a verification link has been sent."));
      if (acc::truthy(user->value("email_verified", json(false))))
        return Response::json_body(basic("Email already verified"));
      // The new token overwrites the stored one, so a link from an earlier message stops matching.
      token = token_urlsafe(32);
      s->execute(
          "UPDATE users SET verification_token = :tok, verification_token_expires = :exp, updated_at = :t "
          "WHERE id = :id",
          {{"tok", token},
           {"exp", local_db_time_after(std::chrono::hours(24 * 7))},
           {"t", now_db()},
           {"id", acc::text(*user, "id")}});
      // The token is committed and the session closed before the mail goes out, so a slow mail
      // server holds no database turn and the link works as soon as it arrives.
      s->commit();
    }
    try {
      mail::send_verification_email(mail::settings_from(services.env), email, token);
    } catch (const std::exception& e) {
      logger()->error("Failed to send verification email: {}", redact::safe_error_message(e));
    }
    return Response::json_body(basic("Verification email sent. Please check your inbox."));
  });
}

// ---- password ----

Response change_password(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  json body = req.valid_body();
  if (str::trim(u.username).empty()) throw HttpError(401, "Unauthorized");
  std::string current = ja::text(body, "current_password").value_or("");
  std::string next = ja::text(body, "new_password").value_or("");
  // Compared as plain text before any hashing, so a pointless change costs no slow work.
  if (current == next) throw HttpError(400, "New password must be different from current password");
  return guarded("Failed to change password", "Unexpected error", [&] {
    std::optional<json> user;
    {
      auto read = db.read_session();
      user = own_account(*read, u);
    }  // checking and hashing the passwords (the slow part) hold no database turn
    if (!user) throw HttpError(404, "User not found");
    const std::string old_hash = acc::text(*user, "hashed_password");
    if (!verify_password(current, old_hash)) throw HttpError(401, "Current password is incorrect");
    // The stored version may be a number or text. "7" is read as 7 and stored as 8; text that is
    // not wholly a number, such as "7a", leaves the starting value 1.
    long long version = 1;
    const json& v = user->value("token_version", json());
    if (v.is_number_integer()) version = v.get<long long>();
    else if (v.is_string()) {
      try {
        size_t pos = 0;
        std::string t = str::trim(v.get<std::string>());
        long long n = std::stoll(t, &pos);
        // stoll() stops at the first character that is no digit, so the end position shows whether
        // the whole text was read. Text without a number, or one too large, throws and is ignored.
        if (pos == t.size()) version = n;
      } catch (...) {
      }
    }
    const std::string new_hash = hash_password(next);
    std::string now = now_db();
    auto s = db.session();
    // Only over the password that was checked: a change made meanwhile makes `current` wrong.
    long long changed = s->execute(
        "UPDATE users SET hashed_password = :h, token_version = :v, password_changed_at = :t, updated_at = :t "
        "WHERE id = :id AND hashed_password = :old",
        {{"h", new_hash}, {"v", version + 1}, {"t", now}, {"id", acc::text(*user, "id")}, {"old", old_hash}});
    // No row matched, because the password changed or the account went away after the check; the
    // throw comes before the commit.
    if (changed == 0) throw HttpError(401, "Current password is incorrect");
    s->commit();
    logger()->info("Password changed for {}", u.username);
    return Response::json_body(basic("Password updated successfully"));
  });
}

// ---- profile ----

Response read_profile(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  if (str::trim(u.username).empty()) throw HttpError(401, "Not authenticated");
  return guarded("Unable to load profile", "Unable to load profile", [&] {
    std::optional<json> user;
    std::optional<std::string> org;
    // The sign-in has sometimes loaded the row already; using it saves a second read, and the
    // organisation then comes from the same source.
    if (u.account) {  // read by the sign-in of this very request
      user = *u.account;
      org = u.org_id;
    } else {
      auto s = db.read_session();
      user = own_account(*s, u);
      if (!user) throw HttpError(404, "User not found");
      org = acc::first_org_id(*s, acc::text(*user, "id"));
    }  // signing and the settings file are read after the session
    // Each profile read hands out a fresh token in the body; the session cookie is not renewed
    // here.
    auto token = acc::issue_token(services.auth_manager.get(), *user, org);
    return Response::json_body(auth_response(nullptr, token, profile::user_profile(services, *user)));
  });
}

// Counts characters rather than bytes by skipping UTF-8 continuation bytes: "Zoë" is four bytes
// and counts as three.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The new user name and e-mail address of the account, each checked as free.
json name_and_email_changes(Services& services, db::Session& s, const json& user, const json& body) {
  // Holds only the columns that really change, so an empty object means that neither the name nor
  // the address does.
  json changes = json::object();
  // Reading a const json with [] needs the member to exist, so `body` must carry `username` and
  // `email`, with null where the request gave none.
  if (body["username"].is_string()) {
    std::string wanted = body["username"].get<std::string>();
    // A new spelling that differs only in letter case is not taken as a change. This also keeps
    // the caller's own row from being reported as a taken name.
    if (str::lower(wanted) != str::lower(acc::text(user, "username"))) {
      acc::require_free_username(s, wanted, acc::local_name_rule(services.instance_mode.self_host()));
      // The user key of the storage folder is the account id: a new user name moves nothing.
      changes["username"] = wanted;
    }
  }
  if (body["email"].is_string()) {
    std::string email = str::lower(body["email"].get<std::string>());
    if (email != acc::text(user, "email")) {
      auto other = acc::find_by_email_ci(s, email);
      // The row found may be the caller's own, when its stored address differs only in letter
      // case; that is no conflict.
      if (other && acc::text(*other, "id") != acc::text(user, "id")) throw HttpError(409, "Email already exists");
      changes["email"] = email;
    }
  }
  return changes;
}

// The shown name, the custom display name and the avatar into the account's metadata: a blank value
// removes the member; the last two only when the request names them at all (`raw`).
void apply_profile_fields(json& meta, const json& body, const json& raw) {
  // Null and absent both leave the name alone here; only a blank text removes it.
  if (body["name"].is_string()) {
    std::string name = str::trim(body["name"].get<std::string>());
    if (!name.empty()) {
      // Both keys are written and erased together, because user_profile() tries one after the
      // other and a leftover would go on being shown.
      meta["name"] = name;
      meta["display_name"] = name;
    } else {
      meta.erase("name");
      meta.erase("display_name");
    }
  }
  // The raw body is asked because a validated null cannot tell "not sent" from "clear it". Sent as
  // null, the custom name is removed.
  if (raw.is_object() && raw.contains("custom_display_name")) {
    const json& v = body["custom_display_name"];
    std::string custom = v.is_string() ? str::trim(v.get<std::string>()) : "";
    // The limit is checked after trimming, so blanks around the name do not count towards the 120.
    // A throw here is harmless: `meta` is the caller's copy and is not stored yet.
    if (char_count(custom) > 120) throw HttpError(400, "Display name too long");
    if (!custom.empty()) meta["custom_display_name"] = custom;
    else meta.erase("custom_display_name");
  }
  if (raw.is_object() && raw.contains("avatar")) {
    const json& v = body["avatar"];
    std::string avatar = v.is_string() ? str::trim(v.get<std::string>()) : "";
    if (!avatar.empty()) {
      // As with the name, both avatar keys must agree, since user_profile() falls through from one
      // to the next.
      meta["avatar"] = avatar;
      meta["avatar_url"] = avatar;
    } else {
      meta.erase("avatar");
      meta.erase("avatar_url");
    }
  }
}

Response update_profile(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  json body = req.valid_body();
  json raw = req.json_body();
  if (str::trim(u.username).empty()) throw HttpError(401, "Not authenticated");
  // One session covers reading the row, checking that the new name and address are free, and
  // writing, so all three work on the same connection state.
  auto s = db.session();
  std::optional<json> user;
  try {
    user = own_account(*s, u);
  } catch (const std::exception& e) {
    fail(500, "Failed to update profile", e);
  }
  if (!user) throw HttpError(404, "User not found");
  std::string id = acc::text(*user, "id");
  try {
    json changes = name_and_email_changes(services, *s, *user, body);
    json meta = acc::metadata(*user);
    apply_profile_fields(meta, body, raw);
    // The metadata is written on every update, changed or not; if the last member was removed, the
    // column becomes null.
    changes["user_metadata"] = metadata_column(meta);
    db::update_row(*s, db.dialect, "users", id, changes);
    s->commit();
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    try {
      // A rollback can fail too, for instance on a broken connection; that is swallowed so the log
      // and the answer tell of the first error.
      s->rollback();
    } catch (...) {
    }
    fail(500, "Failed to update profile", e);
  }
  // The writing session must end before the read below opens another. The change is committed by
  // now, so a later failure does not undo it.
  s.reset();
  return guarded("Failed to update profile", "Failed to update profile", [&] {
    std::optional<json> fresh;
    std::optional<std::string> org;
    {
      auto read = db.read_session();
      // Read again so that the token and the profile are built from the stored row, not from the
      // one loaded before the update.
      fresh = acc::find_by_id(*read, id);
      if (!fresh) throw HttpError(404, "User not found");
      org = acc::first_org_id(*read, id);
    }
    auto token = acc::issue_token(services.auth_manager.get(), *fresh, org);
    return Response::json_body(auth_response("Profile updated", token, profile::user_profile(services, *fresh)));
  });
}

// ---- linked accounts ----

Response linked_accounts(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  return guarded("Failed to load linked accounts", "Failed to load linked accounts", [&] {
    std::vector<json> others;
    {
      auto s = db.read_session();
      json me = caller_account(*s, u);
      // A name whose account does not link back, or no longer exists, is silently left out of the
      // list.
      for (const auto& name : linked_names(acc::metadata(me)))
        if (auto other = linked_account(*s, me, name)) others.push_back(std::move(*other));
    }  // the profile files are read after the session
    json list = json::array();
    for (const auto& other : others) {
      auto sum = profile::summary(services, other);
      std::string email = acc::text(other, "email");
      list.push_back({{"username", acc::text(other, "username")},
                      {"email", email.empty() ? json(nullptr) : json(email)},
                      {"display_name", sum.display_name},
                      {"avatar_url", sum.avatar}});
    }
    return Response::json_body(json{{"success", true}, {"accounts", list}});
  });
}

Response link_account(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  json body = req.valid_body();
  return guarded("Failed to link account", "Failed to link account", [&] {
    std::optional<json> other;
    {
      auto read = db.read_session();
      // Called only for its 401: a caller without an account is turned away before the slow
      // password check.
      caller_account(*read, u);
      other = acc::find_by_identifier(*read, ja::text(body, "identifier").value_or(""));
    }  // the password is checked (the slow part) outside any session
    if (!other || !verify_password(ja::text(body, "password").value_or(""), acc::text(*other, "hashed_password")))
      throw HttpError(401, "Invalid credentials for target account");
    auto s = db.session();
    json me = caller_account(*s, u);
    other = acc::find_by_id(*s, acc::text(*other, "id"));  // both rows as they stand in the writing session
    // The password was checked outside this session, so the account may have been removed or
    // disabled since; it gets the same answer as a wrong password.
    if (!other || !acc::is_usable(*other)) throw HttpError(401, "Invalid credentials for target account");
    if (acc::text(*other, "id") == acc::text(me, "id")) throw HttpError(400, "Cannot link the same account");
    // Adds `name`, which must already be in lower case, to the owner's list. An existing entry
    // means no write, so linking twice changes nothing; a `linked` value that is no array is
    // replaced by a new list.
    auto add_link = [&](const json& owner, const std::string& name) {
      json meta = acc::metadata(owner);
      json list = meta.contains("linked") && meta["linked"].is_array() ? meta["linked"] : json::array();
      for (const auto& existing : linked_names(meta))
        if (existing == name) return;
      list.push_back(name);
      meta["linked"] = list;
      db::update_row(*s, db.dialect, "users", acc::text(owner, "id"), {{"user_metadata", meta}});
    };
    // Links run both ways: "ada" gets "bob" and "bob" gets "ada". linked_account() demands the
    // link back, so one side alone would lead nowhere, and a single commit stores both.
    add_link(me, str::lower(acc::text(*other, "username")));
    add_link(*other, str::lower(acc::text(me, "username")));
    s->commit();
    logger()->info("Linked accounts {} and {}", acc::text(me, "username"), acc::text(*other, "username"));
    return Response::json_body(json{{"success", true}});
  });
}

Response switch_account(Services& services, Request& req) {
  auto db = acc::require_db(services.database);
  CurrentUser u = services.auth.get_current_user(req);
  json body = req.valid_body();
  return guarded("Failed to switch account", "Failed to switch account", [&] {
    std::string target = str::lower(str::trim(ja::text(body, "target").value_or("")));
    json me;
    std::optional<json> other;
    std::optional<std::string> org;
    {
      auto s = db.read_session();
      me = caller_account(*s, u);
      // Switching to oneself needs no link and amounts to renewing the token.
      if (target == str::lower(acc::text(me, "username"))) {
        other = me;
      } else {
        bool linked = false;
        for (const auto& name : linked_names(acc::metadata(me))) linked = linked || name == target;
        // A name missing from the caller's list answers 403; one that is listed but has no usable
        // account linking back answers 404 below.
        if (!linked) throw HttpError(403, "Target account is not linked");
        other = linked_account(*s, me, target);
        if (!other || !acc::is_usable(*other)) throw HttpError(404, "Target account not found");
      }
      // The organisation is that of the target account, since the token is issued for the target
      // and not for the caller.
      org = acc::first_org_id(*s, acc::text(*other, "id"));
    }  // signing and the profile files come after the session
    auto token = acc::issue_token(services.auth_manager.get(), *other, org);
    if (acc::text(*other, "id") == acc::text(me, "id"))
      return Response::json_body(auth_response(nullptr, token, profile::user_profile(services, me)));
    logger()->info("Switched account from {} to {}", acc::text(me, "username"), acc::text(*other, "username"));
    return Response::json_body(auth_response(nullptr, token, profile::user_profile(services, *other)));
  });
}

// Answers without failing even when the database is absent or cannot be read; `initialized` is
// then false, the same as when there is no account.
Response status(Services& services, Request&) {
  bool initialized = false;
  try {
    if (auto adapter = services.database.get()) {
      auto s = adapter->get_read_session();
      initialized = acc::any_account(*s);
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not read account status: {}", redact::safe_error_message(e));
  }
  return Response::json_body(json{{"initialized", initialized}});
}

}  // namespace

// `max_age` is in seconds. HttpOnly keeps page scripts from reading the token, and Secure is added
// only for an https address, as browsers would not send such a cookie over plain http.
std::string session_cookie(const Services& s, const std::string& token, long long max_age) {
  std::string c =
      "tessaryn_session=" + token + "; HttpOnly; Max-Age=" + std::to_string(max_age) + "; Path=/; SameSite=lax";
  if (https_public_url(s)) c += "; Secure";
  return c;
}

// A browser replaces a cookie only when name and path match, so both must stay the same as in
// session_cookie(). Max-Age=0 and the past date each tell it to drop the cookie.
std::string expired_session_cookie(const Services& s) {
  std::string c =
      "tessaryn_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=lax";
  if (https_public_url(s)) c += "; Secure";
  return c;
}

// Bodies of the account routes: a few names, an address and a password (a profile: an avatar text
// besides, up to its longest length in four-byte characters). Larger ones are refused before a byte
// of them is read.
constexpr size_t kAccountBodyCap = 16 * 1024;
// Uses the same limit that profile_update() sets for the avatar, so raising that one raises this
// cap with it.
constexpr size_t kProfileBodyCap = kAccountBodyCap + 4 * http::kMaxFreeTextChars;

// Sign-ups and sign-ins from one client address, each: this many at once, then one a second
// (server.sign_in_attempts_per_minute).
static constexpr size_t kDefaultSignInAttemptsPerMinute = 60;

// `handler` behind `throttle`: a request from a connection whose address has used up its attempts
// is answered 429 (the backend's own calls in process are not counted).
static http::Handler throttled(std::shared_ptr<http::AttemptThrottle> throttle, const char* what,
                               http::Handler handler) {
  // The handler shares ownership of the throttle, so it lives as long as the route does. `what` is
  // kept as a bare pointer and must outlive the handler, as the string literals passed here do.
  return [throttle = std::move(throttle), what, handler = std::move(handler)](Request& req) -> Response {
    // A wait other than zero means refusal, and the handler does not run, so no password is
    // hashed. Attempts are counted before their outcome is known, so successful ones use up the
    // allowance too.
    if (!req.peer.empty())
      if (int wait = throttle->admit(req.client)) return http::too_many_attempts(what, wait, req.path);
    return handler(req);
  };
}

void add_routes(http::Router& r, Services& s) {
  s.auth_manager.get();
  mail::settings_from(s.env);  // a bad SMTP_PORT stops start-up here
  const size_t attempts =
      config::positive_count(s.config, "server.sign_in_attempts_per_minute", kDefaultSignInAttemptsPerMinute);
  // Two throttles with the same limit: sign-ups from an address do not use up its sign-in
  // attempts.
  auto signups = std::make_shared<http::AttemptThrottle>(attempts);
  auto logins = std::make_shared<http::AttemptThrottle>(attempts);

  r.get("/status", with(s, status)).describe("Whether any account exists").tag("auth");
  r.post("/signup", throttled(signups, "sign-ups", with(s, signup)))
      .body(requests::signup())
      .body_at_most(kAccountBodyCap)
      .describe("Create an account")
      .tag("auth")
      .sensitive();
  // The schema set here is the one login() fetches through the matched route, so the handler
  // depends on this registration.
  r.post("/login", throttled(logins, "sign-in attempts", with(s, login)))
      .body(requests::login())
      .body_at_most(kAccountBodyCap)
      .describe("Sign in")
      .tag("auth")
      .sensitive();
  r.post("/verify-email", with(s, verify_email))
      .body(requests::verify_email())
      .body_at_most(kAccountBodyCap)
      .describe("Verify an e-mail address")
      .tag("auth")
      .sensitive();
  r.post("/resend-verification", with(s, resend_verification))
      .body(requests::resend_verification())
      .body_at_most(kAccountBodyCap)
      .describe("Send a new verification e-mail")
      .tag("auth");
  // Both methods are bound and neither needs a signed-in caller, so a plain link works and an
  // expired session can still clear its cookie.
  for (const char* method : {"GET", "POST"})
    r.add(method, "/logout", with(s, logout)).describe("Sign out (removes the session cookie)").tag("auth");
  r.post("/change-password", with(s, change_password))
      .body(requests::change_password())
      .body_at_most(kAccountBodyCap)
      .describe("Change the password; every earlier token stops working")
      .tag("auth")
      .guarded(http::Scope::SignedIn)
      .sensitive();
  // Takes the larger cap because of the avatar text; the other routes with a body keep to the
  // common one.
  r.patch("/profile", with(s, update_profile))
      .body(requests::profile_update())
      .body_at_most(kProfileBodyCap)
      .describe("Edit the signed-in account's profile")
      .tag("auth")
      .guarded(http::Scope::SignedIn);
  // Both paths share one handler and answer alike.
  for (const char* path : {"/me", "/profile"})
    r.get(path, with(s, read_profile))
        .describe("The signed-in account's profile and a fresh token")
        .tag("auth")
        .guarded(http::Scope::SignedIn);
  r.get("/linked-accounts", with(s, linked_accounts))
      .describe("Accounts linked to the signed-in account")
      .tag("auth")
      .guarded(http::Scope::SignedIn);
  r.post("/link-account", with(s, link_account))
      .body(requests::link_account())
      .body_at_most(kAccountBodyCap)
      .describe("Link another account")
      .tag("auth")
      .guarded(http::Scope::SignedIn)
      .sensitive();
  r.post("/switch", with(s, switch_account))
      .body(requests::switch_account())
      .body_at_most(kAccountBodyCap)
      .describe("Switch to a linked account")
      .tag("auth")
      .guarded(http::Scope::SignedIn);
  // Answers OPTIONS on any path below the prefix with an empty response.
  r.add("OPTIONS", "/{path:path}", [](Request&) { return Response::no_content(); }).hidden();
}

// The prefix is put before every path above, so "/login" is served as "/auth/login".
FeatureModule module() {
  return {.name = "accounts", .prefix = "/auth", .order = router_order::accounts, .add_routes = add_routes};
}

}  // namespace zom::accounts
