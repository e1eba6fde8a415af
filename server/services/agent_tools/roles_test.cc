#include "services/agent_tools/roles.h"
#include "base/tenant_testing.h"
#include "http/http_error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/log.h"
#include "platform/state_file.h"
#include "services/agent_tools/registry.h"
#include "services/vek/vek_stand_in_testing.h"
#include "support/testing.h"

namespace zom::agent_tools {
namespace {

namespace fs = std::filesystem;
using vek::testing::VekStandIn;

// Binary mode keeps the bytes exactly as stored, which the comparison of file contents before and
// after a load relies on. A file that can't be opened gives an empty string, not an error.
std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The settings of a backend with the node at `url` (VEK_BASE_URL).
Environment node_at(const std::string& url) {
  Environment e;
  e.vek_base_url = url;
  return e;
}

// The order of the members matters: env needs the URL of a running node, vek needs env and ws, and
// store keeps references to roles and vek. Destruction runs in reverse, so the store goes before
// the things it refers to.
class RoleStoreTest : public ::testing::Test {
 protected:
  VekStandIn node;
  testing_support::Workspace ws;
  Environment env = node_at(node.url());
  vek::Node vek{env, Paths::under(ws.root())};
  RoleFile roles;
  RoleStore store{roles, ws / "data", vek};

  // Parses what is on disk, not what the store has in memory, so a check through it proves that a
  // change was written. It throws when the file is missing or isn't JSON.
  json file() { return json::parse(read_text(store.file())); }
  // Creates the folder first, since a test may write the file before the store has ever loaded.
  // The stream is a temporary that closes at the end of its statement, so the next read sees the
  // whole document.
  void write_file(const json& doc) {
    fs::create_directories(store.file().parent_path());
    std::ofstream(store.file()) << doc.dump(2);
  }
  // A small valid record to build on. Keys in `extra` replace the default at the top level and
  // aren't merged into it: custom("cafe_bot", {{"label", "Café"}}) loses the label "Custom
  // cafe_bot" but keeps its allowed_tools.
  json custom(const std::string& id, json extra = json::object()) {
    json r = {{"role_id", id}, {"label", "Custom " + id}, {"allowed_tools", {"get_system_version"}}};
    for (const auto& [k, v] : extra.items()) r[k] = v;
    return r;
  }
};

TEST_F(RoleStoreTest, TheFirstLoadWritesTheBuiltInsAndASecondLeavesTheFileAlone) {
  json roles = store.load_roles();
  ASSERT_TRUE(fs::exists(store.file()));
  json doc = file();
  EXPECT_EQ(doc["version"], 1);
  // The json type keeps keys in the order of the file, so comparing the collected keys checks the
  // order in which the roles were written as well as which ones are there.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc["roles"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"admin_agent", "coder_agent", "debug_agent", "deploy_agent",
                                            "observer_agent", "planner_agent", "server_ops_agent"}));
  const json& deploy = doc["roles"]["deploy_agent"];
  EXPECT_EQ(deploy["label"], "Deploy Agent");
  EXPECT_EQ(deploy["allowed_tools"].size(), 24u);
  EXPECT_EQ(deploy["confirmation_policy"]["force_confirmation_for_all_operational"], false);
  EXPECT_EQ(doc["roles"]["observer_agent"]["confirmation_policy"]["force_confirmation_for_all_operational"], true);
  EXPECT_EQ(doc["roles"]["server_ops_agent"]["scope"], "local_control_plane");
  // The file must use the name llm_config and never carry both names; the swap to model_config
  // belongs to the API form, checked at the end of this test.
  EXPECT_TRUE(deploy.contains("llm_config"));
  EXPECT_FALSE(deploy.contains("model_config"));
  EXPECT_EQ(deploy["notes"], "Built-in template. Clone to customize.");
  // A whole-second UTC stamp such as 2020-01-01T00:00:00Z has 10 characters of date, a T, 8 of
  // time and a Z, which makes 20. Fractions of a second or a numeric offset would change the
  // length.
  std::string stamp = deploy["created_at"];
  EXPECT_EQ(stamp.size(), 20u);
  EXPECT_EQ(stamp.back(), 'Z');

  // Bytes and time are both needed: rewriting identical content would leave the bytes equal and
  // show only in the modification time.
  std::string bytes = read_text(store.file());
  auto mtime = fs::last_write_time(store.file());
  // fixed sleep: the file clock moves on, so that a rewrite would show in the time below
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // fixed sleep: see above
  store.load_roles();
  EXPECT_EQ(read_text(store.file()), bytes);
  EXPECT_EQ(fs::last_write_time(store.file()), mtime);
  // The API form names the model configuration model_config.
  EXPECT_TRUE(store.get_role(tenant::Tenant::local(), " deploy_agent ")->contains("model_config"));
  EXPECT_FALSE(store.get_role(tenant::Tenant::local(), "").has_value());
}

