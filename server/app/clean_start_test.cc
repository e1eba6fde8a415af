// A first run on a fresh folder, as a new user makes it: sign-ups, a sign-in, an agent key in use.
// None of it is a fault, so none of it may log an ERROR line.
#include <gtest/gtest.h>

#include <sstream>

#include "support/testing.h"

namespace zom {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;

std::vector<std::string> error_lines(const std::string& log) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.find("ERROR") != std::string::npos) out.push_back(line);
  return out;
}

TEST(CleanStartTest, FirstRunSignUpAndAgentKeyLogNoError) {
  Backend b;
  auto c = b.client();
  for (const char* email : {"first@example.com", "second@example.com"}) {
    auto r = c->Post("/auth/signup", json{{"email", email}, {"password", "Secret-pass-1"}}.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status / 100, 2) << r->body;
  }
  auto login =
      c->Post("/auth/login", R"({"identifier":"first@example.com","password":"Secret-pass-1"})", "application/json");
  ASSERT_TRUE(login);
  ASSERT_EQ(login->status, 200) << login->body;
  std::string token = json::parse(login->body).value("access_token", "");
  ASSERT_FALSE(token.empty());

  auto created = c->Post("/api/agent-keys", {{"Authorization", "Bearer " + token}},
                         R"({"name":"ci","scopes":["notes:read"]})", "application/json");
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::string key = json::parse(created->body).value("key", "");
  ASSERT_FALSE(key.empty());
  for (int i = 0; i < 3; ++i) {
    auto r = c->Get("/api/agent-keys", {{"Authorization", "Bearer " + key}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
  }

  // The per-user databases of the sign-ups were made too.
  EXPECT_NE(b.log().find("[ZOM Migrations] New database"), std::string::npos) << b.log();
  EXPECT_EQ(error_lines(b.log()), std::vector<std::string>{}) << b.log();
}

// A default start, as `make run` makes it (the shipped configuration, every folder outside the
// program's own, no admin console folder, no MCP server yet), and a restart on the same folders:
// nothing a newcomer sees on standard error or in zomwell.log is a WARNING or an ERROR.
TEST(CleanStartTest, DefaultStartAndRestartLogNoWarningOrError) {
  testing_support::TempDir state;
  testing_support::BackendOptions o;
  for (const auto& [name, value] : testing_support::backend_folder_env(state.path())) o.env[name] = value;
  o.env["ZOM_DB_PATH"] = (state / "data/tessaryn.db").string();
  for (int start = 0; start < 2; ++start) {
    SCOPED_TRACE(start == 0 ? "first start" : "restart");
    Backend b(o);
    auto health = b.client()->Get("/health");
    ASSERT_TRUE(health);
    EXPECT_EQ(health->status, 200);
    b.process().terminate();
    for (const std::string& log : {b.log(), testing_support::read_file(state / "logs/zomwell.log")}) {
      std::vector<std::string> bad;
      std::istringstream lines(log);
      for (std::string line; std::getline(lines, line);)
        if (line.find("WARNING") != std::string::npos || line.find("ERROR") != std::string::npos) bad.push_back(line);
      EXPECT_EQ(bad, std::vector<std::string>{}) << log;
    }
  }
}

}  // namespace
}  // namespace zom
