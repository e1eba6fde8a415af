// The content tools in process against the real routes and operations they reach: script plugins in a
// temporary plugins folder (real bash), project documents, the infrastructure export and PDF routes,
// the Knowledge Base with our own VEK node and with the node down, release notes in the registry, the
// cross search, and the self-host credentials that go along on route calls.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include "base/paths.h"
#include "base/version.h"
#include "features/mcp/tool_testing.h"
#include "services/knowledge/operations.h"
#include "services/org_module_testing.h"
#include "services/projects/registry.h"
#include "services/vek/status.h"
#include "services/vek/vek_node_testing.h"
#include "support/testing.h"

namespace zom {
namespace plugins_api {
// The route modules are declared here by hand, so each namespace and name has to match its
// definition elsewhere or the test no longer links.
FeatureModule module();
}
namespace docs_api {
FeatureModule module();
}
namespace iac {
FeatureModule module();
}
namespace pdf_tools_api {
FeatureModule module();
}
namespace knowledge_api {
FeatureModule module();
}
namespace release_notes {
FeatureModule module();
}
}  // namespace zom

namespace zom::mcp {
namespace {

namespace fs = std::filesystem;
using testing::Caller;
using testing::member_of;
using testing::ToolRunner;
using testing_support::write_file;

// Started before the services are made, so that they read its address.
struct NodeSlot {
  // With start false the node stays null, and the fixture's setup code tests that pointer to
  // choose between a real node and a dead address.
  explicit NodeSlot(bool start) {
    if (start) node = std::make_unique<vek::testing::RealNode>();
  }
  std::unique_ptr<vek::testing::RealNode> node;
};

// Mounts the route modules, fills the project registry and runs the content tools over the same
// services. NodeSlot has to stay the first base: bases are built in order and destroyed in
// reverse, so the node is there before the services and outlives them.
class ContentTools : public NodeSlot, public module_testing::OrgModuleTest {
 protected:
  // Both callbacks read node through this, which works because NodeSlot is already built by then.
  // self_host is captured by value, so the callback does not depend on the constructor's parameter
  // still existing.
  explicit ContentTools(bool with_node = false, bool self_host = false)
      : NodeSlot(with_node),
        OrgModuleTest(
            [this, self_host](Environment& env, const fs::path& tmp) {
              if (self_host) env.mode = "self-host";
              // The project folders of these tests, shop and alpha, are made under this root.
              env.allowed_project_roots = tmp.string();
              env.plugins_dir = (tmp / "plugins").string();
              if (node) {
                // Cleared before point() so that nothing the node puts into the environment is
                // wiped again.
                env.vek_data_dir.clear();
                node->point(env);
              } else {
                // A port picked as free, with nothing started on it: this is how the tests without
                // a node get their 503 and their vek_available of false.
                env.vek_base_url = "http://127.0.0.1:" + std::to_string(testing_support::free_port());
              }
            },
            [this](Paths& paths, const fs::path& tmp) {
              // The templates come from the real repository, found from backend_root, so this has
              // to run before the next statement moves backend_root into the temporary folder.
              paths.iac_templates =
                  version::repository_root(paths.backend_root) / "server" / "features" / "iac" / "iac_templates";
              // weakly_canonical, unlike canonical, accepts a path whose last parts do not exist
              // yet.
              paths.backend_root = fs::weakly_canonical(tmp / "install");
              // This path and golden_core are built from the new backend_root; set any earlier,
              // they would point into the real installation.
              paths.config_file = paths.backend_root / "config.yaml";
              paths.golden_core = paths.backend_root / "golden-core";
              if (node) node->point(paths);
            }) {}

