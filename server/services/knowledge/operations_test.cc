// The Knowledge Base operations against our own node (a real process per test) and with the node
// stopped: the product filter, the fallbacks to the factory seed, fail-fast writes, the factory
// refusals, organisation scopes and the export into a project file.
#include "services/knowledge/operations.h"

#include <gtest/gtest.h>

#include "base/environment_testing.h"
#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "services/knowledge/library.h"
#include "services/projects/registry.h"
#include "services/services.h"
#include "services/vek/client.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::knowledge {
namespace {

using testing_support::write_file;

// Local mode's tenant works on the unscoped store, the organisations below each on a store of
// their own.
const tenant::Tenant kLocal = tenant::Tenant::local();
const tenant::Tenant org_a = tenant::TenantTesting::organisation("org-a");
const tenant::Tenant org_b = tenant::TenantTesting::organisation("org-b");
const tenant::Tenant o1 = tenant::TenantTesting::organisation("o1");

// An entry without an id gives "" and keeps its place, so comparisons check the order and the
// number of entries too.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.value("id", ""));
  return out;
}

// Throws the call's HttpError status and text as a pair, or fails.
template <class Fn>
std::pair<int, std::string> refusal(Fn&& fn) {
  try {
    fn();
  } catch (const http::HttpError& e) {
    return {e.status(), e.what()};
  }
  // No expected status is 0, so a call that wrongly succeeds shows up in the comparison as this
  // pair. Exceptions of other types are not caught and fail the test through the framework.
  return {0, "no error"};
}

// Every test gets a fresh workspace with two factory files and chooses its node: a real one
// through `on_node`, or a dead address through `vek_url`. The choice must be made before the first
// ctx(), because the context is built once and does not look at these members again.
class KnowledgeOperations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The two seeds share few words so that searches can tell them apart: "restart" is only in
    // this one, "certificate" only in the other. This one says "deploy", which a search for
    // "deployment" does not match.
    write_file(ws.root() / "data" / "knowledge" / "factory" / "kb-seed-one.md",
               "---\ntitle: Seed one\ncategory: Runbook\ntags: [seed]\n---\nRestart the service after a deploy.");
    write_file(ws.root() / "data" / "knowledge" / "factory" / "kb-seed-two.md",
               "---\ntitle: Seed two\ncategory: Deployment\n---\nCheck the certificate.");
  }
  // The settings of a backend laid out in the workspace: the node at `vek_url` when one is named, else
  // `on_node`'s address.
  Environment env() const {
    Environment e = env_testing::settings_under(ws.root());
    if (on_node) on_node->point(e);
    if (!vek_url.empty()) e.vek_base_url = vek_url;
    return e;
  }
  // The workspace's folders, with `on_node`'s Library when the test runs one.
  Paths folders() const {
    Paths p = Paths::under(ws.root());
    if (on_node) on_node->point(p);
    return p;
  }
  // The test's context, made on first use from env() and folders() as they then stand; each test has
  // its own, and with it its own health cache of the node.
  Services& ctx() {
    if (!services_) services_ = std::make_unique<Services>(json::object(), Host{.paths = folders()}, env());
    return *services_;
  }
  std::string vek_url;
  // Borrowed: the node is a local of the test body, which sets this pointer and outlives its use.
  const vek::testing::RealNode* on_node = nullptr;

  testing_support::Workspace ws;

 private:
  // Declared after the workspace, so it is destroyed first, while the folders its paths point to
  // still exist.
  std::unique_ptr<Services> services_;
};

