// The /api/knowledge routes in process, against our own node: the sign-in rule and organisation scopes
// of self-host mode, and the fixed paths that are never read as an entry id.
#include <gtest/gtest.h>

#include "base/tenant_testing.h"

#include "http/router.h"
#include "services/notes/notes.h"
#include "services/org_module_testing.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::knowledge_api {
// Declared by hand so that the test links to the definition in routes.cc; the name and the
// namespace have to stay the same in both.
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using module_testing::Answer;

// The node sits in a base class of its own because C++ builds bases in the order they are listed
// and before any member. It is therefore ready when the OrgModuleTest constructor gets the
// functions that use it, and it is destroyed after that base.
struct WithNode {
  vek::testing::RealNode node;
};

// WithNode must stay first in this list: with the two swapped, or with the node as a plain member,
// the functions below could touch a node that is not built yet.
class KnowledgeRoutesTest : public WithNode, public module_testing::OrgModuleTest {
 protected:
  KnowledgeRoutesTest()
      : OrgModuleTest(
            [this](Environment& env, const fs::path&) {
              // The sign-in rule and the split by organisation are tested in self-host mode, so it
              // is set before the module is mounted in SetUp.
              env.mode = "self-host";
              node.point(env);
            },
            [this](Paths& paths, const fs::path&) { node.point(paths); }) {}
  void SetUp() override { mount(module(), "knowledge-routes-test-secret-0123456789"); }
};

TEST_F(KnowledgeRoutesTest, SelfHostNeedsASignInAndKeepsOrganisationsApart) {
  // The list mixes the collection, fixed paths, an entry read and a delete. The entry "x" does not
  // exist, so the refusal has to come before any lookup.
  expect_sign_in_required({{"GET", "/api/knowledge"},
                           {"GET", "/api/knowledge/search"},
                           {"GET", "/api/knowledge/x"},
                           {"GET", "/api/knowledge/data-location"},
                           {"DELETE", "/api/knowledge/x"}},
                          "Sign in required to use the Knowledge Base.");
  // A read first, so that the write is not refused by the fail-fast rule of a node not seen yet.
  ASSERT_EQ(call("GET", "/api/knowledge", std::nullopt, token(alice)).status, 200);
  // No category is sent, so the "Uncategorized" in the answer is the default of the create schema.
  Answer made = call("POST", "/api/knowledge", json{{"title", "Alice's fix"}, {"tags", {"nginx"}}}, token(alice));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  std::string id = made.body["entry"]["id"];
  EXPECT_EQ(made.body["entry"]["category"], "Uncategorized");

  Answer mine = call("GET", "/api/knowledge", std::nullopt, token(alice));
  // An assertion that stops the test, because the next line reads element 0. A count of exactly 1
  // also shows that no other entry is mixed into the list.
  ASSERT_EQ(mine.body["entries"].size(), 1u);
  EXPECT_EQ(mine.body["entries"][0]["id"], id);
  Answer theirs = call("GET", "/api/knowledge", std::nullopt, token(bob));
  EXPECT_EQ(theirs.body["entries"], json::array());
  // Bob knows the right id and still gets 404, the answer for an entry that does not exist, for
  // reading, changing and deleting alike.
  EXPECT_EQ(call("GET", "/api/knowledge/" + id, std::nullopt, token(bob)).status, 404);
  EXPECT_EQ(call("PUT", "/api/knowledge/" + id, json{{"title", "x"}}, token(bob)).status, 404);
  EXPECT_EQ(call("DELETE", "/api/knowledge/" + id, std::nullopt, token(bob)).status, 404);
  // The title is unchanged, so neither Bob's PUT nor his DELETE had an effect behind its 404.
  EXPECT_EQ(call("GET", "/api/knowledge/" + id, std::nullopt, token(alice)).body["entry"]["title"], "Alice's fix");
  EXPECT_TRUE(fs::exists(node.library() / "knowledge" / "org-a" / (id + ".md")));

  // The status is not one of the three allowed values, so the schema refuses the body with 422.
  Answer bad = call("POST", "/api/knowledge", json{{"status", "approved"}}, token(alice));
  EXPECT_EQ(bad.status, 422);
  Answer where = call("GET", "/api/knowledge/data-location", std::nullopt, token(bob));
  EXPECT_EQ(where.body["user"]["path"], (node.library() / "knowledge" / "org-b").string());
  // Reveal answers the path and opens nothing on a server.
  Answer reveal = call("POST", "/api/knowledge/reveal", json::object(), token(bob));
  EXPECT_EQ(reveal.status, 200) << reveal.body.dump();
  // The body was empty, so the source fell back to "user" and the path is the one data-location
  // gave for Bob's organisation.
  EXPECT_EQ(reveal.body["path"], (node.library() / "knowledge" / "org-b").string());
}

TEST_F(KnowledgeRoutesTest, FixedPathsAreNeverReadAsAnEntryId) {
  // Plays the part of the capture module. Its route carries the full path because it is included
  // below with an empty prefix.
  http::Router later;
  later.get("/api/knowledge/capture-candidates", [](http::Request&) { return http::Response::text("candidates"); });
  // The capture module's route comes after this module's /{entry_id}: the exclusion lets it through.
  http::Router& r = app.router();
  r.include(later, "");
  for (const char* fixed : {"capture-candidates", "search", "data-location"}) {
    // Only the matching is tried and no handler runs. The kind is asserted first because the route
    // is read through a pointer right after it.
    http::Match m = r.match("GET", std::string("/api/knowledge/") + fixed);
    ASSERT_EQ(m.kind, http::Match::Found) << fixed;
    EXPECT_NE(m.route->path, "/api/knowledge/{entry_id:path}") << fixed;
  }
  EXPECT_EQ(r.match("GET", "/api/knowledge/some-entry").route->path, "/api/knowledge/{entry_id:path}");
  EXPECT_EQ(r.match("GET", "/api/knowledge/a/b").params.at("entry_id"), "a/b");
}

