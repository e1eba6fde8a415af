// Redaction of secrets in text, structures, database addresses and request log fields.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <exception>
#include <string>

namespace zom::redact {

using json = nlohmann::ordered_json;

inline constexpr const char* kMark = "***REDACTED***";

// True when a structure key names a secret (password, token, secret, api_key, private_key, ...).
bool is_sensitive_key(const std::string& key);

// Redacted copy of a structure: values under sensitive keys become the mark, at any depth.
json mask_sensitive_dict(const json& value);

// Text with key=value credentials, Bearer/Basic credentials and database user info redacted.
std::string mask_sensitive_str(const std::string& text);

// A statement's text for the log: mask_sensitive_str, and when the text names a secret (password,
// token, key_hash, ...) every single-quoted literal becomes '***REDACTED***' as well.
std::string mask_sensitive_sql(const std::string& sql);

// Database addresses (postgres, postgresql, mysql, optional +driver) get "***:***" as user info.
std::string redact_database_uri(const std::string& text);

// Masks only the password of an address's user info with "***" (start-up messages).
std::string mask_uri_password(const std::string& uri);

// "<Type>: <message>" redacted; only the type name when the message is empty.
std::string safe_error_message(const std::string& type_name, const std::string& message);
std::string safe_error_message(const std::exception& e);

// True when the query string of `path_with_query` has a key that names a secret (token=, password=, ...).
bool has_sensitive_query(const std::string& path_with_query);

// The request log's fields: the path without its query; sensitive = "yes" when the request's route
// carries secrets in its body (`route_sensitive`) or the query has a secret-named key.
struct LogFields {
  std::string method, path, client, sensitive;
};
LogFields safe_request_log_fields(const std::string& method, const std::string& path_with_query,
                                  const std::string& client, bool route_sensitive);

}  // namespace zom::redact