TEST_F(KnowledgeOperations, TheNodesListShowsUserEntriesAndOurFactoryEntriesOnly) {
  vek::testing::RealNode node;
  on_node = &node;
  ASSERT_TRUE(node.running()) << node.log();
  // Our seeds must be in the node before the list is read; without this step a running node would
  // list no entry of this workspace's factory folder.
  sync_factory_knowledge_to_vek(ctx());
  // An entry stored under another product's name gives the product filter something to leave out.
  vek::client::sync_factory_entries(ctx().vek, "/v1/knowledge/factory",
                                    json::array({{{"id", "other-1"}, {"title", "O"}}}), "other");
  json created = create_knowledge(ctx(), kLocal, {.title = "Mine", .content = "My fix"});
  ASSERT_EQ(created["status"], "ok");
  std::string mine = created["entry"]["id"];
  EXPECT_EQ(created["entry"]["source"], "user");
  EXPECT_EQ(created["entry"]["category"], "Uncategorized");
  EXPECT_EQ(created["entry"]["version"], 1);

  json listed = list_knowledge(ctx(), kLocal);
  EXPECT_EQ(listed["vek_available"], true);
  EXPECT_FALSE(listed.contains("warning"));
  // The order is part of the check: factory entries first, then the user's.
  EXPECT_EQ(ids_of(listed["entries"]), (std::vector<std::string>{"kb-seed-one", "kb-seed-two", mine}))
      << "the node's own seed and the other product's entries are left out";
  EXPECT_EQ(listed["entries"][0]["source"], "factory");

  json found = search_knowledge(ctx(), kLocal, "restart", std::nullopt, 25);
  EXPECT_EQ(ids_of(found["results"]), std::vector<std::string>{"kb-seed-one"});
  EXPECT_EQ(found["results"][0]["snippet"], "Restart the service after a deploy.");

  // Other products' entries that match, listed before ours, take no place of the limit.
  json others = json::array();
  for (int i = 0; i < 5; ++i) others.push_back({{"id", "other-r" + std::to_string(i)}, {"title", "Restart it"}});
  vek::client::sync_factory_entries(ctx().vek, "/v1/knowledge/factory", others, "another");
  json mine_too = create_knowledge(ctx(), kLocal, {.title = "Restart mine", .content = "x"});
  // Five foreign entries match "restart" as well. Were they filtered only after the limit, pages
  // of 1 and 2 could be filled by them and come back empty.
  for (long long limit : {1LL, 2LL}) {
    json page = search_knowledge(ctx(), kLocal, "restart", std::nullopt, limit);
    std::vector<std::string> want = {"kb-seed-one", mine_too["entry"]["id"].get<std::string>()};
    // Cuts the expected ids to the page: limit 1 leaves only kb-seed-one, limit 2 keeps both.
    want.resize(static_cast<size_t>(limit));
    EXPECT_EQ(ids_of(page["results"]), want) << limit;
  }

  json read = get_knowledge(ctx(), kLocal, mine);
  EXPECT_EQ(read["entry"]["content"], "My fix");
  // Only the category is sent, so the title must survive, and the version goes from 1 to 2.
  json changed = update_knowledge(ctx(), kLocal, mine, {.category = "Runbook"});
  EXPECT_EQ(changed["entry"]["category"], "Runbook");
  EXPECT_EQ(changed["entry"]["title"], "Mine");
  EXPECT_EQ(changed["entry"]["version"], 2);
  EXPECT_EQ(delete_knowledge(ctx(), kLocal, mine), json({{"status", "ok"}, {"deleted", mine}}));

  // An id holding "/" reaches the node percent-encoded: one unknown id, not another path.
  EXPECT_EQ(refusal([&] { get_knowledge(ctx(), kLocal, "a/b"); }).first, 404);
  // Unencoded, this id would make "/v1/knowledge/../../v1/knowledge", which resolves to the list
  // route and would answer 200.
  EXPECT_EQ(refusal([&] { get_knowledge(ctx(), kLocal, "../../v1/knowledge"); }).first, 404);

  json where = data_location(ctx(), kLocal);
  EXPECT_EQ(where["user"]["path"], (node.library() / "knowledge").string());
  EXPECT_EQ(where["vek_available"], true);
  // Reveal returns a folder only if it exists, so this also shows that the node's root is really
  // on disk.
  EXPECT_EQ(reveal_path(ctx(), kLocal, "user"), (node.library() / "knowledge").string());
}

