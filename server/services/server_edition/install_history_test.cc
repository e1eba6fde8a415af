/*
 * Checks the install history against a real file in a temporary directory: the cap and order,
 * replacement by job_id, the tenant filter, cleaned host and directory lookups, and the shape of a
 * snapshot built from a job record. Entries come from snap() or from the shared summary cases.
 * Each history test uses its own directory, so no entries carry over from one test to the next.
 */
#include "services/server_edition/install_history.h"

#include <gtest/gtest.h>

#include "base/tenant_testing.h"
#include "platform/state_file.h"
#include "services/server_edition/install_history_testing.h"
#include "support/testing.h"

namespace zom::server_edition {
namespace {

using testing_support::TempDir;

// The host can be chosen because the lookup tests depend on it; the directory is the same for each
// entry.
json snap(const std::string& id, const std::string& host = "h") {
  return {{"job_id", id}, {"host", host}, {"install_dir", "/opt/tessaryn"}, {"install_status", "completed"}};
}

TEST(InstallHistory, KeepsFiftyNewestFirstOncePerJob) {
  TempDir tmp;
  InstallHistory h(tmp.path());
  // One more than the cap is appended, so j1 falls off the end and j2 is the last entry left.
  for (int i = 1; i <= 51; ++i) h.append(snap("j" + std::to_string(i)));
  json list = h.list(tenant::Tenant::local());
  ASSERT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["job_id"], "j51");
  EXPECT_EQ(list[49]["job_id"], "j2");  // the oldest went
  // j10 is still among the fifty, so appending it again removes one entry and adds one: the size
  // stays 50 and only the position and status change.
  json again = snap("j10");
  again["install_status"] = "error";
  h.append(again);
  list = h.list(tenant::Tenant::local());
  EXPECT_EQ(list.size(), 50u);
  EXPECT_EQ(list[0]["job_id"], "j10");
  EXPECT_EQ(list[0]["install_status"], "error");
  EXPECT_EQ(h.entry("j10", tenant::Tenant::local())->at("install_status"), "error");
  EXPECT_EQ(h.entry("nope", tenant::Tenant::local()), std::nullopt);
  h.append({{"host", "x"}});  // no job_id: ignored
  EXPECT_EQ(h.list(tenant::Tenant::local()).size(), 50u);
  // The history is written as a secret file, which leaves read and write to its owner alone.
  EXPECT_EQ(testing_support::file_mode(h.file()), 0600);
}

// Each finished job's summary: the listed keys in their order, missing ones null, `bootstrap_used` false,
// logs, transcripts and resolved facts left out.
TEST(InstallHistory, SummariesOfEachKindOfJob) {
  TempDir tmp;
  InstallHistory h(tmp.path());
  testing::store_cases(h);
  json got = h.summaries(tenant::Tenant::local());
  json want = testing::expected_summaries();
  ASSERT_EQ(got.size(), want.size());
  // Comparing the dumped text makes the order of the keys count as well as their values.
  for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(got[i].dump(), want[i].dump()) << want[i]["job_id"];
  // The stored cases carry no org_id, so an organisation sees none of them.
  EXPECT_EQ(h.summaries(tenant::TenantTesting::organisation("another")), json::array());
}

TEST(InstallHistory, AnObjectFileReadsAsEmptyAndEnsureAddsOnce) {
  TempDir tmp;
  InstallHistory h(tmp.path());
  // The doubled braces make an object with the key "not", which is valid JSON but not a list.
  state_file::write(h.file(), json{{"not", "a list"}});
  EXPECT_TRUE(h.list(tenant::Tenant::local()).empty());
  h.ensure(snap("r1", " 203.0.113.5 "));
  // This second snapshot has the host "h". Had it replaced the first, the lookup by address below
  // would find nothing.
  h.ensure(snap("r1"));
  h.ensure(std::nullopt);
  json list = h.list(tenant::Tenant::local());
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["job_id"], "r1");
  // The stored host has blanks around it and the directory asked for has a trailing slash, so the
  // match needs both sides cleaned.
  EXPECT_TRUE(h.latest_for("203.0.113.5", "/opt/tessaryn/", tenant::Tenant::local()));
  EXPECT_FALSE(h.latest_for("203.0.113.5", "/opt/other", tenant::Tenant::local()));
}