TEST_F(RoleStoreTest, AStaleBuiltInIsRefreshedAndUnusableEntriesStayInTheFileUnserved) {
  store.load_roles();
  json doc = file();
  // Dropping one tool leaves the stored list different from the registry's, which is what makes
  // this built-in stale; the load has to bring it back to 24.
  doc["roles"]["deploy_agent"]["allowed_tools"].erase(0);
  // An old stamp makes the refresh visible: updated_at must move on when the registry-derived
  // fields are replaced.
  doc["roles"]["deploy_agent"]["updated_at"] = "2020-01-01T00:00:00Z";
  doc["roles"]["deploy_agent"]["notes"] = "hand edited";
  // "cloud" is not one of the three scopes, so this entry fails validation. It must then be
  // missing from the loaded roles yet still be in the file after later writes.
  doc["roles"]["cloudy"] = custom("cloudy", {{"scope", "cloud"}});
  doc["roles"]["caf\u00e9_bot"] = custom("cafe_bot", {{"label", "Caf\u00e9"}});
  write_file(doc);

  json roles = store.load_roles();
  EXPECT_EQ(roles["deploy_agent"]["allowed_tools"].size(), 24u);
  EXPECT_NE(roles["deploy_agent"]["updated_at"], "2020-01-01T00:00:00Z");
  EXPECT_EQ(roles["deploy_agent"]["notes"], "hand edited");  // kept: only the registry-derived fields refresh
  EXPECT_FALSE(roles.contains("cloudy"));
  EXPECT_FALSE(store.get_role(tenant::Tenant::local(), "cloudy"));
  // Reading the file again shows that the load itself wrote the refreshed list back, with no
  // create or update in between.
  EXPECT_EQ(file()["roles"]["deploy_agent"]["allowed_tools"].size(), 24u);

  // A create rewrites the whole file, so the invalid entry survives only if the store carries it
  // along with the valid roles.
  store.create_role(tenant::Tenant::local(), custom("later"));
  json after = file();
  EXPECT_TRUE(after["roles"].contains("later"));
  EXPECT_EQ(after["roles"]["cloudy"]["scope"], "cloud");  // survives the rewrite
  // An entry that failed validation can't be repaired through update_role either; to the callers
  // of the store it doesn't exist.
  EXPECT_THROW(store.update_role(tenant::Tenant::local(), "cloudy", {{"label", "x"}}), errors::StatusError);
  // Non-ASCII text is written escaped.
  EXPECT_NE(read_text(store.file()).find("Caf\\u00e9"), std::string::npos);
}

TEST_F(RoleStoreTest, AnUnparsableFileIsSetAsideAndTheBuiltInsServed) {
  fs::create_directories(store.file().parent_path());
  // The text breaks off inside an object, so parsing fails as a whole and no single role can be
  // recovered from it.
  std::ofstream(store.file()) << "{ not json";
  json roles = store.load_roles();
  EXPECT_EQ(roles.size(), 7u);
  bool kept = false;
  // The set-aside file has a suffix that the test doesn't know, so it is found by its prefix;
  // rfind with position 0 matches only at the start of the name.
  for (const auto& e : fs::directory_iterator(store.file().parent_path()))
    if (e.path().filename().string().rfind("agent_roles.json.unreadable-", 0) == 0) {
      kept = true;
      EXPECT_EQ(read_text(e.path()), "{ not json");
    }
  EXPECT_TRUE(kept);
  EXPECT_EQ(file()["roles"].size(), 7u);
}

