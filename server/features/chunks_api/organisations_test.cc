// Two organisations of a self-hosted backend, over HTTP with our own node: an agent's chunks made
// through MCP with its organisation's agent key show in that organisation's chunk screen only; an
// export names only the caller's own projects (another organisation's answers as an unknown one and
// its files stay as they were); a member without an organisation sees and changes nothing.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "services/vek/vek_node_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::chunks_api {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

// Runs a self-hosted backend against a real node and checks that two organisations stay apart,
// over HTTP and on disk. SetUp starts from the running node, gives its address and library folder
// to the backend, signs up one user per organisation and reads both organisation ids from the
// backend's database. The tests then act as a or bee through the screen routes, or as an agent
// through tool(), and look in the node's library and the project folders for what was or was not
// written. GoogleTest builds the fixture anew for each test, so chunks, keys and accounts never
// carry over.
class TwoOrganisations : public ::testing::Test {
 protected:
  void SetUp() override {
    // The backend is configured with this node's address and folder, so the node has to be up
    // first. A fatal failure in SetUp keeps the test body from running, and the node's log says
    // why.
    ASSERT_TRUE(node.running()) << node.log();
    testing_support::BackendOptions o;
    // The backend gets the node's own library folder, so the file checks in the tests look at the
    // place the backend and the node work on.
    o.env = {{"TESSARYN_MODE", "self-host"},
             {"VEK_BASE_URL", node.url()},
             {"OLVANOR_LIBRARY_ROOT", node.library().string()}};
    b = std::make_unique<testing_support::Backend>(o);
    // Each caller keeps the plain pointer from b.get(), so the backend must exist before this line
    // and must not be replaced while the callers are in use.
    a = {b.get(), testing_support::sign_up_and_sign_in(*b, "a@org-a.example")};
    bee = {b.get(), testing_support::sign_up_and_sign_in(*b, "b@org-b.example")};
    org_a = org_of("a@org-a.example");
    org_b = org_of("b@org-b.example");
    // An empty id would spoil the path checks: "chunks" / "" / "x.md" is the same file as
    // "chunks/x.md", so the organisation's folder and the shared store could not be told apart.
    // Equal ids would make every separation check pointless.
    ASSERT_FALSE(org_a.empty());
    ASSERT_FALSE(org_b.empty());
    ASSERT_NE(org_a, org_b);
  }

  // Asks the database file directly through the sqlite3 command, since the ids are needed before
  // any request shows them. The address is pasted between single quotes in SQL inside a shell
  // command, so pass plain addresses without quotes. The trim takes off the newline that ends the
  // command's output; no matching row gives an empty string.
  std::string org_of(const std::string& email) const {
    return str::trim(testing_support::run_shell("sqlite3 '" + (b->dir() / "data" / "tessaryn.db").string() +
                                                "' \"SELECT m.org_id FROM users u JOIN organization_members m ON "
                                                "m.user_id = u.id WHERE u.email = '" +
                                                email + "'\"")
                         .out);
  }

  // One tools/call through the MCP endpoint with `bearer`; the tool's JSON answer.
  json tool(const std::string& bearer, const std::string& name, const json& arguments) const {
    json rpc = {{"jsonrpc", "2.0"},
                {"id", 1},
                {"method", "tools/call"},
                {"params", {{"name", name}, {"arguments", arguments}}}};
    auto c = b->client();
    // MCP over HTTP asks the client to accept both plain JSON and an event stream, hence the two
    // types in one header.
    auto r = c->Post("/mcp", {{"Authorization", "Bearer " + bearer}, {"Accept", "application/json, text/event-stream"}},
                     rpc.dump(), "application/json");
    EXPECT_TRUE(r);
    // The ASSERT macros only work in functions returning void, so a failed expectation is followed
    // by an explicit return of null; the caller's own checks then fail on it.
    if (!r) return nullptr;
    // Parsing without exceptions turns a body that is not JSON into a discarded value. contains()
    // is false on it, so the next expectation reports the status and the raw body instead of
    // throwing.
    json answer = json::parse(r->body, nullptr, false);
    EXPECT_TRUE(answer.contains("result")) << r->status << " " << r->body;
    if (!answer.contains("result")) return nullptr;
    // The tool's answer is JSON carried as text inside the JSON-RPC result, so it takes a second
    // parse.
    return json::parse(answer["result"]["content"][0]["text"].get<std::string>(), nullptr, false);
  }

  // Factory chunks are left out because they are not made by either organisation; what remains can
  // be compared with an exact list. A chunk without a source counts as the organisation's own.
  std::vector<std::string> titles(const JsonCaller& who) const {
    JsonAnswer listed = who.get("/api/chunks");
    EXPECT_EQ(listed.status, 200) << listed.raw;
    std::vector<std::string> out;
    for (const auto& c : listed.body["chunks"])
      if (c.value("source", "") != "factory") out.push_back(c.value("title", ""));
    return out;
  }

  // Members are destroyed in reverse order: the callers go first, then the backend, and the node
  // last, so the backend never outlives the node it talks to.
  vek::testing::RealNode node;
  std::unique_ptr<testing_support::Backend> b;
  JsonCaller a, bee;
  std::string org_a, org_b;
};

