// One HTTP request as the router and handlers see it.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zom::http {

using json = nlohmann::ordered_json;
struct Route;

struct Request {
  std::string method;  // upper case; HEAD is answered by GET routes
  std::string path;    // decoded path, no query string
  std::string query_string;
  std::string client;  // remote address
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names as received
  std::multimap<std::string, std::string> query;             // decoded query values
  std::map<std::string, std::string> params;                 // path parameters
  const Route* route = nullptr;
  // Per-request values (the resolved current user, for instance).
  std::unordered_map<std::string, std::any> ctx;

  // The path with its query string, as logged before redaction.
  std::string target() const { return query_string.empty() ? path : path + "?" + query_string; }

  std::optional<std::string> header(std::string_view name) const;  // case-insensitive
  std::optional<std::string> query_value(const std::string& name) const;
  std::optional<std::string> cookie(const std::string& name) const;
  const std::string& param(const std::string& name) const;

  // The body parsed as JSON; 422 "body" problem when it does not parse.
  json json_body() const;
  // The body checked against the route's declared schema (defaults filled in).
  json valid_body() const;
  // The query values checked against the route's declared query fields: name -> typed value.
  json valid_query() const;
};

}  // namespace zom::http
