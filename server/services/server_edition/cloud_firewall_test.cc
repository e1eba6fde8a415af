#include "services/server_edition/cloud_firewall.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "support/testing.h"

namespace zom::server_edition {
namespace {

using json = nlohmann::ordered_json;

// A cloud firewall API on loopback: servers, firewalls, set_rules; statuses settable; requests recorded.
class CloudStandIn {
 public:
  CloudStandIn() {
    srv_.Get("/v1/servers", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      // The cast to void lets the assignment and the early return share one statement in a handler
      // that returns nothing.
      if (servers_status != 200) return void(res.status = servers_status);
      res.set_content(json{{"servers", servers}}.dump(), "application/json");
    });
    srv_.Get("/v1/firewalls", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      json list = json::array();
      // The map iterates by id, so firewalls are listed in ascending order, and the order of the
      // expected messages depends on that.
      for (auto& [id, fw] : firewalls) list.push_back(fw);
      res.set_content(json{{"firewalls", list}}.dump(), "application/json");
    });
    srv_.Get(R"(/v1/firewalls/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      res.set_content(json{{"firewall", firewalls.at(std::stoi(req.matches[1]))}}.dump(), "application/json");
    });
    srv_.Post(R"(/v1/firewalls/(\d+)/actions/set_rules)", [this](const httplib::Request& req, httplib::Response& res) {
      record(req);
      int id = std::stoi(req.matches[1]);
      // Fails before the rules are stored, so a refused firewall keeps its old ones.
      if (fail_set_rules_of == id) {
        res.status = 500;
        res.set_content("boom", "text/plain");
        return;
      }
      // Replaces the stored rules with the posted ones; anything the helper leaves out of its
      // request would be gone here.
      firewalls.at(id)["rules"] = json::parse(req.body)["rules"];
      res.set_content("{}", "application/json");
    });
    port_ = testing_support::serve_on_loopback(srv_, thread_);
  }
  // The handlers capture this object, so serving has to end before its members are destroyed.
  ~CloudStandIn() { testing_support::stop_serving(srv_, thread_); }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }

  void record(const httplib::Request& req) {
    // Handlers run on the server's threads, away from the test's own.
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(req.method + " " + req.path);
    auths.push_back(req.get_header_value("Authorization"));
    // Body and request target are joined so that one search for the token covers the query string
    // too.
    bodies.push_back(req.body + req.target);
  }

  json servers = json::array();
  std::map<int, json> firewalls;
  int servers_status = 200;
  // The route accepts digits only, so -1 matches no firewall and nothing fails by default.
  int fail_set_rules_of = -1;
  std::mutex mu;
  std::vector<std::string> calls, auths, bodies;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

// A firewall applied to one server. Its single outbound rule is there so that a test can see
// whether it survives a change to the inbound list.
json firewall(int id, const std::string& name, int server_id, json ingress = json::array()) {
  return {{"id", id},
          {"name", name},
          {"applied_to", {{{"type", "server"}, {"server", {{"id", server_id}}}}}},
          {"rules", {{"ingress", ingress}, {"egress", json::array({{{"direction", "out"}}})}}}};
}

