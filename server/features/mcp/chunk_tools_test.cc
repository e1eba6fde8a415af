// The chunk tools run as the MCP frame runs them (Tool::run with a Call), against our own node: their
// own argument checks and the chunk operations' answers passed on.
#include <gtest/gtest.h>

#include "base/environment_testing.h"
#include "base/paths.h"
#include "features/mcp/tool.h"
#include "services/chunks/chunks.h"
#include "services/services.h"
#include "services/vek/client.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::mcp {
namespace {

// Members are initialised in the order they are declared, so node and ws must stay above services,
// which is built from both. gtest makes a new fixture for each test, so each starts with its own
// node, workspace and numbering of refs.
class ChunkTools : public ::testing::Test {
 protected:
  json run(const std::string& name, json args) {
    // args is moved into the Call at the first matching name and the function returns at once, so
    // it is never read after the move.
    for (Tool& t : tools)
      if (t.name == name) return t.run(Call{services, request, std::move(args)});
    // ADD_FAILURE is used because the ASSERT macros return void and cannot stand in a function
    // that returns json. The null answer then goes back to the caller.
    ADD_FAILURE() << "no tool " << name;
    return nullptr;
  }

  vek::testing::RealNode node;
  testing_support::Workspace ws;
  // Both the paths and the settings are pointed at this test's node; node.kill() in the second
  // test therefore takes down the one these services use.
  Services services{json::object(), Host{.paths = node.pointed(Paths::under(ws.root()))},
                    node.pointed(env_testing::settings_under(ws.root()))};
  http::Request request;
  std::vector<Tool> tools = chunk_tools();
};

// The steps build on one another: refs are handed out in sequence, so a create added in the middle
// would shift the ones expected later.
TEST_F(ChunkTools, CreateExtendForkAndUpdateThroughTheTools) {
  std::vector<std::string> names;
  for (const Tool& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"chunks.list", "chunks.read", "chunks.create", "chunks.update",
                                             "chunks.fork", "chunks.dataLocation"}));
  // vek_available true beside an empty list shows that the node answered and simply holds no
  // chunks yet.
  EXPECT_EQ(run("chunks.list", json::object()),
            json({{"status", "ok"}, {"chunks", json::array()}, {"vek_available", true}}));
  EXPECT_EQ(run("chunks.create", {{"title", "  "}, {"content", "x"}})["error"], "title and content are required.");
  // Covers the cleaning of input: " Base " is trimmed, " a " becomes "a", "" is dropped and the
  // number 3 is kept as the text "3".
  json root = run("chunks.create", {{"title", " Base "}, {"content", "c"}, {"tags", {" a ", "", 3}}});
  ASSERT_EQ(root["status"], "ok") << root.dump();
  EXPECT_EQ(root["chunk"]["title"], "Base");
  EXPECT_EQ(root["chunk"]["tags"], json({"a", "3"}));
  json ext = run("chunks.create", {{"title", "Ext"}, {"content", "e"}, {"extends", " chk-0001 "}});
  // The first extension of chk-0001 takes the parent's ref with the letter a.
  EXPECT_EQ(ext["chunk"]["ref"], "chk-0001a");
  // The whole answer is compared, so the status_code added by in_scope is checked along with the
  // text.
  EXPECT_EQ(run("chunks.create", {{"title", "t"}, {"content", "c"}, {"extends", "chk-0099"}}),
            json({{"status", "error"}, {"error", "Parent chunk not found: chk-0099"}, {"status_code", 404}}));

  // The closing full stop is part of what is compared: chunks.read answers without one, the other
  // tools with one.
  EXPECT_EQ(run("chunks.read", {{"chunk_id", " "}})["error"], "chunk_id is required");
  // Refs are found whatever their case: CHK-0001A reads chk-0001a.
  EXPECT_EQ(run("chunks.read", {{"chunk_id", "CHK-0001A"}})["chunk"]["content"], "e");
  EXPECT_EQ(run("chunks.read", {{"chunk_id", "chk-0404"}})["error"], "Chunk not found");
  EXPECT_EQ(run("chunks.fork", {{"chunk_id", ""}})["error"], "chunk_id is required.");
  // The fork goes beside its source, under the same parent, hence the next letter b and not a
  // child of chk-0001a.
  EXPECT_EQ(run("chunks.fork", {{"chunk_id", "chk-0001a"}})["chunk"]["ref"], "chk-0001b");

  EXPECT_EQ(run("chunks.update", {{"chunk_id", "chk-0001a"}})["error"], "At least one field must be provided.");
  // An empty extends is the only field given, and it must count as a change: the chunk loses its
  // parent.
  json updated = run("chunks.update", {{"chunk_id", "chk-0001a"}, {"extends", ""}});
  ASSERT_EQ(updated["status"], "ok") << updated.dump();
  EXPECT_TRUE(updated["chunk"]["extends"].is_null());
  EXPECT_EQ(run("chunks.dataLocation", json::object())["user"]["path"], (node.library() / "chunks").string());
}

