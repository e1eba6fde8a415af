#include "services/outbound/secret_rule.h"

#include "base/strings.h"
#include "http/cors.h"

namespace zom::outbound {

namespace {

struct UrlParts {
  std::string scheme;     // lower case
  std::string authority;  // without user information
  size_t authority_begin = 0, authority_end = 0;
  bool ok = false;
};

UrlParts split_url(const std::string& url) {
  UrlParts u;
  auto sep = url.find("://");
  if (sep == std::string::npos || sep == 0) return u;
  u.scheme = str::lower(url.substr(0, sep));
  u.authority_begin = sep + 3;
  u.authority_end = url.find_first_of("/?#", u.authority_begin);
  if (u.authority_end == std::string::npos) u.authority_end = url.size();
  u.authority = url.substr(u.authority_begin, u.authority_end - u.authority_begin);
  if (auto at = u.authority.rfind('@'); at != std::string::npos) u.authority = u.authority.substr(at + 1);
  u.ok = true;
  return u;
}

}  // namespace

bool may_carry_secret(const std::string& url) {
  UrlParts u = split_url(url);
  if (!u.ok) return false;
  if (u.scheme == "https") return true;
  return u.scheme == "http" && http::is_loopback_host(u.authority);
}

std::string without_user_info(const std::string& address) {
  UrlParts u = split_url(address);
  if (!u.ok) return address;
  return address.substr(0, u.authority_begin) + u.authority + address.substr(u.authority_end);
}

}  // namespace zom::outbound
