/*
 * Gives an instance outside self-host mode one administrator account and an organisation that
 * belongs to it, written in one session. The organisation's slug doubles as the marker that the
 * work is done: a later start finds it and returns before writing. An exception derived from
 * std::exception ends in the log instead of reaching the caller.
 */
#include "services/identity/local_identity.h"

#include "auth/accounts.h"
#include "auth/instance_mode.h"
#include "auth/passwords.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "db/tables.h"
#include "services/identity/bootstrap_admin.h"

namespace zom::identity {

using json = nlohmann::ordered_json;
namespace acc = auth::accounts;

namespace {

auto& logger() { return log::named<"zom.bootstrap">(); }

}  // namespace

void ensure_local_identity(const std::shared_ptr<db::Adapter>& adapter, const Environment& env,
                           const auth::InstanceMode& mode) {
  try {
    if (mode.self_host()) return;
    // Both an e-mail and a decodable password are needed to step aside here. With an e-mail beside
    // invalid Base64, for instance, the local account is still made.
    if (!identity::bootstrap_email(env).empty() && identity::decode_bootstrap_password(env)) return;
    if (!adapter) return;
    auto s = adapter->get_session();
    if (!s->query("SELECT id FROM organizations WHERE slug = :slug", {{"slug", LOCAL_ORG_SLUG}}).empty()) return;

    db::Dialect d = db::dialect_of(adapter->type());
    std::string username = acc::unique_username(*s, "local", "local", acc::LocalName::kOrdinary);
    std::string user_id = db::new_uuid();
    db::insert_row(*s, d, "users",
                   {{"id", user_id},
                    {"username", username},
                    {"email", nullptr},
                    // A password nobody knows: nobody can sign in as the local identity.
                    {"hashed_password", auth::hash_password(auth::token_urlsafe(32))},
                    {"is_active", true},
                    {"is_admin", true},
                    {"user_metadata", {{"system", true}, {"local_identity", true}, {"name", "Local"}}},
                    {"token_version", 1},
                    {"created_via_signup", false},
                    {"signup_approved", true}});
    std::string org_id = db::new_uuid();
    acc::create_organization(*s, d, org_id, user_id, "Local", LOCAL_ORG_SLUG);
    // A throw above skips this commit, so the account and the organisation are not committed one
    // without the other, and the slug check lets the next start try again.
    s->commit();
    logger()->info("Local identity provisioned (org_id={}, username={})", org_id, username);
  } catch (const std::exception& e) {
    logger()->error("Local identity bootstrap failed: {}", redact::safe_error_message(e));
  }
}

}  // namespace zom::identity
