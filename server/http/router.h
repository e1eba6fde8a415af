// Ordered route table: path templates, prefix mounts, first match wins, 404/405 detection.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/errors.h"
#include "http/error_bodies.h"
#include "http/request.h"
#include "http/response.h"
#include "http/schema.h"

namespace zom::http {

using Handler = std::function<Response(Request&)>;

// What a route needs of its caller, declared on the route with `.guarded(scope)`. The App has it checked
// before the handler runs (App::set_access_guard: the app layer installs auth::Authenticator::admit), and
// the API document shows it as the route's security. A credential is a sign-in token or an agent key as
// a bearer token, or the session cookie. Refusals: 401 without a valid credential, 403 without the
// permission.
enum class Scope {
  Open,            // anyone; nobody is asked who calls
  SignInOptional,  // anyone, though a signed-in caller may do more (the handler asks who calls)
  SignedIn,        // a credential
  Read,            // a credential with can_query
  Write,           // a credential with can_execute
  Admin,           // a credential with can_manage_users
  // In self-host mode only; a local instance lets anyone in.
  SelfHostSignedIn,  // as SignedIn
  SelfHostAdmin,     // as Admin
  SelfHostMember,    // a credential of a member of an organisation (the deploy routes: 401 "Sign in required.")
  SelfHostOperator,  // an administrator by flag, role or can_manage_users; anyone else 403 (database operations)
  LocalOnly,         // a local instance only: self-host answers 403 with the route's refusal text
};

struct Route {
  std::string method;  // GET, POST, PUT, PATCH, DELETE, OPTIONS
  std::string path;    // template: /api/items/{id}, /files/{path:path}, /files/export/{user_id}.tgz
  Handler handler;
  SchemaPtr body_schema;
  std::vector<Field> query_fields;
  std::string summary;
  std::vector<std::string> tags;
  bool include_in_schema = true;
  Scope access = Scope::Open;
  std::string refusal;  // the 403 text of a LocalOnly route in self-host mode
  // Texts of a SelfHostSignedIn or SelfHostAdmin route in place of the fixed ones: 401 without a
  // credential (an invalid one included), 403 without the permission. Empty: the fixed texts.
  std::string sign_in_refusal, permission_refusal;
  int success_status = 200;
  bool carries_secrets = false;        // its body holds passwords, keys or tokens (the request log says sensitive=yes)
  std::optional<size_t> body_limit;    // bytes; unset: the server's cap
  std::optional<size_t> body_ceiling;  // bytes at most, whatever the caps above (see body_at_most)
  // The JSON body's budget (json_reader::Options::max_values, max_string_bytes): values at most
  // (unset: kDefaultJsonValues) and bytes of strings at most (unset: the body cap alone bounds them).
  std::optional<size_t> json_values, json_string_bytes;
  std::vector<FormPart> form_parts;        // the parts of a multipart/form-data body; none: no such body is taken
  std::vector<std::string> secret_params;  // path parameters that are credentials: masked in the request log
  // The route takes a team pairing token: a page of any origin may call it, with that bearer token as
  // its only credential (cookies and sign-ins are not taken from a foreign origin).
  bool takes_pairing_token = false;
  // Values a path parameter never takes: a path giving one of them is not this route's (so a fixed path
  // such as /search, served by a route added later, is never read as an id).
  std::map<std::string, std::vector<std::string>> excluded_values;
  // The envelope of the refusals its handler throws (see errors_as); the frame's own refusals (the
  // body, the access guard) keep the frame's envelope.
  Envelope error_envelope = Envelope::Frame;
  std::vector<errors::Code> enveloped_codes;  // none: every code

