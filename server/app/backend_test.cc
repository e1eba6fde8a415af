// Start-up behaviour of the built backend program, checked from outside over HTTP.
#include "app/backend.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/testing.h"

namespace zom {
namespace {

using testing_support::Backend;
using testing_support::BackendOptions;

// The expected order is the reverse of the order in which the folders are tried: each missing one
// is put in front of the result so far, so /opt/homebrew/bin goes in first and /usr/local/bin,
// added last, ends up leading.
TEST(SearchPathTest, MissingEntriesGoInFrontInTurn) {
  EXPECT_EQ(extend_search_path("/usr/bin:/bin"), "/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/bin");
  // A folder already in the path is not added a second time; only the two missing ones go before
  // it.
  EXPECT_EQ(extend_search_path("/opt/homebrew/bin:/usr/bin"),
            "/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin");
  // An empty path is first taken as /usr/bin:/bin, so the result still reaches the system's own
  // programs.
  EXPECT_EQ(extend_search_path(""), "/usr/local/bin:/opt/homebrew/sbin:/opt/homebrew/bin:/usr/bin:/bin");
}

// One running backend answers all the requests first; its log is judged afterwards, so the
// requests made here decide which lines the later checks can find.
TEST(BackendStartTest, ServesFrameRoutesAndLogsSafely) {
  Backend b;
  auto c = b.client();
  auto r = c->Get("/nope");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, R"({"detail":"Not Found"})");
  // The path / exists but has no DELETE, which must give 405 and not the 404 of an unknown path.
  r = c->Delete("/");
  EXPECT_EQ(r->status, 405);
  EXPECT_EQ(r->body, R"({"detail":"Method Not Allowed"})");
  // The MCP module is mounted at both forms of its path: an empty body is its parse error.
  for (const char* path : {"/mcp", "/mcp/"}) {
    r = c->Post(path, "", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << path;
    auto body = nlohmann::ordered_json::parse(r->body);
    // In JSON-RPC -32700 is the parse error, and the id is null because no request could be read
    // to take one from.
    EXPECT_EQ(body["error"]["code"], -32700) << r->body;
    EXPECT_EQ(body["id"], nullptr);
  }
  // The password sits in the query string on purpose: the log check below looks for xyzzy, and the
  // logged line must end the path at /auth/login. The status of the answer does not matter here.
  r = c->Post("/auth/login?password=xyzzy", R"({"username":"a"})", "application/json");
  ASSERT_TRUE(r);
  r = c->Get("/openapi.json");
  ASSERT_TRUE(r);
  auto doc = nlohmann::ordered_json::parse(r->body);
  EXPECT_EQ(doc["info"]["title"], "Zomwell Platform");
  EXPECT_TRUE(doc["paths"].contains("/"));
  r = c->Get("/docs");
  EXPECT_EQ(r->status, 200);
  // The check is strict: the letters http anywhere in the page fail it, even in plain text.
  EXPECT_EQ(r->body.find("http"), std::string::npos) << "docs page must not load from another host";
  r = c->Get("/docs/assets/swagger-ui-bundle.js");
  EXPECT_EQ(r->status, 200);

  // Local mode listens on 127.0.0.1 only: another loopback address is not served.
  httplib::Client other("127.0.0.2", b.port());
  other.set_connection_timeout(1);
  EXPECT_FALSE(other.Get("/"));

  // The program is ended before its log is read, because the shutdown line is among those
  // expected.
  b.process().terminate();
  std::string log = b.log();
  EXPECT_NE(log.find("HTTP POST /auth/login from 127.0.0.1 (sensitive=yes)"), std::string::npos) << log;
  EXPECT_EQ(log.find("xyzzy"), std::string::npos);
  EXPECT_NE(log.find("Zomwell Platform shutting down"), std::string::npos);
  EXPECT_NE(log.find("MCP server mounted at /mcp"), std::string::npos);
  // The whole line must match, as in "2024-01-31 12:00:00,123 - name - INFO - text", so a message
  // that broke over two lines would fail on its second one.
  std::regex line_re(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - \S+ - (INFO|WARNING|ERROR) - .*)");
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) EXPECT_TRUE(std::regex_match(line, line_re)) << line;
  // The log file holds the same lines.
  EXPECT_NE(testing_support::read_file(b.dir() / "logs/zomwell.log").find("HTTP GET /nope -> 404"), std::string::npos);
}

// The routes whose bodies carry passwords, keys or tokens say so themselves; the request log reads it
// from the matched route.
TEST(BackendStartTest, RoutesCarryingSecretsAreLoggedAsSensitive) {
  Backend b;
  auto c = b.client();
  // The flag belongs to method and path together: POST /api/deploy/connections is sensitive while
  // GET on the same path is not.
  struct Case {
    std::string method, path;
    bool sensitive;
  } cases[] = {
      {"POST", "/auth/login", true},
      {"POST", "/auth/signup", true},
      {"POST", "/auth/change-password", true},
      {"POST", "/auth/verify-email", true},
      {"POST", "/auth/link-account", true},
      {"POST", "/api/deploy/connections", true},
      {"GET", "/api/deploy/connections", false},
      {"POST", "/auth/logout", false},
      {"GET", "/auth/status", false},
      {"POST", "/api/deploy/connections/x", false},
      // Every Git route's body may carry a server's credentials.
      {"POST", "/api/git/status", true},
      {"POST", "/api/git/commit-push", true},
      {"POST", "/api/git/init-local", true},
      {"POST", "/api/git/clone-git", true},
  };
  for (const auto& k : cases) {
    // Only an answer is required, whatever its status: the requests carry no sign-in and an empty
    // object, and the test is about how they are logged.
    auto r = k.method == "GET" ? c->Get(k.path) : c->Post(k.path, "{}", "application/json");
    ASSERT_TRUE(r) << k.path;
  }
  b.process().terminate();
  std::string log = b.log();
  for (const auto& k : cases) {
    std::string line =
        "HTTP " + k.method + " " + k.path + " from 127.0.0.1 (sensitive=" + (k.sensitive ? "yes" : "no") + ")";
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// One start-up that must fail. An empty `expected` is found in any log, so such a case checks the
// exit status alone; `forbidden` is text that must stay out of the log, such as the password pw9
// of a database URI.
struct FatalCase {
  std::string name;
  std::map<std::string, std::optional<std::string>> env;
  std::optional<std::string> config;
  std::string expected;
  std::string forbidden;
};

// The database cases give ZOM_DB_PATH no value, since a path there would win over the type and URI
// they are about.
TEST(BackendStartTest, FatalConfigurationsStopStartUp) {
  const FatalCase cases[] = {
      {"missing config", {{"ZOM_CONFIG_PATH", "/nonexistent/config.yaml"}}, std::nullopt, "Failed to load config:", ""},
      {"invalid yaml", {}, std::string("platform: [unclosed\n"), "Failed to load config:", ""},
      {"not a mapping", {}, std::string("- a\n- b\n"), "Failed to load config:", ""},
      {"postgres with mysql uri",
       {{"ZOM_DB_PATH", std::nullopt}, {"ZOM_DB_TYPE", "postgresql"}, {"ZOM_DB_URI", "mysql://u:pw9@h/d"}},
       std::nullopt,
       "Invalid PostgreSQL URI 'mysql://u:***@h/d'.",
       "pw9"},
      {"unsupported type",
       {{"ZOM_DB_PATH", std::nullopt}, {"ZOM_DB_TYPE", "oracle"}, {"ZOM_DB_URI", "x://y"}},
       std::nullopt,
       "Unsupported database type 'oracle'.",
       ""},
      {"missing uri",
       {{"ZOM_DB_PATH", std::nullopt}},
       std::string("database:\n  type: mysql\n"),
       "database.uri is required in config.yaml for type 'mysql'.",
       ""},
      {"unknown timezone", {{"ZOM_PLATFORM_TIMEZONE", "Mars/Olympus"}}, std::nullopt, "Mars/Olympus", ""},
      {"bad port", {{"TESSARYN_BACKEND_PORT", "80x"}}, std::nullopt, "", ""},
      {"bad body cap",
       {},
       std::string("server:\n  max_body_bytes: lots\n"),
       "Invalid server.max_body_bytes 'lots': a positive whole number of bytes is expected",
       ""},
      {"zero body cap", {}, std::string("server:\n  max_body_bytes: 0\n"), "Invalid server.max_body_bytes '0'", ""},
      {"upload folder not makeable",
       {},
       std::string("server:\n  upload_temp_dir: /proc/tessaryn-uploads\n"),
       "Invalid server.upload_temp_dir '/proc/tessaryn-uploads'",
       ""},
  };
  for (const auto& c : cases) {
    BackendOptions o;
    o.env = c.env;
    o.config_yaml = c.config;
    // These programs end before they serve, so there is no ready state to wait for.
    o.wait_ready = false;
    Backend b(o);
    EXPECT_EQ(b.process().wait(std::chrono::seconds(20)), 1) << c.name << "\n" << b.log();
    EXPECT_NE(b.log().find(c.expected), std::string::npos) << c.name << "\n" << b.log();
    // Searching for an empty string succeeds at position 0, so without this guard every case with
    // nothing forbidden would fail.
    if (!c.forbidden.empty()) {
      EXPECT_EQ(b.log().find(c.forbidden), std::string::npos) << c.name;
    }
  }
}

TEST(BackendStartTest, DbPathWinsOverTypeAndUri) {
  BackendOptions o;
  testing_support::TempDir other;
  // The folders sub/dir do not exist yet in the new temporary folder, so the file can only appear
  // if the backend makes them too.
  auto db = other / "sub/dir/main.db";
  // This type and URI do not fit together and stop start-up in the fatal cases; here they must be
  // ignored.
  o.env = {{"ZOM_DB_PATH", db.string()}, {"ZOM_DB_TYPE", "postgresql"}, {"ZOM_DB_URI", "mysql://u:p@h/d"}};
  Backend b(o);
  EXPECT_TRUE(std::filesystem::exists(db)) << b.log();
}

TEST(BackendStartTest, UnusableSqliteFileFallsBackToDefault) {
  BackendOptions o;
  o.env = {{"ZOM_DB_PATH", std::nullopt}, {"ZOM_ROOT", std::nullopt}};
  testing_support::TempDir root;
  // A folder where the database file should be cannot be opened as a database.
  std::filesystem::create_directories(root / "blocked.db");
  o.config_yaml = "database:\n  type: sqlite\n  uri: \"sqlite:///" + (root / "blocked.db").string() + "\"\n";
  Backend b(o);
  // Unlike a wrong type or URI, a SQLite file that cannot be opened is answered with the default
  // database, and the log says so.
  EXPECT_NE(b.log().find("Falling back to sqlite:///./data/tessaryn.db"), std::string::npos) << b.log();
}

}  // namespace
}  // namespace zom
