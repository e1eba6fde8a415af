/*
 * Creates, lists, changes and revokes an organisation's agent keys, which are rows of the api_keys
 * table reached through the caller's organisation context. Each handler starts with org_ctx, which
 * turns agent keys away from everything but listing; changing and revoking then call
 * live_key_or_404 before they write. The plain key lives only in the creating request, while the
 * row keeps its hash and a short prefix. Expiry texts pass utc_db_time once as a schema check and
 * again when stored, and iso_of converts stored times for the answers.
 */
#include "features/agent_keys/agent_keys.h"

#include <date/date.h>

#include <regex>

#include "auth/api_keys.h"
#include "auth/current_user.h"
#include "http/http_error.h"
#include "services/rls/rls.h"
#include "base/local_time.h"

namespace zom::agent_keys {

using namespace auth;

using json = nlohmann::ordered_json;

namespace {

// Stored "YYYY-MM-DD HH:MM:SS.ffffff" → answered "YYYY-MM-DDTHH:MM:SS.ffffff".
json iso_of(const json& stored) {
  // Null, as in a key without an expiry or one not used yet, passes through unchanged.
  if (!stored.is_string()) return stored;
  std::string s = stored.get<std::string>();
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s;
}

// Returns nothing when the value is acceptable and the message otherwise. The handlers dereference
// utc_db_time's result without a test, and this check is what makes that valid.
std::optional<std::string> check_datetime(json& v) {
  if (v.is_null()) return std::nullopt;
  if (!v.is_string() || !utc_db_time(v.get<std::string>())) return "Input should be a valid datetime";
  return std::nullopt;
}

// A value that is no array is let through here, since the patch schema allows null. An empty list
// passes as well.
std::optional<std::string> check_scopes(json& v) {
  if (!v.is_array()) return std::nullopt;
  for (const auto& s : v)
    if (!s.is_string()) return "Input should be a list of strings";
  return std::nullopt;
}

// `expires_at` may be missing or null, and both store a key without an expiry; `scopes` has to be
// present but may be empty.
const http::SchemaPtr& create_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "CreateKeyRequest",
      {http::str_field("name").required().min_len(1).max_len(100),
       http::arr_field("scopes").required().items(http::FieldType::String).check(check_scopes),
       http::str_field("expires_at").nullable().format("date-time").check(check_datetime)});
  return s;
}

// No field is required, and each may be null, which the patch handler treats like a missing one.
const http::SchemaPtr& patch_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "PatchKeyRequest",
      {http::str_field("name").nullable().min_len(1).max_len(100),
       http::arr_field("scopes").nullable().items(http::FieldType::String).check(check_scopes),
       http::str_field("expires_at").nullable().format("date-time").check(check_datetime)});
  return s;
}

// The caller's organisation context; an agent key may list keys but not mint or manage them.
std::unique_ptr<rls::OrgContext> org_ctx(Services& s, http::Request& req, bool manages) {
  auto user = s.auth.get_current_user(req);
  // Refused before the organisation context is built, so an agent key gets this 403 whatever key
  // id or body it sent.
  if (manages && user.is_agent_key()) throw http::HttpError(403, "Agent keys cannot create or manage agent keys");
  return rls::get_org_ctx(s, req);
}

// The table description is fetched on first use and then kept for the life of the process.
const db::Table& keys_table() {
  static const db::Table t = rls::table_of("api_keys");
  return t;
}

// An SQL condition joined into the list and lookup filters and passed to the updates, so revoked
// rows stay out of reach in all of them.
const char* kLive = "\"deleted_at\" IS NULL";

// The test on `scopes` keeps rows of api_keys without scopes out of these routes. A 404 is
// reworded to name the key, and other errors pass on unchanged.
json live_key_or_404(rls::OrgContext& ctx, const std::string& id) {
  try {
    return ctx.get_or_404(keys_table(), id, std::string(kLive) + " AND \"scopes\" IS NOT NULL");
  } catch (const http::HttpError& e) {
    if (e.status() == 404) throw http::HttpError(404, "Key not found");
    throw;
  }
}

}  // namespace

std::string new_agent_key() { return "ak_" + generate_api_key(); }

