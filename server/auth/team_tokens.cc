/*
 * Checks team pairing tokens from a request's Authorization header against the api_keys table,
 * where they are found by hash. require_team_token takes the header value from bearer_value, hands
 * it to verify_pairing_token and turns each kind of refusal into an HTTP error. Database
 * exceptions during a lookup are logged with the message masked, and the caller gets an empty
 * result instead.
 */
#include "auth/team_tokens.h"

#include "auth/accounts.h"
#include "auth/api_keys.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "http/http_error.h"

namespace zom::auth {
namespace {

auto& logger() { return log::named<"zom.auth.team">(); }

// A row without expires_at never expires. One whose time equals the current time still counts as
// valid.
bool expired(const nlohmann::ordered_json& row) {
  std::string expires = accounts::text(row, "expires_at");
  if (expires.empty()) return false;
  return local_time::parse_local_datetime(expires) < local_time::now_utc();  // stored in UTC
}

}  // namespace

std::optional<nlohmann::ordered_json> verify_pairing_token(const db::MainDatabase& database, const std::string& token) {
  auto adapter = database.get();
  if (!adapter || token.empty()) return std::nullopt;
  try {
    std::optional<nlohmann::ordered_json> found;
    {
      auto s = adapter->get_read_session();
      nlohmann::ordered_json rows = s->query("SELECT * FROM api_keys WHERE key_hash = :h AND role = :r",
                                             {{"h", hash_api_key(token)}, {"r", kTeamClientRole}});
      for (auto& row : rows) {
        // Inactive rows are skipped, but an active row that has expired ends the search with a
        // refusal, and later rows are not tried.
        if (!accounts::truthy(row.value("is_active", nlohmann::ordered_json(false)))) continue;
        if (expired(row)) return std::nullopt;
        found = std::move(row);
        break;
      }
    }
    if (!found) return std::nullopt;
    std::string now = utc_now_db();
    // The inner block above has already closed the read session before this writing session opens.
    // If the update or commit throws, the token is refused even though its row was found.
    auto s = adapter->get_session();
    s->execute("UPDATE api_keys SET last_used = :t WHERE id = :id", {{"t", now}, {"id", accounts::text(*found, "id")}});
    s->commit();
    (*found)["last_used"] = now;
    return found;
  } catch (const std::exception& e) {
    logger()->error("Error verifying pairing token: {}", redact::mask_sensitive_str(e.what()));
    return std::nullopt;
  }
}

std::optional<std::string> bearer_value(const http::Request& req) {
  auto h = req.header("Authorization");
  // rfind with position 0 tests only the start of the header, and the match is case-sensitive:
  // "bearer x" gives nullopt.
  if (!h || h->rfind("Bearer ", 0) != 0) return std::nullopt;
  return str::trim(h->substr(7));
}

PairingToken require_team_token(const db::MainDatabase& database, const http::Request& req) {
  auto token = bearer_value(req);
  if (!token) throw http::HttpError(401, "Missing or invalid Authorization header. Expected: Bearer <team-token>");
  if (token->empty()) throw http::HttpError(401, "Empty bearer token.");
  auto row = verify_pairing_token(database, *token);
  // A missing database or a failed query also ends here, since verify_pairing_token answers
  // nullopt for those too.
  if (!row) throw http::HttpError(403, "Invalid, expired, or revoked team pairing token.");
  return {*token, std::move(*row)};
}

// Unlike verify_pairing_token, this checks neither role nor expiry and leaves last_used alone, so
// a returned name does not show that the token may be used.
std::string resolve_token_name(const db::MainDatabase& database, const std::string& token) {
  auto adapter = database.get();
  if (!adapter || token.empty()) return "";
  try {
    auto s = adapter->get_read_session();
    nlohmann::ordered_json rows =
        s->query("SELECT name, is_active FROM api_keys WHERE key_hash = :h", {{"h", hash_api_key(token)}});
    for (const auto& row : rows)
      if (accounts::truthy(row.value("is_active", nlohmann::ordered_json(false)))) return accounts::text(row, "name");
  } catch (const std::exception& e) {
    logger()->warn("Could not look up a pairing token's name: {}", redact::mask_sensitive_str(e.what()));
  }
  return "";
}

}  // namespace zom::auth