// One chunk made by B's agent is looked up in five ways: B's listing, A's listing, the files on
// disk, A's read by id and A's agent. Only the first and B's own folder may show it.
TEST_F(TwoOrganisations, AnAgentsChunksShowInItsOwnOrganisationOnly) {
  JsonAnswer made = bee.post("/api/agent-keys", {{"name", "agent"}, {"scopes", json::array()}});
  ASSERT_EQ(made.status, 201) << made.raw;
  std::string key = made.body["key"];

  json created = tool(key, "chunks.create", {{"title", "B's scaffold"}, {"content", "server {}"}});
  ASSERT_EQ(created["status"], "ok") << created.dump();
  std::string id = created["chunk"]["id"];
  EXPECT_EQ(titles(bee), std::vector<std::string>{"B's scaffold"});
  EXPECT_EQ(titles(a), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(node.library() / "chunks" / org_b / (id + ".md")));
  EXPECT_FALSE(fs::exists(node.library() / "chunks" / (id + ".md"))) << "not in the store every caller shares";

  // The other organisation reaches it by no id, through the screen or through its own agent.
  EXPECT_EQ(a.get("/api/chunks/" + id).status, 404);
  JsonAnswer a_key = a.post("/api/agent-keys", {{"name", "agent"}, {"scopes", json::array()}});
  ASSERT_EQ(a_key.status, 201) << a_key.raw;
  // The same tool and id are used with both keys. A's agent gets the error and B's agent gets the
  // content on the next line, which proves that the id is right and that only the organisation
  // makes the difference.
  EXPECT_EQ(tool(a_key.body["key"], "chunks.read", {{"chunk_id", id}})["error"], "Chunk not found");
  EXPECT_EQ(tool(key, "chunks.read", {{"chunk_id", id}})["chunk"]["content"], "server {}");

  // Knowledge written by B's agent is B's too.
  json entry = tool(key, "knowledge.create", {{"title", "B's fix"}, {"content", "restart"}});
  // Knowledge entries take the same path as the chunk: written with the agent key, then read by id
  // through the web routes of both users.
  ASSERT_EQ(entry["status"], "ok") << entry.dump();
  std::string entry_id = entry["entry"]["id"];
  EXPECT_EQ(bee.get("/api/knowledge/" + entry_id).status, 200);
  EXPECT_EQ(a.get("/api/knowledge/" + entry_id).status, 404);
}

// Two target files and two export routes give four rounds. In each one bee names A's project and
// then a project that does not exist, and the two answers must match.
TEST_F(TwoOrganisations, AnExportNamesOnlyTheCallersOwnProjects) {
  // Under the backend's home folder, an allowed project root of self-host mode.
  fs::path theirs = b->dir() / "home" / "projects" / "a-site", mine = b->dir() / "home" / "projects" / "b-site";
  fs::create_directories(theirs);
  fs::create_directories(mine);
  // Both files exist with known text before any export, so an overwrite or an appended block would
  // show in the comparison after the loop.
  testing_support::write_file(theirs / "AGENTS.md", "A's instructions\n");
  testing_support::write_file(theirs / "public" / "index.html", "<html></html>\n");
  // The registry holds projects of both organisations, so "pa" is an existing project when bee
  // names it, and the refusal comes from its org_id and not from a missing entry.
  testing_support::write_file(
      b->dir() / "deploy_data" / "mcp_projects.json",
      json::array({{{"id", "pa"}, {"name", "A site"}, {"projectFolder", theirs.string()}, {"org_id", org_a}},
                   {{"id", "pb"}, {"name", "B site"}, {"projectFolder", mine.string()}, {"org_id", org_b}}})
          .dump());
  JsonAnswer chunk = bee.post("/api/chunks", {{"title", "Payload"}, {"content", "<script>x()</script>"}});
  ASSERT_EQ(chunk.status, 201) << chunk.raw;
  std::string chunk_id = chunk.body["chunk"]["id"];
  JsonAnswer entry = bee.post("/api/knowledge", {{"title", "Payload"}, {"content", "<script>x()</script>"}});
  ASSERT_EQ(entry.status, 200) << entry.raw;
  std::string entry_id = entry.body["entry"]["id"];

  // A route with its body, still without a project_id; the loop adds that, so both requests of a
  // round differ in nothing else.
  struct Export {
    std::string path;
    json body;
  };
  for (const char* dest : {"AGENTS.md", "public/index.html"}) {
    for (const Export& e :
         {Export{"/api/chunks/export", {{"chunk_ids", {chunk_id}}, {"dest_file", dest}}},
          Export{"/api/knowledge/export-to-project", {{"entry_ids", {entry_id}}, {"dest_file", dest}}}}) {
      json foreign = e.body, unknown = e.body;
      foreign["project_id"] = "pa";
      unknown["project_id"] = "p-none";
      JsonAnswer refused = bee.post(e.path, foreign), missing = bee.post(e.path, unknown);
      EXPECT_EQ(refused.status, 404) << e.path << " " << refused.raw;
      EXPECT_EQ(refused.status, missing.status) << e.path;
      json seen = refused.body, expected = missing.body;
      // The two answers are given at different moments, so the timestamp is the one field allowed
      // to differ. With it gone the bodies must be equal, or the caller could learn that "pa"
      // exists.
      seen.erase("timestamp");
      expected.erase("timestamp");
      EXPECT_EQ(seen, expected) << e.path;
      // The raw text is searched rather than one field, so the path is caught wherever in the
      // answer it might appear.
      EXPECT_EQ(refused.raw.find(theirs.string()), std::string::npos) << "the folder is not named";
    }
  }
  EXPECT_EQ(testing_support::read_file(theirs / "AGENTS.md"), "A's instructions\n");
  EXPECT_EQ(testing_support::read_file(theirs / "public" / "index.html"), "<html></html>\n");

  // Its own project it exports into, inside the project folder only.
  JsonAnswer done =
      bee.post("/api/chunks/export", {{"chunk_ids", {chunk_id}}, {"project_id", "pb"}, {"dest_file", "AGENTS.md"}});
  EXPECT_EQ(done.status, 200) << done.raw;
  // Only the content is searched for, as the export wraps it in a block of its own. The file did
  // not exist in B's folder before, so the export also has to create it.
  EXPECT_NE(testing_support::read_file(mine / "AGENTS.md").find("<script>x()</script>"), std::string::npos);
  // From b-site the path "../a-site/AGENTS.md" leads to A's existing file. The project itself is
  // bee's, so the answer is 400 for the path and not 404 for the project.
  JsonAnswer outside = bee.post(
      "/api/chunks/export", {{"chunk_ids", {chunk_id}}, {"project_id", "pb"}, {"dest_file", "../a-site/AGENTS.md"}});
  EXPECT_EQ(outside.status, 400) << outside.raw;
  EXPECT_EQ(testing_support::read_file(theirs / "AGENTS.md"), "A's instructions\n");
}

