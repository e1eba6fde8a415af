// The my-data transfer in process against our own node: what a bundle holds and in which order, the
// import item by item (parents remapped, roles kept by id), the node stopped, and the administrator rule
// of the role half in self-host mode.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "base/tenant_testing.h"
#include "http/bulk_gate.h"

#include "services/agent_tools/roles.h"
#include "services/chunks/chunks.h"
#include "services/knowledge/operations.h"
#include "services/org_module_testing.h"
#include "services/vek/client.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom::vek_data_transfer_api {
// Declared by hand because the test includes no header for it; the definition is in routes.cc. The
// declaration has to stay outside the unnamed namespace below, or it would name a different
// function and the link would fail.
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using module_testing::Answer;

// Holds the node in a base class of its own. Bases are constructed in the order they are listed
// and destroyed in reverse, so with this one first the node exists before OrgModuleTest is given
// callbacks that use it, and outlives that base at teardown.
struct WithNode {
  vek::testing::RealNode node;
};

// Runs the module's routes against a real node. Tests work from two sides: they prepare and
// inspect data through the services directly, and send requests through the mounted routes.
// WithNode must remain the first base, since the constructor's callbacks reach into its node.
class DataTransfer : public WithNode, public module_testing::OrgModuleTest {
 protected:
  // The mode is a constructor argument because it has to be in the environment when the callback
  // fills it in. The callback takes self_host by value, as the parameter is gone once the
  // constructor returns; the node is pointed at twice, once in the environment and once in the
  // paths.
  explicit DataTransfer(bool self_host = false)
      : OrgModuleTest(
            [this, self_host](Environment& env, const fs::path&) {
              if (self_host) env.mode = "self-host";
              node.point(env);
            },
            [this](Paths& paths, const fs::path&) { node.point(paths); }) {}
  void SetUp() override { mount(module(), "data-transfer-test-secret-0123456789"); }
};

// A fixture class of its own because TEST_F constructs its fixture without arguments, so the mode
// can't be passed from a test.
class SelfHostDataTransfer : public DataTransfer {
 protected:
  SelfHostDataTransfer() : DataTransfer(true) {}
};

