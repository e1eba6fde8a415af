/*
 * Gives handlers access to a received request, from plain lookups to JSON bodies and query values
 * checked against the route. The lookups report a missing value by nullopt, a null pointer or a
 * shared empty object, while the JSON and query readers throw errors that carry the answer for the
 * client. Budgets, schema and query fields come from route, which may be null: then the default
 * value budget applies and no schema is checked.
 */
#include "http/request.h"

#include "base/json_reader.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "http/router.h"

namespace zom::http {

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (str::iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> Request::query_value(const std::string& name) const {
  // When a key occurs more than once, find on a multimap may return any of its entries, so this
  // suits names expected once.
  auto it = query.find(name);
  if (it == query.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> Request::cookie(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (!str::iequals(k, "Cookie")) continue;
    for (const auto& part : str::split(v, ';')) {
      // Splits at the first equals sign only, so a value may contain more of them: t=ab== gives
      // "ab==" for t. The name is compared with case, and the first match over all Cookie headers
      // is returned.
      auto eq = part.find('=');
      if (eq == std::string::npos) continue;
      if (str::trim(part.substr(0, eq)) == name) {
        std::string val = str::trim(part.substr(eq + 1));
        // The length check keeps a lone quote from being taken as both the opening and the closing
        // one.
        if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
        return val;
      }
    }
  }
  return std::nullopt;
}

const std::string& Request::param(const std::string& name) const {
  // Static, so the returned reference stays valid after the call. A caller cannot tell a missing
  // parameter from an empty one.
  static const std::string empty;
  auto it = params.find(name);
  return it == params.end() ? empty : it->second;
}

const UploadedFile* Request::file(const std::string& name) const {
  auto it = files.find(name);
  return it == files.end() ? nullptr : &it->second;
}

const std::vector<UploadedFile>& Request::files_named(const std::string& name) const {
  static const std::vector<UploadedFile> none;
  auto it = file_lists.find(name);
  return it == file_lists.end() ? none : it->second;
}

std::optional<std::string> Request::form(const std::string& name) const {
  auto it = form_values.find(name);
  if (it == form_values.end()) return std::nullopt;
  return it->second;
}

bool is_json_media_type(std::string_view content_type) {
  auto semicolon = content_type.find(';');
  // Without a semicolon the position is npos and substr takes the whole value; "application/json;
  // charset=utf-8" is cut to its first part.
  return str::iequals(str::trim(std::string(content_type.substr(0, semicolon))), "application/json");
}

void require_json_content_type(const Request& req, bool has_body) {
  auto type = req.header("Content-Type");
  if (type ? !is_json_media_type(*type) : has_body) throw HttpError(415, "Expected an application/json body");
}

json Request::json_body() const {
  require_json_content_type(*this, !body.empty());
  // A body of nothing but whitespace counts as missing. The content type is checked first, so a
  // wrong type is answered 415 even then.
  if (str::trim(body).empty()) throw ValidationError("body", "Field required");
  json_reader::Options budget{.max_values = route && route->json_values ? *route->json_values : kDefaultJsonValues,
                              .max_string_bytes = route && route->json_string_bytes ? *route->json_string_bytes : 0};
  auto parsed = json_reader::read<json>(body, budget);
  // Tested ahead of ok() so that a body over its budget is answered 413 and not with the 422 of a
  // parse failure.
  if (json_reader::over_budget(parsed.fault))
    throw HttpError(413, "Request body too large: " + parsed.message() + ", more than this route takes");
  if (!parsed.ok()) throw ValidationError("body", parsed.message());
  return std::move(parsed.value);
}

json Request::valid_body() const {
  json parsed = json_body();
  if (!route || !route->body_schema) return parsed;
  return route->body_schema->validate(std::move(parsed));
}

json Request::valid_query() const {
  json out = json::object();
  if (!route) return out;
  // Shared by all fields, so that one answer can name several bad values, each under a key such as
  // query.limit for a field named limit.
  json errors = json::object();
  for (const auto& f : route->query_fields)
    out[f.name] = coerce_text(f, query_value(f.name), "query." + f.name, errors);
  if (!errors.empty()) throw ValidationError(errors);
  return out;
}

}  // namespace zom::http

namespace zom::http {

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  // Kept apart so that an entry for the coding itself beats "*" in whatever order they come:
  // "gzip;q=0, *" refuses gzip but allows br. With neither present the answer is false.
  std::optional<bool> named, any;
  for (const auto& item : str::split(accept_encoding, ',')) {
    auto parts = str::split(item, ';');
    std::string name = str::lower(str::trim(parts.empty() ? "" : parts[0]));
    bool allowed = true;
    for (size_t i = 1; i < parts.size(); ++i) {
      std::string p = str::lower(str::trim(parts[i]));
      if (p.rfind("q=", 0) == 0) {
        std::string q = str::trim(p.substr(2));
        allowed = q.find_first_not_of("0.") != std::string::npos;  // "0", "0.0", "0.000": refused
      }
    }
    // The name was lowered above, so coding must be given in lower case to match.
    if (name == coding) named = allowed;
    else if (name == "*") any = allowed;
  }
  if (named) return *named;
  return any.value_or(false);
}

}  // namespace zom::http