TEST_F(KnowledgeOperations, OrganisationsSeeOnlyTheirOwnEntries) {
  vek::testing::RealNode node;
  on_node = &node;
  ASSERT_EQ(ctx().vek.status()["state"], "connected") << node.log();  // the supervision's first probe
  std::string a = create_knowledge(ctx(), org_a, {.title = "A's"})["entry"]["id"];
  std::string b = create_knowledge(ctx(), org_b, {.title = "B's"})["entry"]["id"];
  // The factory seed is not synced in this test, so the lists hold the created entries and nothing
  // else.
  EXPECT_EQ(ids_of(list_knowledge(ctx(), org_a)["entries"]), (std::vector<std::string>{a}));
  EXPECT_EQ(ids_of(list_knowledge(ctx(), org_b)["entries"]), (std::vector<std::string>{b}));
  // The unscoped store is one of its own, not the sum of the organisations' stores.
  EXPECT_EQ(ids_of(list_knowledge(ctx(), kLocal)["entries"]), std::vector<std::string>{});
  // A 404 sends get_knowledge to the factory files; none has this id, so the node's 404 is what
  // comes out.
  EXPECT_EQ(refusal([&] { get_knowledge(ctx(), org_b, a); }).first, 404);
  EXPECT_EQ(refusal([&] { update_knowledge(ctx(), org_b, a, {.title = "x"}); }).first, 404);
  EXPECT_EQ(refusal([&] { delete_knowledge(ctx(), org_b, a); }).first, 404);
  // Read after the refused update and delete: the entry is still there under its old title.
  EXPECT_EQ(get_knowledge(ctx(), org_a, a)["entry"]["title"], "A's");
  EXPECT_EQ(data_location(ctx(), org_a)["user"]["path"], (node.library() / "knowledge" / "org-a").string());
  // On disk the organisation is a folder and the entry's id is the file name.
  EXPECT_TRUE(std::filesystem::exists(node.library() / "knowledge" / "org-a" / (a + ".md")));
}

TEST_F(KnowledgeOperations, WithTheNodeDownReadsFallBackAndWritesFailFast) {
  vek_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());  // nothing listens
  json listed = list_knowledge(ctx(), kLocal);
  EXPECT_EQ(listed["vek_available"], false);
  EXPECT_EQ(listed["warning"], kListOffline);
  EXPECT_EQ(ids_of(listed["entries"]), (std::vector<std::string>{"kb-seed-one", "kb-seed-two"}));
  // The seed files written in SetUp name no status, so this value is filled in when they are read.
  EXPECT_EQ(listed["entries"][0]["status"], "verified");
  // The failed list has left its mark on the context's health state, which the writes below depend
  // on.
  EXPECT_FALSE(ctx().vek.is_known_healthy());

  EXPECT_EQ(refusal([&] { create_knowledge(ctx(), kLocal, {}); }),
            (std::pair<int, std::string>{503, vek::client::kFailFastText}));
  // The factory check runs ahead of the fail-fast one: the two seed ids get 403, while "user-one"
  // below passes it and gets 503.
  EXPECT_EQ(refusal([&] { update_knowledge(ctx(), kLocal, "kb-seed-one", {}); }),
            (std::pair<int, std::string>{403, "Tessaryn KB entries cannot be edited."}));
  EXPECT_EQ(refusal([&] { delete_knowledge(ctx(), kLocal, "kb-seed-two"); }),
            (std::pair<int, std::string>{403, "Tessaryn KB entries cannot be deleted."}));
  EXPECT_EQ(refusal([&] { update_knowledge(ctx(), kLocal, "user-one", {}); }).first, 503);

  // The rows cover the blank query, the limit's bounds (0 gives one result, 500 is cut to 100 and
  // gives both seeds), trimming with letter case, a match by category and no match at all.
  struct Search {
    std::string q;
    long long limit;
    std::vector<std::string> ids;
  } searches[] = {{"", 25, {"kb-seed-one", "kb-seed-two"}},  {"", 0, {"kb-seed-one"}},
                  {"", 500, {"kb-seed-one", "kb-seed-two"}}, {" CERTIFICATE ", 25, {"kb-seed-two"}},
                  {"deployment", 25, {"kb-seed-two"}},       {"nothing like it", 25, {}}};
  for (const auto& s : searches) {
    // The same category goes with every search, yet "deployment" finds kb-seed-two: offline the
    // category is text to be searched, not a filter.
    json r = search_knowledge(ctx(), kLocal, s.q, "Runbook", s.limit);
    EXPECT_EQ(r["vek_available"], false);
    EXPECT_EQ(r["warning"], kSearchOffline);
    EXPECT_EQ(ids_of(r["results"]), s.ids) << s.q << " " << s.limit;
  }

  EXPECT_EQ(get_knowledge(ctx(), kLocal, "kb-seed-one")["entry"]["content"], "Restart the service after a deploy.");
  // No factory file has this id, so the node's 503 is rethrown as it came.
  EXPECT_EQ(refusal([&] { get_knowledge(ctx(), kLocal, "unknown"); }),
            (std::pair<int, std::string>{503, "VEK service unavailable"}));

  json where = data_location(ctx(), org_a);
  EXPECT_EQ(where["vek_available"], false);
  EXPECT_EQ(where["warning"], kLocationOffline);
  // With no node to ask, the organisation's folder is worked out from the workspace's own Library
  // path.
  EXPECT_EQ(where["user"]["path"], (ws.root() / "library" / "knowledge" / "org-a").string());
  EXPECT_EQ(where["factory"]["path"], (ws.root() / "data" / "knowledge" / "factory").string());
  // Revealing the user folder needs the node's answer, while the factory folder below is found
  // without it.
  EXPECT_EQ(refusal([&] { reveal_path(ctx(), kLocal, "user"); }).first, 503);
  EXPECT_EQ(reveal_path(ctx(), kLocal, "factory"), (ws.root() / "data" / "knowledge" / "factory").string());
}

