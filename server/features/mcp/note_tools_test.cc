// The MCP note tools run against the notes routes in process and our own node: create, search by
// title and content (contents read only until 20 matches), and append.
#include <gtest/gtest.h>

#include "features/mcp/tool.h"
#include "services/knowledge/content_testing.h"
#include "services/vek/client.h"

namespace zom {
namespace notes_api {
FeatureModule module();
}
namespace mcp {
namespace {

namespace fs = std::filesystem;

// Each test gets a mounted notes module and the note tools keyed by name, so a test drives a tool
// by its published name just as a client would.
class NoteTools : public knowledge::testing::ContentModuleTest {
 protected:
  NoteTools() : ContentModuleTest(false) {}
  void SetUp() override {
    mount(notes_api::module(), "note-tools-test-secret-0123456789");
    // Must come before the first run below, since the tools reach the notes routes through
    // services.routes; TearDown takes the app out again.
    services.routes.attach(&app);
    for (const Tool& t : note_tools()) tools.emplace(t.name, t);
    ASSERT_EQ(run("notes.search", {{"query", ""}})["status"], "ok");  // the node seen once before writes
  }
  void TearDown() override { services.routes.attach(nullptr); }
  json run(const std::string& name, json args) {
    http::Request req = local_request("POST", "/mcp");
    // The handler is called directly, so defaults declared in the tool's args are not filled in
    // here. Tests therefore pass folder as null themselves. An unknown tool name throws from at().
    return tools.at(name).run(Call{services, req, std::move(args)});
  }
  std::map<std::string, Tool> tools;
};

TEST_F(NoteTools, CreateSearchAndAppend) {
  json made = run("notes.create", {{"title", "Deploy checklist"}, {"content", "Check nginx"}, {"folder", "Ops"}});
  EXPECT_EQ(made, json({{"status", "ok"}, {"slug", "deploy-checklist"}, {"folder", "Ops"}}));
  run("notes.create", {{"title", "Groceries"}, {"content", "milk, NGINX stickers"}, {"folder", "General"}});
  run("notes.create", {{"title", "Nginx tuning"}, {"content", "workers"}, {"folder", "General"}});

  // The upper-case query checks that both sides are lowered, and the null folder, not being a
  // string, leaves the list unfiltered.
  json found = run("notes.search", {{"query", "NGINX"}, {"folder", nullptr}});
  ASSERT_EQ(found["status"], "ok");
  EXPECT_EQ(found["match_count"], 3);
  std::map<std::string, std::string> where;
  // Keyed by slug, so the comparison does not depend on the order of the list.
  for (const auto& m : found["matches"]) where[m["slug"]] = m["match_in"];
  EXPECT_EQ(where, (std::map<std::string, std::string>{
                       {"deploy-checklist", "content"}, {"groceries", "content"}, {"nginx-tuning", "title"}}));
  EXPECT_EQ(run("notes.search", {{"query", "nginx"}, {"folder", "Ops"}})["match_count"], 1);

  json appended = run("notes.append", {{"folder", "Ops"}, {"slug", "deploy-checklist"}, {"content", "Reload it"}});
  EXPECT_EQ(appended["status"], "ok") << appended.dump();
  EXPECT_EQ(run("notes.search", {{"query", "reload"}, {"folder", "Ops"}})["match_count"], 1);
  EXPECT_EQ(run("notes.append", {{"folder", "Ops"}, {"slug", "missing"}, {"content", "x"}}),
            json({{"status", "error"}, {"error", "Note not found: Ops/missing"}}));

  // With the node down the search is the call's error, not "0 matches".
  node.kill();
  EXPECT_EQ(run("notes.search", {{"query", "nginx"}, {"folder", nullptr}}),
            json({{"_tool_error", vek::client::kOfflineText}}));
}

TEST_F(NoteTools, SearchReadsContentsOnlyUntilTwentyMatches) {
  run("notes.create", {{"title", "needle in the title"}, {"content", ""}, {"folder", "General"}});
  // 22 is more than the limit of 20, so some notes that would match stay unread wherever the title
  // match stands.
  for (int i = 0; i < 22; ++i)
    run("notes.create", {{"title", "Note " + std::to_string(i)}, {"content", "needle"}, {"folder", "General"}});
  json found = run("notes.search", {{"query", "needle"}, {"folder", nullptr}});
  int by_title = 0, by_content = 0;
  for (const auto& m : found["matches"]) (m["match_in"] == "title" ? by_title : by_content) += 1;
  EXPECT_EQ(by_title, 1) << "a title match is added after the content limit, too";
  // The title match takes one of the 20 places if it is met early, leaving 19 content matches. If
  // it comes last, 20 contents were already found and the total is 21.
  EXPECT_EQ(by_content, 20 - (found["matches"].back()["match_in"] == "title" ? 0 : 1));
  EXPECT_EQ(found["match_count"], by_title + by_content);
}

}  // namespace
}  // namespace mcp
}  // namespace zom
