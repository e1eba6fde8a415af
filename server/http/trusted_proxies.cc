// Trusted reverse proxies: address ranges, host names looked up every few seconds, and the client they forward.
#include "http/trusted_proxies.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <cstring>
#include <optional>
#include <stdexcept>

#include "base/strings.h"

namespace zom::http {

namespace {

// Age at which contains() looks the host names up again; until then it answers from resolved_.
constexpr auto kLookupEvery = std::chrono::seconds(5);

// Gives a single address as a range with the full prefix, 32 or 128 bits, so in_range can take it
// on either side. No name lookup happens here: inet_pton reads numeric forms only.
std::optional<TrustedProxies::Range> parse_address(const std::string& text) {
  TrustedProxies::Range r;
  std::string host = text;
  // "::ffff:10.0.0.1" is the IPv4 address it maps.
  if (str::starts_with(str::lower(host), "::ffff:") && host.find('.') != std::string::npos) host = host.substr(7);
  if (::inet_pton(AF_INET, host.c_str(), r.bytes) == 1) {
    r.family = AF_INET;
    r.prefix = 32;
    return r;
  }
  if (::inet_pton(AF_INET6, host.c_str(), r.bytes) == 1) {
    r.family = AF_INET6;
    r.prefix = 128;
    return r;
  }
  return std::nullopt;
}

std::optional<TrustedProxies::Range> parse_range(const std::string& text) {
  size_t slash = text.find('/');
  // Without a slash, find gives npos and substr takes the whole text.
  auto r = parse_address(text.substr(0, slash));
  if (!r || slash == std::string::npos) return r;
  std::string bits = text.substr(slash + 1);
  // Digits only, and at most three, so stoi can neither throw nor overflow.
  if (bits.empty() || bits.size() > 3 || bits.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  int prefix = std::stoi(bits);
  // The limit is the family's full length, set by parse_address: /64 is fine for IPv6 and refused
  // for IPv4.
  if (prefix > r->prefix) return std::nullopt;
  r->prefix = prefix;
  return r;
}

bool is_host_name(const std::string& text) {
  if (text.empty() || text.size() > 253) return false;
  for (char c : text)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_')) return false;
  return text.front() != '-' && text.front() != '.';
}

// Compares whole bytes first, then the leftover bits. For /20, full is 2 and rest is 4, so two
// bytes must be equal and the third is compared under mask 0xF0. A /0 range matches every address
// of its family.
bool in_range(const TrustedProxies::Range& range, const TrustedProxies::Range& addr) {
  if (range.family != addr.family) return false;
  int full = range.prefix / 8, rest = range.prefix % 8;
  if (std::memcmp(range.bytes, addr.bytes, full) != 0) return false;
  // Must come before bytes[full] is read: for /128 that index is 16, one past the address.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (range.bytes[full] & mask) == (addr.bytes[full] & mask);
}

std::vector<TrustedProxies::Range> look_up(const std::vector<std::string>& names) {
  std::vector<TrustedProxies::Range> out;
  for (const auto& name : names) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Naming one socket type keeps getaddrinfo from listing an address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    // A name that fails to resolve adds nothing, and the other names still count.
    if (::getaddrinfo(name.c_str(), nullptr, &hints, &found) != 0) continue;
    for (addrinfo* a = found; a; a = a->ai_next) {
      TrustedProxies::Range r;
      if (a->ai_family == AF_INET) {
        std::memcpy(r.bytes, &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
        r.family = AF_INET;
        r.prefix = 32;
      } else if (a->ai_family == AF_INET6) {
        std::memcpy(r.bytes, &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
        r.family = AF_INET6;
        r.prefix = 128;
      } else {
        continue;
      }
      out.push_back(r);
    }
    ::freeaddrinfo(found);
  }
  return out;
}

}  // namespace

TrustedProxies::TrustedProxies(const std::string& list) {
  std::string spaced = list;
  for (char& c : spaced)
    if (c == ',' || c == '\t' || c == '\n') c = ' ';
  for (const auto& entry : str::split(spaced, ' ')) {
    if (entry.empty()) continue;
    if (auto r = parse_range(entry)) {
      ranges_.push_back(*r);
    } else if (entry.find('/') == std::string::npos && entry.find(':') == std::string::npos && is_host_name(entry)) {
      names_.push_back(str::lower(entry));
    } else {
      throw std::invalid_argument("Invalid trusted proxy '" + entry +
                                  "': an address, a range or a host name is expected");
    }
  }
}

// The mutex cannot be copied, and the lookup results are left behind, so a copy resolves the names
// itself when first needed.
TrustedProxies::TrustedProxies(const TrustedProxies& other) : ranges_(other.ranges_), names_(other.names_) {}

TrustedProxies& TrustedProxies::operator=(const TrustedProxies& other) {
  if (this != &other) {
    ranges_ = other.ranges_;
    names_ = other.names_;
    std::lock_guard<std::mutex> lock(mu_);
    resolved_.clear();
    // The zero time means "never looked up" and makes contains() resolve the new names at once.
    resolved_at_ = {};
  }
  return *this;
}

// Fixed ranges are tried first, so an address they cover needs neither the lock nor a lookup. mu_
// guards resolved_ and resolved_at_.
bool TrustedProxies::contains(const std::string& ip) const {
  if (empty()) return false;
  auto addr = parse_address(ip);
  if (!addr) return false;
  for (const auto& r : ranges_)
    if (in_range(r, *addr)) return true;
  if (names_.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto now = std::chrono::steady_clock::now();
  if (resolved_at_ == std::chrono::steady_clock::time_point{} || now - resolved_at_ >= kLookupEvery) {
    resolved_ = look_up(names_);
    resolved_at_ = now;
  }
  for (const auto& r : resolved_)
    if (in_range(r, *addr)) return true;
  return false;
}

// Walks the header from its right end, where the nearest proxy added its entry, and stops at the
// first hop that is not trusted. With "A, B, C" and only C trusted, the result is B, and A is
// ignored as something B merely claimed. The peer itself is not tested here; an empty header
// returns it.
std::string TrustedProxies::client_behind(const std::string& peer, const std::string& forwarded_for) const {
  std::vector<std::string> hops;
  for (const auto& part : str::split(forwarded_for, ',')) hops.push_back(str::trim(part));
  std::string client = peer;
  for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
    // An unreadable hop ends the walk and keeps the last address that could be read.
    if (!parse_address(*it)) break;
    client = *it;
    if (!contains(*it)) break;
  }
  return client;
}

}  // namespace zom::http
