// The notification routes through App::handle: creating, validating, updating, deleting and testing
// channels against loopback receivers, the file they leave, the route order under /api/deploy, and in
// self-host mode the administrator and organisation rules.
#include "features/notifications/routes.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <sys/stat.h>

#include <future>

#include "http/request_testing.h"
#include "services/org_module_testing.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom {
namespace deploy {
// These modules are declared by hand for the route order test below. Name and namespace must match
// the definitions, or the test does not link.
FeatureModule module();
}
namespace deploy_checks {
FeatureModule module();
}
namespace deploy_versions {
FeatureModule module();
}
namespace deploy_triggers {
FeatureModule module();
}
namespace project_tools {
FeatureModule module();
}

namespace notifications {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Receiver = vek::testing::VekStandIn;

// A copy of the text in routes.cc, where it is private to that file; a change there must be made
// here too.
constexpr const char* kBadTarget = "target_url must be an https address (http only for 127.0.0.1 or localhost).";

// A file that cannot be opened reads as an empty string, so a comparison of two reads proves
// something only when the file is known to exist.
std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// `body` is a discarded JSON value when the answer is not JSON, which leaves the status open to
// checking.
struct Reply {
  int status = 0;
  json body;
};

// Shared fixture for both modes. The constructor only prepares the environment; each derived class
// mounts the module in SetUp, and until then there are no routes to call.
class NotificationRoutesBase : public module_testing::OrgModuleTest {
 protected:
  explicit NotificationRoutesBase(bool self_host)
      : OrgModuleTest([self_host](Environment& env, const fs::path& tmp) {
          env.mode = self_host ? "self-host" : "";
          env.settings_dir = tmp.string();
          env.vek_base_url = "http://127.0.0.1:9";
        }) {}

