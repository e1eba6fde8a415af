/*
 * Creates the first administrator from the environment's bootstrap settings while the database has
 * no account, and gives such an administrator an organization if it lacks one. Settings are
 * checked before the database is touched; the account and its organization are then committed
 * together, and user storage and the instance mode follow. The organization step acts only in
 * self-host mode, which a successful bootstrap writes. Both steps log a standard exception instead
 * of passing it to the caller.
 */
#include "services/identity/bootstrap_admin.h"

#include "auth/accounts.h"
#include "auth/instance_mode.h"
#include "auth/passwords.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "platform/app_paths.h"

namespace zom::identity {

using json = nlohmann::ordered_json;
namespace acc = auth::accounts;

namespace {

auto& logger() { return log::named<"zom.bootstrap">(); }

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): "é" is C3 A9, of which only
// C3 counts, so the result is 1.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

// A non-empty Base64 setting wins over the plain one. If it does not decode to valid UTF-8 the
// result is nothing, with no fall back to the plain password. Length is left to the caller.
std::optional<std::string> decode_bootstrap_password(const Environment& env) {
  const std::string& b64 = env.bootstrap_admin_password_b64;
  if (!b64.empty()) {
    auto decoded = auth::base64_decode_strict(b64);
    if (!decoded || !auth::is_valid_utf8(*decoded)) {
      logger()->warn("TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64 is invalid; ignoring bootstrap");
      return std::nullopt;
    }
    return decoded;
  }
  return env.bootstrap_admin_password;
}

std::string bootstrap_email(const Environment& env) { return env.bootstrap_admin_email; }

void run_bootstrap_admin_if_configured(const std::shared_ptr<db::Adapter>& adapter, const Environment& env,
                                       auth::InstanceMode& mode, storage::Storage& storage) {
  try {
    std::string email = bootstrap_email(env);
    // No email means bootstrap was not asked for, so this ends without a warning.
    if (email.empty()) return;
    auto password = decode_bootstrap_password(env);
    if (!password) return;
    if (email.find('@') == std::string::npos || email.size() < 5) {
      logger()->warn("TESSARYN_BOOTSTRAP_ADMIN_EMAIL looks invalid; skipping bootstrap");
      return;
    }
    size_t len = char_count(*password);
    if (len < 6 || len > 72) {
      // The literal is split after \x93 because a hex escape takes every hex digit that follows
      // and would swallow the 72.
      logger()->warn(
          "Bootstrap password length must be 6\xE2\x80\x93"
          "72; skipping bootstrap");
      return;
    }
    // Comes after the checks, so bad settings are reported even when there is no database.
    if (!adapter) return;

    std::string user_id, username;
    {
      auto s = adapter->get_session();
      // Makes repeated starts harmless: once an account exists, changed bootstrap settings neither
      // add another nor alter it.
      if (acc::any_account(*s) || acc::find_by_email_ci(*s, email)) return;
      const std::string& wish = env.bootstrap_admin_username;
      // The bootstrap makes a self-hosted instance, which has no local identity.
      username = acc::unique_username(*s, wish.empty() ? email.substr(0, email.find('@')) : wish, "admin",
                                      acc::LocalName::kOrdinary);
      // Made here rather than read back, since the organization and the storage step below need
      // the same id.
      user_id = db::new_uuid();
      db::insert_row(*s, db::dialect_of(adapter->type()), "users",
                     {{"id", user_id},
                      {"username", username},
                      {"email", email},
                      {"hashed_password", auth::hash_password(*password)},
                      {"is_active", true},
                      {"is_admin", true},
                      {"user_metadata", {{"name", "Administrator"}}},
                      {"token_version", 1},
                      {"email_verified", true},
                      {"created_via_signup", false},
                      {"signup_approved", true}});
      // The administrator and its own organisation are one unit, as a signed-up account's are: its
      // servers, keys and channels belong to that organisation.
      std::string org_id = db::new_uuid();
      acc::create_organization(*s, db::dialect_of(adapter->type()), org_id, user_id, username + "'s Organization",
                               acc::normalize_username(username, "admin") + "-" + org_id.substr(0, 8));
      // Both rows become lasting here. An exception before this point skips the storage and mode
      // steps as well.
      s->commit();
    }
    // The account is already committed, so a storage failure is only logged and the instance still
    // becomes self-hosted.
    try {
      storage.provision_user(user_id);
    } catch (const std::exception& e) {
      logger()->error("Failed to initialize user storage for bootstrap user {}: {}", username,
                      redact::safe_error_message(e));
    }
    mode.write("self-host");
    logger()->info("Bootstrap admin created (username={}). Remove TESSARYN_BOOTSTRAP_* from .env when convenient.",
                   username);
  } catch (const std::exception& e) {
    logger()->error("Bootstrap admin creation failed: {}", redact::safe_error_message(e));
  }
}

void ensure_bootstrap_admin_organization(const std::shared_ptr<db::Adapter>& adapter, const auth::InstanceMode& mode) {
  try {
    if (!adapter || !mode.self_host()) return;
    auto s = adapter->get_session();
    // The bootstrap administrator is the first account of the server (bootstrap runs only while there
    // is none): made by the installer, not through sign-up, an administrator.
    std::optional<json> first;
    // The id breaks ties between equal creation times, so repeated runs pick the same account.
    for (auto& row : s->query("SELECT * FROM users ORDER BY created_at, id")) {
      // System accounts do not count as the first account, however early they were made.
      if (acc::is_system_account(row)) continue;
      first = std::move(row);
      break;
    }
    // A missing field reads as false: without is_admin the account is left alone, without
    // created_via_signup it counts as not signed up.
    if (!first || !acc::truthy(first->value("is_admin", json(false))) ||
        acc::truthy(first->value("created_via_signup", json(false))))
      return;
    std::string user_id = acc::text(*first, "id");
    // An administrator that already has an organization keeps it, so running this at every start
    // adds at most one.
    if (acc::first_org_id(*s, user_id)) return;
    std::string username = acc::text(*first, "username");
    std::string org_id = db::new_uuid();
    // Same naming as in the bootstrap; the first 8 characters of the new id keep names apart when
    // usernames normalize alike.
    acc::create_organization(*s, db::dialect_of(adapter->type()), org_id, user_id, username + "'s Organization",
                             acc::normalize_username(username, "admin") + "-" + org_id.substr(0, 8));
    s->commit();
    logger()->info("Bootstrap admin {} given an organization of its own (org_id={})", username, org_id);
  } catch (const std::exception& e) {
    logger()->error("Bootstrap admin organization step failed: {}", redact::safe_error_message(e));
  }
}

}  // namespace zom::identity