// The cases share one store holding a single custom role, owned by org-a. The local tenant stands
// for the whole instance and sees that role, so its create of "mine" collides, while org-b gets
// the same answers as for a role that doesn't exist.
TEST_F(RoleStoreTest, StoreRefusals) {
  store.create_role(tenant::TenantTesting::organisation("org-a"), custom("mine"));
  struct Case {
    const char* what;
    std::function<void()> op;
    const char* message;
  } cases[] = {
      {"reserved id", [&] { store.create_role(tenant::Tenant::local(), custom("admin_agent")); },
       "This role_id is reserved for built-in roles."},
      {"unknown tool wins over the reserved id",
       [&] {
         // Two faults at once pin the order of the checks: unknown tools are reported before the
         // reserved id. The ids come back ascending, so "nope", "b_nope" is reported as "b_nope,
         // nope".
         store.create_role(tenant::Tenant::local(), custom("deploy_agent", {{"allowed_tools", {"nope", "b_nope"}}}));
       },
       "Unknown tool_id(s) in allowed_tools: b_nope, nope"},
      {"taken id", [&] { store.create_role(tenant::Tenant::local(), custom("mine")); },
       "A role with this role_id already exists."},
      {"bad id", [&] { store.create_role(tenant::Tenant::local(), custom("Bad-Id")); }, kRoleIdRule},
      {"update a built-in",
       [&] {
         store.update_role(tenant::Tenant::local(), "admin_agent", {{"label", "x"}});
       },
       "Built-in roles are read-only. Clone this role to customize."},
      {"update a missing role",
       [&] {
         store.update_role(tenant::Tenant::local(), "ghost", {{"label", "x"}});
       },
       "Role not found."},
      {"update another organisation's role",
       [&] {
         // The text equals the one for a missing role, so org-b can't learn from it that the id is
         // in use elsewhere.
         store.update_role(tenant::TenantTesting::organisation("org-b"), "mine", {{"label", "x"}});
       },
       "Role not found."},
      {"scope cloud",
       [&] {
         // The local tenant may change org-a's role, so this call gets past the lookup and is
         // refused for the scope value itself.
         store.update_role(tenant::Tenant::local(), "mine", {{"scope", "cloud"}});
       },
       kScopeRule},
      {"temperature 3",
       [&] {
         // The value is nested under the API name model_config, so the range check has to run on
         // the merged model settings; 3 lies above the upper limit of 2.
         store.update_role(tenant::Tenant::local(), "mine", {{"model_config", {{"temperature", 3}}}});
       },
       "temperature must be between 0 and 2."},
      {"delete a built-in", [&] { store.delete_role(tenant::Tenant::local(), "admin_agent"); },
       "Cannot delete built-in roles."},
      {"delete a missing role", [&] { store.delete_role(tenant::Tenant::local(), "ghost"); }, "Role not found."},
      {"delete another organisation's role",
       [&] { store.delete_role(tenant::TenantTesting::organisation("org-b"), "mine"); }, "Role not found."},
      {"clone a missing role", [&] { store.clone_role(tenant::Tenant::local(), "ghost", "x1"); },
       "Source role not found."},
      {"clone another organisation's role",
       [&] { store.clone_role(tenant::TenantTesting::organisation("org-b"), "mine", "x1"); }, "Source role not found."},
      {"clone to an upper-case id", [&] { store.clone_role(tenant::Tenant::local(), "deploy_agent", "Ship"); },
       "Invalid new_role_id."},
      {"clone to a hyphen", [&] { store.clone_role(tenant::Tenant::local(), "deploy_agent", "ship-it"); },
       "Invalid new_role_id."},
      {"clone to a built-in id", [&] { store.clone_role(tenant::Tenant::local(), "mine", "observer_agent"); },
       "A role with this role_id already exists."},
  };
  for (const auto& c : cases) {
    try {
      c.op();
      // Records the failure without leaving the loop, so one call that wrongly succeeds doesn't
      // hide the results of the cases after it.
      ADD_FAILURE() << c.what << ": no refusal";
    } catch (const errors::StatusError& e) {
      // Compares the whole text, since the routes answer with this message; a change of wording in
      // the store has to be made here too.
      EXPECT_STREQ(e.what(), c.message) << c.what;
    }
  }
  // The refused updates with a bad scope, a bad temperature or another tenant must have left the
  // stored role as it was created.
  EXPECT_EQ(store.get_role(tenant::Tenant::local(), "mine")->value("label", ""), "Custom mine");
}

