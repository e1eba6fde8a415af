// The reconcile history file: bounded, identities unique, patches, reads of damaged files.
#include "services/reconcile/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "base/tenant_testing.h"
#include "support/testing.h"

namespace zom::reconcile {
namespace {

using testing_support::read_file;
using testing_support::TempDir;

// Both ids are equal, so the identity is the same whichever of the two is used. Tests that name no
// server get "conn_a".
json row(const std::string& id, const std::string& server = "conn_a") {
  return {{"reconcile_id", id}, {"job_id", id}, {"server_id", server}, {"summary_status", "in_sync"}};
}

TEST(ReconcileHistory, BoundedNewestFirstOneRowPerIdentity) {
  TempDir dir;
  History h(dir / "data", tenant::Tenant::local());
  // One row more than the file holds. Odd numbers go to conn_odd, so r41, the last one appended,
  // belongs to it.
  for (int i = 1; i <= 41; ++i) h.append_entry(row("r" + std::to_string(i), i % 2 ? "conn_odd" : "conn_even"));
  json all = h.list_history(100);
  ASSERT_EQ(all.size(), 40u);
  EXPECT_EQ(all[0]["reconcile_id"], "r41");
  EXPECT_EQ(all[39]["reconcile_id"], "r2");  // r1 dropped
  // r10 is still in the file, so appending it again moves it to the front: the old row goes, the
  // count stays 40 and nothing else is pushed out. Its server is now conn_a.
  h.append_entry(row("r10"));
  all = h.list_history(40);
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(all[0]["reconcile_id"], "r10");
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const json& r) { return r["reconcile_id"] == "r10"; }), 1);
  // A limit of 0 is raised to 1, and no argument means 30.
  EXPECT_EQ(h.list_history(0).size(), 1u);
  EXPECT_EQ(h.list_history().size(), 30u);

  h.append_entry({{"server_id", "conn_x"}});  // no identity: ignored
  EXPECT_EQ(h.list_history(1)[0]["reconcile_id"], "r10");
  // With no reconcile_id the job_id becomes the identity, and the lookup below finds the row by it
  // even with spaces around the id.
  h.append_entry({{"job_id", "only-job"}, {"server_id", "conn_j"}});
  ASSERT_TRUE(h.get_by_reconcile_id(" only-job "));
  EXPECT_EQ(h.get_by_reconcile_id("only-job")->value("server_id", ""), "conn_j");
  EXPECT_FALSE(h.get_by_reconcile_id(""));

  EXPECT_EQ(h.get_last_for_server(std::nullopt)->value("job_id", ""), "only-job");
  // An empty server id counts as no filter, the same as nullopt.
  EXPECT_EQ(h.get_last_for_server(std::string())->value("job_id", ""), "only-job");
  // The two newest rows, only-job and r10, belong to other servers and are passed over.
  EXPECT_EQ(h.get_last_for_server(std::string("conn_odd"))->value("reconcile_id", ""), "r41");
  EXPECT_FALSE(h.get_last_for_server(std::string("conn_none")));
}

TEST(ReconcileHistory, PatchSetsTopLevelKeysOrLeavesTheFileAlone) {
  TempDir dir;
  History h(dir.path(), tenant::Tenant::local());
  h.append_entry(row("a"));
  h.append_entry(row("b"));
  // The padded id is trimmed before the match. Row "a" is the older of the two, so the patch has
  // to get past "b".
  EXPECT_TRUE(h.patch_entry(" a ", {{"saved_to_kb", true}, {"result", {{"knowledge_trace", {{"x", 1}}}}}}));
  json a = *h.get_by_reconcile_id("a");
  EXPECT_EQ(a["saved_to_kb"], true);
  EXPECT_EQ(a["result"], json({{"knowledge_trace", {{"x", 1}}}}));
  // Keys the update does not name keep their values.
  EXPECT_EQ(a["summary_status"], "in_sync");

  // The raw bytes are compared, so even a change in formatting or row order would show.
  std::string before = read_file(h.file());
  EXPECT_FALSE(h.patch_entry("missing", {{"k", 1}}));
  EXPECT_FALSE(h.patch_entry("a", json::object()));
  // Blank after trimming, so it is turned away before the store is asked.
  EXPECT_FALSE(h.patch_entry("  ", {{"k", 1}}));
  EXPECT_EQ(read_file(h.file()), before);
}

