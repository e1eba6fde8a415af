// Opens the frontend port in the Hetzner Cloud Firewalls attached to the install target, through the
// Hetzner Cloud API (token from HETZNER_API_TOKEN / HCLOUD_TOKEN, base TESSARYN_HETZNER_API_URL).
#pragma once

#include <string>
#include <utility>

namespace zom {
struct Environment;
}

namespace zom::server_edition {

struct CloudFirewallSettings {
  std::string token;
  std::string base_url = "https://api.hetzner.cloud/v1";
  static CloudFirewallSettings from(const Environment& env);
};

struct FirewallResult {
  bool ok = false;
  std::string message;  // for the job log; never holds the token
};

// Adds an inbound TCP rule for `port` to every firewall applied to the server whose public IPv4 is
// the host's. Never throws. The token travels only in the Authorization header, and only to an https
// base (or http on a loopback host).
FirewallResult add_tcp_ingress_for_host(const CloudFirewallSettings& settings, const std::string& host, int port);

}  // namespace zom::server_edition