TEST_F(RoleStoreTest, CreateCloneUpdateDeleteAndOrganisations) {
  // The record claims to be built-in and to belong to another organisation. Both fields are
  // decided by the store: built_in comes out false and org_id is that of the calling tenant.
  json made = store.create_role(tenant::TenantTesting::organisation("org-a"),
                                custom("mine", {{"built_in", true}, {"org_id", "spoofed"}}));
  EXPECT_EQ(made["built_in"], false);
  EXPECT_EQ(made["org_id"], "org-a");
  // The record has no model settings at all, so this value can come only from the defaults filled
  // in by the store.
  EXPECT_EQ(made["model_config"]["model"], "gpt-4.1");

  // The new id is trimmed before use. The clone takes over tools and notes from the built-in but
  // not its status: it becomes an ordinary custom role of org-b, with " (copy)" added to the
  // label.
  json clone = store.clone_role(tenant::TenantTesting::organisation("org-b"), "deploy_agent", " ship_it ");
  EXPECT_EQ(clone["role_id"], "ship_it");
  EXPECT_EQ(clone["label"], "Deploy Agent (copy)");
  EXPECT_EQ(clone["built_in"], false);
  EXPECT_EQ(clone["org_id"], "org-b");
  EXPECT_EQ(clone["notes"], "Built-in template. Clone to customize.");
  EXPECT_EQ(clone["allowed_tools"], store.get_role(tenant::Tenant::local(), "deploy_agent")->at("allowed_tools"));

  auto ids = [&](const tenant::Tenant& t) {
    std::vector<std::string> out;
    for (const auto& r : store.list_roles_for_api(t)) out.push_back(r["role_id"]);
    return out;
  };
  // Seven built-ins plus "mine" of org-a and "ship_it" of org-b: the local tenant sees the custom
  // roles of both organisations.
  EXPECT_EQ(ids(tenant::Tenant::local()).size(), 9u);
  // A caller without an organisation sees the built-ins only, and makes no role.
  EXPECT_EQ(ids(tenant::TenantTesting::nobody()).size(), 7u);
  EXPECT_FALSE(store.get_role(tenant::TenantTesting::nobody(), "mine"));
  // Having no organisation is refused with an HttpError rather than the StatusError used for the
  // store's other refusals, so a caller that handles only one of them misses the other.
  EXPECT_THROW(store.create_role(tenant::TenantTesting::nobody(), custom("nobodys")), http::HttpError);
  EXPECT_FALSE(store.get_role(tenant::TenantTesting::organisation("org-b"), "mine"));
  EXPECT_TRUE(store.get_role(tenant::TenantTesting::organisation("org-a"), "mine"));
  // Running under a role follows the same visibility as reading it: org-b gets an error for
  // org-a's role, not its profile.
  EXPECT_TRUE(store.get_role_for_execution(tenant::TenantTesting::organisation("org-b"), "mine", "").second);
  std::vector<std::string> for_a = ids(tenant::TenantTesting::organisation("org-a"));
  EXPECT_EQ(for_a.size(), 8u);
  EXPECT_NE(std::find(for_a.begin(), for_a.end(), "mine"), for_a.end());
  EXPECT_EQ(std::find(for_a.begin(), for_a.end(), "ship_it"), for_a.end());
  EXPECT_EQ(store.list_templates().size(), 7u);

  // Of the four keys sent, only confirmation_policy takes effect. Updates are read in API form, so
  // llm_config is ignored, and role_id and org_id can't be changed, which keeps a role under its
  // id and with its owner.
  json updated = store.update_role(tenant::TenantTesting::organisation("org-a"), "mine",
                                   {{"llm_config", {{"model", "ignored"}}},
                                    {"confirmation_policy", {{"force_confirmation_for_high_risk", false}}},
                                    {"role_id", "renamed"},
                                    {"org_id", "org-z"}});
  EXPECT_EQ(updated["model_config"]["model"], "gpt-4.1");
  EXPECT_EQ(updated["role_id"], "mine");
  EXPECT_EQ(updated["org_id"], "org-a");
  // Nested settings are merged key by key: one flag was sent, and the other three are still there
  // with their values instead of being dropped.
  EXPECT_EQ(updated["confirmation_policy"], json({{"respect_tool_defaults", true},
                                                  {"allow_read_only_without_confirmation", true},
                                                  {"force_confirmation_for_high_risk", false},
                                                  {"force_confirmation_for_all_operational", false}}));
  // The same merge applies to model_config: model and temperature are sent, and provider, which
  // isn't, still has its value.
  updated =
      store.update_role(tenant::Tenant::local(), "mine", {{"model_config", {{"model", "o3"}, {"temperature", 0.5}}}});
  EXPECT_EQ(updated["model_config"]["model"], "o3");
  EXPECT_EQ(updated["model_config"]["provider"], "openai");

  store.delete_role(tenant::TenantTesting::organisation("org-a"), "mine");
  // Asked as the local tenant, which would still see the role if the delete had only hidden it
  // from org-a.
  EXPECT_FALSE(store.get_role(tenant::Tenant::local(), "mine"));
}

