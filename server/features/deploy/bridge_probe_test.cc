// The snapshot bridge probe on a self-hosted server: administrators only, and never a way to learn
// which of the server's own loopback or link-local ports answer, whatever name or scheme leads there.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

TEST(BridgeProbe, SelfHostNeedsAnAdministratorAndRefusesTheServersOwnAddresses) {
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  Backend b(o);
  // Both accounts are made by the same call; the expectations below need the first to be an
  // administrator and the second not to be.
  JsonCaller admin{&b, testing_support::sign_up_and_sign_in(b, "admin@example.org")};
  JsonCaller member{&b, testing_support::sign_up_and_sign_in(b, "member@example.org")};
  // The backend's own port is one that really listens, so a refusal of these addresses can't be
  // mistaken for a failed connection.
  const std::string port = std::to_string(b.port());
  auto probe = [](const JsonCaller& c, const std::string& base) {
    return c.post("/api/deploy/source/test-bridge", {{"source_base_url", base}, {"project_id", "site"}});
  };

  // The address is not a loopback one, so the 403 has to come from the caller's role.
  JsonAnswer refused = probe(member, "https://example.org");
  EXPECT_EQ(refused.status, 403) << refused.raw;

  const std::string text =
      "Bridge address refused: source_base_url must not name a loopback or link-local address of this server";
  // The list covers loopback by number, by name and over IPv6, another address of the 127 block,
  // IPv4 and IPv6 link-local addresses and the unspecified address. All must give the same text,
  // so the answer says nothing about the port.
  for (const std::string& base :
       std::vector<std::string>{"http://127.0.0.1:" + port, "http://localhost:" + port, "https://127.0.0.1:" + port,
                                "https://localhost:" + port, "https://[::1]:" + port, "https://127.1.2.3:" + port,
                                "https://169.254.169.254", "https://[fe80::1]:443", "https://0.0.0.0:" + port}) {
    JsonAnswer a = probe(admin, base);
    EXPECT_EQ(a.status, 400) << base << " " << a.raw;
    EXPECT_EQ(a.body["reachable"], false) << base;
    EXPECT_EQ(a.body["error"], text) << base;
  }
}

TEST(BridgeProbe, LocalModeStillReachesALoopbackInstance) {
  // A second live backend serves as the target, and the probe is sent without signing in.
  Backend publisher;
  Backend b;
  JsonAnswer a = JsonCaller{&b, ""}.post(
      "/api/deploy/source/test-bridge",
      {{"source_base_url", "http://127.0.0.1:" + std::to_string(publisher.port())}, {"project_id", "site"}});
  EXPECT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.body["reachable"], true);
}

}  // namespace
}  // namespace zom::deploy