  // `path` is relative to the module's prefix, and `project` becomes the project_id query value
  // unless it is empty.
  Reply call(const std::string& method, const std::string& path, const json& body = nullptr,
             const std::string& tok = "", const std::string& project = "") {
    std::multimap<std::string, std::string> query;
    if (!project.empty()) query.emplace("project_id", project);
    http::Response res = request(method, "/api/deploy/notifications" + path, body, tok, query);
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  // The role stays "standard" and the permission list carries can_manage_users, so admission in
  // these tests rests on the permission. The inner braces around one string make a JSON array, not
  // a string.
  std::string admin_token(const std::string& user_id) {
    return services.auth_manager.get().create_access_token(json{
        {"sub", "user-" + user_id}, {"user_id", user_id}, {"role", "standard"}, {"permissions", {"can_manage_users"}}});
  }

  fs::path channels_file() { return services.paths.deploy_data / kChannelsFileName; }

  // A loopback receiver, whose plain http address the target rule admits because its host is
  // 127.0.0.1.
  Receiver receiver;
};

class NotificationRoutes : public NotificationRoutesBase {
 protected:
  NotificationRoutes() : NotificationRoutesBase(false) {}
  // The short send limit lets the case with a hanging receiver finish in under a second of
  // waiting.
  void SetUp() override { mount(module_with({.timeout = 700ms}), "notification-routes-secret-0123456789"); }
};

TEST_F(NotificationRoutes, CreateStoresASealedTargetAndAnswersOnlyItsPreview) {
  std::string url = receiver.url() + "/services/T1/B2/tokenWXYZ";
  // The event list is empty on purpose: the answer must show the full set of event types in its
  // place.
  Reply r = call("POST", "/channels",
                 json{{"type", "slack"}, {"project_id", "p1"}, {"target_url", url}, {"events", json::array()}});
  ASSERT_EQ(r.status, 200) << r.body.dump();
  json c = r.body["channel"];
  EXPECT_EQ(r.body["status"], "ok");
  EXPECT_EQ(c["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(c["hasTargetUrl"], true);
  // The preview is the host and port followed by the last four characters, so "tokenWXYZ" shows as
  // "...WXYZ".
  EXPECT_EQ(c["targetUrlPreview"], "127.0.0.1:" + std::to_string(receiver.port()) + "/...WXYZ");
  EXPECT_EQ(c["events"], json(all_event_types()));
  // In local mode a channel belongs to no organisation.
  EXPECT_TRUE(c["org_id"].is_null());
  // Searching for the longer "tokenWXYZ" leaves the permitted preview out of the match, while a
  // leak in another field would be found.
  EXPECT_EQ(r.body.dump().find("tokenWXYZ"), std::string::npos);

  struct stat st {};
  ASSERT_EQ(::stat(channels_file().c_str(), &st), 0);
  // The mask keeps the permission bits: the file may be read and written by its owner and by
  // nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  std::string text = read_text(channels_file());
  EXPECT_EQ(text.find("tokenWXYZ"), std::string::npos);
  // Absence of the plain text is not enough; the stored target must also be a lockwyn envelope.
  EXPECT_TRUE(lockwyn::is_secret_envelope(json::parse(text)["channels"][c["id"].get<std::string>()]["target_url"]));

  // Listing: the project's channel for p1, none of it globally.
  EXPECT_EQ(call("GET", "/channels", nullptr, "", "p1").body["channels"].size(), 1u);
  // A channel of project p1 is not a global one, so a listing without a project leaves it out.
  EXPECT_EQ(call("GET", "/channels").body["channels"], json::array());
}

TEST_F(NotificationRoutes, InvalidBodiesAnswer400AndStoreNothing) {
  // One valid channel is stored first so that the file exists. Otherwise the closing comparison
  // could match two empty reads and prove nothing.
  ASSERT_EQ(call("POST", "/channels", json{{"type", "webhook"}, {"target_url", "https://ok.example/x"}}).status, 200);
  std::string before = read_text(channels_file());
  struct Case {
    json body;
    std::string error;
  };
  // The line break sits inside the URL, where trimming cannot remove it. The last URL has 18 +
  // 2100 = 2118 bytes, over the handler's 2048 but within the schema's limit, so it is the handler
  // that refuses it with 400.
  const Case cases[] = {
      {{{"type", "slack"}, {"target_url", "https://a.example/x"}, {"events", {"deploy_started"}}},
       "Unknown event type(s): deploy_started"},
      {{{"type", "slack"}, {"target_url", "https://a.example/x"}, {"events", {"deploy_success", "a", "b"}}},
       "Unknown event type(s): a, b"},
      {{{"type", "email"}, {"target_url", "https://a.example/x"}}, "type must be one of: slack, discord, webhook"},
      {{{"type", "slack"}}, "target_url is required when creating a channel."},
      {{{"type", "slack"}, {"target_url", "   "}}, "target_url is required when creating a channel."},
      {{{"type", "slack"}, {"target_url", "http://example.org/x"}}, kBadTarget},
      {{{"type", "slack"}, {"target_url", "ftp://127.0.0.1/x"}}, kBadTarget},
      {{{"type", "slack"}, {"target_url", "https://a.example/x\r\nHost: b"}}, kBadTarget},
      {{{"type", "slack"}, {"target_url", "https://a.example/" + std::string(2100, 'x')}}, kBadTarget},
  };
  for (const auto& c : cases) {
    Reply r = call("POST", "/channels", c.body);
    EXPECT_EQ(r.status, 400) << c.body.dump();
    // The whole body is compared, so an additional field in the refusal would fail too.
    EXPECT_EQ(r.body, json({{"status", "error"}, {"error", c.error}})) << c.body.dump();
  }
  // A label of 256 characters breaks the body schema, which answers 422 before the handler runs,
  // unlike the handler's own 400.
  EXPECT_EQ(call("POST", "/channels",
                 json{{"type", "slack"}, {"label", std::string(256, 'l')}, {"target_url", "https://a.example/x"}})
                .status,
            422);
  EXPECT_EQ(read_text(channels_file()), before);
}

TEST_F(NotificationRoutes, UpdateKeepsOrReplacesTheTargetAndDeleteRemoves) {
  json created = call("POST", "/channels", json{{"type", "discord"}, {"target_url", receiver.url() + "/one/abcd"}})
                     .body["channel"];
  std::string id = created["id"];
  // Reads the file again on each call, so comparing two results tells whether the stored envelope
  // was left alone or replaced.
  auto ciphertext = [&] { return json::parse(read_text(channels_file()))["channels"][id]["target_url"]["ciphertext"]; };
  json first = ciphertext();

  // No target_url in this body: label and enabled change, while the target, its preview and the
  // creation time must stay.
  Reply kept = call("PUT", "/channels/" + id, json{{"type", "discord"}, {"label", "Ops"}, {"enabled", false}});
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  EXPECT_EQ(kept.body["channel"]["hasTargetUrl"], true);
  EXPECT_EQ(kept.body["channel"]["targetUrlPreview"], created["targetUrlPreview"]);
  EXPECT_EQ(kept.body["channel"]["label"], "Ops");
  EXPECT_EQ(kept.body["channel"]["created_at"], created["created_at"]);
  EXPECT_EQ(ciphertext(), first);

  // A new target must change both the preview and the stored ciphertext.
  Reply replaced =
      call("PUT", "/channels/" + id, json{{"type", "discord"}, {"target_url", receiver.url() + "/two/efgh"}});
  EXPECT_EQ(replaced.body["channel"]["targetUrlPreview"], "127.0.0.1:" + std::to_string(receiver.port()) + "/...efgh");
  EXPECT_NE(ciphertext(), first);

  EXPECT_EQ(call("PUT", "/channels/" + id, json{{"type", "email"}}).body["error"],
            "type must be one of: slack, discord, webhook");
  EXPECT_EQ(call("PUT", "/channels/nope", json{{"type", "slack"}}).status, 404);
  EXPECT_EQ(call("DELETE", "/channels/" + id).body,
            json({{"status", "ok"}, {"message", "Notification channel deleted."}}));
  // The second delete finds nothing, which shows that the first one removed the record.
  Reply again = call("DELETE", "/channels/" + id);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body["error"], "Notification channel not found.");
}

TEST_F(NotificationRoutes, TestSendsToAnyChannelAndReportsTheReceiversRefusal) {
  // The channel is disabled and subscribed to deploy_failure alone, so event matching would skip
  // it; the test route must send all the same.
  std::string id = call("POST", "/channels",
                        json{{"type", "webhook"},
                             {"enabled", false},
                             {"events", {"deploy_failure"}},
                             {"target_url", receiver.url() + "/hook/path"}})
                       .body["channel"]["id"];
  Reply sent = call("POST", "/channels/" + id + "/test");
  EXPECT_EQ(sent.status, 200) << sent.body.dump();
  EXPECT_EQ(sent.body, json({{"status", "ok"}, {"detail", "Test notification sent."}}));
  json payload = json::parse(receiver.requests().at(0).body);
  EXPECT_EQ(payload["event"], "test");
  EXPECT_EQ(payload["project_name"], "Tessaryn");
  EXPECT_EQ(payload["message"], "This is a test notification from Tessaryn.");
  EXPECT_EQ(payload["timestamp"].get<std::string>().size(), 20u);

  // The receiver answers 350 characters, of which the error keeps the first 300. Its 404 reaches
  // the caller as a 502, because it was the target that failed and not the lookup of the channel.
  receiver.set_raw(404, std::string(350, 'n'));
  Reply refused = call("POST", "/channels/" + id + "/test");
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.body["error"], "HTTP 404: " + std::string(300, 'n'));

  // A receiver that holds the request: 502 after the limit, while other requests are answered.
  receiver.set_mode(Receiver::Mode::Hang);
  // The call runs on another thread because it blocks until the send limit passes.
  auto held = std::async(std::launch::async, [&] { return call("POST", "/channels/" + id + "/test"); });
  // Two requests came from the calls above, so the third is the held one; waiting for it makes
  // sure the listing is asked after the send has begun.
  ASSERT_TRUE(receiver.wait_for_requests(3, 10s));
  EXPECT_EQ(call("GET", "/channels").status, 200);
  Reply timed_out = held.get();
  EXPECT_EQ(timed_out.status, 502);
  // A prefix check: rfind from position 0 gives 0 only when the text starts with "timeout", the
  // failure's name; the rest of the message is left open.
  EXPECT_EQ(timed_out.body["error"].get<std::string>().rfind("timeout", 0), 0u) << timed_out.body.dump();
  EXPECT_EQ(call("POST", "/channels/unknown/test").status, 404);
}

// Every route of the five /api/deploy modules and this one, in the backend's order: no deploy route
// answers a path under /notifications.
TEST_F(NotificationRoutes, NoDeployRouteTakesTheNotificationPaths) {
  // A second app besides the fixture's, carrying the six modules together, since a clash of paths
  // can show only when they share one router.
  http::App full;
  FeatureModule mods[] = {deploy::module(),          deploy_checks::module(), deploy_versions::module(),
                          deploy_triggers::module(), project_tools::module(), module()};
  std::vector<const FeatureModule*> list;
  // The list holds pointers into `mods`, which must therefore stay in scope while the routes are
  // mounted.
  for (const auto& m : mods) list.push_back(&m);
  mount_routes(full, services, list);
  auto handle = [&](const std::string& method, const std::string& path, const std::string& body) {
    http::Request r = http::test_request(method, path, body);
    return full.handle(r);
  };
  // The "channels" key in the body marks the notifications route; a deploy route that took the
  // path as one of its own parameters would answer something else.
  EXPECT_NE(handle("GET", "/api/deploy/notifications/channels", "").body.find("\"channels\""), std::string::npos);
  http::Response created =
      handle("POST", "/api/deploy/notifications/channels", R"({"type":"slack","target_url":"https://a.example/x"})");
  ASSERT_EQ(created.status, 200) << created.body;
  std::string id = json::parse(created.body)["channel"]["id"];
  EXPECT_EQ(handle("PUT", "/api/deploy/notifications/channels/" + id, R"({"type":"slack"})").status, 200);
  // The exact text is this module's own refusal, which tells it apart from a 404 of the router or
  // of a deploy route.
  EXPECT_EQ(handle("POST", "/api/deploy/notifications/channels/none/test", "").body,
            R"({"status":"error","error":"Notification channel not found."})");
  EXPECT_EQ(handle("DELETE", "/api/deploy/notifications/channels/" + id, "").status, 200);
}

class NotificationRoutesSelfHost : public NotificationRoutesBase {
 protected:
  NotificationRoutesSelfHost() : NotificationRoutesBase(true) {}
  void SetUp() override { mount(module_with({.timeout = 700ms}), "notification-routes-secret-0123456789"); }
};

TEST_F(NotificationRoutesSelfHost, AdministratorsManageOnlyTheirOrganisationsChannels) {
  // Both are administrators, but of different organisations, so the refusals to bob below come
  // from the tenant and not from a lacking permission.
  std::string a = admin_token(alice), b = admin_token(bob);
  Reply created = call("POST", "/channels", json{{"type", "webhook"}, {"target_url", receiver.url() + "/a"}}, a);
  ASSERT_EQ(created.status, 200) << created.body.dump();
  EXPECT_EQ(created.body["channel"]["org_id"], "org-a");
  std::string id = created.body["channel"]["id"];

  EXPECT_EQ(call("GET", "/channels", nullptr, a).body["channels"].size(), 1u);
  EXPECT_EQ(call("GET", "/channels", nullptr, b).body["channels"], json::array());
  // 404 and not 403: bob gets the same answer as for an id that does not exist.
  EXPECT_EQ(call("PUT", "/channels/" + id, json{{"type", "slack"}}, b).status, 404);
  EXPECT_EQ(call("DELETE", "/channels/" + id, nullptr, b).status, 404);
  EXPECT_EQ(call("POST", "/channels/" + id + "/test", nullptr, b).status, 404);
  // Bob's test call must be refused before anything is sent to alice's target.
  EXPECT_TRUE(receiver.requests().empty());

  struct Case {
    std::string method, path;
    json body;
  };
  // One entry per route, so a route registered without the guard would fail here.
  const Case routes[] = {{"GET", "/channels", nullptr},
                         {"POST", "/channels", json{{"type", "slack"}, {"target_url", "https://a.example/x"}}},
                         {"PUT", "/channels/" + id, json{{"type", "slack"}}},
                         {"DELETE", "/channels/" + id, nullptr},
                         {"POST", "/channels/" + id + "/test", nullptr}};
  for (const auto& r : routes) {
    // Without a token the answer is 401; a signed-in user who lacks can_manage_users gets 403.
    Reply unsigned_call = call(r.method, r.path, r.body);
    EXPECT_EQ(unsigned_call.status, 401) << r.method << " " << r.path;
    Reply member = call(r.method, r.path, r.body, token(root));
    EXPECT_EQ(member.status, 403) << r.method << " " << r.path;
    EXPECT_EQ(member.body["error"], "Insufficient permissions. Required: can_manage_users");
  }
  // Still one channel: the refused POST added none and the refused DELETE removed none.
  EXPECT_EQ(call("GET", "/channels", nullptr, a).body["channels"].size(), 1u);
}

}  // namespace
}  // namespace notifications
}  // namespace zom