TEST_F(RoleStoreTest, RoleForExecution) {
  // Both keys name existing roles, so the result shows that role_id wins and the fallback is not
  // consulted.
  auto [deploy, e1] = store.get_role_for_execution(tenant::Tenant::local(), "deploy_agent", "admin_agent");
  EXPECT_EQ(deploy->value("role_id", ""), "deploy_agent");
  auto [legacy, e2] = store.get_role_for_execution(tenant::Tenant::local(), "", " admin_agent ");
  EXPECT_EQ(legacy->value("role_id", ""), "admin_agent");
  // An unknown role_id is an error that quotes the trimmed id, "ghost" for "  ghost ".
  auto [none, e3] = store.get_role_for_execution(tenant::Tenant::local(), "  ghost ", "");
  EXPECT_FALSE(none);
  EXPECT_EQ(e3, "Unknown role_id: ghost");
  // An unknown fallback is treated differently from an unknown role_id: neither a profile nor an
  // error comes back. A caller must therefore test the profile too and can't take a missing error
  // for success.
  auto [quiet, e4] = store.get_role_for_execution(tenant::Tenant::local(), "", "ghost");
  EXPECT_FALSE(quiet);
  EXPECT_FALSE(e4);
  // A role_id of blanks counts as empty after trimming, and with no fallback either the answer is
  // the error for a missing key.
  auto [empty, e5] = store.get_role_for_execution(tenant::Tenant::local(), " ", "");
  EXPECT_EQ(e5, "Execution context must include role_id or role.");

  EXPECT_FALSE(scope_allows_runtime("server_runtime", "local"));
  EXPECT_FALSE(scope_allows_runtime("local_control_plane", "self_host"));
  EXPECT_TRUE(scope_allows_runtime("both", "self_host"));
  // A scope outside the known three doesn't block any runtime here; unknown values are kept out by
  // the validation of records, not by this function.
  EXPECT_TRUE(scope_allows_runtime("odd", "local"));

  // The two spellings of deploy_project become one after trimming, and the empty entry disappears
  // without being reported. The number 5 isn't dropped: it is turned into text and listed as
  // unknown, sorted before "nope".
  auto [valid, unknown] = validate_allowed_tools(json{"deploy_project", " deploy_project ", "", "nope", 5});
  EXPECT_EQ(valid, (std::vector<std::string>{"deploy_project"}));
  EXPECT_EQ(unknown, (std::vector<std::string>{"5", "nope"}));
}