TEST_F(KnowledgeOperations, ExportWritesOneBlockPerEntryAndRefusesPathsOutside) {
  // With no node the exported entries come from the factory files, so the expected text is known
  // in advance.
  vek_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());  // nothing listens
  auto project = ws.root() / "projects" / "shop";
  std::filesystem::create_directories(project);
  // The second project's folder is two blanks, which trim to nothing and must count as not set.
  projects::save_projects(ctx().projects,
                          json::array({{{"id", "p1"}, {"name", "Shop"}, {"projectFolder", project.string()}},
                                       {{"id", "p2"}, {"slug", "empty"}, {"projectFolder", "  "}}}));

  json out = export_to_project(ctx(), kLocal, {"kb-seed-one", "nowhere"}, "p1");
  EXPECT_EQ(out["exported"], json({"kb-seed-one"}));
  // An unknown id is reported, and the call still succeeds for the other one.
  EXPECT_EQ(out["missing"], json({"nowhere"}));
  EXPECT_EQ(out["project"], "Shop");
  // The destination comes back with symbolic links resolved, so the expected path is resolved too;
  // otherwise a temporary folder behind a link would not compare equal.
  auto dest = std::filesystem::canonical(project) / ".tessaryn" / "chunks.md";
  EXPECT_EQ(out["dest"], dest.string());
  // A second export of the same entry must replace its block, not append another.
  export_to_project(ctx(), kLocal, {"kb-seed-one"}, "p1");
  std::string text = testing_support::read_file(dest);
  EXPECT_EQ(text.find("<!-- tessaryn-chunk:kb-seed-one:start -->"), 0u);
  // The first marker's text starts at offset 5, after "<!-- ". Searching from 10 therefore skips
  // it and could find only a second block.
  EXPECT_EQ(text.find("tessaryn-chunk:kb-seed-one:start", 10), std::string::npos) << "one block: " << text;
  EXPECT_NE(text.find("> **ID**: `kb-seed-one` | **Category**: Runbook | **Tags**: seed"), std::string::npos) << text;

  EXPECT_EQ(refusal([&] { export_to_project(ctx(), kLocal, {"kb-seed-one"}, "p9"); }),
            (std::pair<int, std::string>{404, "Project not found"}));
  EXPECT_EQ(refusal([&] { export_to_project(ctx(), kLocal, {"kb-seed-one"}, "p2"); }),
            (std::pair<int, std::string>{400, "Project has no projectFolder set"}));
  std::filesystem::create_directories(ws.root() / "outside");
  // A link inside the project that leads out of it: "out/x.md" looks like an inner path until it
  // is resolved.
  std::filesystem::create_symlink(ws.root() / "outside", project / "out");
  // Three ways out: a parent step, an absolute path and the link.
  for (const std::string& bad : std::vector<std::string>{"../x.md", (ws.root() / "x.md").string(), "out/x.md"}) {
    EXPECT_EQ(refusal([&] { export_to_project(ctx(), kLocal, {"kb-seed-one"}, "p1", bad); }),
              (std::pair<int, std::string>{400, "Invalid path"}))
        << bad;
  }
  // The refusals must also leave nothing behind, neither at the absolute path nor behind the link.
  EXPECT_FALSE(std::filesystem::exists(ws.root() / "x.md"));
  EXPECT_TRUE(std::filesystem::is_empty(ws.root() / "outside"));

  // A start marker without its end gives the block no known extent, so the export throws and the
  // file must keep its bytes.
  testing_support::write_file(project / "broken.md", "<!-- tessaryn-chunk:kb-seed-one:start -->\nno end\n");
  EXPECT_THROW(export_to_project(ctx(), kLocal, {"kb-seed-one"}, "p1", "broken.md"), std::runtime_error);
  EXPECT_EQ(testing_support::read_file(project / "broken.md"), "<!-- tessaryn-chunk:kb-seed-one:start -->\nno end\n");
}