// Gives the keys in the order they stand in the text: ordered_json keeps insertion order when
// parsing, where plain nlohmann::json would sort them. Comparing the result with a vector
// therefore checks the order of the fields as well as their presence.
std::vector<std::string> keys_of(const json& o) {
  std::vector<std::string> out;
  for (const auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

// Takes one bundle out and puts it back into the same installation, where the originals still
// exist. That shows the difference between the kinds: knowledge and chunks are created again
// beside the originals under new ids, while a role keeps its id and so collides with itself.
TEST_F(DataTransfer, ABundleCarriesTheUsersOwnContentAndComesBackItemByItem) {
  ASSERT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["vek_available"], true);
  knowledge::create_knowledge(services, tenant::Tenant::local(),
                              {.title = "Fix", .category = "Runbook", .content = "Restart"});
  // Factory items are put straight on the node, next to the user's own. The sizes checked after
  // the export, one entry and two chunks, hold only if the export leaves these out.
  vek::client::sync_factory_entries(services.vek, "/v1/knowledge/factory",
                                    json::array({{{"id", "kb-f"}, {"title", "F"}}}));
  vek::client::sync_factory_entries(services.vek, "/v1/chunks/factory",
                                    json::array({{{"id", "chunk-f"}, {"title", "F"}}}));
  json base = knowledge::create_chunk(services, tenant::Tenant::local(),
                                      {.title = "Base", .tags = std::vector<std::string>{"b"}})["chunk"];
  // The user's first chunk is chk-0001: the factory chunk takes no number of the user's.
  json ext = knowledge::create_chunk(services, tenant::Tenant::local(),
                                     {.title = "Ext", .content = "more", .extends = "chk-0001"})["chunk"];
  // Only the id and label are given; it is the one custom role, so the single role expected in the
  // bundle also shows that built-in roles were skipped.
  agent_tools::RoleStore(services).create_role(tenant::Tenant::local(),
                                               {{"role_id", "release_bot"}, {"label", "Release bot"}});

  http::Response res = request("GET", "/api/vek-data/export");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.header("Content-Disposition"), "attachment; filename=\"tessaryn-data-export.json\"");
  json bundle = json::parse(res.body);
  EXPECT_EQ(keys_of(bundle), (std::vector<std::string>{"schema_version", "exported_at", "source", "knowledge", "chunks",
                                                       "agent_roles"}));
  EXPECT_EQ(bundle["schema_version"], "1");
  EXPECT_EQ(bundle["source"], "tessaryn");
  EXPECT_EQ(bundle["exported_at"].get<std::string>().back(), 'Z');
  ASSERT_EQ(bundle["knowledge"].size(), 1u) << bundle.dump();
  EXPECT_EQ(bundle["knowledge"][0]["content"], "Restart");
  EXPECT_EQ(keys_of(bundle["knowledge"][0]), (std::vector<std::string>{"id", "title", "category", "tags", "content"}));
  ASSERT_EQ(bundle["chunks"].size(), 2u) << bundle.dump();
  // The parent was named by its reference, chk-0001, when Ext was created, but the bundle carries
  // the parent's id. The import matches this value against the id fields of the bundle's chunks,
  // so the two must be of the same kind.
  EXPECT_EQ(bundle["chunks"][1]["extends"], base["id"]);
  EXPECT_EQ(keys_of(bundle["chunks"][0]),
            (std::vector<std::string>{"id", "title", "tags", "content", "extends", "forked_from"}));
  ASSERT_EQ(bundle["agent_roles"].size(), 1u) << bundle["agent_roles"].dump();
  EXPECT_EQ(bundle["agent_roles"][0]["id"], "release_bot");

  // Into the same installation: new ids, the parent link remapped, the role id already taken.
  json body = bundle;
  // Its parent can't be found among the bundle's ids, so it is expected to arrive as a root,
  // counted as created and with no error.
  body["chunks"].push_back({{"id", "x"}, {"title", "Orphan"}, {"extends", "not-in-bundle"}});
  // An empty id reaches the role store as it is and breaks the store's rule for ids, giving a
  // second refusal of another sort than the duplicate.
  body["agent_roles"].push_back({{"id", ""}});
  Answer imported = call("POST", "/api/vek-data/import", body);
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  json result = imported.body["result"];
  EXPECT_EQ(result["knowledge"], json({{"created", 1}, {"failed", 0}, {"errors", json::array()}}));
  // Three are Base, Ext and Orphan. The parent that Orphan lost is not reported, unlike a parent
  // refused for a cycle, which adds an error text.
  EXPECT_EQ(result["chunks"], json({{"created", 3}, {"failed", 0}, {"errors", json::array()}}));
  EXPECT_EQ(result["agent_roles"]["created"], 0);
  // Errors follow the order of the bundle's list: the taken id first, then the empty one. Role
  // errors carry the bare message, while those of knowledge and chunks begin with a status such as
  // "413: ".
  EXPECT_EQ(result["agent_roles"]["errors"],
            json({"A role with this role_id already exists.", agent_tools::kRoleIdRule}));

  json chunks = knowledge::list_chunks(services, tenant::Tenant::local())["chunks"];
  std::map<std::string, json> by_title;
  // Leaves out the factory chunk and the two originals, so that the map holds just the imported
  // copies; Base and Ext exist twice by now and would overwrite each other by title.
  for (const auto& c : chunks)
    if (c["source"] == "user" && c["id"] != base["id"] && c["id"] != ext["id"]) by_title[c["title"]] = c;
  ASSERT_EQ(by_title.size(), 3u);
  EXPECT_EQ(by_title["Ext"]["extends"], by_title["Base"]["id"]);
  // An extension's reference is its parent's with a letter added, "a" for the first one. It must
  // build on the imported Base, not on the original.
  EXPECT_EQ(by_title["Ext"]["ref"], by_title["Base"]["ref"].get<std::string>() + "a");
  EXPECT_TRUE(by_title["Orphan"]["extends"].is_null());
  EXPECT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["entries"].size(),
            3u);  // two of ours, one factory
}