// Role ids are per organisation: two organisations each have their own role of one id, each sees,
// changes and deletes only its own; a role an organisation stored under its bare id (as the file kept
// roles before) is still its own and still blocks that id for it alone.
TEST_F(RoleStoreTest, TwoOrganisationsHaveTheirOwnRoleOfOneId) {
  const tenant::Tenant a = tenant::TenantTesting::organisation("org-a");
  const tenant::Tenant b = tenant::TenantTesting::organisation("org-b");
  // Written before the store's first load, so that load has to accept a custom role kept under its
  // bare id, and with only three fields, and add the built-ins beside it.
  write_file({{"version", 1},
              {"roles", {{"legacy", {{"role_id", "legacy"}, {"label", "A's old role"}, {"org_id", "org-a"}}}}}});
  store.create_role(a, custom("release_bot", {{"label", "A's bot"}}));
  json bs = store.create_role(b, custom("release_bot", {{"label", "B's bot"}}));
  EXPECT_EQ(bs["org_id"], "org-b");
  EXPECT_THROW(store.create_role(a, custom("release_bot")), errors::StatusError) << "A's own id stays taken for A";
  EXPECT_THROW(store.create_role(a, custom("legacy")), errors::StatusError);
  // B makes its own "legacy" beside A's old one, by create and by clone.
  EXPECT_EQ(store.create_role(b, custom("legacy", {{"label", "B's legacy"}}))["org_id"], "org-b");
  // B now has its own "legacy", so a clone to that id is refused just as a create would be.
  EXPECT_THROW(store.clone_role(b, "release_bot", "legacy"), errors::StatusError);
  // The source id is also looked up per tenant: the same "release_bot" gives A a copy of A's role
  // and B a copy of B's, as the label in the next check shows.
  EXPECT_EQ(store.clone_role(a, "release_bot", "copy_bot")["org_id"], "org-a");
  EXPECT_EQ(store.clone_role(b, "release_bot", "copy_bot")["label"], "B's bot (copy)");

  // Leaves out the built-ins and keeps the order of the list, so the comparisons below also check
  // that custom roles come in ascending order by id.
  auto labels = [&](const tenant::Tenant& t) {
    std::vector<std::string> out;
    for (const auto& r : store.list_roles_for_api(t))
      if (!r.value("built_in", false)) out.push_back(r.value("role_id", "") + "=" + r.value("label", ""));
    return out;
  };
  EXPECT_EQ(labels(a),
            (std::vector<std::string>{"copy_bot=A's bot (copy)", "legacy=A's old role", "release_bot=A's bot"}));
  EXPECT_EQ(labels(b),
            (std::vector<std::string>{"copy_bot=B's bot (copy)", "legacy=B's legacy", "release_bot=B's bot"}));

  // Each organisation changes the role whose id the other one uses as well, once with A's role
  // under the bare key and once with B's role, so an update that picked the wrong record would
  // show in the labels that follow.
  store.update_role(b, "release_bot", {{"label", "B's bot 2"}});
  store.update_role(a, "legacy", {{"label", "A's old role 2"}});
  EXPECT_EQ(store.get_role(a, "release_bot")->value("label", ""), "A's bot");
  EXPECT_EQ(store.get_role(b, "legacy")->value("label", ""), "B's legacy");
  EXPECT_EQ(store.get_role_for_execution(b, "release_bot", "").first->value("label", ""), "B's bot 2");
  store.delete_role(b, "release_bot");
  store.delete_role(b, "legacy");
  EXPECT_EQ(store.get_role(a, "release_bot")->value("label", ""), "A's bot");
  EXPECT_EQ(store.get_role(a, "legacy")->value("label", ""), "A's old role 2");
  EXPECT_FALSE(store.get_role(b, "release_bot"));
  // A still has a "release_bot", but for B the id is gone, so a second delete must be refused and
  // not fall through to A's role.
  EXPECT_THROW(store.delete_role(b, "release_bot"), errors::StatusError);
  // The file keeps A's old role under its bare id, and every role it holds is read back.
  EXPECT_EQ(file()["roles"]["legacy"]["label"], "A's old role 2");
  // A second store over the same folder shares `roles`, because the lock and the cached bytes live
  // in that state and not in the store.
  RoleStore again{roles, ws / "data", vek};
  EXPECT_EQ(labels(b), (std::vector<std::string>{"copy_bot=B's bot (copy)"}));
  // The four custom roles are copy_bot, legacy and release_bot of A and copy_bot of B. The local
  // tenant gets both copy_bot roles, so an id alone doesn't identify an entry in its list.
  EXPECT_EQ(again.list_roles_for_api(tenant::Tenant::local()).size(), 7u + 4u);
}