  // The order matters: first the routes are mounted on app, then app is attached for the tools'
  // route calls, then the registry is filled, and last the tools are made over those services.
  // Derived fixtures call this first and then adjust the registry.
  void SetUp() override {
    mount(plugins_api::module(), "content-tools-test-secret-0123456789abcdef");
    // module() returns by value while mount_routes takes pointers, so the array gives the modules
    // an address for the length of that call.
    const FeatureModule more[] = {docs_api::module(), iac::module(), pdf_tools_api::module(), knowledge_api::module(),
                                  release_notes::module()};
    mount_routes(app, services, {&more[0], &more[1], &more[2], &more[3], &more[4]});
    services.routes.attach(&app);
    // canonical throws on a path that does not exist, so project_folder has to have created the
    // folder first. The resolved path is what the tests compare with, for example in the script's
    // dir= line.
    shop = fs::canonical(testing_support::project_folder(tmp.path(), "shop"));
    // p1 has all the fields the tools look at; p2 has neither a domain nor a folder, for the paths
    // where those are absent.
    projects::save_projects(services.projects,
                            json::array({{{"id", "p1"},
                                          {"name", "Shop"},
                                          {"slug", "shop"},
                                          {"domain", "shop.example"},
                                          {"projectFolder", shop.string()}},
                                         {{"id", "p2"}, {"name", "No Folder"}, {"slug", "nofolder"}}}));
    tools = std::make_unique<ToolRunner>(services, content_tools());
  }

  // Without a caller argument the tool runs as a default Caller, which carries no organisation or
  // credentials set by the test; the self-host tests pass one made by member_of.
  json run(const std::string& name, json args = json::object(), const Caller& caller = {}) {
    return tools->run(name, std::move(args), caller);
  }

  // A plugin in the plugins folder whose script is `script` (bash).
  void plugin(const std::string& id, json manifest, const std::string& script) {
    fs::path dir = tmp.path() / "plugins" / id;
    fs::create_directories(dir);
    manifest["id"] = id;
    manifest["script"] = "run.sh";
    write_file(dir / "plugin.json", manifest.dump());
    write_file(dir / "run.sh", script);
  }