// Parents are found again among the bundle's chunks whatever their order (a chain given child first),
// a cycle is refused for the chunk that would close it, and a list past the item cap is refused whole
// before anything is created.
TEST_F(DataTransfer, BundleChunksFindTheirParentsAndOversizedListsAreRefused) {
  ASSERT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["vek_available"], true);
  json body = {{"chunks",
                {{{"id", "c"}, {"title", "C"}, {"extends", "b"}},
                 {{"id", "b"}, {"title", "B"}, {"extends", "a"}},
                 {{"id", "a"}, {"title", "A"}},
                 {{"id", "x"}, {"title", "X"}, {"extends", "y"}},
                 {{"id", "y"}, {"title", "Y"}, {"extends", "x"}}}}};
  Answer imported = call("POST", "/api/vek-data/import", body);
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  json result = imported.body["result"]["chunks"];
  // A refused parent does not make the chunk itself fail: all five count as created and failed
  // stays 0, although errors holds one text. The two numbers can't be used to tell whether every
  // link was kept.
  EXPECT_EQ(result["created"], 5) << result.dump();
  EXPECT_EQ(result["failed"], 0);
  std::map<std::string, json> by_title;
  json listed = knowledge::list_chunks(services, tenant::Tenant::local());
  for (const auto& c : listed["chunks"])
    if (c["source"] == "user") by_title[c["title"]] = c;
  ASSERT_EQ(by_title.size(), 5u) << listed.dump();
  EXPECT_EQ(by_title["C"]["extends"], by_title["B"]["id"]);
  EXPECT_EQ(by_title["B"]["extends"], by_title["A"]["id"]);
  EXPECT_TRUE(by_title["A"]["extends"].is_null());
  EXPECT_EQ(by_title["X"]["extends"], by_title["Y"]["id"]);
  EXPECT_TRUE(by_title["Y"]["extends"].is_null());
  // X comes first in the list and gets Y as its parent. When Y then asks for X, the chain X to Y
  // would close, so Y stays a root and is the one named, by its new id.
  ASSERT_EQ(result["errors"].size(), 1u) << result.dump();
  EXPECT_EQ(result["errors"][0], "extends remap failed for " + by_title["Y"]["id"].get<std::string>() +
                                     ": 400: A chunk cannot extend itself or one of its extensions");
  // Root references are numbered one after another, as one by one.
  std::set<std::string> refs;
  for (const auto& [title, c] : by_title) refs.insert(c["ref"].get<std::string>());
  EXPECT_EQ(refs.size(), by_title.size());

  for (const char* kind : {"knowledge", "chunks", "agent_roles"}) {
    json big = {{kind, json::array()}};
    // One more than kMaxBundleItems. Empty objects keep the body far below the route's budget of 3
    // * 10000 * 32 = 960000 JSON values, so it is the item cap that answers, with its own text.
    for (int i = 0; i < 10001; ++i) big[kind].push_back(json::object());
    Answer refused = call("POST", "/api/vek-data/import", big);
    EXPECT_EQ(refused.status, 413) << kind;
    EXPECT_EQ(refused.body.value("error", ""), std::string("The bundle's ") + kind +
                                                   " list holds 10001 items; an import takes at most 10000 of each "
                                                   "kind: split the bundle");
  }
  size_t own = 0;
  listed = knowledge::list_chunks(services, tenant::Tenant::local());
  // Adds 1 for each user chunk, the comparison being a bool. The five are those of the first
  // import, so none of the refused lists left a chunk behind.
  for (const auto& c : listed["chunks"]) own += c["source"] == "user";
  EXPECT_EQ(own, 5u);
}

