// Senders and the dispatcher against loopback receivers and a VEK stand-in: the message bodies, what
// counts as delivered, the selection of channels per event and organisation, and a dispatcher that
// keeps serving when the VEK node or a receiver hangs.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include "base/tenant_testing.h"
#include "features/notifications/dispatcher.h"
#include "features/notifications/senders.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::notifications {
namespace {

using namespace std::chrono_literals;
using testing_support::TempDir;
using Receiver = vek::testing::VekStandIn;

// The fixture's keyring is made with this key. One test opens a saved channel with a different key
// to show that its target then stays closed.
constexpr const char* kKey = "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=";

// The settings start-up reads, with the VEK node at `url`.
Environment node_at(const std::string& url) {
  Environment env;
  env.vek_base_url = url;
  return env;
}

// Only a deploy_failure carries an error text; for other events the key is present with null.
// There is no org_id, so an organisation can reach the dispatcher only through the event's scope.
json deploy_event(const std::string& event, const std::string& project = "p1") {
  return json{{"event", event},
              {"job_id", "job-7"},
              {"project_id", project},
              {"project_name", "Shop"},
              {"domain", "shop.example"},
              {"triggered_by", nullptr},
              {"error", event == "deploy_failure" ? json("health check failed") : json(nullptr)},
              {"timestamp", "2026-03-02T14:05:09.000000"}};
}

// The key doubles as the project_id, and with no project_name the headline falls back to it. The
// null org_id means no organisation until a test overwrites it.
json health_event(const std::string& key) {
  return json{{"event", "health_unhealthy"},
              {"key", key},
              {"project_id", key},
              {"org_id", nullptr},
              {"timestamp", "2026-03-02T14:05:09.000000"}};
}

TEST(NotificationPresentation, HeadlinesAndFieldsFollowTheTable) {
  struct Case {
    json payload;
    std::string headline;
    int colour;
  };
  // The last three rows pin the fallbacks: a payload without an event is presented as a test, and
  // an unknown event shows its own name, both in the test colour 7239297. The dash and name appear
  // only when project_name or key is there, so a bare test has neither.
  const Case cases[] = {
      {deploy_event("deploy_success"), "\u2705 Deploy succeeded \u2014 Shop", 3055683},
      {deploy_event("deploy_failure"), "\u274C Deploy failed \u2014 Shop", 14300723},
      {health_event("shop-key"), "\U0001F6A8 Server health degraded \u2014 shop-key", 15763518},
      {json{{"event", "test"}}, "\U0001F514 Test notification", 7239297},
      {json{{"project_name", "X"}}, "\U0001F514 Test notification \u2014 X", 7239297},
      {json{{"event", "custom_thing"}}, "\U0001F514 custom_thing", 7239297},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(summary_line(c.payload), c.headline) << c.payload.dump();
    EXPECT_EQ(event_colour(c.payload), c.colour) << c.payload.dump();
  }

  // Two blocks are expected: the headline, then the fields. The second block holds the time alone,
  // so key, project_id and the null org_id yield no field of their own.
  json slack = slack_body(health_event("shop-key"));
  EXPECT_EQ(slack["text"], "\U0001F6A8 Server health degraded \u2014 shop-key");
  ASSERT_EQ(slack["blocks"].size(), 2u);
  EXPECT_EQ(slack["blocks"][0],
            json({{"type", "section"},
                  {"text", {{"type", "mrkdwn"}, {"text", "*\U0001F6A8 Server health degraded \u2014 shop-key*"}}}}));
  EXPECT_EQ(slack["blocks"][1]["text"]["text"], "*Time:* 2026-03-02T14:05:09.000000");
  // With no field to show, the second block is left out rather than sent empty.
  EXPECT_EQ(slack_body(json{{"event", "test"}})["blocks"].size(), 1u);

  json embed = discord_body(deploy_event("deploy_failure"))["embeds"][0];
  EXPECT_EQ(embed["color"], 14300723);
  // The expected order is the presentation's, not the payload's: project_name comes after job_id
  // in the payload but Project is listed first, and Time precedes Error. The null triggered_by
  // gives no field, which leaves five.
  std::vector<std::string> names;
  for (const auto& f : embed["fields"]) {
    names.push_back(f["name"]);
    EXPECT_EQ(f["inline"], true);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Project", "Domain", "Job", "Time", "Error"}));
  EXPECT_EQ(embed["fields"][4]["value"], "health check failed");
}

class Delivery : public ::testing::Test {
 protected:
  // Without a project the channel is global, and without an organisation it is saved for the local
  // tenant. The target is passed beside the record, and the returned record is the one
  // dispatch_to_channel can open with the same keyring.
  ChannelRecord saved(const std::string& id, const std::string& type, const std::string& url,
                      std::optional<std::string> project = std::nullopt, std::optional<std::string> org = std::nullopt,
                      std::vector<std::string> events = all_event_types(), bool enabled = true) {
    ChannelRecord c;
    c.id = id;
    c.type = type;
    c.project_id = std::move(project);
    c.events = std::move(events);
    c.enabled = enabled;
    return store.save_channel(org ? tenant::TenantTesting::organisation(*org) : tenant::Tenant::local(), c, url);
  }

  TempDir tmp;
  Receiver vek;
  const lockwyn::Keyring keys = lockwyn::Keyring::with_key(kKey);
  // The settings start-up reads, with the node at the stand-in (VEK_BASE_URL); the Library (where the
  // node's local secret would be) in the test's folder.
  Environment settings = node_at(vek.url());
  vek::Node node{settings, [this] {
                   Paths p = Paths::under(tmp.path());
                   p.library = tmp.path();
                   return p;
                 }()};
  FileLocks locks;
  ChannelStore store{tmp.path() / kChannelsFileName, locks, keys};
  events::EventBus bus;
};

TEST_F(Delivery, SendersPostTheirBodiesAndTellDeliveredFromFailed) {
  Receiver r;
  SendResult slack = send_slack(r.url() + "/slack/T1", deploy_event("deploy_success"));
  EXPECT_TRUE(slack.ok) << slack.error;
  SendResult hook = send_generic_webhook(r.url() + "/hook", deploy_event("deploy_failure"));
  EXPECT_TRUE(hook.ok) << hook.error;
  // Each sender returns only once its answer is in, so the requests are recorded in call order:
  // Slack first, then the webhook.
  auto reqs = r.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/slack/T1");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[0].body)["text"], "\u2705 Deploy succeeded \u2014 Shop");
  // The generic webhook gets the payload as it is, keys, order and nulls included.
  EXPECT_EQ(reqs[1].body, deploy_event("deploy_failure").dump());

  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string error;
  };
  // Longer than the 300 characters of an answer that an error may quote, so the 500 row below
  // shows the cut.
  const std::string long_body(400, 'e');
  // A 302 counts as delivered although the redirect is not followed. The last row has the receiver
  // echo the target's path, which must come back as *** because error texts are not to reveal it.
  const Case cases[] = {
      {302, "", true, ""},
      {204, "", true, ""},
      {404, "no such hook", false, "HTTP 404: no such hook"},
      {500, long_body, false, "HTTP 500: " + long_body.substr(0, 300)},
      {500, "bad path /secret/hook-path here", false, "HTTP 500: bad path *** here"},
  };
  for (const auto& c : cases) {
    r.set_raw(c.status, c.body);
    SendResult res = send_discord(r.url() + "/secret/hook-path", deploy_event("deploy_failure"));
    EXPECT_EQ(res.ok, c.ok) << c.status;
    EXPECT_EQ(res.error, c.error) << c.status;
  }

  // Nothing listens on this port, so the failure comes from the connection and not from an HTTP
  // status. That error text must leave out the path as well.
  std::string closed = "http://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/closed/path";
  SendResult refused = send_slack(closed, json{{"event", "test"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.error.find("/closed/path"), std::string::npos) << refused.error;
}

// Calls dispatch_to_channel without a dispatcher: every failure comes back as a result with its
// reason, not as an exception.
TEST_F(Delivery, DispatchToChannelFailsAloneWithItsReason) {
  Receiver r;
  r.set_raw(500, "down");
  ChannelRecord failing = saved("c-500", "webhook", r.url() + "/x/hook-path");
  SendResult res = dispatch_to_channel(keys, failing, json{{"event", "test"}});
  EXPECT_EQ(res.to_json(), json({{"status", "error"}, {"error", "HTTP 500: down"}, {"channel_id", "c-500"}}));

  // Never saved, so it has no stored target. Its type is a valid one, which leaves the missing
  // target as the only reason to fail.
  ChannelRecord none;
  none.id = "c-none";
  none.type = "slack";
  EXPECT_EQ(dispatch_to_channel(keys, none, json::object()).error, "Channel has no target URL configured.");
  // A copy of a channel whose target opens, so the unknown type alone causes the error.
  ChannelRecord odd = failing;
  odd.type = "email";
  EXPECT_EQ(dispatch_to_channel(keys, odd, json::object()).error, "Unknown channel type: email");
  const lockwyn::Keyring other = lockwyn::Keyring::with_key("Zm9vYmFyYmF6cXV4Zm9vYmFyYmF6cXV4Zm9vYmFyYmE=");
  // The target was stored under the fixture's key and cannot be opened with this one. The test
  // asks only for some reason and the channel's id, not for a particular text.
  SendResult sealed = dispatch_to_channel(other, failing, json::object());
  EXPECT_FALSE(sealed.ok);
  EXPECT_FALSE(sealed.error.empty());
  EXPECT_EQ(sealed.channel_id, "c-500");
}

TEST_F(Delivery, EventsReachTheChannelsTheySelect) {
  // Four receivers, one per channel, so each count belongs to one channel: p1 for failures only,
  // p2 for all events, one global, and p3 disabled. The global channel must stay silent whenever
  // the project has a channel of its own, even one that does not take the event.
  Receiver failures, own, global, disabled;
  saved("f", "slack", failures.url() + "/f", "p1", std::nullopt, {"deploy_failure"});
  saved("own", "webhook", own.url() + "/own", "p2");
  saved("glob", "webhook", global.url() + "/glob");
  saved("off", "webhook", disabled.url() + "/off", "p3", std::nullopt, all_event_types(), false);
  Dispatcher d(bus, store, settings, node);

  // Only a deploy_failure channel: a success reaches the VEK node and no channel.
  EXPECT_TRUE(d.dispatch(deploy_event("deploy_success", "p1"), {}).empty());
  ASSERT_EQ(vek.requests().size(), 1u);
  // The payload has no commit_sha, so the job id stands in for it, and the event name becomes the
  // status succeeded.
  json record = json::parse(vek.requests()[0].body);
  EXPECT_EQ(vek.requests()[0].path, "/v1/deployment-events");
  EXPECT_EQ(record["status"], "succeeded");
  EXPECT_EQ(record["commitSha"], "job-7");
  EXPECT_EQ(record["payload"]["source_event"], "deploy_success");
  EXPECT_EQ(d.dispatch(deploy_event("deploy_failure", "p1"), {}).size(), 1u);
  EXPECT_EQ(failures.requests().size(), 1u);

  // A project's own channel, not the global one; another project, the global one only.
  d.dispatch(deploy_event("deploy_success", "p2"), {});
  d.dispatch(deploy_event("deploy_success", "p9"), {});
  EXPECT_EQ(own.requests().size(), 1u);
  EXPECT_EQ(global.requests().size(), 1u);

  // Disabled: nothing; enabled again: the next event.
  EXPECT_TRUE(d.dispatch(health_event("p3"), {}).empty());
  EXPECT_EQ(vek.requests().back().path, "/v1/health-results");
  ChannelRecord on = *store.get_channel(tenant::Tenant::local(), "off");
  on.enabled = true;
  // Saved without a URL, the channel keeps its stored target: the next event arrives at the same
  // receiver.
  store.save_channel(tenant::Tenant::local(), on);
  EXPECT_EQ(d.dispatch(health_event("p3"), {}).size(), 1u);
  EXPECT_EQ(disabled.requests().size(), 1u);
  // Still the single request from p9. The p3 event did not fall back to the global channel while
  // p3's own was disabled, nor after it was enabled.
  EXPECT_EQ(global.requests().size(), 1u);
}

TEST_F(Delivery, AnOrganisationsEventsReachOnlyItsChannels) {
  Receiver a, b;
  saved("a", "webhook", a.url() + "/a", std::nullopt, std::string("org-a"));
  saved("b", "webhook", b.url() + "/b", std::nullopt, std::string("org-b"));
  Dispatcher d(bus, store, settings, node);
  d.dispatch(deploy_event("deploy_success"), events::EventScope{.org_id = "org-a"});  // scoped, no org_id in it
  // The other way to name the organisation: here it is in the payload and the scope is empty.
  json health = health_event("p1");
  health["org_id"] = "org-a";
  d.dispatch(health, {});
  EXPECT_EQ(a.requests().size(), 2u);
  EXPECT_EQ(b.requests().size(), 0u);
  d.dispatch(deploy_event("deploy_success"), {});  // local mode: every organisation's channels
  // The event without an organisation adds one request to each side, taking a from 2 to 3 and b
  // from 0 to 1.
  EXPECT_EQ(a.requests().size(), 3u);
  EXPECT_EQ(b.requests().size(), 1u);
}

TEST_F(Delivery, TheRunningDispatcherServesThroughAHangingVekNodeAndStopsPromptly) {
  Receiver fast, slow;
  // Both hangs are set before anything is published, so the one event meets a silent VEK node
  // first and a silent channel after it.
  slow.set_mode(Receiver::Mode::Hang);
  saved("fast", "slack", fast.url() + "/fast");
  saved("slow", "webhook", slow.url() + "/slow");
  vek.set_mode(Receiver::Mode::Hang);
  bus.bind_loop();
  Dispatcher d(bus, store, settings, node);
  d.start();
  // The subscriptions exist as soon as start returns, so an event published from here on cannot be
  // missed.
  EXPECT_EQ(bus.subscriber_count(kDeployTopic), 1u);
  EXPECT_EQ(bus.subscriber_count(kHealthTopic), 1u);

  // Taken before publishing, so the 2.5 s bound covers the queue, the VEK limit of 1.5 s and the
  // send, with 1 s to spare.
  auto published = std::chrono::steady_clock::now();
  bus.publish_threadsafe(kDeployTopic, deploy_event("deploy_success"), {});
  ASSERT_TRUE(fast.wait_for_requests(1, 10s));
  // The VEK node's 1.5 s limit delays the channels, no more.
  EXPECT_LT(std::chrono::steady_clock::now() - published, 2500ms);
  // Makes sure the slow call is in flight before stopping; otherwise stop would have nothing to
  // abort and its time would prove nothing.
  ASSERT_TRUE(slow.wait_for_requests(1, 10s));

  // The slow receiver holds its request; stopping aborts it rather than waiting out 10 s.
  auto stopping = std::chrono::steady_clock::now();
  // stop returns only after the consumer has joined its sends, so coming back within 3 s shows
  // that the hanging call was cut short.
  d.stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
  EXPECT_EQ(bus.subscriber_count(kDeployTopic), 0u);
  bus.stop_loop();
}

}  // namespace
}  // namespace zom::notifications
