/*
 * Sorts addresses by plain text tests, with refusal as the result when none applies, and starts
 * xdg-open for the browser. open_in_browser checks nothing itself, so an address has to pass
 * classify_link first.
 */
#include "core/web_links.h"

#include <cctype>

#include "platform/subprocess.h"

namespace tessaryn::shell {

namespace {

constexpr const char* kAppPagePrefix = "tessaryn://localhost/";

bool starts_with(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

std::string lower_scheme(const std::string& uri) {
  const auto colon = uri.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = uri.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return scheme;
}

// An http(s) address with a host: "https://example.test/" yes, "https:" or "https:///x" no.
bool has_host(const std::string& uri, const std::string& scheme) {
  const std::string rest = uri.substr(scheme.size() + 1);
  if (!starts_with(rest, "//") || rest.size() <= 2) return false;
  const char first = rest[2];
  return first != '/' && first != '?' && first != '#';
}

}  // namespace

LinkTarget classify_link(const std::string& uri) {
  if (uri == "tessaryn://localhost" || starts_with(uri, kAppPagePrefix) || uri == "about:blank")
    return LinkTarget::kApp;
  if (starts_with(uri, std::string("blob:") + kAppPagePrefix)) return LinkTarget::kApp;
  // The length 5 is needed because the set contains a NUL; without it the string would end there
  // and lose both the NUL and the space.
  if (uri.find_first_of(std::string("\r\n\t\0 ", 5)) != std::string::npos) return LinkTarget::kRefused;
  const std::string scheme = lower_scheme(uri);
  if ((scheme == "http" || scheme == "https") && has_host(uri, scheme)) return LinkTarget::kBrowser;
  return LinkTarget::kRefused;
}

int open_in_browser(const std::string& uri, std::string* error) {
  zom::process::SpawnSpec launch;
  // "--" is not understood by xdg-open; the address always starts with its scheme, never with "-".
  launch.argv = {"xdg-open", uri};
  launch.in = zom::process::SpawnSpec::Stream::kNull;
  launch.out = zom::process::SpawnSpec::Stream::kNull;
  launch.err = zom::process::SpawnSpec::Stream::kNull;
  auto child = zom::process::spawn_detached(launch, error);
  return child ? child->pid() : -1;
}

}  // namespace tessaryn::shell