TEST_F(TwoOrganisations, AMemberWithoutAnOrganisationSeesAndChangesNothing) {
  // B's chunk and entry are there first, so the library is not empty and a listing that ignored
  // the organisation would have something to show.
  ASSERT_EQ(bee.post("/api/chunks", {{"title", "B's"}, {"content", "b"}}).status, 201);
  ASSERT_EQ(bee.post("/api/knowledge", {{"title", "B's"}, {"content", "b"}}).status, 200);
  // Signing up gives the user an organisation, so the membership row is deleted afterwards. The
  // session stays signed in, which is the state under test: a known user with no organisation.
  JsonCaller loner{b.get(), testing_support::sign_up_and_sign_in(*b, "c@nowhere.example")};
  testing_support::run_sqlite(b->dir() / "data" / "tessaryn.db",
                              "DELETE FROM organization_members WHERE user_id = "
                              "(SELECT id FROM users WHERE email = 'c@nowhere.example')");
  // Collects the paths of the files in the library. The directory iterator gives them in no fixed
  // order, so they are sorted to make two lists comparable.
  auto files_of = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(node.library()))
      if (e.is_regular_file()) out.push_back(e.path().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken after the sign-up and the deletion, so only files that the requests below add or remove
  // can make a difference.
  std::vector<std::string> before = files_of();

  struct Case {
    std::string method, path;
    std::optional<json> body;
  };
  // Reads and writes of several features are mixed on purpose, because each one has to resolve the
  // organisation for itself. Reads carry no body.
  const std::vector<Case> cases = {
      {"GET", "/api/chunks", std::nullopt},
      {"POST", "/api/chunks", json{{"title", "C's"}, {"content", "c"}}},
      {"GET", "/api/chunks/data-location", std::nullopt},
      {"POST", "/api/chunks/export", json{{"chunk_ids", {"chk-0001"}}, {"project_id", "pb"}}},
      {"GET", "/api/knowledge", std::nullopt},
      {"GET", "/api/knowledge/search?q=b", std::nullopt},
      {"POST", "/api/knowledge", json{{"title", "C's"}, {"content", "c"}}},
      {"GET", "/api/notes/list", std::nullopt},
      {"POST", "/api/notes/create", json{{"title", "C's"}, {"content", "c"}}},
      {"GET", "/api/commands", std::nullopt},
      {"POST", "/api/commands", json{{"title", "C's"}, {"command", "true"}}},
      {"GET", "/api/library/services", std::nullopt},
      {"PATCH", "/api/library/services", json{{"services", {{{"id", "c"}}}}}},
      {"GET", "/api/vek-data/export", std::nullopt},
  };
  for (const Case& c : cases) {
    JsonAnswer r = loner.call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, 401) << c.method << " " << c.path << " " << r.raw;
    // The text is checked along with the status, since a missing sign-in could answer 401 too and
    // would not prove that the membership was looked at.
    EXPECT_NE(r.raw.find("Could not resolve organization membership"), std::string::npos) << c.path << " " << r.raw;
  }
  EXPECT_EQ(files_of(), before) << "nothing was written";
}

}  // namespace
}  // namespace zom::chunks_api
