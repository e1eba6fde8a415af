// The /api/commands routes in process against our own node: the pins file in its two forms and per
// organisation, factory commands read-only but pinnable, the seed while the node is down, the legacy
// folder moved in once the node is up, and the sign-in rule of self-host mode.
#include <gtest/gtest.h>

#include "base/tenant_testing.h"

#include "base/log_capture_testing.h"
#include "base/paths.h"
#include "base/version.h"
#include "http/error_bodies.h"
#include "http/router.h"
#include "platform/state_file.h"
#include "services/commands/commands.h"
#include "services/knowledge/content_testing.h"
#include "services/knowledge/front_matter.h"
#include "services/vek/client.h"
#include "services/vek/supervise.h"

namespace zom::commands_api {
// The definition lives in routes.cc, so name, namespace and return type must match it or the link
// fails. It stands outside the unnamed namespace, which would declare a different function local
// to this file.
FeatureModule module();
namespace {

namespace fs = std::filesystem;
namespace kb = knowledge;
using json = nlohmann::ordered_json;
using module_testing::Answer;

// Each test gets a factory folder with one command and the routes mounted on top of it. The
// constructor flag passes through to the base fixture, so the self-host tests reuse the same
// SetUp.
class CommandsRoutes : public knowledge::testing::ContentModuleTest {
 protected:
  explicit CommandsRoutes(bool self_host = false) : ContentModuleTest(self_host) {}
  void SetUp() override {
    // The file name without ".md" becomes the command id the tests ask for. The header leaves out
    // context on purpose of the default: the list test expects "local" for it.
    testing_support::write_file(
        kb::commands_factory_dir(services.paths) / "tessaryn-cmd-logs.md",
        "---\ntitle: Service logs\ncommand: journalctl -u app\ntags: [logs]\n---\n\nTail them.\n");
    mount(module(), "commands-routes-test-secret-0123456789");
    // The same function the "commands factory" hook runs, called directly here. It has to follow
    // the write above, since it pushes what the folder holds.
    kb::sync_factory_commands_to_vek(services);
  }
};

TEST_F(CommandsRoutes, PinsKeepTheOlderListAndOneListPerOrganisation) {
  const tenant::Tenant o1 = tenant::TenantTesting::organisation("o1");
  // A bare array is the older form of the file and counts as the local tenant's list, so o1 reads
  // an empty one. Reading does not look the ids up: no command "a" is ever created.
  testing_support::write_file(kb::pins_file(services.paths), "[\"a\"]");
  EXPECT_EQ(kb::read_pins(services.paths, tenant::Tenant::local())["pinned"], json::array({"a"}));
  EXPECT_EQ(kb::read_pins(services.paths, o1)["pinned"], json::array());

  // "b" is a command of o1 only: it resolves there and nowhere else.
  vek::client::request(services.vek, "POST", vek::client::with_scope("/v1/commands", o1),
                       json{{"id", "b"}, {"title", "B"}, {"command", "true"}});
  EXPECT_EQ(kb::pin_command(services, o1, "b")["pinned"], json::array({"b"}));
  // Pinning the same id twice keeps one entry.
  EXPECT_EQ(kb::pin_command(services, o1, "b")["pinned"], json::array({"b"}));
  // The first pin turned the array into an object keyed by tenant, carrying the older list over
  // under "__local__" instead of dropping it.
  EXPECT_EQ(state_file::read(kb::pins_file(services.paths)), json({{"__local__", {"a"}}, {"o1", {"b"}}}));
  EXPECT_THROW(kb::pin_command(services, tenant::Tenant::local(), "b"), http::Refusal);

  // Unpinning what is not pinned rewrites the file and answers the list as it was.
  fs::remove(kb::pins_file(services.paths));
  // Back to the older form, so that the unpin below is the first write to this file and has to
  // convert it by itself.
  testing_support::write_file(kb::pins_file(services.paths), "[\"a\"]");
  Answer none = call("DELETE", "/api/commands/pins/zzz");
  EXPECT_EQ(none.body, json({{"status", "ok"}, {"pinned", {"a"}}}));
  EXPECT_EQ(state_file::read(kb::pins_file(services.paths)), json({{"__local__", {"a"}}}));
  EXPECT_EQ(call("DELETE", "/api/commands/pins/a").body["pinned"], json::array());
  // Pinning resolves the id first and answers 404 for an unknown one, while unpinning "zzz" above
  // was accepted.
  Answer missing = call("POST", "/api/commands/pins/nope");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, json({{"status", "error"}, {"message", "Not found"}}));
}

TEST_F(CommandsRoutes, UserCommandsChangeAndFactoryCommandsAreReadOnly) {
  Answer list = call("GET", "/api/commands");
  ASSERT_EQ(list.status, 200) << list.body.dump();
  ASSERT_EQ(list.body["commands"].size(), 1u);
  json factory = list.body["commands"][0];
  EXPECT_EQ(factory["id"], "tessaryn-cmd-logs");
  EXPECT_EQ(factory["source"], "factory");
  // Notes are the text after the front matter, without the blank line before it and the newline
  // after it.
  EXPECT_EQ(factory["notes"], "Tail them.");
  EXPECT_EQ(factory["context"], "local");

  // Category and requires are left out, so the values read back below come from the defaults in
  // the create schema.
  Answer made = call("POST", "/api/commands", json{{"title", "Disk"}, {"command", "df -h"}, {"notes", "*free*"}});
  ASSERT_EQ(made.status, 200) << made.body.dump();
  std::string id = made.body["id"];
  json got = call("GET", "/api/commands/" + id).body["command"];
  EXPECT_EQ(got["notes"], "*free*");
  EXPECT_EQ(got["category"], "general");
  EXPECT_EQ(got["requires"], json::array());
  // The update schema makes each field nullable without a default, so a body with one field
  // changes only that one and the title stays "Disk".
  EXPECT_EQ(call("PUT", "/api/commands/" + id, json{{"dangerous", true}}).body, json({{"status", "ok"}}));
  got = call("GET", "/api/commands/" + id).body["command"];
  EXPECT_EQ(got["dangerous"], true);
  EXPECT_EQ(got["title"], "Disk");

  for (const char* method : {"PUT", "DELETE"}) {
    // PUT carries a valid body so that the answer is the 403 for a factory command and not a 422
    // from the body check.
    Answer refused = call(method, "/api/commands/tessaryn-cmd-logs",
                          std::string(method) == "PUT" ? std::optional<json>(json{{"title", "x"}}) : std::nullopt);
    EXPECT_EQ(refused.status, 403) << method;
    EXPECT_EQ(refused.body["message"], "Factory commands are read-only") << method;
  }
  EXPECT_EQ(call("POST", "/api/commands/pins/tessaryn-cmd-logs").body["pinned"], json::array({"tessaryn-cmd-logs"}));
  EXPECT_EQ(call("DELETE", "/api/commands/" + id).status, 200);
  EXPECT_EQ(call("GET", "/api/commands/" + id).status, 404);
  // "command" is required on create and has no default, unlike description or context.
  EXPECT_EQ(call("POST", "/api/commands", json{{"title", "no command"}}).status, 422);

  json where = call("GET", "/api/commands/data-location").body;
  // Where this machine's Library lies (the node's folder here), not a fixed home folder.
  EXPECT_EQ(where["user"]["display_path"], "VEK (" + (services.paths.library / "commands").string() + ", via VEK)");
  EXPECT_EQ(where["factory"]["path"], kb::commands_factory_dir(services.paths).string());
}

TEST_F(CommandsRoutes, TheSeedWhileTheNodeIsDownAndTheLegacyFolderOnceItIsUp) {
  fs::path legacy = services.paths.library / "commands" / "user";
  testing_support::write_file(legacy / "old-one.md", "---\ntitle: Old one\ncommand: ls\n---\nbody\n");
  node.kill();

  // With the node down the list is still answered, from the factory files alone, and says so
  // through vek_available and warning.
  json list = call("GET", "/api/commands").body;
  ASSERT_EQ(list["commands"].size(), 1u);
  EXPECT_EQ(list["vek_available"], false);
  EXPECT_EQ(list["warning"], vek::client::kOfflineText);
  // An id that is not a factory command gives 503 and not 404, because only the node could tell
  // whether it exists.
  Answer unknown = call("GET", "/api/commands/cmd-of-the-user");
  EXPECT_EQ(unknown.status, 503) << unknown.body.dump();
  EXPECT_EQ(list["commands"][0]["version"], 1);
  EXPECT_EQ(list["commands"][0]["updated_at"], "");
  Answer create = call("POST", "/api/commands", json{{"title", "x"}, {"command", "y"}});
  EXPECT_EQ(create.status, 503);
  kb::migrate_legacy_commands(services);
  EXPECT_TRUE(fs::exists(legacy / "old-one.md")) << "a node that cannot be reached keeps the file";

  log::LogCapture logs;
  // Hooks are only registered here; the move happens in run_came_up_hooks below, which needs the
  // node restarted first. The log capture must already exist by then to count the message.
  module().on_start(services);  // adds the hooks the supervision runs whenever the node comes up
  node.restart();
  services.vek.run_came_up_hooks();
  EXPECT_FALSE(fs::exists(legacy)) << "the emptied folder goes";
  EXPECT_EQ(logs.count("commands_api: migrated 1 command(s) to VEK"), 1) << logs.text();
  bool found = false;
  json after = call("GET", "/api/commands").body;
  EXPECT_EQ(after["vek_available"], true);
  // Matched by title, with the file's body expected as notes and "user" as source.
  for (const auto& c : after["commands"])
    if (c["title"] == "Old one") found = c["source"] == "user" && c["notes"] == "body";
  EXPECT_TRUE(found);
}

// Every shipped command runs where the screen's "Runs on" filter can place it.
TEST(ShippedCommands, NameAPlaceTheScreenKnows) {
  fs::path seed = version::repository_root(Paths::resolve().backend_root) / "server" / "seed" / "commands";
  size_t seen = 0;
  for (const auto& file : fs::directory_iterator(seed)) {
    if (file.path().extension() != ".md") continue;
    ++seen;
    json header = kb::parse_front_matter(testing_support::read_file(file.path())).header;
    // A missing context counts as "local", the same default the create schema gives.
    std::string context = header.value("context", "local");
    EXPECT_TRUE(context == "local" || context == "server" || context == "both")
        << file.path().filename() << ": context " << context;
  }
  // Without this an empty seed folder would pass, as the loop would check nothing.
  EXPECT_GT(seen, 0u);
}

class SelfHostCommandsRoutes : public CommandsRoutes {
 protected:
  SelfHostCommandsRoutes() : CommandsRoutes(true) {}
};

// Calls without a token get 401; alice and bob then show that pins and commands stay within their
// own organisation.
TEST_F(SelfHostCommandsRoutes, SignInRequiredAndPinsPerOrganisation) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/commands"}, {"GET", "/api/commands/pins"}, {"POST", "/api/commands/reveal-factory"}}) {
    Answer a = call(method, path);
    EXPECT_EQ(a.status, 401) << path;
    EXPECT_EQ(a.body.value("error", ""), "Sign in required to use Commands.") << a.body.dump();
  }
  ASSERT_EQ(call("POST", "/api/commands/pins/tessaryn-cmd-logs", std::nullopt, token(alice)).status, 200);
  EXPECT_EQ(call("GET", "/api/commands/pins", std::nullopt, token(bob)).body["pinned"], json::array());
  Answer made = call("POST", "/api/commands", json{{"title", "A's"}, {"command", "true"}}, token(alice));
  ASSERT_EQ(made.status, 200) << made.body.dump();
  // Another organisation's command answers 404, as if it did not exist.
  EXPECT_EQ(call("GET", "/api/commands/" + made.body["id"].get<std::string>(), std::nullopt, token(bob)).status, 404);
  // The path ends in the organisation's id here, while the local tenant's path has no such suffix.
  EXPECT_EQ(call("GET", "/api/commands/data-location", std::nullopt, token(alice)).body["user"]["display_path"],
            "VEK (" + (services.paths.library / "commands").string() + "/org-a, via VEK)");
}

}  // namespace
}  // namespace zom::commands_api
