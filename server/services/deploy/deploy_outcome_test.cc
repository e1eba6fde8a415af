// What a finished deploy reports: its address, the preview domain, and the deploy:lifecycle event.
#include "services/deploy/deploy_outcome.h"

#include <gtest/gtest.h>

#include <regex>

#include "services/jobs/deploy_progress.h"

namespace zom::deploy {
namespace {

// Each row is one call of deployment_url with its exact result. Rows that differ only in mapping
// show the one effect of that flag: whether an empty or "/" prefix leaves a slash at the end.
TEST(DeployOutcome, DeploymentUrlTable) {
  struct Case {
    const char* domain;
    bool frontend;
    const char* prefix;
    bool mapping;
    const char* url;
  };
  const Case cases[] = {
      {" app.example.test ", true, "/workspace", false, "https://app.example.test"},
      {"preview-feature-login.example.test", true, "/api", false, "https://preview-feature-login.example.test"},
      {"10.0.0.5:8080", true, "/", false, "http://10.0.0.5:8080"},
      {"localhost", true, "/", false, "http://localhost"},
      {"https://shop.test", true, "/", false, "https://shop.test"},
      {"shop.test", false, "/workspace/", false, "https://shop.test/workspace/"},
      {"shop.test", false, " /workspace ", true, "https://shop.test/workspace/"},
      {"shop.test", false, "/", false, "https://shop.test/"},
      {"shop.test", false, "/", true, "https://shop.test"},
      {"shop.test", false, "", false, "https://shop.test/"},
      {"shop.test", false, "", true, "https://shop.test"},
      {"shop.test", false, "//", true, "https://shop.test"},
  };
  // EXPECT lets the remaining rows run after a mismatch, and the printed inputs tell which row
  // failed, as all share this one assertion.
  for (const auto& c : cases)
    EXPECT_EQ(deployment_url(c.domain, c.frontend, c.prefix, c.mapping), c.url)
        << c.domain << " frontend=" << c.frontend << " prefix='" << c.prefix << "' mapping=" << c.mapping;
}

TEST(DeployOutcome, PreviewDomainTable) {
  EXPECT_EQ(preview_domain("feature/login", "example.test:8443"), "preview-feature-login.example.test");
  EXPECT_EQ(preview_domain("fix this/now", " shop.test "), "preview-fix-this-now.shop.test");
  // 60 characters go in and 50 must come out: the cut applies to the branch alone, so "preview-"
  // and the base come on top.
  std::string long_branch(60, 'b');
  EXPECT_EQ(preview_domain(long_branch, "x.test"), "preview-" + std::string(50, 'b') + ".x.test");
}

// Publishes for four jobs, of which only the first two have a final status, then reads the queue
// in the same order.
TEST(DeployOutcome, EventPayloadAndPublishing) {
  jobs::Table table(jobs::deploy_progress_spec());
  events::EventBus bus;
  auto admin = bus.subscribe("deploy:lifecycle");
  // This subscriber belongs to org-b, while the events below are scoped to org-a and to no
  // organisation, so its queue must stay empty.
  auto org_b = bus.subscribe("deploy:lifecycle", events::Audience{false, "org-b", std::nullopt});

  std::string done = table.create({{"status", "completed"}, {"effective_version", "1.4.0"}});
  std::string failed = table.create({{"status", "error"}, {"error", "boom"}});
  std::string running = table.create({{"status", "in_progress"}});
  publish_deploy_outcome(bus, table, done, "p1", "Shop", "example.test:8443", "alice", "org-a");
  publish_deploy_outcome(bus, table, failed, std::nullopt, "Shop", "shop.test", std::nullopt, std::nullopt);
  publish_deploy_outcome(bus, table, running, "p1", "Shop", "shop.test", std::nullopt, std::nullopt);
  // An unknown job id must return quietly: the record is looked up before anything is built.
  publish_deploy_outcome(bus, table, "no-such-job", "p1", "Shop", "shop.test", std::nullopt, std::nullopt);

  auto first = admin->try_get();
  ASSERT_TRUE(first);
  json p = first->payload;
  // Checks presence as well as order. The single lookups below could not prove presence, since
  // p["error"] on a non-const json also reads as null when the key is missing.
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "job_id", "project_id", "project_name", "domain", "triggered_by",
                                            "version", "error", "timestamp"}));
  EXPECT_EQ(p["event"], "deploy_success");
  EXPECT_EQ(p["job_id"], done);
  EXPECT_EQ(p["domain"], "example.test:8443");
  EXPECT_EQ(p["triggered_by"], "alice");
  EXPECT_EQ(p["error"], nullptr);
  // The record has only effective_version, so this covers the first key of the version lookup.
  EXPECT_EQ(p["version"], "1.4.0");
  // The zone is part of the time: a notification shows it as written.
  EXPECT_TRUE(std::regex_match(p["timestamp"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << p["timestamp"];
  // The organisation travels in the scope; the key list above shows that the payload has none.
  EXPECT_EQ(first->scope.org_id, "org-a");

  auto second = admin->try_get();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->payload["event"], "deploy_failure");
  EXPECT_EQ(second->payload["error"], "boom");
  // The nullopt arguments of the failed job must arrive as JSON null, not as empty text.
  EXPECT_EQ(second->payload["project_id"], nullptr);
  EXPECT_EQ(second->payload["version"], nullptr);
  // Two reads have emptied the queue, so a third event could only come from the running or the
  // unknown job.
  EXPECT_FALSE(admin->try_get()) << "an active job publishes nothing";
  EXPECT_FALSE(org_b->try_get()) << "another organisation sees neither";
}

}  // namespace
}  // namespace zom::deploy