// An organisation exports only into its own projects: another organisation's project answers exactly
// as an unknown one, its file untouched and its folder not named; a caller without an organisation is
// refused before anything is read.
TEST_F(KnowledgeOperations, ExportReachesOnlyTheCallersOwnProjects) {
  vek_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());  // nothing listens
  auto theirs = ws.root() / "projects" / "a-site", mine = ws.root() / "projects" / "b-site";
  std::filesystem::create_directories(mine);
  write_file(theirs / "AGENTS.md", "A's instructions\n");
  // The org_id of each record decides who may see the project.
  projects::save_projects(
      ctx().projects,
      json::array({{{"id", "pa"}, {"name", "A site"}, {"projectFolder", theirs.string()}, {"org_id", "org-a"}},
                   {{"id", "pb"}, {"name", "B site"}, {"projectFolder", mine.string()}, {"org_id", "org-b"}}}));

  // The refusal for an id that does not exist is kept and compared with the one for the other
  // organisation's project, status and text alike.
  auto unknown = refusal([&] { export_to_project(ctx(), org_b, {"kb-seed-one"}, "p-none", "AGENTS.md"); });
  EXPECT_EQ(unknown, (std::pair<int, std::string>{404, "Project not found"}));
  EXPECT_EQ(refusal([&] { export_to_project(ctx(), org_b, {"kb-seed-one"}, "pa", "AGENTS.md"); }), unknown);
  // The project "pa" exists, so a 401 here, and not a 404, shows that the caller is checked before
  // the project is looked up.
  EXPECT_EQ(
      refusal([&] { export_to_project(ctx(), tenant::TenantTesting::nobody(), {"kb-seed-one"}, "pa", "AGENTS.md"); }),
      (std::pair<int, std::string>{401, "Could not resolve organization membership"}));
  // Must stand before the successful exports: the last one writes into this very file.
  EXPECT_EQ(testing_support::read_file(theirs / "AGENTS.md"), "A's instructions\n");

  // The same two projects accept an export from their owners, so the refusals above come from the
  // ownership and not from the setup.
  EXPECT_EQ(export_to_project(ctx(), org_b, {"kb-seed-one"}, "pb", "AGENTS.md")["exported"], json({"kb-seed-one"}));
  EXPECT_EQ(export_to_project(ctx(), org_a, {"kb-seed-one"}, "pa", "AGENTS.md")["project"], "A site");
}

// A node that is killed and started again on the same folders gives every record back, each store
// seeing only its own; a file placed by hand in the Library lists at once.
TEST_F(KnowledgeOperations, RecordsSurviveANodeCrashAndHandPlacedFilesShowAtOnce) {
  vek::testing::RealNode node;
  on_node = &node;
  ASSERT_EQ(ctx().vek.status()["state"], "connected") << node.log();
  std::string scoped = create_knowledge(ctx(), o1, {.title = "Scoped"})["entry"]["id"];
  std::string unscoped = create_knowledge(ctx(), kLocal, {.title = "Unscoped"})["entry"]["id"];
  node.kill();
  // This answer falls back to the factory seed. It also lets the context see the node down, so the
  // lists after the restart show that reads ask the node again without a new context.
  EXPECT_EQ(list_knowledge(ctx(), o1)["vek_available"], false);
  node.restart();
  EXPECT_EQ(ids_of(list_knowledge(ctx(), o1)["entries"]), std::vector<std::string>{scoped});
  EXPECT_EQ(ids_of(list_knowledge(ctx(), kLocal)["entries"]), std::vector<std::string>{unscoped});
  std::string file = testing_support::read_file(node.library() / "knowledge" / "o1" / (scoped + ".md"));
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(file.rfind("---\n", 0), 0u);
  EXPECT_NE(file.find("title: Scoped\n"), std::string::npos) << file;

  // The file names no id or source: it is listed under its file name, "by-hand". Its created_at
  // compares after any present-day timestamp, in line with its place at the end of the expected
  // list.
  write_file(node.library() / "knowledge" / "o1" / "by-hand.md", "---\ntitle: By hand\ncreated_at: '9999'\n---\nB");
  EXPECT_EQ(ids_of(list_knowledge(ctx(), o1)["entries"]), (std::vector<std::string>{scoped, "by-hand"}));
}

}  // namespace
}  // namespace zom::knowledge