  fs::path shop;
  // Held by pointer because it can only be made in SetUp, once routes and registry are ready. As a
  // member of the derived class it is destroyed before the services in the base.
  std::unique_ptr<ToolRunner> tools;
};

class ContentToolsWithNode : public ContentTools {
 protected:
  ContentToolsWithNode() : ContentTools(true) {}
};

// Runs without a node and in self-host mode, where projects belong to organisations and route
// calls are judged by the caller's credentials.
class ContentToolsSelfHost : public ContentTools {
 protected:
  ContentToolsSelfHost() : ContentTools(false, true) {}
  void SetUp() override {
    // Has to come first: it sets shop, which the registry entries below use, and it saves the list
    // without organisations that this one follows.
    ContentTools::SetUp();
    // p1 is a project of root's organisation, pa one of alice's (a folder of its own: no two
    // organisations share a project folder).
    alpha = fs::canonical(testing_support::project_folder(tmp.path(), "alpha"));
    projects::save_projects(services.projects, json::array({{{"id", "p1"},
                                                             {"name", "Shop"},
                                                             {"slug", "shop"},
                                                             {"domain", "shop.example"},
                                                             {"projectFolder", shop.string()},
                                                             {"org_id", "org-r"}},
                                                            {{"id", "pa"},
                                                             {"name", "Alpha"},
                                                             {"slug", "alpha"},
                                                             {"projectFolder", alpha.string()},
                                                             {"org_id", "org-a"}}}));
  }
  fs::path alpha;
};

// The refusal in its plain form. Tests compare whole objects with it, so an answer with one more
// field, such as status_code, does not match; those answers are checked field by field instead.
json error(const std::string& text) { return {{"status", "error"}, {"error", text}}; }

// Follows one plugin from its listing through refused inputs and an unknown script to runs with
// and without a project.
TEST_F(ContentTools, ScriptsAreListedAndRunWithTheirInputsAndProject) {
  // The script touches this file as its first act, so its absence shows that bash was never
  // started.
  fs::path ran = tmp.path() / "ran";
  // The manifest carries more than the listing shows: neither context nor the input's unknown key
  // x appears in the scripts.list answer below.
  plugin("hello",
         {{"name", "Hello"},
          {"description", "Greets"},
          {"category", "Demo"},
          {"context", true},
          {"inputs", json::array({{{"id", "who"}, {"label", "Who"}, {"type", "text"}, {"required", true}, {"x", 1}}})}},
         "touch '" + ran.string() +
             "'\necho \"hi $PLUGIN_INPUT_WHO\"\necho \"dir=$TESSARYN_PROJECT_DIR domain=$TESSARYN_DOMAIN\"\n"
             "echo warn >&2\n");

  EXPECT_EQ(run("scripts.list"),
            json({{"status", "ok"},
                  {"scripts",
                   {{{"id", "hello"},
                     {"name", "Hello"},
                     {"description", "Greets"},
                     {"category", "Demo"},
                     {"inputs", {{{"id", "who"}, {"label", "Who"}, {"type", "text"}, {"required", true}}}}}}}}));

  // The first is malformed; the other two are well-formed JSON but not objects, and they get the
  // same message.
  for (const char* bad : {"{bad", "[1, 2]", "\"text\""}) {
    EXPECT_EQ(run("scripts.run", {{"script_id", "hello"}, {"inputs", bad}}),
              error("inputs must be a valid JSON string."))
        << bad;
  }
  // This check only means something before the first accepted run, which creates the file.
  EXPECT_FALSE(fs::exists(ran)) << "refused inputs run nothing";

  // An unknown script is reported as a run that did not happen: the status is still ok, so a
  // caller has to look at the null exit_code and at stderr.
  EXPECT_EQ(run("scripts.run", {{"script_id", "x"}}), json({{"status", "ok"},
                                                            {"script_id", "x"},
                                                            {"exit_code", nullptr},
                                                            {"stdout", ""},
                                                            {"stderr", "Plugin 'x' not found or has invalid manifest."},
                                                            {"output_files", json::array()}}));

  // SHOP finds p1 although its slug is in lower case, and the input key who reaches the script as
  // PLUGIN_INPUT_WHO. Output on stderr is kept apart from stdout and leaves the exit code at 0.
  json r = run("scripts.run", {{"script_id", "hello"}, {"project_id", "SHOP"}, {"inputs", "{\"who\": \"you\"}"}});
  EXPECT_EQ(r, json({{"status", "ok"},
                     {"script_id", "hello"},
                     {"exit_code", 0},
                     {"stdout", "hi you\ndir=" + shop.string() + " domain=shop.example\n"},
                     {"stderr", "warn\n"},
                     {"output_files", json::array()}}));
  // With no inputs and no matching project, the three variables expand to nothing, which leaves
  // "hi " and an empty dir= and domain= in the output.
  r = run("scripts.run", {{"script_id", "hello"}, {"project_id", "ghost"}});
  EXPECT_EQ(r["exit_code"], 0) << "a project id that names nothing is no error";
  EXPECT_EQ(r["stdout"], "hi \ndir= domain=\n");
}

TEST_F(ContentTools, DocumentsOfTheProjectsFolderWithTheConfirmationFirst) {
  json write = {{"project_id", "p1"}, {"file_path", "guides/setup.md"}, {"content", "# Setup\n"}};
  // The token has to repeat the project_id as given. p1 and shop name the same project, yet shop
  // does not confirm a call made with p1.
  write["confirm_token"] = "shop";
  EXPECT_EQ(run("docs.write", write), error("confirm_token must equal project_id to confirm overwrite."));
  // Here token and id agree, so the call gets past the confirmation and fails at the project
  // lookup, which therefore comes second.
  write["project_id"] = "ghost";
  write["confirm_token"] = "ghost";
  EXPECT_EQ(run("docs.write", write), error("Project not found: ghost."));
  // Neither refusal may leave even an empty docs folder behind.
  EXPECT_FALSE(fs::exists(shop / "docs"));

  write["project_id"] = write["confirm_token"] = "p1";
  // The path is relative to the project's docs folder, and the missing guides folder is created on
  // the way.
  json saved = run("docs.write", write);
  EXPECT_EQ(saved["status"], "ok") << saved.dump();
  EXPECT_EQ(saved["path"], "guides/setup.md");
  EXPECT_EQ(testing_support::read_file(shop / "docs/guides/setup.md"), "# Setup\n");

  // Reads by slug what was written by id; name is the last part of the path.
  json read = run("docs.read", {{"project_id", "shop"}, {"file_path", "guides/setup.md"}});
  EXPECT_EQ(read,
            json({{"status", "ok"}, {"content", "# Setup\n"}, {"path", "guides/setup.md"}, {"name", "setup.md"}}));
  json missing = run("docs.read", {{"project_id", "p1"}, {"file_path", "none.md"}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_NE(missing["error"].get<std::string>().find("File not found"), std::string::npos) << missing.dump();

  json listed = run("docs.list", {{"project_id", "p1"}});
  EXPECT_EQ(listed["status"], "ok");
  EXPECT_EQ(listed["project_id"], "p1");
  EXPECT_EQ(listed["doc_count"], 1);
  ASSERT_EQ(listed["docs"].size(), 1u);
  EXPECT_EQ(listed["docs"][0]["path"], "guides/setup.md");
  EXPECT_EQ(run("docs.list", {{"project_id", "p2"}}), error("Project has no folder configured."));
  EXPECT_EQ(run("docs.read", {{"project_id", "ghost"}, {"file_path", "a.md"}}), error("Project not found: ghost."));

  // The cross search: projects by name or domain, documents by name; the notes listing this build
  // lacks contributes nothing.
  json found = run("tessaryn.search", {{"query", "SETUP"}});
  EXPECT_EQ(
      found,
      json({{"status", "ok"},
            {"query", "SETUP"},
            {"total_matches", 1},
            {"results",
             {{"projects", json::array()},
              {"notes", json::array()},
              {"docs",
               {{{"project", "Shop"}, {"project_id", "p1"}, {"path", "guides/setup.md"}, {"name", "setup.md"}}}}}}}));
  // Part of a domain is enough for a match. p2, which has no domain at all, is passed over without
  // an error.
  found = run("tessaryn.search", {{"query", "shop.ex"}});
  EXPECT_EQ(found["results"]["projects"],
            json({{{"id", "p1"}, {"name", "Shop"}, {"slug", "shop"}, {"domain", "shop.example"}}}));
  EXPECT_EQ(found["total_matches"], 1);
}

TEST_F(ContentTools, ExportAndConversionPassTheRoutesAnswerOn) {
  EXPECT_EQ(run("iac.export", {{"project_id", "p1"}, {"target", "k8s"}}),
            error("Invalid target 'k8s'. Use: docker-compose, systemd, bootstrap."));
  for (const char* target : {"docker-compose", "systemd", "bootstrap"}) {
    // The route is called directly and its body compared whole with the tool's answer. The tool is
    // given no include_env_template, so its default has to give the same result as true does here.
    module_testing::Answer direct = call(
        "POST", "/api/iac/export",
        json{{"project_id", "p1"}, {"target", target}, {"environment", "staging"}, {"include_env_template", true}});
    json tool = run("iac.export", {{"project_id", "p1"}, {"target", target}, {"environment", "staging"}});
    ASSERT_EQ(direct.status, 200) << direct.body.dump();
    EXPECT_EQ(tool, direct.body) << target;
  }
  // With only a project given, the tool falls back to docker-compose and production.
  json defaults = run("iac.export", {{"project_id", "p1"}});
  EXPECT_EQ(defaults["target"], "docker-compose") << defaults.dump();
  EXPECT_EQ(defaults["environment"], "production");
  EXPECT_EQ(run("iac.export", {{"project_id", "ghost"}})["status"], "error");

  // The name ends in .pdf but the content does not start like one, so the route refuses the file
  // with a 400 before converting anything.
  fs::path pdf = shop / "manual.pdf";
  write_file(pdf, "not a pdf");
  module_testing::Answer direct =
      call("POST", "/api/pdf-tools/convert-to-text", json{{"pdf_path", pdf.string()}, {"overwrite", false}});
  json tool = run("pdf.convertToText", {{"pdf_path", pdf.string()}, {"output_path", ""}});
  ASSERT_NE(direct.status, 200) << direct.body.dump();
  EXPECT_EQ(tool["status"], "error");
  // The "?" stands in if the route sends no message. An empty fallback would be found in any text
  // and the check would pass without proving anything.
  EXPECT_NE(tool["error"].get<std::string>().find(direct.body.value("message", "?")), std::string::npos)
      << "the route's refusal comes back as its text: " << tool.dump();
  EXPECT_EQ(direct.status, 400);
  EXPECT_NE(tool["error"].get<std::string>().find("not a PDF"), std::string::npos) << tool.dump();
  // A refused conversion leaves no text file beside the source.
  EXPECT_FALSE(fs::exists(shop / "manual.txt"));

  // A PDF neither engine can read: the engines' reasons come back beside the message.
  write_file(pdf, "%PDF-1.4\n1 0 obj\n<< /Type /Catalog\nno PDF after all\n");
  // This content begins with a PDF header, so it passes the check that stopped the first file and
  // reaches the engines.
  direct = call("POST", "/api/pdf-tools/convert-to-text", json{{"pdf_path", pdf.string()}, {"overwrite", false}});
  tool = run("pdf.convertToText", {{"pdf_path", pdf.string()}, {"output_path", ""}});
  // A missing list reads as null, which counts as empty, so the test stops here instead of
  // comparing null with null in the next check.
  ASSERT_FALSE(direct.body["errors"].empty()) << direct.body.dump();
  EXPECT_EQ(tool["errors"], direct.body["errors"]) << tool.dump();
}

TEST_F(ContentTools, KnowledgeInputsAreCheckedBeforeTheCallAndTheDownNodeAnswersItsStatus) {
  // The node is down in this fixture, so these exact refusals, without a status_code, show that
  // the tool answered by itself and did not try the node.
  EXPECT_EQ(run("knowledge.create", {{"title", "T"}, {"content", "C"}, {"status", "done"}}),
            error("Invalid status 'done'. Use one of: unverified, pending_verification, verified"));
  // A title of blanks counts as missing, and so does the blank entry_id further down.
  EXPECT_EQ(run("knowledge.create", {{"title", "  "}, {"content", "C"}}), error("title and content are required."));
  EXPECT_EQ(run("knowledge.update", {{"entry_id", "kb-1"}}), error("At least one field must be provided."));
  EXPECT_EQ(run("knowledge.update", {{"entry_id", " "}, {"title", "x"}}), error("entry_id is required."));
  EXPECT_EQ(run("knowledge.update", {{"entry_id", "kb-1"}, {"status", "later"}}),
            error("Invalid status 'later'. Use one of: unverified, pending_verification, verified"));
  EXPECT_EQ(run("knowledge.read", {{"entry_id", ""}}), error("entry_id is required"));

  // The same call with valid input does go through, and the failure then carries the route's
  // status as status_code.
  json refused = run("knowledge.create", {{"title", "T"}, {"content", "C"}});
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["status_code"], 503) << refused.dump();
  EXPECT_TRUE(refused["error"].is_string());

  // The factory seed answers searches while the node is down; the limit is a whole number held
  // between 1 and 50, 20 when it is none.
  for (int i = 0; i < 60; ++i)
    write_file(tmp.path() / "data/knowledge/factory" / ("kb-disk-" + std::to_string(100 + i) + ".md"),
               "---\ntitle: Disk " + std::to_string(i) + "\ncategory: Runbook\n---\nThe disk is full.");
  struct Case {
    json limit;
    size_t results;
  };
  // There are 60 matching entries, more than the upper bound, so 50 results for a limit of 500
  // come from the bound and not from running out of entries. The text "7" is read as 7, and 3.9 is
  // cut to 3 rather than rounded.
  for (const Case& c : std::vector<Case>{{500, 50}, {"abc", 20}, {0, 1}, {"7", 7}, {3.9, 3}, {nullptr, 20}}) {
    json found = run("knowledge.search", {{"query", "disk"}, {"limit", c.limit}});
    EXPECT_EQ(found["results"].size(), c.results) << c.limit.dump() << found.dump().substr(0, 300);
    EXPECT_EQ(found["vek_available"], false);
  }
  // A blank category does not filter, and with no limit given the default of 20 applies.
  EXPECT_EQ(run("knowledge.search", {{"query", "disk"}, {"category", "  "}})["results"].size(), 20u);
  // Outside self-host mode a default caller works as the local tenant, so the tool's answer equals
  // the one computed for it.
  EXPECT_EQ(run("knowledge.dataLocation"), knowledge::data_location(services, tenant::Tenant::local()));
}

// Creates an entry through the route and finds it through the tools, then creates and changes
// entries with the tools themselves.
TEST_F(ContentToolsWithNode, KnowledgeToolsReachTheNodeAsTheRoutesDo) {
  // The remaining checks need a live node, so the test stops here and prints the node's log if it
  // did not come up.
  ASSERT_TRUE(node->running()) << node->log();
  // The first exchange with the node marks it healthy, as the supervision's start-up check does.
  json location = run("knowledge.dataLocation");
  ASSERT_EQ(location["vek_available"], true) << location.dump();
  module_testing::Answer made =
      call("POST", "/api/knowledge", json{{"title", "Caddy reload"}, {"content", "Run caddy reload after edits."}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  std::string id = made.body["entry"]["id"];

  json found = run("knowledge.search", {{"query", "caddy"}});
  ASSERT_EQ(found["status"], "ok") << found.dump();
  ASSERT_FALSE(found["results"].empty()) << found.dump();
  EXPECT_EQ(found["results"][0]["id"], id);
  // The id is padded on purpose: the tool trims it before the lookup.
  EXPECT_EQ(run("knowledge.read", {{"entry_id", " " + id + " "}})["entry"]["content"], "Run caddy reload after edits.");

  // Each field is cleaned before it is sent: title, content and status are trimmed, and a blank
  // category becomes Troubleshooting. Of the tags, " db " is trimmed, the empty one is dropped and
  // the number 5 becomes text.
  json created = run("knowledge.create", {{"title", " Restore "},
                                          {"content", " Steps "},
                                          {"category", " "},
                                          {"tags", {" db ", "", 5}},
                                          {"status", " pending_verification "}});
  ASSERT_EQ(created["status"], "ok") << created.dump();
  EXPECT_EQ(created["entry"]["title"], "Restore");
  EXPECT_EQ(created["entry"]["category"], "Troubleshooting");
  // Two plain strings in braces make a JSON array, not a key and value pair, so this is the list
  // of both tags.
  EXPECT_EQ(created["entry"]["tags"], json({"db", "5"}));
  EXPECT_EQ(created["entry"]["status"], "pending_verification");
  // A null or blank status means none was given and yields unverified; only other unknown text is
  // refused as invalid.
  for (const json& status : {json(nullptr), json(" ")}) {
    json plain = run("knowledge.create", {{"title", "Plain"}, {"content", "c"}, {"status", status}});
    EXPECT_EQ(plain["entry"]["status"], "unverified") << status.dump() << " " << plain.dump();
  }

  // Only category and tags are sent. An empty array is a value of its own here, while the absent
  // title means no change.
  json changed = run("knowledge.update", {{"entry_id", id}, {"category", "Runbook"}, {"tags", json::array()}});
  ASSERT_EQ(changed["status"], "ok") << changed.dump();
  EXPECT_EQ(changed["entry"]["category"], "Runbook");
  EXPECT_EQ(changed["entry"]["title"], "Caddy reload") << "fields not given stay";
  EXPECT_EQ(changed["entry"]["tags"], json::array());

  json missing = run("knowledge.read", {{"entry_id", "kb-none"}});
  EXPECT_EQ(missing["status"], "error");
  // The node is up this time, so the status passed on tells an unknown entry (404) from an
  // unreachable node (503).
  EXPECT_EQ(missing["status_code"], 404) << missing.dump();
}

TEST_F(ContentTools, ReleaseNotesAreAddedAndChangedInTheRegistry) {
  // The checks run from project to version: a blank project_id is refused as missing, an unknown
  // one as not found, and the version is looked at for a project that exists.
  EXPECT_EQ(run("release_notes.add", {{"project_id", " "}, {"version", "1.0.0"}}), error("project_id is required."));
  EXPECT_EQ(run("release_notes.add", {{"project_id", "ghost"}, {"version", "1.0.0"}}),
            error("Project not found: ghost"));
  EXPECT_EQ(run("release_notes.add", {{"project_id", "p1"}, {"version", " "}, {"title", "T"}}),
            error("version is required"));

  // The padded project id is trimmed before the lookup and still finds p1.
  json added = run("release_notes.add", {{"project_id", " p1 "}, {"version", "1.2.0"}, {"title", "Faster checkout"}});
  ASSERT_EQ(added["status"], "ok") << added.dump();
  EXPECT_EQ(added["entry"]["version"], "1.2.0");
  EXPECT_EQ(added["entry"]["title"], "Faster checkout");
  std::string note = added["entry"]["id"];
  // Read back through the route to show that the tool's entry was stored and is the same object
  // the route lists.
  module_testing::Answer listed = call("GET", "/api/projects/p1/release-notes");
  ASSERT_EQ(listed.status, 200);
  ASSERT_EQ(listed.body["entries"].size(), 1u);
  EXPECT_EQ(listed.body["entries"][0], added["entry"]);

  EXPECT_EQ(run("release_notes.update", {{"project_id", "p1"}, {"note_id", ""}}),
            error("project_id and note_id are required."));
  EXPECT_EQ(run("release_notes.update", {{"project_id", "p1"}, {"note_id", "rn-x"}, {"title", "x"}}),
            error("Release note not found: rn-x"));
  // Only notes is sent; title and version have to come out of the update as they were added.
  json changed = run("release_notes.update", {{"project_id", "p1"}, {"note_id", note}, {"notes", "Pay in one step."}});
  ASSERT_EQ(changed["status"], "ok") << changed.dump();
  EXPECT_EQ(changed["entry"]["notes"], "Pay in one step.");
  EXPECT_EQ(changed["entry"]["title"], "Faster checkout");
  EXPECT_EQ(changed["entry"]["version"], "1.2.0");
}

// Self-host: route calls carry the caller's own credentials, so each route's rule applies; the
// knowledge tools need the caller's organisation.
TEST_F(ContentToolsSelfHost, RouteCallsCarryTheCallersCredentials) {
  json write = {{"project_id", "p1"}, {"file_path", "a.md"}, {"content", "x"}, {"confirm_token", "p1"}};
  // Token and project match, so the refusal below can only come from the caller's rights and not
  // from the confirmation.
  json alpha_write = {{"project_id", "pa"}, {"file_path", "a.md"}, {"content", "x"}, {"confirm_token", "pa"}};
  // Alice belongs to the project's organisation but signs in with her ordinary token, and the docs
  // route wants an administrator.
  json refused = run("docs.write", alpha_write, member_of("org-a", false, token(alice)));
  EXPECT_EQ(refused["status"], "error");
  EXPECT_EQ(refused["error"], "Administrators only.") << refused.dump();
  EXPECT_FALSE(fs::exists(alpha / "docs/a.md"));
  // The true passed to member_of does not replace credentials: with no token to send along, the
  // route sees nobody signed in.
  EXPECT_EQ(run("docs.write", write, member_of("org-r", true))["error"], "Sign in required.")
      << "no credentials, no access";
  json saved = run("docs.write", write, member_of("org-r", true, admin_token(root)));
  EXPECT_EQ(saved["status"], "ok") << saved.dump();

  // A listing the route refuses is that refusal, not an empty list.
  EXPECT_EQ(run("docs.list", {{"project_id", "pa"}}, member_of("org-a", false, token(alice))),
            error("Administrators only."));
  // Exactly one document: the refused write of the same file left nothing, and the accepted one
  // made a.md.
  EXPECT_EQ(run("docs.list", {{"project_id", "p1"}}, member_of("org-r", true, admin_token(root)))["doc_count"], 1);
  // Listing scripts needs a sign-in but no administrator: it fails without a token and works with
  // Alice's ordinary one.
  EXPECT_EQ(run("scripts.list", json::object(), member_of("org-r", true))["status"], "error");
  EXPECT_EQ(run("scripts.list", json::object(), member_of("org-a", false, token(alice)))["status"], "ok");

  // An administrator's token is not enough here: with an empty organisation id the tool refuses
  // the call.
  EXPECT_EQ(run("knowledge.dataLocation", json::object(), member_of("", true, admin_token(root))),
            error("Could not resolve organization membership"));
}

// Self-host: the registry lookups of the tools see the caller's organisation's projects only; another
// organisation's project, by id or slug, answers as an unknown one, and its notes stay as they were.
TEST_F(ContentToolsSelfHost, AnotherOrganisationsProjectIsAnUnknownOne) {
  const Caller of_root = member_of("org-r", true, admin_token(root));
  json added = run("release_notes.add", {{"project_id", "p1"}, {"version", "1.0.0"}, {"title", "Launch"}}, of_root);
  ASSERT_EQ(added["status"], "ok") << added.dump();
  const std::string note = added["entry"]["id"];
  // Taken after the note was added, so the comparison at the end covers that note and would show
  // any write to the registry in between.
  const std::string before = testing_support::read_file(services.projects.file());

  // Tried both as an ordinary member and as an administrator of org-a, since being an
  // administrator there must not open another organisation's projects.
  for (const Caller& other : {member_of("org-a", false, token(alice)), member_of("org-a", true, admin_token(alice))}) {
    for (const std::string key : {"p1", "shop"}) {
      EXPECT_EQ(run("release_notes.add", {{"project_id", key}, {"version", "2.0"}, {"title", "Mine"}}, other),
                error("Project not found: " + key));
      // The note id is a real one, so the refusal comes from the project lookup and does not
      // reveal that the note exists.
      EXPECT_EQ(run("release_notes.update", {{"project_id", key}, {"note_id", note}, {"title", "Mine"}}, other),
                error("Project not found: " + key));
      // Even without administrator rights Alice gets "not found" here and not "Administrators
      // only.", so the lookup in her organisation comes before the route call.
      EXPECT_EQ(run("docs.list", {{"project_id", key}}, other), error("Project not found: " + key + "."));
      EXPECT_EQ(run("docs.read", {{"project_id", key}, {"file_path", "a.md"}}, other),
                error("Project not found: " + key + "."));
    }
    // The letter a also occurs in p1's domain, shop.example, so p1 would match if it were visible;
    // the single result pa shows that it was filtered out.
    json found = run("tessaryn.search", {{"query", "a"}}, other);
    ASSERT_EQ(found["status"], "ok") << found.dump();
    ASSERT_EQ(found["results"]["projects"].size(), 1u) << found.dump();
    EXPECT_EQ(found["results"]["projects"][0]["id"], "pa");
  }
  EXPECT_EQ(testing_support::read_file(services.projects.file()), before);
}

}  // namespace
}  // namespace zom::mcp