// Parents are given in the bundle's order, each refused where it would close a cycle through the
// parents given before it (also one closing far up a tree joined from two), and kept otherwise.
TEST_F(DataTransfer, EachParentThatWouldCloseACycleIsRefusedAndTheOthersKept) {
  ASSERT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["vek_available"], true);
  struct Case {
    std::vector<std::pair<std::string, std::string>> chunks;  // title (and old id), old parent
    std::map<std::string, std::string> parents;               // title -> parent's title ("": a root)
    std::vector<std::string> refused;                         // titles whose parent was refused
  };
  // In the first case p takes r and q takes p; r asking for q would close r, q, p, r and is
  // refused. The second is a chunk naming itself. The third has no cycle, only a parent listed
  // last. In the fourth, u under v and w under x are joined by x under u, so v asking for w meets
  // itself at the top of w, x, u, v.
  const std::vector<Case> cases = {
      {{{"p", "r"}, {"q", "p"}, {"r", "q"}}, {{"p", "r"}, {"q", "p"}, {"r", ""}}, {"r"}},
      {{{"a", "a"}}, {{"a", ""}}, {"a"}},
      {{{"b", "a"}, {"c", "a"}, {"d", "b"}, {"a", ""}}, {{"a", ""}, {"b", "a"}, {"c", "a"}, {"d", "b"}}, {}},
      {{{"u", "v"}, {"w", "x"}, {"x", "u"}, {"v", "w"}}, {{"u", "v"}, {"w", "x"}, {"x", "u"}, {"v", ""}}, {"v"}},
  };
  int round = 0;
  for (const Case& c : cases) {
    // Chunks of earlier rounds stay in the store, so each round marks its titles, as in "case0-p".
    // The old ids may repeat between rounds, since they only link chunks within one bundle.
    std::string tag = "case" + std::to_string(round++) + "-";
    json body = {{"chunks", json::array()}};
    for (const auto& [title, parent] : c.chunks) {
      json chunk = {{"id", title}, {"title", tag + title}};
      // A root leaves the field out altogether; the import reads a missing parent as an empty
      // string.
      if (!parent.empty()) chunk["extends"] = parent;
      body["chunks"].push_back(chunk);
    }
    Answer imported = call("POST", "/api/vek-data/import", body);
    ASSERT_EQ(imported.status, 200) << imported.body.dump();
    json result = imported.body["result"]["chunks"];
    EXPECT_EQ(result["created"], static_cast<int>(c.chunks.size())) << tag;
    std::map<std::string, json> by_title, by_id;
    json listed = knowledge::list_chunks(services, tenant::Tenant::local());
    for (const auto& ch : listed["chunks"]) {
      std::string title = ch["title"];
      // rfind with position 0 can match only at the start, so this is a prefix test that skips
      // chunks of other rounds.
      if (title.rfind(tag, 0) != 0) continue;
      by_title[title.substr(tag.size())] = ch;
      by_id[ch["id"].get<std::string>()] = ch;
    }
    for (const auto& [title, parent] : c.parents) {
      const json& ch = by_title[title];
      if (parent.empty()) EXPECT_TRUE(ch["extends"].is_null()) << tag << title;
      else EXPECT_EQ(ch["extends"], by_title[parent]["id"]) << tag << title;
    }
    std::vector<std::string> refused;
    for (const auto& e : result["errors"]) {
      std::string text = e;
      // The error names the chunk by its new id, 36 characters straight after the fixed words. The
      // caller's old id does not appear, which is why by_id is needed to get back to the title.
      std::string id = text.substr(std::string("extends remap failed for ").size(), 36);
      refused.push_back(by_id[id]["title"].get<std::string>().substr(tag.size()));
      EXPECT_NE(text.find(": 400: A chunk cannot extend itself or one of its extensions"), std::string::npos) << text;
    }
    // Compares vectors, so the refusals must also come in the bundle's order.
    EXPECT_EQ(refused, c.refused) << tag << result.dump();
  }
}

