// The reverse proxies whose X-Forwarded-For is believed: addresses, address ranges or host names.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

namespace zom::http {

class TrustedProxies {
 public:
  TrustedProxies() = default;
  // Entries separated by commas or blanks: an IPv4 or IPv6 address, a range ("172.16.0.0/12",
  // "fd00::/8"), or a host name looked up when needed (a compose service such as "web"). Throws
  // std::invalid_argument naming the first entry that is none of these.
  explicit TrustedProxies(const std::string& list);
  TrustedProxies(const TrustedProxies& other);
  TrustedProxies& operator=(const TrustedProxies& other);

  bool empty() const { return ranges_.empty() && names_.empty(); }
  // Whether a peer address is one of the proxies. Names are looked up at most every few seconds.
  bool contains(const std::string& ip) const;
  // The client behind a proxy: the rightmost X-Forwarded-For address that is not itself a proxy;
  // `peer` when the header holds nothing usable (a malformed entry ends the walk there).
  std::string client_behind(const std::string& peer, const std::string& forwarded_for) const;

  struct Range {
    int family = 0;  // AF_INET or AF_INET6
    unsigned char bytes[16] = {};
    int prefix = 0;
  };

 private:
  std::vector<Range> ranges_;
  std::vector<std::string> names_;
  mutable std::mutex mu_;
  mutable std::vector<Range> resolved_;
  mutable std::chrono::steady_clock::time_point resolved_at_{};
};

}  // namespace zom::http