// A factory chunk is forked by the reference the list shows; refusals carry their status code; with the
// node down, reads answer that it is offline as the call's error, never "not found" or an empty list.
TEST_F(ChunkTools, TheFactoryForksByItsShownRefAndTheDownNodeIsAnError) {
  // The seed file must exist before the sync below, which brings factory chunks to the node.
  testing_support::write_file(services.paths.data / "chunks" / "factory" / "tessaryn-chunk-env.md",
                              "---\ntitle: Env file\nsource: factory\n---\nKEY=value\n");
  knowledge::sync_factory_chunks_to_vek(services);
  json mine = run("chunks.create", {{"title", "Mine"}, {"content", "m"}});
  // The factory chunk uses up no number: the first user chunk is still chk-0001.
  EXPECT_EQ(mine["chunk"]["ref"], "chk-0001") << mine.dump();
  json listed = run("chunks.list", json::object());
  // An ASSERT, since the next lines index into the list and must not run on a shorter one.
  ASSERT_EQ(listed["chunks"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["chunks"][0]["ref"], "chk-tessar");
  json fork = run("chunks.fork", {{"chunk_id", "chk-tessar"}});
  ASSERT_EQ(fork["status"], "ok") << fork.dump();
  // The call gave the short ref, yet the fork records the factory chunk's full id.
  EXPECT_EQ(fork["chunk"]["forked_from"], "tessaryn-chunk-env");
  // A fork of a factory chunk takes the next root number, unlike the fork of an extension, which
  // takes the next letter.
  EXPECT_EQ(fork["chunk"]["ref"], "chk-0002");

  // The operations' refusals carry their status, so that an agent tells a missing chunk from a
  // read-only one or a down node.
  struct Refusal {
    const char* tool;
    json args;
    int status_code;
    const char* error;
  };
  // Comparing whole answers means an additional or missing field fails too; the tool and arguments
  // are printed to tell which row it was.
  auto refused_as = [&](const std::vector<Refusal>& refusals) {
    for (const Refusal& r : refusals) {
      json answer = run(r.tool, r.args);
      EXPECT_EQ(answer, json({{"status", "error"}, {"error", r.error}, {"status_code", r.status_code}}))
          << r.tool << " " << r.args.dump();
    }
  };
  refused_as({
      {"chunks.read", {{"chunk_id", "chk-0404"}}, 404, "Chunk not found"},
      {"chunks.fork", {{"chunk_id", "chk-0404"}}, 404, "Chunk not found"},
      {"chunks.update", {{"chunk_id", "chk-0404"}, {"title", "t"}}, 404, "Chunk not found"},
      {"chunks.update",
       {{"chunk_id", "chk-tessar"}, {"title", "t"}},
       403,
       "Factory chunks are read-only. Fork it first."},
      {"chunks.update",
       {{"chunk_id", "chk-0001"}, {"extends", "chk-0001"}},
       400,
       "A chunk cannot extend itself or one of its extensions"},
      {"chunks.create",
       {{"title", "t"}, {"content", "c"}, {"extends", "chk-0099"}},
       404,
       "Parent chunk not found: chk-0099"},
  });

  // Must come after every step that needs the node, since all that follows expects it to be down.
  node.kill();
  for (const auto& [name, args] : std::vector<std::pair<std::string, json>>{
           {"chunks.list", json::object()}, {"chunks.read", {{"chunk_id", "chk-0001"}}}}) {
    json r = run(name, args);
    // This is the entire answer: no empty chunks list and no "Chunk not found", either of which an
    // agent could take for a fact about the data.
    EXPECT_EQ(r, json({{"_tool_error", vek::client::kOfflineText}})) << name << " " << r.dump();
  }
  // Changes answer 503 with the node's state: the node is down, not the chunk gone.
  for (const auto& [name, args] :
       std::vector<std::pair<std::string, json>>{{"chunks.create", {{"title", "t"}, {"content", "c"}}},
                                                 {"chunks.update", {{"chunk_id", "chk-0001"}, {"title", "t"}}},
                                                 {"chunks.fork", {{"chunk_id", "chk-0001"}}}}) {
    json r = run(name, args);
    EXPECT_EQ(r["status"], "error") << name << " " << r.dump();
    EXPECT_EQ(r["status_code"], 503) << name << " " << r.dump();
    // value with a default turns a missing error text into a failed expectation instead of an
    // exception.
    EXPECT_NE(r.value("error", "").find("VEK"), std::string::npos) << name << " " << r.dump();
  }
  // A factory chunk is still read from its seed file.
  EXPECT_EQ(run("chunks.read", {{"chunk_id", "chk-tessar"}})["chunk"]["content"], "KEY=value\n");
}

}  // namespace
}  // namespace zom::mcp