// A bundle larger than one of the node's batches comes in whole: every item, parents found across
// the batches' edge (an extension in the second batch of a parent in the first), each chunk stored
// once (version 1) with its parent and reference; the export gives every item back.
TEST_F(DataTransfer, ABundleOfManyBatchesComesInWholeAndGoesOutWhole) {
  ASSERT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["vek_available"], true);
  // Derived from the client's constant so that the bundle still spans two batches if that size
  // changes. The layout below relies on the batch size being even: edge - 2 has to be a root and n
  // - 1 an extension.
  const int n = static_cast<int>(vek::client::kBatchRecords) + 150;
  const int edge = static_cast<int>(vek::client::kBatchRecords);
  json body = {{"knowledge", json::array()}, {"chunks", json::array()}};
  for (int i = 0; i < n; ++i) {
    body["knowledge"].push_back({{"title", "Entry " + std::to_string(i)},
                                 {"category", "Runbook"},
                                 {"tags", {"t" + std::to_string(i % 7)}},
                                 {"content", "Step " + std::to_string(i)}});
    json chunk = {{"id", "old-" + std::to_string(i)}, {"title", "Chunk " + std::to_string(i)}};
    // Odd chunks extend the even one before them, giving pairs. The extra link at edge joins two
    // pairs into a chain of four, from edge - 2 to edge + 1, with two members on each side of the
    // batch boundary.
    if (i % 2 == 1 || i == edge) chunk["extends"] = "old-" + std::to_string(i - 1);
    body["chunks"].push_back(chunk);
  }
  Answer imported = call("POST", "/api/vek-data/import", body);
  ASSERT_EQ(imported.status, 200) << imported.body.dump().substr(0, 2000);
  EXPECT_EQ(imported.body["result"]["knowledge"], json({{"created", n}, {"failed", 0}, {"errors", json::array()}}));
  EXPECT_EQ(imported.body["result"]["chunks"], json({{"created", n}, {"failed", 0}, {"errors", json::array()}}));

  std::map<std::string, json> by_title;
  json listed = knowledge::list_chunks(services, tenant::Tenant::local());
  for (const auto& c : listed["chunks"])
    if (c["source"] == "user") by_title[c["title"].get<std::string>()] = c;
  ASSERT_EQ(by_title.size(), static_cast<size_t>(n));
  auto chunk = [&](int i) { return by_title["Chunk " + std::to_string(i)]; };
  std::string root = chunk(edge - 2)["ref"];
  EXPECT_TRUE(chunk(edge - 2)["extends"].is_null());
  EXPECT_EQ(chunk(edge - 1)["extends"], chunk(edge - 2)["id"]);
  EXPECT_EQ(chunk(edge)["extends"], chunk(edge - 1)["id"]);
  EXPECT_EQ(chunk(edge + 1)["extends"], chunk(edge)["id"]);
  // One letter for each step down: edge - 1 is root + "a", edge is root + "aa", and edge + 1 is
  // root + "aaa". A parent missed at the boundary would start a new root reference here.
  EXPECT_EQ(chunk(edge + 1)["ref"], root + "aaa");
  // Version 1 and equal times show that the parent was stored together with the chunk; setting it
  // by a later update would show in these fields.
  EXPECT_EQ(chunk(edge + 1)["version"], 1);
  EXPECT_EQ(chunk(edge + 1)["created_at"], chunk(edge + 1)["updated_at"]);
  EXPECT_EQ(chunk(n - 1)["extends"], chunk(n - 2)["id"]);
  std::set<std::string> refs;
  for (const auto& [title, c] : by_title) refs.insert(c["ref"].get<std::string>());
  EXPECT_EQ(refs.size(), by_title.size());

  http::Response res = request("GET", "/api/vek-data/export");
  ASSERT_EQ(res.status, 200);
  json bundle = json::parse(res.body);
  ASSERT_EQ(bundle["knowledge"].size(), static_cast<size_t>(n));
  ASSERT_EQ(bundle["chunks"].size(), static_cast<size_t>(n));
  std::map<std::string, json> exported;
  for (const auto& e : bundle["knowledge"]) exported[e["title"].get<std::string>()] = e;
  ASSERT_EQ(exported.size(), static_cast<size_t>(n));
  // Compares the whole object, so a missing or additional field fails too. The id is new and can't
  // be known beforehand, hence it is taken from the exported entry itself.
  EXPECT_EQ(exported["Entry " + std::to_string(n - 1)], json({{"id", exported["Entry " + std::to_string(n - 1)]["id"]},
                                                              {"title", "Entry " + std::to_string(n - 1)},
                                                              {"category", "Runbook"},
                                                              {"tags", {"t" + std::to_string((n - 1) % 7)}},
                                                              {"content", "Step " + std::to_string(n - 1)}}));
  size_t extensions = 0;
  for (const auto& c : bundle["chunks"]) extensions += !c["extends"].is_null();
  // Half of the n chunks have an odd index and extend their neighbour; the one more is the link at
  // edge.
  EXPECT_EQ(extensions, static_cast<size_t>(n / 2 + 1));
}