TEST(ReconcileHistory, DamagedFilesReadEmptyAndAreKeptAside) {
  TempDir dir;
  History h(dir.path(), tenant::Tenant::local());
  // No file has been written yet, which reads as an empty history.
  EXPECT_EQ(h.list_history(), json::array());
  // Valid JSON, but an object where the file should hold an array of rows.
  testing_support::write_file(h.file(), R"({"reconcile_id":"x"})");
  EXPECT_EQ(h.list_history(), json::array());
  EXPECT_FALSE(h.get_last_for_server(std::nullopt));
  testing_support::write_file(h.file(), "[not json");
  EXPECT_EQ(h.list_history(), json::array());
  // Appending over the damaged content starts a new history holding just this row.
  h.append_entry(row("fresh"));
  EXPECT_EQ(h.list_history().size(), 1u);
  // Three reads of damaged content and one append came before; together they leave a single file
  // set aside.
  int kept = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path()))
    if (e.path().filename().string().find(".unreadable-") != std::string::npos) ++kept;
  EXPECT_EQ(kept, 1);
}

// One file, seen through each tenant: rows are stamped with their organisation, an organisation reads
// and patches only its own rows, and another organisation's reconcile id is an unknown one.
TEST(ReconcileHistory, EachTenantSeesAndPatchesItsOwnRows) {
  TempDir dir;
  const History whole(dir.path(), tenant::Tenant::local());
  const History a = whole.for_tenant(tenant::TenantTesting::organisation("org-a"));
  const History b = whole.for_tenant(tenant::TenantTesting::organisation("org-b"));
  // This tenant owns nothing: its append below writes no row, and run-nobody appears in no
  // expected list.
  const History nobody = whole.for_tenant(tenant::TenantTesting::nobody());
  json forged = row("run-a");
  forged["org_id"] = "org-b";  // a row names no owner of its own
  a.append_entry(forged);
  b.append_entry(row("run-b", "conn_b"));
  whole.append_entry(row("run-free"));
  nobody.append_entry(row("run-nobody"));

  struct Case {
    const char* who;
    const History& h;
    std::vector<std::string> sees;
  };
  // The lists are in the order expected from list_history, newest first, so run-free, appended
  // last, leads the whole instance's view.
  const Case cases[] = {{"organisation A", a, {"run-a"}},
                        {"organisation B", b, {"run-b"}},
                        {"the whole instance", whole, {"run-free", "run-b", "run-a"}},
                        {"a caller without an organisation", nobody, {}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who);
    std::vector<std::string> ids;
    for (const auto& r : c.h.list_history(40)) ids.push_back(identity_of(r));
    EXPECT_EQ(ids, c.sees);
    for (const char* id : {"run-a", "run-b", "run-free"}) {
      // Lookup by id has to agree with the list: a row is found exactly by those who see it
      // listed.
      bool mine = std::find(c.sees.begin(), c.sees.end(), id) != c.sees.end();
      EXPECT_EQ(c.h.get_by_reconcile_id(id).has_value(), mine) << id;
    }
    EXPECT_EQ(c.h.get_last_for_server(std::nullopt).has_value(), !c.sees.empty());
  }
  EXPECT_EQ(a.get_by_reconcile_id("run-a")->value("org_id", ""), "org-a");
  // conn_a has rows, but they belong to A and the whole instance, so for B the server has no
  // history.
  EXPECT_FALSE(b.get_last_for_server(std::string("conn_a")));

  // B's patch of A's row changes nothing; A's own does, and cannot move the row to another owner.
  const std::string before = read_file(whole.file());
  EXPECT_FALSE(b.patch_entry("run-a", {{"saved_to_kb", true}}));
  EXPECT_FALSE(nobody.patch_entry("run-a", {{"saved_to_kb", true}}));
  EXPECT_EQ(read_file(whole.file()), before);
  // The update succeeds as a whole: saved_to_kb is set, while the org_id key beside it is ignored.
  EXPECT_TRUE(a.patch_entry("run-a", {{"saved_to_kb", true}, {"org_id", "org-b"}}));
  EXPECT_EQ(a.get_by_reconcile_id("run-a")->value("saved_to_kb", false), true);
  EXPECT_FALSE(b.get_by_reconcile_id("run-a"));
}

}  // namespace
}  // namespace zom::reconcile