TEST_F(KnowledgeRoutesTest, PromoteTurnsANoteIntoAnEntryAndLeavesAStub) {
  namespace kb = knowledge;
  // The notes are made through the service functions with a tenant built by hand, since only the
  // knowledge module is mounted. It has to name Alice's organisation, or her promotions would not
  // find them.
  const tenant::Tenant org_a = tenant::TenantTesting::organisation("org-a");
  ASSERT_EQ(call("GET", "/api/knowledge", std::nullopt, token(alice)).status, 200);
  // The two notes take different ways later: this one has no headings and blanks around its text,
  // the next has headings of its own. The title "502 fix" gives the slug "502-fix" used from here
  // on.
  kb::create_note(services, org_a, {.folder = "Ops", .title = "502 fix", .content = "  restart nginx  "});
  kb::create_note(services, org_a, {.folder = "Ops", .title = "Runbook", .content = "## Symptoms\nslow\n## Fix\nmore"});
  testing_support::write_file(tmp.path() / "shot", "png bytes");
  kb::upload_attachments(services, org_a, "Ops", "502-fix", {{tmp.path() / "shot", "shot.png", "image/png"}});
  fs::path shot = node.library() / "attachments" / "notes" / "org-a" / "Ops" / "shot.png";
  // Makes sure the file was there to begin with, so that its absence after the promotion means
  // something.
  ASSERT_TRUE(fs::exists(shot));

  // "Notes" is a well-formed text but no known category, so the refusal is a 400 that lists the
  // valid ones. The promotion further down still finds the note, so a refused attempt leaves it in
  // place.
  Answer bad = call("POST", "/api/knowledge/promote",
                    json{{"folder", "Ops"}, {"slug", "502-fix"}, {"title", "x"}, {"category", "Notes"}}, token(alice));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body["error"],
            "Invalid category. Use one of: ('Troubleshooting', 'Deployment', 'Runbook', 'Architecture', "
            "'Uncategorized')");
  // Another organisation has no such note.
  EXPECT_EQ(
      call("POST", "/api/knowledge/promote", json{{"folder", "Ops"}, {"slug", "502-fix"}, {"title", "x"}}, token(bob))
          .status,
      404);

  // The title is blank, the category missing and one tag empty. The entry must take the note's
  // title "502 fix", the default "Troubleshooting" and the single trimmed tag "nginx".
  Answer done =
      call("POST", "/api/knowledge/promote",
           json{{"folder", "Ops"}, {"slug", "502-fix"}, {"title", "  "}, {"tags", {" nginx ", " "}}}, token(alice));
  ASSERT_EQ(done.status, 200) << done.body.dump();
  std::string id = done.body["entry"]["id"];
  EXPECT_EQ(done.body["entry"]["title"], "502 fix");
  EXPECT_EQ(done.body["entry"]["category"], "Troubleshooting");
  EXPECT_EQ(done.body["entry"]["tags"], json::array({"nginx"}));
  EXPECT_EQ(done.body["stub"], json({{"folder", "Ops"}, {"slug", "502-fix"}}));
  json entry = call("GET", "/api/knowledge/" + id, std::nullopt, token(alice)).body["entry"];
  // Text without headings is trimmed and placed under Resolution in the standard outline, with the
  // other sections left empty.
  EXPECT_EQ(entry["content"],
            "## Summary\n\n\n## Context\n\n\n## Symptoms\n\n\n## Resolution\n\nrestart nginx\n\n## Notes\n");

  // The stub stands under the old folder and slug, so whoever looks for the note there finds the
  // link to the entry instead.
  json stub = kb::get_note(services, org_a, "Ops", "502-fix")["note"];
  EXPECT_EQ(stub["title"], "Knowledge Base: 502 fix");
  EXPECT_EQ(stub["content"], "→ Promoted to Knowledge Base: [502 fix](/knowledge/" + id + ")\n");
  EXPECT_EQ(stub["links"], json::array({{{"label", "Open in Knowledge Base"}, {"url", "/knowledge/" + id}}}));
  EXPECT_EQ(stub["attachments"], json::array());
  EXPECT_FALSE(fs::exists(shot));

  Answer kept = call("POST", "/api/knowledge/promote",
                     json{{"folder", "Ops"}, {"slug", "runbook"}, {"title", "Slow pages"}, {"category", "Runbook"}},
                     token(alice));
  ASSERT_EQ(kept.status, 200) << kept.body.dump();
  // This note already had sections, so its content is taken over as it is and not wrapped in the
  // outline.
  EXPECT_EQ(call("GET", "/api/knowledge/" + kept.body["entry"]["id"].get<std::string>(), std::nullopt, token(alice))
                .body["entry"]["content"],
            "## Symptoms\nslow\n## Fix\nmore");
}

}  // namespace
}  // namespace zom::knowledge_api
