// The notifications module in the built backend: the dispatcher its start hook runs receives the health
// recorder's transition, reports it to the VEK node and delivers it to a stored channel; the test route
// reaches the same receiver.
#include <gtest/gtest.h>

#include "services/deploy/ops_testing.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::notifications {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using Receiver = vek::testing::VekStandIn;

// The test drives the built backend over HTTP alone, so a pass shows that the start hook, the
// event bus and the sender work together.
TEST(NotificationsOutside, AHealthDropReachesTheVekNodeAndTheChannelOfTheProject) {
  Receiver vek_node, receiver;
  testing_support::TempDir data;
  testing_support::BackendOptions o;
  o.config_yaml = deploy::ops_testing::backend_config();
  o.env["TESSARYN_MODE"] = "local";
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = data.path().string();
  o.env["VEK_BASE_URL"] = vek_node.url();
  testing_support::Backend backend(o);
  testing_support::JsonCaller c{&backend, "ops-admin-key"};

  auto created = c.call("POST", "/api/deploy/notifications/channels",
                        json{{"type", "webhook"},
                             {"project_id", "proj-1"},
                             {"label", "Ops"},
                             {"target_url", receiver.url() + "/hooks/proj-1"}});
  ASSERT_EQ(created.status, 200) << created.raw;
  EXPECT_EQ(created.raw.find("/hooks/proj-1"), std::string::npos);

  // Two records are needed for a transition: the first gives the key a status, the second moves it
  // from healthy to unhealthy.
  for (const char* s : {"healthy", "unhealthy"})
    ASSERT_EQ(c.call("POST", "/api/deploy/health-record", json{{"key", "proj-1"}, {"status", s}}).status, 200);
  // Delivery runs on the dispatcher's consumer thread, apart from the request that caused it,
  // hence the bounded wait.
  ASSERT_TRUE(receiver.wait_for_requests(1, 15s)) << backend.log();
  auto got = receiver.requests()[0];
  EXPECT_EQ(got.path, "/hooks/proj-1");
  json payload = json::parse(got.body);
  EXPECT_EQ(payload["event"], "health_unhealthy");
  EXPECT_EQ(payload["key"], "proj-1");
  bool reported = false;
  // The dispatcher reports to the VEK node before it sends, so no second wait is needed. The last
  // matching report decides the flag.
  for (const auto& r : vek_node.requests())
    if (r.path == "/v1/health-results") reported = json::parse(r.body)["status"] == "unhealthy";
  EXPECT_TRUE(reported);

  std::string id = created.body["channel"]["id"];
  auto tested = c.call("POST", "/api/deploy/notifications/channels/" + id + "/test");
  EXPECT_EQ(tested.status, 200) << tested.raw;
  ASSERT_TRUE(receiver.wait_for_requests(2, 15s));
  EXPECT_EQ(json::parse(receiver.requests()[1].body)["event"], "test");
  // A failed dispatcher start does not stop the backend; the log line is its trace.
  EXPECT_EQ(backend.log().find("Notification dispatcher not started"), std::string::npos);
}

}  // namespace
}  // namespace zom::notifications