// Turns a date text into UTC in the stored form, or nothing if it is malformed or out of range.
// "2024-05-01T10:30:00+02:00" becomes a text starting "2024-05-01 08:30:00".
std::optional<std::string> utc_db_time(const std::string& text) {
  // Time, seconds, fraction and zone are each optional, but a fraction needs seconds. A missing
  // time means midnight, and a missing zone is read as UTC.
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  using namespace std::chrono;
  date::year_month_day ymd{date::year{std::stoi(m[1])}, date::month{static_cast<unsigned>(std::stoi(m[2]))},
                           date::day{static_cast<unsigned>(std::stoi(m[3]))}};
  // The pattern checks digits only; this rejects days that do not exist, such as 2023-02-29.
  if (!ymd.ok()) return std::nullopt;
  int hh = m[4].matched ? std::stoi(m[4]) : 0, mm = m[5].matched ? std::stoi(m[5]) : 0,
      ss = m[6].matched ? std::stoi(m[6]) : 0;
  // 24:00 and a leap second written as :60 are both refused.
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  long long us = 0;
  if (m[7].matched) {
    // Brings the fraction to exactly six digits: "5" becomes "500000", half a second, and
    // "123456789" is cut to "123456" without rounding.
    std::string frac = m[7].str().substr(0, 6);
    while (frac.size() < 6) frac += '0';
    us = std::stoll(frac);
  }
  local_time::sys_us t = time_point_cast<microseconds>(date::sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) +
                         microseconds(us);
  if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
    std::string off = m[8].str();
    int sign = off[0] == '-' ? -1 : 1;
    // Dropping the colon makes "+05:30" and "+0530" both "0530"; "+05" leaves two digits, and its
    // minutes count as zero.
    std::string digits;
    for (char c : off.substr(1))
      if (c != ':') digits += c;
    int oh = std::stoi(digits.substr(0, 2)), om = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
    if (oh > 23 || om > 59) return std::nullopt;
    // The offset is subtracted to reach UTC, which can change the date: 00:30 on 2024-01-01 at
    // +01:00 becomes 23:30 on 2023-12-31.
    t -= sign * (hours(oh) + minutes(om));
  }
  std::string s = local_time::iso(t);
  s[10] = ' ';
  return s;
}

// The handlers hold `s` by reference, so it must outlive the router.
void add_routes(http::Router& r, Services& s) {
  using namespace http;
  r.post("/",
         [&s](Request& req) {
           auto ctx = org_ctx(s, req, true);
           auto user = s.auth.get_current_user(req);
           json body = req.valid_body();
           std::string key = new_agent_key();
           std::string now = utc_now_db();
           json expires = body.contains("expires_at") ? body["expires_at"] : json(nullptr);
           // The client decides the name, scopes and expiry; hash, owner, role and permissions are
           // set here, so a body cannot choose them. The ten-character prefix is "ak_" plus the
           // first seven characters of the generated part, enough to recognise a key in the list.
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
           json row = ctx->create(keys_table(), json{{"name", body["name"]}}, system);
           // The expiry is answered as the client wrote it, while the list and patch answers show
           // the stored UTC time.
           json out = {{"id", row["id"]},           {"name", row["name"]},
                       {"key", key},                {"key_prefix", row["key_prefix"]},
                       {"scopes", body["scopes"]},  {"expires_at", expires},
                       {"created_at", iso_of(row["created_at"])}};
           return Response::json_body(out, 201);
         })
      .body(create_schema())
      .status(201)
      .describe("Create an agent key (shown in plain text only in this answer)")
      .tag("agent-keys");

  r.get("/",
        [&s](Request& req) {
          auto ctx = org_ctx(s, req, false);
          rls::QueryOptions o;
          // Expiry is not part of the filter, so a key past its `expires_at` stays listed until it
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
          return Response::json_body(out);
        })
      .describe("List the organisation's agent keys")
      .tag("agent-keys");

  r.patch("/{key_id}",
          [&s](Request& req) {
            auto ctx = org_ctx(s, req, true);
            json body = req.valid_body();
            const std::string& id = req.param("key_id");
            // Called for its 404 alone; the row it returns is not needed.
            live_key_or_404(*ctx, id);
            json system = {{"updated_at", utc_now_db()}};
            // Missing and null both mean "leave as it is", so this route can move an expiry but
            // not remove it.
            if (body.contains("name") && !body["name"].is_null()) system["name"] = body["name"];
            if (body.contains("scopes") && !body["scopes"].is_null()) system["scopes"] = body["scopes"];
            if (body.contains("expires_at") && !body["expires_at"].is_null())
              system["expires_at"] = *utc_db_time(body["expires_at"].get<std::string>());
            // The live condition goes along with the write too, as the lookup above was a separate
            // step.
            json row = ctx->update(keys_table(), id, json::object(), system, {}, kLive);
            return Response::json_body(json{{"id", row["id"]},
                                            {"name", row["name"]},
                                            {"key_prefix", row["key_prefix"]},
                                            {"scopes", row["scopes"].is_null() ? json::array() : row["scopes"]},
                                            {"expires_at", iso_of(row["expires_at"])}});
          })
      .body(patch_schema())
      .describe("Rename an agent key, change its scopes or move its expiry")
      .tag("agent-keys");

  r.del("/{key_id}",
        [&s](Request& req) {
          auto ctx = org_ctx(s, req, true);
          const std::string& id = req.param("key_id");
          live_key_or_404(*ctx, id);
          std::string now = utc_now_db();
          // The row is kept and marked instead of removed. With `deleted_at` set, live_key_or_404
          // no longer finds it, so revoking the same key again answers 404.
          ctx->update(keys_table(), id, json::object(),
                      json{{"is_active", false}, {"deleted_at", now}, {"updated_at", now}}, {}, kLive);
          return Response::no_content();
        })
      .status(204)
      .describe("Revoke an agent key")
      .tag("agent-keys");
}

FeatureModule module() {
  return {.name = "agent_keys", .prefix = "/api/agent-keys", .order = router_order::agent_keys, .add_routes = add_routes};
}

}  // namespace zom::agent_keys