// An item past the node's body cap fails alone, named in the answer with the node's refusal; the
// items beside it, before and after, are created; an extension of a chunk that failed stays a root,
// as one whose parent is not in the bundle.
TEST_F(DataTransfer, AnItemPastTheNodesCapFailsAloneAndIsNamed) {
  ASSERT_EQ(knowledge::list_knowledge(services, tenant::Tenant::local())["vek_available"], true);
  // 10 MiB and 16 bytes, so the content alone passes the node's cap whatever the other fields add.
  // The request holds it twice, over 20 MiB, and is still accepted by the import route: the
  // refusal is the node's, for one item.
  std::string huge((10u << 20) + 16, 'x');
  json body = {{"knowledge",
                {{{"title", "Before"}, {"content", "a"}},
                 {{"title", "Huge"}, {"content", huge}},
                 {{"title", "After"}, {"content", "b"}}}},
               {"chunks",
                {{{"id", "p"}, {"title", "Huge chunk"}, {"content", huge}},
                 {{"id", "k"}, {"title", "Kid"}, {"extends", "p"}},
                 {{"id", "s"}, {"title", "Sibling"}}}}};
  Answer imported = call("POST", "/api/vek-data/import", body);
  ASSERT_EQ(imported.status, 200) << imported.body.dump().substr(0, 2000);
  // Serves both kinds, as each list has one oversized item among three. The status before the
  // colon is put there by error_text. Kid losing its parent adds neither a failure nor an error.
  json refused = {{"created", 2}, {"failed", 1}, {"errors", {"413: Request body too large"}}};
  EXPECT_EQ(imported.body["result"]["knowledge"], refused);
  EXPECT_EQ(imported.body["result"]["chunks"], refused);
  std::set<std::string> titles;
  json entries = knowledge::list_knowledge(services, tenant::Tenant::local());
  for (const auto& e : entries["entries"])
    if (e["source"] == "user") titles.insert(e["title"].get<std::string>());
  EXPECT_EQ(titles, (std::set<std::string>{"Before", "After"}));
  std::map<std::string, json> chunks;
  json listed = knowledge::list_chunks(services, tenant::Tenant::local());
  for (const auto& c : listed["chunks"])
    if (c["source"] == "user") chunks[c["title"].get<std::string>()] = c;
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_TRUE(chunks["Kid"]["extends"].is_null());
  // As a root, Kid gets a reference of its own, separate from the other root's.
  EXPECT_NE(chunks["Kid"]["ref"], chunks["Sibling"]["ref"]);
}

// Export and import run in the server's bulk places: with every place held and none to wait in,
// both are refused with 503 and nothing is imported; once a place is free the same import goes ahead.
TEST_F(DataTransfer, TransfersRunInTheBulkPlacesOnly) {
  http::BulkGate& gate = services.bulk_places;
  gate.resize(1, 0);
  json bundle = {{"knowledge", json::array({{{"title", "Held back"}, {"content", "waits for a place"}}})}};
  {
    // The place is held until this object goes out of scope at the end of the block; the import
    // that succeeds further down depends on that release.
    auto held = gate.enter();
    ASSERT_TRUE(held);
    for (const auto& [method, body] :
         std::vector<std::pair<std::string, std::optional<json>>>{{"GET", std::nullopt}, {"POST", bundle}}) {
      Answer busy = call(method, method == "GET" ? "/api/vek-data/export" : "/api/vek-data/import", body);
      EXPECT_EQ(busy.status, 503) << method << " " << busy.body.dump();
      EXPECT_NE(busy.body.value("error", "").find("busy with other imports and exports"), std::string::npos)
          << busy.body.dump();
    }
    // Still just the place held by the test: the refused requests took none and gave none back.
    EXPECT_EQ(gate.running(), 1u);
  }
  // Lists afresh at every call, so the same lambda serves before and after the import that goes
  // through.
  auto titles = [&] {
    std::set<std::string> out;
    json listed = knowledge::list_knowledge(services, tenant::Tenant::local());
    for (const auto& e : listed["entries"]) out.insert(e.value("title", ""));
    return out;
  };
  EXPECT_EQ(titles().count("Held back"), 0u);
  Answer imported = call("POST", "/api/vek-data/import", bundle);
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  EXPECT_EQ(imported.body["result"]["knowledge"]["created"], 1);
  EXPECT_EQ(titles().count("Held back"), 1u);
  // The import has returned its place once it has answered; with a single place, one that stayed
  // taken would block every later transfer.
  EXPECT_EQ(gate.running(), 0u);
}

