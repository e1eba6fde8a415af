/*
 * Replaces secrets with marks in JSON, free text, SQL, connection addresses and error messages.
 * JSON is masked by key name; free text goes through patterns for name-value pairs, authorization
 * schemes and database addresses, in that order. SQL and error messages end in that same text
 * pass. Request log fields leave the query out and say only whether it looked sensitive.
 */
#include "base/redact.h"

#include <cxxabi.h>

#include <nlohmann/json.hpp>

#include <array>
#include <initializer_list>
#include <regex>
#include <typeinfo>

#include "base/strings.h"

namespace zom::redact {

namespace {

constexpr std::array<const char*, 17> kSensitiveKeys = {
    "pwd",          "token",        "passwd",        "secret",          "api_key",          "password",
    "api_token",    "privatekey",   "secret_key",    "auth_secret",     "private_key",      "access_token",
    "secret_token", "ssh_password", "hetzner_token", "set_auth_secret", "hetzner_api_token"};

// Matched anywhere in a key, so "max_tokens" counts as sensitive too. Of the list above only
// "pwd", "passwd" and "privatekey" contain none of these parts, and they count only as whole keys.
constexpr std::array<const char*, 5> kSensitiveParts = {"password", "token", "secret", "api_key", "private_key"};

constexpr std::array<const char*, 8> kSensitiveQueryKeys = {"password", "passwd",  "pwd",         "token",
                                                            "secret",   "api_key", "private_key", "privatekey"};

const std::regex& kv_re() {
  // The value runs to the next whitespace or single quote, so in compact JSON the text after it
  // goes too: {"token":"abc","n":1} becomes {"token"=***REDACTED***.
  static const std::regex re(R"((password|passwd|pwd|token|secret|api_key)(["'`]?)\s*[:=]\s*['"]?[^'\s]+['"]?)",
                             std::regex::icase | std::regex::optimize);
  return re;
}
const std::regex& auth_re() {
  // Matches plain prose as well: "basic checks" becomes "basic ***REDACTED***".
  static const std::regex re(R"((Bearer|Basic)\s+[A-Za-z0-9_.\-]+)", std::regex::icase | std::regex::optimize);
  return re;
}
const std::regex& db_re() {
  static const std::regex re(R"(((?:postgresql|postgres|mysql)(?:\+\w+)?://)[^:@/\s]+(?::[^@/\s]*)?@)",
                             std::regex::icase | std::regex::optimize);
  return re;
}

// The regular expressions are slow (every log line of a job record passes them on each poll); a text
// without the literal words a pattern needs cannot match it and skips it.
bool contains_any(const std::string& lowered, std::initializer_list<const char*> needles) {
  for (const char* n : needles)
    if (lowered.find(n) != std::string::npos) return true;
  return false;
}

std::string strip_query(const std::string& p) {
  auto q = p.find('?');
  return q == std::string::npos ? p : p.substr(0, q);
}

}  // namespace

bool is_sensitive_key(const std::string& key) {
  std::string k = str::lower(key);
  for (auto* s : kSensitiveKeys)
    if (k == s) return true;
  for (auto* s : kSensitiveParts)
    if (k.find(s) != std::string::npos) return true;
  return false;
}

// Builds a masked copy. A sensitive key hides its whole value, even an object or array, without
// looking inside; other containers are walked to their full depth.
json mask_sensitive_dict(const json& value) {
  if (value.is_object()) {
    json out = json::object();
    for (auto it = value.begin(); it != value.end(); ++it)
      out[it.key()] = is_sensitive_key(it.key()) ? json(kMark) : mask_sensitive_dict(it.value());
    return out;
  }
  if (value.is_array()) {
    json out = json::array();
    for (const auto& v : value) out.push_back(mask_sensitive_dict(v));
    return out;
  }
  return value;
}

std::string redact_database_uri(const std::string& text) {
  if (text.find("://") == std::string::npos) return text;
  try {
    return std::regex_replace(text, db_re(), "$1***:***@");
  } catch (...) {
    return text;
  }
}