// Entries carry their job's organisation: each tenant reads its own, the reconcile's expected state
// included, and another organisation's job id is an unknown one.
TEST(InstallHistory, EachTenantReadsItsOwnEntries) {
  TempDir tmp;
  InstallHistory h(tmp.path());
  // All three entries share host and directory, so the tenant filter alone decides which one
  // latest_for returns: a1 for org-a although two newer entries exist, and the last appended for
  // the whole instance.
  json a = snap("a1", "203.0.113.5"), b = snap("b1", "203.0.113.5");
  a["org_id"] = "org-a";
  b["org_id"] = "org-b";
  h.append(a);
  h.append(b);
  h.append(snap("free", "203.0.113.5"));
  const tenant::Tenant org_a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant nobody = tenant::TenantTesting::nobody();
  ASSERT_EQ(h.list(org_a).size(), 1u);
  EXPECT_EQ(h.list(org_a)[0]["job_id"], "a1");
  EXPECT_TRUE(h.entry("a1", org_a));
  EXPECT_FALSE(h.entry("b1", org_a));
  EXPECT_FALSE(h.entry("free", org_a));
  EXPECT_EQ(h.latest_for("203.0.113.5", "/opt/tessaryn", org_a)->at("job_id"), "a1");
  EXPECT_EQ(h.latest_for("203.0.113.5", "/opt/tessaryn", tenant::Tenant::local())->at("job_id"), "free");
  EXPECT_TRUE(h.list(nobody).empty());
  EXPECT_FALSE(h.latest_for("203.0.113.5", "/opt/tessaryn", nobody));
  EXPECT_EQ(h.list(tenant::Tenant::local()).size(), 3u);
}

TEST(FinishedSnapshot, TailsAndFactsOfTheRecord) {
  json log = json::array(), transcript = json::array();
  for (int i = 0; i < 500; ++i) log.push_back("line " + std::to_string(i));
  for (int i = 0; i < 60; ++i) transcript.push_back({{"check", "c" + std::to_string(i)}});
  json record = {{"status", "completed"},
                 {"session_kind", "install"},
                 {"log", log},
                 {"verification_transcript", transcript},
                 {"install_resolved", {{"backend_health_version", "3.2.19"}, {"backend_health_build_id", "b1"}}},
                 {"initiated_by_role_id", "admin_agent"}};
  json s = build_finished_snapshot("j1", record);
  EXPECT_EQ(s["log"].size(), 120u);
  // Of 500 lines the last 120 stay, so the first one kept is 500 - 120 = 380.
  EXPECT_EQ(s["log"][0], "line 380");
  EXPECT_EQ(s["verification_transcript"].size(), 40u);
  EXPECT_EQ(s["target_app_version"], "3.2.19");
  EXPECT_EQ(s["target_build_id"], "b1");
  EXPECT_FALSE(s.contains("initiated_by_role_id"));
  auto first = s.begin();
  EXPECT_EQ(first.key(), "job_id");
  EXPECT_EQ((++first).key(), "install_status");

  // A record with nothing but a status shows the defaults: the two flags read false, while facts
  // that were never gathered stay null.
  json never = build_finished_snapshot("j2", {{"status", "error"}});
  EXPECT_EQ(never["install_verified"], false);
  EXPECT_EQ(never["bootstrap_used"], false);
  EXPECT_TRUE(never["install_resolved"].is_null());
  EXPECT_TRUE(never["target_app_version"].is_null());
  EXPECT_TRUE(never["target_build_id"].is_null());
  EXPECT_TRUE(never["install_verified_local"].is_null());
}

}  // namespace
}  // namespace zom::server_edition