  // Builder-style refinements.
  Route& body(SchemaPtr s) {
    body_schema = std::move(s);
    return *this;
  }
  Route& query(std::vector<Field> q) {
    query_fields = std::move(q);
    return *this;
  }
  Route& describe(std::string s) {
    summary = std::move(s);
    return *this;
  }
  Route& tag(std::string t) {
    tags.push_back(std::move(t));
    return *this;
  }
  // What the caller needs (see Scope); `refusal` is the 403 text of a LocalOnly route.
  Route& guarded(Scope scope, std::string refusal_text = {}) {
    access = scope;
    refusal = std::move(refusal_text);
    return *this;
  }
  Route& refusals(std::string sign_in, std::string permission = {}) {
    sign_in_refusal = std::move(sign_in);
    permission_refusal = std::move(permission);
    return *this;
  }
  Route& hidden() {
    include_in_schema = false;
    return *this;
  }
  Route& status(int s) {
    success_status = s;
    return *this;
  }
  Route& sensitive() {
    carries_secrets = true;
    return *this;
  }
  // A body cap of the route's own, larger or smaller than the server's.
  Route& max_body(size_t bytes) {
    body_limit = bytes;
    return *this;
  }
  // A route that takes a small body (sign-in: a few names and a password) takes at most `bytes`, or the
  // server's cap when that is smaller; a body declared larger is refused before a byte of it is read.
  Route& body_at_most(size_t bytes) {
    body_ceiling = bytes;
    return *this;
  }
  // A JSON body budget of the route's own: values at most, and (when not 0) bytes of strings at most.
  // A body past it is answered 413 before it is parsed.
  Route& json_budget(size_t values, size_t string_bytes = 0) {
    json_values = values;
    if (string_bytes) json_string_bytes = string_bytes;
    return *this;
  }
  // The route takes a multipart/form-data body with these parts (file_part, text_part); the handler
  // reads them with Request::file and Request::form.
  Route& multipart(std::vector<FormPart> parts) {
    form_parts = std::move(parts);
    return *this;
  }

  // The handler's refusals are answered in `envelope`: those of the listed codes only (the rest in the
  // frame's envelope), or every one when none is listed.
  Route& errors_as(Envelope envelope, std::vector<errors::Code> codes = {}) {
    error_envelope = envelope;
    enveloped_codes = std::move(codes);
    return *this;
  }
  // The envelope a refusal of `code` from the handler is answered in.
  Envelope envelope_for(errors::Code code) const;

  // See takes_pairing_token.
  Route& pairing_token() {
    takes_pairing_token = true;
    return *this;
  }

  // The path parameter is a credential (a feed token): the request log shows "***" in its place.
  Route& secret_param(std::string name) {
    secret_params.push_back(std::move(name));
    return *this;
  }
  // The path parameter `name` never takes these values (see excluded_values); the first-match rule
  // stays as it is for every other value.
  Route& excluding(const std::string& name, std::vector<std::string> values) {
    auto& list = excluded_values[name];
    list.insert(list.end(), values.begin(), values.end());
    return *this;
  }
  // `path` (which this route matches) as the request log may show it: secret parameters masked.
  std::string loggable_path(const std::string& path) const;

  // Segments compiled from `path`.
  struct Segment {
    std::string text;
    bool param = false;
    bool rest = false;   // {name:path}: matches the rest, slashes included
    std::string suffix;  // {name}.tgz: literal text the segment must end with, after a non-empty value
  };
  std::vector<Segment> segments;
  void compile();
  bool matches(const std::vector<std::string>& parts, std::map<std::string, std::string>& params) const;
};

struct Match {
  enum Kind { Found, MethodNotAllowed, NotFound } kind = NotFound;
  const Route* route = nullptr;
  std::map<std::string, std::string> params;
};

class Router {
 public:
  Route& add(const std::string& method, const std::string& path, Handler handler);
  Route& get(const std::string& path, Handler h) { return add("GET", path, std::move(h)); }
  Route& post(const std::string& path, Handler h) { return add("POST", path, std::move(h)); }
  Route& put(const std::string& path, Handler h) { return add("PUT", path, std::move(h)); }
  Route& patch(const std::string& path, Handler h) { return add("PATCH", path, std::move(h)); }
  Route& del(const std::string& path, Handler h) { return add("DELETE", path, std::move(h)); }

  // Copies the routes of `other` under `prefix` (after the routes added so far).
  void include(const Router& other, const std::string& prefix = "");
  // Puts a route in front of every other route.
  Route& add_first(const std::string& method, const std::string& path, Handler handler);

  Match match(const std::string& method, const std::string& path) const;
  // `path` as the request log may show it, whichever method it came with: the secret parameters of
  // a route that matches it masked.
  std::string loggable_path(const std::string& path) const;
  const std::vector<std::shared_ptr<Route>>& routes() const { return routes_; }

 private:
  // The routes that may match a path, by the path's first segment; `order` keeps the table's order
  // (first match wins) across the lists a lookup merges.
  struct Indexed {
    long long order;
    const Route* route;
  };
  void index(const Route& r, bool first);

  std::vector<std::shared_ptr<Route>> routes_;
  std::unordered_map<std::string, std::vector<Indexed>> by_first_;  // first segment literal text
  std::vector<Indexed> root_;                                       // no segment at all ("/")
  std::vector<Indexed> any_first_;                                  // first segment a parameter
  long long next_order_ = 0, front_order_ = -1;
};

std::vector<std::string> split_path(const std::string& path);

}  // namespace zom::http
