// The two statement routes against the built backend: a dry run answers its route's fixed body and
// touches nothing; a real one goes to its own runner (reads through /query, writes through /execute)
// and is logged under its route's word.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::agent_sql {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;

TEST(AgentStatementRoutes, DryRunsAnswerTheirRoutesBodyAndRealRunsTheirOwnRunner) {
  Backend b;
  auto [admin, key] = testing_support::new_account(b, "sql@example.com");
  const std::string insert = "INSERT INTO settings (id, key, value) VALUES (:id, :k, :v)";
  const json row = {{"id", "s-dry"}, {"k", "dry"}, {"v", "1"}};
  auto count = [&] {
    return admin.post("/agents/query", {{"query", "SELECT COUNT(*) AS n FROM settings WHERE key = 'dry'"}})
        .body["data"][0]["n"];
  };

  struct Case {
    const char* path;
    json body;
    json answer;
  };
  const Case dry[] = {
      {"/agents/query",
       {{"query", insert}, {"params", row}, {"dry_run", true}},
       {{"success", true},
        {"data", nullptr},
        {"message", "Query validated successfully (dry run)"},
        {"execution_time", 0.001}}},
      {"/agents/execute",
       {{"action", insert}, {"table", "settings"}, {"data", row}, {"dry_run", true}},
       {{"success", true},
        {"message", "Action validated successfully (dry run)"},
        {"affected_rows", nullptr},
        {"execution_time", 0.001}}},
  };
  for (const auto& c : dry) {
    auto a = admin.post(c.path, c.body);
    EXPECT_EQ(a.status, 200) << c.path << " " << a.raw;
    EXPECT_EQ(a.body, c.answer) << c.path;
  }
  EXPECT_EQ(count(), 0) << "a dry run writes nothing";

  // The read route refuses the write; the write route runs it with the body's data.
  auto read = admin.post("/agents/query", {{"query", insert}, {"params", row}});
  EXPECT_EQ(read.body["success"], false) << read.raw;
  EXPECT_EQ(count(), 0);
  auto wrote = admin.post("/agents/execute", {{"action", insert}, {"table", "settings"}, {"data", row}});
  EXPECT_EQ(wrote.body["success"], true) << wrote.raw;
  EXPECT_EQ(count(), 1);

  for (const char* line : {"executing query: INSERT INTO settings", "executing action: INSERT INTO settings"})
    EXPECT_TRUE(testing_support::wait_until([&] { return b.log().find(line) != std::string::npos; })) << line << "\n"
                                                                                                      << b.log();
}

}  // namespace
}  // namespace zom::agent_sql
