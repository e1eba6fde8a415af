// The per-target lock: one key per target however it is written, stale holders, the holder-only
// release, and one winner among many racing starters.
#include "services/deploy/target_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/tenant_testing.h"
#include "services/jobs/deploy_progress.h"

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;

json starting() { return json{{"status", "starting"}, {"progress", 0}, {"log", json::array()}}; }

TEST(TargetLockTest, KeysIgnoreCaseBlanksAndTrailingSlashes) {
  EXPECT_EQ(deploy_target_key(" Example.COM ", "/opt/app/"), deploy_target_key("example.com", "/opt/app"));
  EXPECT_EQ(deploy_target_key("\tHOST\n", " /srv/x// "), "host::/srv/x");
  EXPECT_NE(deploy_target_key("example.com", "/opt/app"), deploy_target_key("example.com", "/opt/app2"));
  EXPECT_NE(deploy_target_key("example.com", "/opt/app"), deploy_target_key("example.org", "/opt/app"));
  EXPECT_EQ(deploy_target_key("", ""), "::");
}

TEST(TargetLockTest, ActiveHoldersBlockAndOnlyTheHolderReleases) {
  jobs::Table table(jobs::deploy_progress_spec());
  TargetLocks locks;
  const std::string key = deploy_target_key(" Example.COM ", "/opt/app/");

  ASSERT_TRUE(locks.acquire(table, key, "job-1", starting(), tenant::TenantTesting::organisation("org-a")));
  // The record went in with the lock.
  EXPECT_EQ(table.status("job-1"), "starting");
  EXPECT_FALSE(
      locks.acquire(table, deploy_target_key("example.com", "/opt/app"), "job-2", starting(), tenant::Tenant::local()));
  EXPECT_FALSE(table.contains("job-2")) << "a refused start leaves no record";
  // Another root on the same host is another target.
  EXPECT_TRUE(locks.acquire(table, deploy_target_key("example.com", "/opt/other"), "job-3", starting(),
                            tenant::Tenant::local()));

  // Every active status blocks.
  for (const char* status : {"in_progress", "running", "deploying"}) {
    table.set("job-1", "status", status);
    EXPECT_FALSE(locks.acquire(table, key, std::string("job-x-") + status, starting(), tenant::Tenant::local()))
        << status;
  }
  // A job that does not hold the key frees nothing.
  EXPECT_FALSE(locks.release(key, "job-3"));
  EXPECT_EQ(locks.holder(key), "job-1");
  EXPECT_FALSE(locks.acquire(table, key, "job-4", starting(), tenant::Tenant::local()));

  EXPECT_TRUE(locks.release(key, "job-1"));
  EXPECT_FALSE(locks.release(key, "job-1"));
  EXPECT_TRUE(locks.acquire(table, key, "job-5", starting(), tenant::Tenant::local()));
  EXPECT_FALSE(locks.release(key, "job-1")) << "an old holder's late release must not free the new holder's key";
  EXPECT_EQ(locks.holder(key), "job-5");
}

TEST(TargetLockTest, StaleHoldersDoNotBlock) {
  jobs::Table table(jobs::deploy_progress_spec());
  TargetLocks locks;
  const std::string key = deploy_target_key("h", "/opt/app");

  // Ended without releasing: "error", "completed", anything inactive.
  ASSERT_TRUE(locks.acquire(table, key, "failed", starting(), tenant::Tenant::local()));
  table.merge("failed", {{"status", "error"}, {"error", "boom"}});
  ASSERT_TRUE(locks.acquire(table, key, "next", starting(), tenant::Tenant::local()));
  table.set("next", "status", "completed");
  ASSERT_TRUE(locks.acquire(table, key, "third", starting(), tenant::Tenant::local()));

  // A holder whose record is not in this table (another process's table, or dropped) is stale too.
  jobs::Table other(jobs::deploy_progress_spec());
  EXPECT_TRUE(locks.acquire(other, key, "elsewhere", starting(), tenant::Tenant::local()));

  // A start that fails after taking the lock ends its record as "error" (masked) and lets go.
  ASSERT_TRUE(locks.acquire(table, deploy_target_key("h", "/srv/b"), "aborted", starting(), tenant::Tenant::local()));
  locks.abandon(table, deploy_target_key("h", "/srv/b"), "aborted", "could not read postgresql://u:pw-x@db/x");
  EXPECT_EQ(table.status("aborted"), "error");
  EXPECT_EQ((*table.get("aborted"))["error"].get<std::string>().find("pw-x"), std::string::npos);
  EXPECT_FALSE(locks.holder(deploy_target_key("h", "/srv/b")));

  // An id already in the table is refused without touching the key.
  EXPECT_THROW(locks.acquire(table, deploy_target_key("h", "/srv/c"), "third", starting(), tenant::Tenant::local()),
               std::invalid_argument);
  EXPECT_FALSE(locks.holder(deploy_target_key("h", "/srv/c")));
}

TEST(TargetLockTest, ManyRacingStartersOneWinner) {
  jobs::Table table(jobs::deploy_progress_spec());
  TargetLocks locks;
  for (int round = 0; round < 20; ++round) {
    const std::string key = deploy_target_key("Race.Example", "/opt/app" + std::to_string(round));
    std::atomic<int> ready{0}, wins{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 64; ++i)
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (ready.load() < 64) std::this_thread::yield();
        if (locks.acquire(table, key, "r" + std::to_string(round) + "-" + std::to_string(i), starting(),
                          tenant::Tenant::local()))
          wins.fetch_add(1);
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(wins.load(), 1) << "round " << round;
  }
  EXPECT_EQ(table.size(), 20u) << "only the winners have records";
}

}  // namespace
}  // namespace zom::deploy
