// server.sqliteQuery called through Tool::run: connection lookup, the refusals before any connection,
// and the administrator rule of self-host mode.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include "base/environment_testing.h"
#include "features/mcp/tool.h"
#include "services/remote/connections.h"
#include "support/testing.h"

namespace zom::mcp {
namespace {

// Calls server.sqliteQuery directly through its run function, with a Call built by hand on a
// Services in a temporary workspace. SetUp saves two connections for the local tenant; run() fills
// in defaults and sets the mode and the administrator flag. The cases end in a refusal, so no SSH
// target is needed.
class SqliteToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    s.connections.save_from_api(
        json{{"conn_1", {{"name", "shop box"}, {"host", "203.0.113.7"}, {"username", "deploy"}, {"password", "pw"}}},
             {"conn_2", {{"host", "203.0.113.8"}, {"username", "deploy"}}}},
        tenant::Tenant::local());
  }
  json run(json args, bool self_host = false, bool is_admin = true) {
    Tool tool = sqlite_tools().at(0);
    json filled = json::object();
    // The tool expects its defaults already filled in. An argument left out gets its
    // default_value, which is null for a required one.
    for (const auto& a : tool.args) filled[a.name] = args.contains(a.name) ? args[a.name] : a.default_value;
    // Call keeps references to s and request, so both are fixture members that outlive it.
    Call call{.s = s,
              .request = request,
              .args = filled,
              .caller = std::nullopt,
              .self_host = self_host,
              .is_admin = is_admin};
    return tool.run(call);
  }

  // Must stay declared before s, whose initialiser reads ws.root().
  testing_support::Workspace ws;
  // A local backend laid out in the workspace.
  Services s{json::object(),
             Host{.paths = Paths::under(ws.root())}.with_key("q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc="),
             env_testing::settings_under(ws.root())};
  http::Request request;
};

TEST_F(SqliteToolTest, ShapeAndRefusalsBeforeAnyConnection) {
  Tool tool = sqlite_tools().at(0);
  EXPECT_EQ(tool.name, "server.sqliteQuery");
  EXPECT_TRUE(tool.read_only);
  EXPECT_FALSE(tool.destructive);

  json missing = run({{"connection_id", "conn_9"}, {"database_path", "/a.db"}, {"query", "SELECT 1"}});
  EXPECT_EQ(missing["status"], "error");
  EXPECT_EQ(missing["error"], "Connection 'conn_9' not found.");
  // Both saved ids are offered, including conn_2, which has no name.
  EXPECT_EQ(missing["available_connections"], json({"conn_1", "conn_2"}));

  // Each case names only the argument that differs from a valid call.
  struct Case {
    json args;
    const char* error;
  } cases[] = {
      {{{"query", "DELETE FROM users"}}, "only SELECT queries are allowed"},
      {{{"query", "SELECT 1; SELECT 2"}}, "only one SQL statement is allowed"},
      {{{"database_path", "/srv/app/x.json"}}, "database_path must point to a SQLite database file"},
      {{{"run_as", "postgres"}}, "run_as must be one of: root, www-data"},
      {{{"timeout", "soon"}}, "timeout must be a number of seconds"},
  };
  for (const auto& c : cases) {
    json args = {{"connection_id", "conn_1"}, {"database_path", "/srv/app/app.db"}, {"query", "SELECT 1"}};
    // Overwrites that one argument, so the expected error can come from nothing else.
    for (const auto& [k, v] : c.args.items()) args[k] = v;
    json r = run(args);
    // Comparing the whole object also shows that these refusals carry no extra fields.
    EXPECT_EQ(r, json({{"status", "error"}, {"error", c.error}})) << args.dump();
  }
  // conn_1 exists and the query is valid, which leaves the administrator rule as the reason. The
  // call has no caller, and the rule answers before the tenant is looked up.
  json refused = run({{"connection_id", "conn_1"}, {"database_path", "/a.db"}, {"query", "SELECT 1"}}, true, false);
  EXPECT_EQ(refused["error"], "Only administrators can use remote server install.");
}

}  // namespace
}  // namespace zom::mcp
