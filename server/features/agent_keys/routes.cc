// The /api/agent-keys routes: a signed-in user mints, lists, changes and revokes agent keys.
#include "auth/api_keys.h"
#include "auth/current_user.h"
#include "features/agent_keys/keys.h"
#include "http/http_error.h"
#include "services/feature_module.h"
#include "services/rls/rls.h"

namespace zom::agent_keys {

using namespace auth;

using json = nlohmann::ordered_json;

namespace {

// Stored "YYYY-MM-DD HH:MM:SS.ffffff" → answered "YYYY-MM-DDTHH:MM:SS.ffffff".
json iso_of(const json& stored) {
  // A null column, such as the expiry of a key that has none, passes through and is answered as
  // JSON null.
  if (!stored.is_string()) return stored;
  std::string s = stored.get<std::string>();
  // Index 10 is the character right after "YYYY-MM-DD". A text that already has a "T" there, or
  // that ends with the date, comes back unchanged.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

// A field check returns nullopt to accept the value and a message to refuse it. It runs the same
// parser as the handlers, which is why create_key and change_key may dereference utc_db_time
// without testing the result.
std::optional<std::string> check_datetime(json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string() || !utc_db_time(v.get<std::string>())) return "Input should be a valid datetime";
  return std::nullopt;
}

std::optional<std::string> check_scopes(json& v) {
  // A value that is not an array is not judged here; this check looks only at the elements.
  if (!v.is_array()) return std::nullopt;
  for (const auto& s : v) {
    if (!s.is_string()) return "Input should be a list of strings";
    size_t chars = 0;
    // Counts characters, not bytes: UTF-8 continuation bytes have the form 10xxxxxx and are
    // skipped. "é" is the two bytes C3 A9, of which only C3 counts, so it adds 1.
    for (unsigned char c : s.get_ref<const std::string&>()) chars += (c & 0xC0) != 0x80;
    if (chars > http::kMaxNameChars)
      return "String should have at most " + std::to_string(http::kMaxNameChars) + " characters";
  }
  return std::nullopt;
}

// The fields of a key's body: a create requires its name and scopes, a change may leave out any.
std::vector<http::Field> key_fields(bool create) {
  http::Field name = http::str_field("name").min_len(1).max_len(100);
  http::Field scopes = http::arr_field("scopes").items(http::FieldType::String).check(check_scopes);
  // Both bodies have the same limits. On a change, name and scopes may also be null, which
  // change_key treats like a field that was left out.
  return {create ? name.required() : name.nullable(), create ? scopes.required() : scopes.nullable(),
          http::str_field("expires_at").nullable().format("date-time").max_len(64).check(check_datetime)};
}

const http::SchemaPtr& create_schema() {
  // Built on the first call and shared by later ones, so the returned reference stays valid while
  // the program runs.
  static const http::SchemaPtr s = http::make_schema("CreateKeyRequest", key_fields(true));
  return s;
}

const http::SchemaPtr& patch_schema() {
  static const http::SchemaPtr s = http::make_schema("PatchKeyRequest", key_fields(false));
  return s;
}

// The keys of the caller's organisation (in either mode, administrators included; a caller without one
// is answered 401); an agent key may list keys but not mint or manage them.
std::unique_ptr<rls::ScopedContext> org_ctx(Services& s, http::Request& req, bool manages) {
  auto user = s.auth.get_current_user(req);
  // Thrown before the organisation context is opened. Without it a key could mint another with
  // wider scopes or a later expiry, and so outlive its own limits.
  if (manages && user.is_agent_key()) throw http::HttpError(403, "Agent keys cannot create or manage agent keys");
  return rls::organisation_context(s, req);
}

const db::Table& keys_table() {
  static const db::Table t = rls::table_of("api_keys");
  return t;
}

// Revoking keeps the row and stamps deleted_at, so each query for usable keys has to carry this
// condition. It is fixed SQL text with no caller input in it.
const char* kLive = "\"deleted_at\" IS NULL";

json live_key_or_404(rls::ScopedContext& ctx, const std::string& id) {
  try {
    // An unknown id, a revoked key and a row whose scopes are null all end in the same 404, so
    // rows without scopes cannot be changed or revoked through these routes. Errors with another
    // status are passed on as they are.
    return ctx.get_or_404(keys_table(), id, std::string(kLive) + " AND \"scopes\" IS NOT NULL");
  } catch (const http::HttpError& e) {
    if (e.status() == 404) throw http::HttpError(404, "Key not found");
    throw;
  }
}

http::Response create_key(Services& s, http::Request& req) {
  auto ctx = org_ctx(s, req, true);
  auto user = s.auth.get_current_user(req);
  json body = req.valid_body();
  // The plain key lives only in this call: the row gets its hash and its first 10 characters
  // ("ak_" and 7 more), so the answer below is the one chance to hand it over.
  std::string key = new_agent_key();
  std::string now = utc_now_db();
  // An expiry left out and one sent as null are both stored as null.
  json expires = body.contains("expires_at") ? body["expires_at"] : json(nullptr);
  json system = {{"key_hash", hash_api_key(key)},
                 {"key_prefix", key.substr(0, 10)},
                 {"user_id", user.user_id},
                 {"permissions", json::array()},
                 {"role", "agent"},
                 {"is_active", true},
                 {"expires_at", expires.is_string() ? json(*utc_db_time(expires.get<std::string>())) : json()},
                 {"created_at", now},
                 {"updated_at", now},
                 {"scopes", body["scopes"]}};
  // Only the name is passed as the caller's data. The hash, role, owner and the other columns set
  // here travel in the separate system argument.
  json row = ctx->create(keys_table(), json{{"name", body["name"]}}, system);
  // The expiry is answered as it stands in the request body, not as stored:
  // "2030-01-02T03:04:05+02:00" comes back with its offset, while list_keys later shows
  // "2030-01-02T01:04:05.000000".
  json out = {{"id", row["id"]},
              {"name", row["name"]},
              {"key", key},
              {"key_prefix", row["key_prefix"]},
              {"scopes", body["scopes"]},
              {"expires_at", expires},
              {"created_at", iso_of(row["created_at"])}};
  return http::Response::json_body(out, 201);
}

http::Response list_keys(Services& s, http::Request& req) {
  auto ctx = org_ctx(s, req, false);
  rls::QueryOptions o;
  // The expiry is not compared with the current time, so a key past it stays in the list until it
  // is revoked.
  o.where = std::string(kLive) + " AND \"scopes\" IS NOT NULL AND \"is_active\" = :active";
  o.params["active"] = true;
  o.order_by = "\"created_at\" DESC";
  json out = json::array();
  for (const auto& row : ctx->query(keys_table(), o)) {
    out.push_back(json{{"id", row["id"]},
                       {"name", row["name"]},
                       {"key_prefix", row["key_prefix"]},
                       {"scopes", row["scopes"].is_null() ? json::array() : row["scopes"]},
                       {"created_at", iso_of(row["created_at"])},
                       {"expires_at", iso_of(row["expires_at"])},
                       {"last_used", iso_of(row["last_used"])}});
  }
  return http::Response::json_body(out);
}

http::Response change_key(Services& s, http::Request& req) {
  auto ctx = org_ctx(s, req, true);
  json body = req.valid_body();
  const std::string& id = req.param("key_id");
  // Called for its 404 alone; the row it returns is not needed.
  live_key_or_404(*ctx, id);
  // Set even when the body changes nothing else.
  json system = {{"updated_at", utc_now_db()}};
  // For all three fields a null counts as left out and the stored value stays. The test also keeps
  // get<std::string>() away from a null expiry, on which it would throw.
  if (body.contains("name") && !body["name"].is_null()) system["name"] = body["name"];
  if (body.contains("scopes") && !body["scopes"].is_null()) system["scopes"] = body["scopes"];
  if (body.contains("expires_at") && !body["expires_at"].is_null())
    system["expires_at"] = *utc_db_time(body["expires_at"].get<std::string>());
  // kLive is given again because the key may be revoked between the lookup above and this write.
  json row = ctx->update(keys_table(), id, json::object(), system, {}, kLive);
  return http::Response::json_body(json{{"id", row["id"]},
                                        {"name", row["name"]},
                                        {"key_prefix", row["key_prefix"]},
                                        {"scopes", row["scopes"].is_null() ? json::array() : row["scopes"]},
                                        {"expires_at", iso_of(row["expires_at"])}});
}

http::Response revoke_key(Services& s, http::Request& req) {
  auto ctx = org_ctx(s, req, true);
  const std::string& id = req.param("key_id");
  // A second revocation of the same key finds no live row and is answered 404.
  live_key_or_404(*ctx, id);
  std::string now = utc_now_db();
  // Both marks are set in one update, as list_keys filters on is_active as well as on deleted_at.
  ctx->update(keys_table(), id, json::object(), json{{"is_active", false}, {"deleted_at", now}, {"updated_at", now}},
              {}, kLive);
  return http::Response::no_content();
}

// The guard asks only for a signed-in caller, because listing is open to agent keys too; the
// stricter rule for the other three routes sits in org_ctx.
void add_routes(http::Router& r, Services& s) {
  r.post("/", with(s, create_key))
      .body(create_schema())
      .status(201)
      .describe("Create an agent key (shown in plain text only in this answer)")
      .tag("agent-keys")
      .guarded(http::Scope::SignedIn);
  r.get("/", with(s, list_keys))
      .describe("List the organisation's agent keys")
      .tag("agent-keys")
      .guarded(http::Scope::SignedIn);
  r.patch("/{key_id}", with(s, change_key))
      .body(patch_schema())
      .describe("Rename an agent key, change its scopes or move its expiry")
      .tag("agent-keys")
      .guarded(http::Scope::SignedIn);
  r.del("/{key_id}", with(s, revoke_key))
      .status(204)
      .describe("Revoke an agent key")
      .tag("agent-keys")
      .guarded(http::Scope::SignedIn);
}

}  // namespace

FeatureModule module() {
  return {
      .name = "agent_keys", .prefix = "/api/agent-keys", .order = router_order::agent_keys, .add_routes = add_routes};
}

}  // namespace zom::agent_keys