TEST(CloudFirewall, OpensThePortOnlyWhereItIsNotAllowed) {
  CloudStandIn api;
  api.servers = {{{"id", 7}, {"name", "web-1"}, {"public_net", {{"ipv4", {{"ip", "127.0.0.1"}}}}}}};
  api.firewalls[1] = firewall(1, "a", 7, {{{"protocol", "tcp"}, {"port", "8080"}}});
  api.firewalls[2] = firewall(2, "b", 7, {{{"protocol", "tcp"}, {"port", "8000-9000"}}});  // a range does not count
  api.firewalls[3] = firewall(3, "other", 99);
  CloudFirewallSettings s{.token = "tok-secret", .base_url = api.base()};
  // The name "localhost" exercises the lookup step: it resolves to the loopback address that the
  // server entry holds.
  FirewallResult r = add_tcp_ingress_for_host(s, "localhost", 8080);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.message, "Firewall “a”: TCP/8080 already allowed. Firewall “b”: added inbound TCP 8080.");
  int set_rules = 0;
  for (const auto& c : api.calls) set_rules += c.find("set_rules") != std::string::npos;
  // One change is expected from three firewalls: the first already lists 8080, and the third
  // belongs to server 99, not 7.
  EXPECT_EQ(set_rules, 1);
  json added = api.firewalls[2]["rules"]["ingress"].back();
  EXPECT_EQ(added, json({{"description", "Tessaryn (remote install)"},
                         {"direction", "in"},
                         {"protocol", "tcp"},
                         {"port", "8080"},
                         {"source_ips", {"0.0.0.0/0", "::/0"}}}));
  EXPECT_EQ(api.firewalls[2]["rules"]["egress"].size(), 1u);
  for (const auto& a : api.auths) EXPECT_EQ(a, "Bearer tok-secret");
  for (const auto& b : api.bodies) EXPECT_EQ(b.find("tok-secret"), std::string::npos);
  EXPECT_EQ(r.message.find("tok-secret"), std::string::npos);
}

TEST(CloudFirewall, RefusalsAndFailures) {
  CloudStandIn api;
  // The empty name makes the helper fall back to the id, hence "server 7" in the first message.
  api.servers = {{{"id", 7}, {"name", ""}, {"public_net", {{"ipv4", {{"ip", "127.0.0.1"}}}}}}};
  CloudFirewallSettings s{.token = "tok", .base_url = api.base()};
  EXPECT_EQ(add_tcp_ingress_for_host(s, "127.0.0.1", 8080).message,
            "Hetzner Cloud: server 7 has no Cloud Firewall attached. Attach a firewall in the console, then re-run "
            "this step or open the port manually.");
  EXPECT_EQ(add_tcp_ingress_for_host(s, "127.0.0.9", 8080).message,
            "Hetzner Cloud: no server with public IPv4 127.0.0.9 in this account (host '127.0.0.9'). Use the "
            "droplet's public IP as the install host, or check the token's project.");
  api.firewalls[1] = firewall(1, "a", 7);
  api.firewalls[2] = firewall(2, "b", 7);
  // Firewall 1 is handled first and succeeds, then firewall 2 gets the 500, so the result carries
  // only the second one's failure.
  api.fail_set_rules_of = 2;
  FirewallResult partial = add_tcp_ingress_for_host(s, "127.0.0.1", 8080);
  EXPECT_FALSE(partial.ok);
  EXPECT_EQ(partial.message, "Hetzner Cloud: set_rules failed for “b”: 500 boom");
  EXPECT_EQ(api.firewalls[1]["rules"]["ingress"].size(), 1u);  // the first stays changed
  api.servers_status = 401;
  EXPECT_EQ(add_tcp_ingress_for_host(s, "127.0.0.1", 8080).message, "Hetzner Cloud: API token rejected (401).");

  // Both settings below must be refused before anything is sent: one has no token, the other would
  // send it over plain http to a host that is not loopback. An unchanged call count proves it for
  // the first; the second points elsewhere, so its refusal shows in the result.
  size_t before = api.calls.size();
  FirewallResult none = add_tcp_ingress_for_host({.token = "", .base_url = api.base()}, "127.0.0.1", 8080);
  EXPECT_FALSE(none.ok);
  EXPECT_NE(none.message.find("set HETZNER_API_TOKEN or HCLOUD_TOKEN"), std::string::npos);
  FirewallResult plain =
      add_tcp_ingress_for_host({.token = "tok", .base_url = "http://203.0.113.9/v1"}, "127.0.0.1", 8080);
  EXPECT_FALSE(plain.ok);
  EXPECT_EQ(api.calls.size(), before);  // neither sent a request
}

}  // namespace
}  // namespace zom::server_edition
