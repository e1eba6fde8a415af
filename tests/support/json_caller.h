// A signed-in caller of a test backend's JSON routes: a bearer token and, optionally, an X-User-ID
// header. Header-only; used by the route tests that talk to the built backend.
#pragma once

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "support/testing.h"

namespace testing_support {

struct JsonAnswer {
  int status = 0;  // 0 when no answer came
  nlohmann::ordered_json body;
  std::string raw;
  httplib::Headers headers;

  std::string header(const char* name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }

  // The common error body's text, else the raw answer.
  std::string error() const { return body.is_object() ? body.value("error", "") : raw; }
};

struct JsonCaller {
  const Backend* b = nullptr;
  std::string token;
  std::string as_user;

  JsonAnswer call(const std::string& method, const std::string& path,
                  const std::optional<nlohmann::ordered_json>& body = std::nullopt) const {
    auto c = b->client();
    c->set_read_timeout(60, 0);
    httplib::Headers h = {{"Authorization", "Bearer " + token}};
    if (!as_user.empty()) h.emplace("X-User-ID", as_user);
    std::string text = body ? body->dump() : "";
    httplib::Result r = method == "GET"     ? c->Get(path.c_str(), h)
                        : method == "POST"  ? c->Post(path.c_str(), h, text, "application/json")
                        : method == "PUT"   ? c->Put(path.c_str(), h, text, "application/json")
                        : method == "PATCH" ? c->Patch(path.c_str(), h, text, "application/json")
                                            : c->Delete(path.c_str(), h);
    return answer_of(r);
  }
  JsonAnswer get(const std::string& p) const { return call("GET", p); }
  JsonAnswer post(const std::string& p, const nlohmann::ordered_json& body) const { return call("POST", p, body); }
  JsonAnswer put(const std::string& p, const nlohmann::ordered_json& body) const { return call("PUT", p, body); }
  JsonAnswer patch(const std::string& p, const nlohmann::ordered_json& body) const { return call("PATCH", p, body); }
  JsonAnswer del(const std::string& p) const { return call("DELETE", p); }
  JsonCaller as(const std::string& key) const { return JsonCaller{b, token, key}; }

  static JsonAnswer answer_of(const httplib::Result& r) {
    JsonAnswer a;
    if (!r) return a;
    a.status = r->status;
    a.raw = r->body;
    a.headers = r->headers;
    a.body = nlohmann::ordered_json::parse(r->body, nullptr, false);
    return a;
  }
};

// The user_id claim of a sign-in token: the account's per-user workspace key.
inline std::string user_id_of_token(const std::string& token) {
  auto first = token.find('.');
  auto second = token.find('.', first + 1);
  auto payload = zom::auth::base64url_decode(token.substr(first + 1, second - first - 1));
  return nlohmann::json::parse(payload.value_or("{}"), nullptr, false).value("user_id", "");
}

// Signs up (the first account becomes the administrator) and signs in; the caller and its user key.
inline std::pair<JsonCaller, std::string> new_account(const Backend& b, const std::string& email) {
  JsonCaller c{&b, sign_up_and_sign_in(b, email)};
  return {c, user_id_of_token(c.token)};
}

// Signs an existing account in again (after a change to it in the database); its new token.
inline std::string sign_in_again(const Backend& b, const std::string& email,
                                 const std::string& password = "Correct-Horse-42-battery") {
  auto r = b.client()->Post("/auth/login", nlohmann::json{{"identifier", email}, {"password", password}}.dump(),
                            "application/json");
  if (!r || r->status != 200)
    throw std::runtime_error("sign-in of " + email + " failed: " + (r ? r->body : "no answer"));
  return nlohmann::json::parse(r->body).at("access_token").get<std::string>();
}

// A new account of an organisation of its own (as every sign-up gets) that administers the instance: the
// administrator of another organisation than the first account's.
inline JsonCaller new_administrator(const Backend& b, const std::string& email) {
  new_account(b, email);
  run_sqlite(b.dir() / "data" / "tessaryn.db", "UPDATE users SET is_admin = 1 WHERE email = lower('" + email + "')");
  return JsonCaller{&b, sign_in_again(b, email)};
}

// Moves the account of `email` into the organisation of the account of `owner_email`; the account signs in
// again, its new caller.
inline JsonCaller join_organisation_of(const Backend& b, const std::string& email, const std::string& owner_email) {
  auto user = [](const std::string& e) { return "(SELECT id FROM users WHERE email = lower('" + e + "'))"; };
  run_sqlite(b.dir() / "data" / "tessaryn.db",
             "UPDATE organization_members SET org_id = (SELECT org_id FROM organization_members WHERE user_id = " +
                 user(owner_email) + ") WHERE user_id = " + user(email));
  return JsonCaller{&b, sign_in_again(b, email)};
}

}  // namespace testing_support