// The two directions treat a missing node differently. The export is refused whole, since a bundle
// without content would pass for a full backup, whereas the import answers 200 and reports each
// item. Roles don't need the node, so they are still created.
TEST_F(DataTransfer, TheNodeStoppedRefusesTheExportAndFailsEachContentItem) {
  agent_tools::RoleStore(services).create_role(tenant::Tenant::local(), {{"role_id", "kept_bot"}, {"label", "Kept"}});
  // Shows that the export works beforehand, so the 503 that follows can be put down to the stopped
  // node.
  ASSERT_EQ(call("GET", "/api/vek-data/export").status, 200);
  node.kill();
  Answer down = call("GET", "/api/vek-data/export");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body["error"], "VEK service unavailable") << down.body.dump();

  Answer imported = call(
      "POST", "/api/vek-data/import",
      json{{"knowledge", {{{"title", "k"}}}}, {"chunks", {{{"title", "c"}}}}, {"agent_roles", {{{"id", "new_bot"}}}}});
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  // The status prefix comes from error_text and the rest is the client's own fail-fast text, not
  // the wording that the export answers with.
  std::string fail_fast = std::string("503: ") + vek::client::kFailFastText;
  EXPECT_EQ(imported.body["result"]["knowledge"]["errors"], json({fail_fast}));
  EXPECT_EQ(imported.body["result"]["chunks"]["errors"], json({fail_fast}));
  EXPECT_EQ(imported.body["result"]["agent_roles"]["created"], 1);
  EXPECT_TRUE(agent_tools::RoleStore(services).get_role(tenant::Tenant::local(), "new_bot"));
}

// Checks three rules of self-host mode: no request without a sign-in, roles only for
// administrators, and data kept to the caller's organisation. A caller who may not manage roles
// gets an export without them and no error, but on import each role is counted as failed.
TEST_F(SelfHostDataTransfer, SignInAndTheAdministratorRuleOfRoles) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/vek-data/export"}, {"POST", "/api/vek-data/import"}}) {
    Answer a = call(method, path, json::object());
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body.value("error", ""), "Sign in required to use Chunks.");
  }
  agent_tools::RoleStore(services).create_role(tenant::TenantTesting::organisation("org-a"),
                                               {{"role_id", "org_bot"}, {"label", "Org"}});
  ASSERT_EQ(call("GET", "/api/vek-data/export", std::nullopt, token(alice)).status, 200);
  knowledge::create_chunk(services, tenant::TenantTesting::organisation("org-a"), {.title = "A's"});

  json bundle = call("GET", "/api/vek-data/export", std::nullopt, token(alice)).body;
  // The organisation does have org_bot at this point; it is left out because alice's token here is
  // not an administrator's. The same user sees it with the administrator token below.
  EXPECT_EQ(bundle["agent_roles"], json::array());
  EXPECT_EQ(bundle["chunks"].size(), 1u);
  EXPECT_EQ(call("GET", "/api/vek-data/export", std::nullopt, token(bob)).body["chunks"], json::array());
  json as_admin = call("GET", "/api/vek-data/export", std::nullopt, admin_token(alice)).body;
  ASSERT_EQ(as_admin["agent_roles"].size(), 1u) << as_admin.dump();

  // The bundle comes from org-a but is sent by bob. Items go to the tenant of the request, never
  // to one named by the bundle, so the chunk lands in org-b and org-a keeps its single one.
  Answer imported = call("POST", "/api/vek-data/import", as_admin, token(bob));
  ASSERT_EQ(imported.status, 200) << imported.body.dump();
  // The refusal stands in the role part alone; the chunk of the same bundle is imported all the
  // same.
  EXPECT_EQ(imported.body["result"]["agent_roles"]["errors"],
            json({"Administrator access required to manage agent roles."}));
  EXPECT_EQ(imported.body["result"]["chunks"]["created"], 1);
  EXPECT_EQ(knowledge::list_chunks(services, tenant::TenantTesting::organisation("org-b"))["chunks"].size(), 1u);
  EXPECT_EQ(knowledge::list_chunks(services, tenant::TenantTesting::organisation("org-a"))["chunks"].size(), 1u);
}

}  // namespace
}  // namespace zom::vek_data_transfer_api
