/*
 * Runs StepLog once with a job taken from a registry and otherwise with none, then compares the
 * job record or the log's own lines with the expected masking, counting and progress.
 */
#include "services/deploy_kit/step_log.h"

#include <gtest/gtest.h>

#include "services/jobs/deploy_progress.h"
#include "services/jobs/registry.h"

namespace zom::deploy_kit {
namespace {

TEST(StepLogTest, WritesRedactedStepsOnTheScaleAndNeverReaches100) {
  jobs::Registry registry;
  auto& table = registry.table(jobs::kDeployProgress);
  std::string id = table.create({{"status", "starting"}, {"progress", 0}});
  jobs::Job job(table, id);
  StepLog log(&job, {.scale = 4, .secrets = {"tok-Secret-123"}});

  log.step("first with tok-Secret-123 inside");
  auto rec = *table.get(id);
  EXPECT_EQ(rec["status"], "in_progress");
  // One step of four: 1 * 100 / 4 = 25.
  EXPECT_EQ(rec["progress"], 25);
  EXPECT_EQ(rec["completed"], 1);
  EXPECT_EQ(rec["total"], 4);
  EXPECT_EQ(rec["current"], "first with ***REDACTED*** inside");
  ASSERT_EQ(rec["log"].size(), 1u);
  std::string line = rec["log"][0];
  EXPECT_EQ(line.substr(0, 1), "[");
  // The stamp [HH:MM:SS] takes 10 characters, so index 10 is the space before the message.
  EXPECT_EQ(line.substr(10), " first with ***REDACTED*** inside");

  // Seven steps on a scale of 4 come to 700 / 4 = 175, cut to 99; the explicit 100 below meets the
  // same cap.
  for (int i = 0; i < 6; ++i) log.step("more");
  EXPECT_EQ((*table.get(id))["progress"], 99);
  log.step("given", 100);
  EXPECT_EQ((*table.get(id))["progress"], 99);
  EXPECT_EQ((*table.get(id))["log"].size(), 8u);
  // More steps than the scale: the counter never reads above its total.
  auto after = *table.get(id);
  // 1 + 6 + 1 steps; the total follows the count because 8 is above the scale of 4.
  EXPECT_EQ(after["completed"], 8);
  EXPECT_EQ(after["total"], 8);
}

TEST(StepLogTest, SecretsLearntDuringTheRunAreMaskedLongestFirst) {
  StepLog log(nullptr, {.secrets = {"abc-secret"}});
  // Trimmed to 19 characters, this one moves ahead of the 10-character abc-secret. The next two
  // calls add nothing: one is a duplicate, the other is blank.
  log.add_secret("  abc-secret-and-more ");
  log.add_secret("abc-secret");
  log.add_secret(" ");
  EXPECT_EQ(log.secrets(), (std::vector<std::string>{"abc-secret-and-more", "abc-secret"}));
  log.step("key abc-secret-and-more then abc-secret");
  EXPECT_EQ(log.lines().back().substr(11), "key ***REDACTED*** then ***REDACTED***");
  EXPECT_EQ(log.redact("x abc-secret-and-more"), "x ***REDACTED***");
}

TEST(StepLogTest, WorksWithoutAJob) {
  StepLog log(nullptr, {});
  log.step("alone");
  EXPECT_EQ(log.count(), 1);
  EXPECT_EQ(log.scale(), 32);
}

}  // namespace
}  // namespace zom::deploy_kit