TEST_F(RoleStoreTest, EveryChangeIsMirroredToTheVekNode) {
  store.load_roles();
  node.clear();
  store.create_role(tenant::TenantTesting::organisation("org-a"), custom("mine"));
  // An ASSERT, because the next line reads the first element. The request must already be there
  // when create_role returns.
  ASSERT_EQ(node.requests().size(), 1u);
  auto put = node.requests()[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.path, "/v1/library/records/assistant_profiles/tessaryn-role-mine");
  EXPECT_EQ(put.target, "/v1/library/records/assistant_profiles/tessaryn-role-mine?scope=org-a")
      << "an organisation's copy is in its own scope";
  EXPECT_EQ(put.header("x-olvanor-source-application"), "tessaryn");
  json doc = json::parse(put.body);
  // Collected in document order, so the comparison fixes the order of the fields in the mirrored
  // profile as well as their names.
  std::vector<std::string> keys;
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "kind", "id", "title", "scope", "tags",
                                            "sourceApplication", "identity", "specialties", "runtimeDefaults",
                                            "content", "authority", "product", "createdAt", "updatedAt", "version"}));
  EXPECT_EQ(doc["tags"], json({"tessaryn", "user", "both", "org-a"}));
  EXPECT_EQ(doc["authority"]["license"], "user_owned");
  EXPECT_EQ(doc["content"]["tessarynRole"]["role_id"], "mine");
  EXPECT_EQ(doc["runtimeDefaults"]["llmConfig"].size(), 5u);

  // Cloned as the local tenant, the copy belongs to no organisation even though its source is
  // org-a's; its last tag is "local" and its address has no scope query.
  store.clone_role(tenant::Tenant::local(), "mine", "mine_two");
  store.update_role(tenant::Tenant::local(), "mine_two", {{"label", "Two"}});
  store.delete_role(tenant::Tenant::local(), "mine_two");
  auto all = node.requests();
  // One request for each change: the create of "mine", then the clone, the update and the delete
  // of "mine_two", at indexes 0 to 3.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(json::parse(all[1].body)["tags"], json({"tessaryn", "user", "both", "local"}));
  EXPECT_EQ(all[3].method, "DELETE");
  EXPECT_EQ(all[3].path, "/v1/library/records/assistant_profiles/tessaryn-role-mine_two");
  EXPECT_EQ(all[1].target, all[1].path) << "a role of no organisation is copied unscoped";

  node.clear();
  store.sync_builtin_roles_to_vek();
  ASSERT_EQ(node.requests().size(), 7u);
  for (const auto& r : node.requests()) {
    EXPECT_EQ(r.method, "PUT");
    json d = json::parse(r.body);
    // Built-ins are told apart from custom roles in the mirror by the second tag, "factory"
    // instead of "user", and by the scope "product".
    EXPECT_EQ(d["tags"][1], "factory");
    EXPECT_EQ(d["scope"], "product");
  }
}

TEST_F(RoleStoreTest, ANodeThatFailsOrHangsNeverFailsTheStore) {
  store.load_roles();
  // Each mode uses its own id, since the role from the first round stays stored and a repeated id
  // would be refused as taken.
  for (auto mode : {VekStandIn::Mode::Status500, VekStandIn::Mode::Hang}) {
    node.set_mode(mode);
    auto start = std::chrono::steady_clock::now();
    std::string id = mode == VekStandIn::Mode::Hang ? "hung" : "broken";
    EXPECT_EQ(store.create_role(tenant::Tenant::local(), custom(id))["role_id"], id);
    // The create waits for the mirror attempt only for a limited time; with a node that never
    // answers, it still has to return within five seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_TRUE(store.get_role(tenant::Tenant::local(), id));
    node.release();
  }
  node.set_mode(VekStandIn::Mode::Ok);
}

// Covers a refused connection, as opposed to a node that accepts the request and then fails or
// hangs.
TEST(RoleStoreClosedNode, ACreateWithTheNodeDownSucceeds) {
  testing_support::Workspace ws;
  Environment env = node_at("http://127.0.0.1:" + std::to_string(testing_support::free_port()));
  vek::Node vek(env, Paths::under(ws.root()));
  RoleFile roles;
  RoleStore store(roles, ws / "data", vek);
  // Only an id and a label are given, so this also shows that a record without allowed_tools is
  // accepted.
  EXPECT_EQ(store.create_role(tenant::Tenant::local(), {{"role_id", "solo"}, {"label", "Solo"}})["label"], "Solo");
  // A delete contacts the node too; an exception from that attempt would escape here and fail the
  // test.
  store.delete_role(tenant::Tenant::local(), "solo");
}

}  // namespace
}  // namespace zom::agent_tools
