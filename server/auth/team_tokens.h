// Team pairing tokens: the check of a presented token, the Bearer guard of the source-sharing routes, the
// name of a token's record.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "db/main_database.h"
#include "http/request.h"

namespace zom::auth {

// The role and permission of a pairing token's api_keys row.
inline constexpr const char* kTeamClientRole = "team_client";
inline constexpr const char* kTeamPairPermission = "team_pair";

// The active, unexpired team_client row whose key_hash is the token's digest, after its last_used was set
// to now (UTC); nullopt when there is none, no database yet, or the lookup fails (logged, never raised).
std::optional<nlohmann::ordered_json> verify_pairing_token(const db::MainDatabase& database, const std::string& token);

// A checked pairing token of a request: the raw token and its api_keys row. The row names the
// organisation the token was made in (`org_id`): the routes it opens work in that organisation only,
// through `s.auth.tenant_of_owner(row)` (a token without one reaches nothing in self-host mode).
struct PairingToken {
  std::string token;
  nlohmann::ordered_json row;
};

// The pairing token of a request's "Authorization: Bearer <token>" header, checked with
// verify_pairing_token. Throws HttpError 401 "Missing or invalid Authorization header. Expected: Bearer
// <team-token>" (no header or another scheme), 401 "Empty bearer token." and 403 "Invalid, expired, or
// revoked team pairing token.".
PairingToken require_team_token(const db::MainDatabase& database, const http::Request& req);

// The bearer value of a request that a pairing check would take: the header after "Bearer ", trimmed;
// nullopt without such a header.
std::optional<std::string> bearer_value(const http::Request& req);

// The name of the active api_keys row of the token; "" without a database, without a row, or on a failure.
std::string resolve_token_name(const db::MainDatabase& database, const std::string& token);

}  // namespace zom::auth