std::string mask_sensitive_str(const std::string& text) {
  if (text.empty()) return text;
  try {
    std::string lowered = str::lower(text);
    // These words must cover each name in kv_re ("passw" stands for password and passwd); a name
    // added only to the pattern would be skipped here.
    std::string s = contains_any(lowered, {"passw", "pwd", "token", "secret", "api_key"})
                        ? std::regex_replace(text, kv_re(), "$1$2=***REDACTED***")
                        : text;
    if (contains_any(lowered, {"bearer", "basic"})) s = std::regex_replace(s, auth_re(), "$1 ***REDACTED***");
    return redact_database_uri(s);
  } catch (...) {
    // When a pattern fails to run, the whole text is replaced rather than returned unmasked.
    return kMark;
  }
}

std::string mask_sensitive_sql(const std::string& sql) {
  const std::string& s = sql;
  std::string low = str::lower(s);
  bool secretive = false;
  for (const char* word : {"password", "passwd", "pwd", "token", "secret", "api_key", "key_hash", "private_key"})
    secretive = secretive || low.find(word) != std::string::npos;
  if (!secretive) return mask_sensitive_str(s);
  // The statement names a secret: no quoted text of it is shown ('' inside a literal is a quote).
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\'') {
      out += s[i];
      continue;
    }
    // j moves to the closing quote, stepping over '' as a pair: in 'a''b' it passes a, the pair
    // and b, then stops at the last quote. Without a closing quote it reaches the end of the text.
    size_t j = i + 1;
    while (j < s.size() && !(s[j] == '\'' && (j + 1 >= s.size() || s[j + 1] != '\''))) j += s[j] == '\'' ? 2 : 1;
    out += '\'';
    out += kMark;
    // An unterminated literal gets no closing quote, so the output stays as unbalanced as the
    // input.
    if (j < s.size()) out += '\'';
    // Leaves i on the closing quote; the loop's ++i steps past it, so it is not taken for an
    // opening one.
    i = j;
  }
  return mask_sensitive_str(out);
}

std::string mask_uri_password(const std::string& uri) {
  auto scheme_end = uri.find("://");
  if (scheme_end == std::string::npos) return uri;
  size_t start = scheme_end + 3;
  size_t at = uri.find('@', start);
  size_t slash = uri.find('/', start);
  if (at == std::string::npos || (slash != std::string::npos && slash < at)) return uri;
  size_t colon = uri.find(':', start);
  if (colon == std::string::npos || colon > at) return uri;
  return uri.substr(0, colon + 1) + "***" + uri.substr(at);
}

std::string safe_error_message(const std::string& type_name, const std::string& message) {
  if (message.empty()) return type_name;
  return mask_sensitive_str(type_name + ": " + message);
}

std::string safe_error_message(const std::exception& e) {
  int status = 0;
  // typeid on a reference gives the thrown object's own type, such as std::runtime_error, not
  // std::exception.
  const char* mangled = typeid(e).name();
  // The buffer comes from malloc and is ours to free; on failure it is null, the mangled name is
  // used, and free accepts the null.
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled) ? demangled : mangled;
  std::free(demangled);
  return safe_error_message(name, e.what());
}

bool has_sensitive_query(const std::string& path_with_query) {
  auto q = path_with_query.find('?');
  if (q == std::string::npos) return false;
  std::string lowered = str::lower(path_with_query.substr(q));
  for (auto* key : kSensitiveQueryKeys) {
    std::string k = std::string(key) + "=";
    size_t pos = 0;
    while ((pos = lowered.find(k, pos)) != std::string::npos) {
      // The name must start right after '?' or '&': in "?mytoken=1&token=2" the first hit follows
      // a 'y' and is passed over, the second counts. pos is at least 1, since lowered begins with
      // '?'.
      if (lowered[pos - 1] == '?' || lowered[pos - 1] == '&') return true;
      ++pos;
    }
  }
  return false;
}

LogFields safe_request_log_fields(const std::string& method, const std::string& path_with_query,
                                  const std::string& client, bool route_sensitive) {
  return {method.empty() ? "?" : method, strip_query(path_with_query), client.empty() ? "unknown" : client,
          route_sensitive || has_sensitive_query(path_with_query) ? "yes" : "no"};
}

}  // namespace zom::redact
