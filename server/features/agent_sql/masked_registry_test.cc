// The raw read route on every engine (SQLite and the PostgreSQL and MariaDB peers), in self-host mode:
// an administrator reads the administration registry with its credentials masked, not around the
// masking (a qualified name, SQL built from text), and the masking never reaches the registry's own
// routes or the stored rows; a member's read of the registry answers as the /admin routes do.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::agent_sql {
namespace {

using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;

constexpr const char* kDbPassword = "Db-Pass-91ac";
constexpr const char* kSmtpPassword = "Smtp-Pass-77e0";

std::string replaced(std::string text, const std::string& what, const std::string& with) {
  for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + with.size()))
    text.replace(p, what.size(), with);
  return text;
}

class MaskedRegistryOnEngines : public ::testing::TestWithParam<std::string> {};

TEST_P(MaskedRegistryOnEngines, AdministratorsReadSecretsMaskedMembersAreRefused) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  BackendOptions o;
  o.config_yaml = testing_support::TestConfig{.roles = {testing_support::kAdminRole, testing_support::kTechnicianRole,
                                                        testing_support::kAgentRole}}
                      .yaml();
  o.env["TESSARYN_MODE"] = "self-host";
  fresh.use_in(o);
  Backend b(o);
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");
  // A member: a sign-up approved in the database (self-host mode).
  JsonCaller anonymous{&b};
  ASSERT_EQ(anonymous.post("/auth/signup", {{"email", "m@example.com"}, {"password", "m-pass-5512"}}).status, 200);
  db::reset_migrations_for_testing();
  const std::string db_uri =
      engine == "sqlite" ? "sqlite:///" + (b.dir() / "data" / "tessaryn.db").string() : fresh.uri();
  auto adapter = db::create_adapter(engine, db_uri);
  {
    auto session = adapter->get_session();
    session->execute("UPDATE users SET signup_approved = TRUE WHERE email = 'm@example.com'");
    session->commit();
  }
  JsonAnswer signed_in = anonymous.post("/auth/login", {{"identifier", "m@example.com"}, {"password", "m-pass-5512"}});
  ASSERT_EQ(signed_in.status, 200) << signed_in.raw;
  JsonCaller member{&b, signed_in.body["access_token"]};

  const std::string uri = std::string("postgresql://appuser:") + kDbPassword + "@db.internal/app";
  ASSERT_EQ(admin
                .post("/admin/servers",
                      {{"slug", "srv"}, {"display_name", "Srv"}, {"host", "db.internal"}, {"ssh_user", "deploy"}})
                .status,
            201);
  JsonAnswer made = admin.post("/admin/projects", {{"slug", "app"},
                                                   {"name", "App"},
                                                   {"database_scope", "external"},
                                                   {"backend_database_uri", uri},
                                                   {"targets",
                                                    {{{"server_slug", "srv"},
                                                      {"deploy_path", "/srv/app/"},
                                                      {"env_overrides", {{"SMTP_PASSWORD", kSmtpPassword}}}}}}});
  ASSERT_EQ(made.status, 201) << made.raw;

  auto query = [&](const JsonCaller& who, const std::string& sql) {
    return who.post("/agents/query", {{"query", sql}});
  };
  auto rows = [&](const std::string& sql) {
    JsonAnswer a = query(admin, sql);
    EXPECT_EQ(a.body["success"], true) << sql << " " << a.raw;
    return a.body["data"];
  };
  auto text_of = [](const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); };

  for (int round = 0; round < 3; ++round) {  // the masking of one read never reaches the next
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_EQ(rows("SELECT backend_database_uri AS u FROM admin_projects").at(0)["u"],
              "postgresql://appuser:***@db.internal/app");
    json overrides = json::parse(text_of(rows("SELECT env_overrides AS e FROM admin_project_targets").at(0)["e"]));
    EXPECT_EQ(overrides, json({{"SMTP_PASSWORD", "***"}}));
    std::string joined =
        rows("SELECT * FROM admin_projects p JOIN admin_project_targets t ON t.project_slug = p.slug").dump();
    EXPECT_NE(joined.find("db.internal/app"), std::string::npos) << joined;
    for (const char* secret : {kDbPassword, kSmtpPassword}) EXPECT_EQ(joined.find(secret), std::string::npos);
    EXPECT_EQ(rows("SELECT host, ssh_user FROM admin_servers").at(0),
              json({{"host", "db.internal"}, {"ssh_user", "deploy"}}))
        << "what is no secret reads as stored";
    EXPECT_EQ(rows("SELECT COUNT(*) AS n FROM admin_deployments").at(0)["n"], 0);

    // The registry's own routes, on the same connections, still answer the stored values.
    JsonAnswer project = admin.get("/admin/projects/app");
    ASSERT_EQ(project.status, 200) << project.raw;
    EXPECT_EQ(project.body["data"]["backend_database_uri"], uri);
  }

  // Around the masking: the stored table under its qualified name (SQLite main, PostgreSQL public, the
  // MariaDB database's own name, which its temporary copy hides too), and SQL built from text.
  const std::string schema = engine == "sqlite"       ? "main"
                             : engine == "postgresql" ? "public"
                                                      : fresh.uri().substr(fresh.uri().rfind('/') + 1);
  const char* around[] = {
      "SELECT backend_database_uri FROM {s}.admin_projects",
      "SELECT backend_database_uri FROM \"{s}\" . \"admin_projects\"",
      "SELECT backend_database_uri FROM {s}./**/admin_projects",
      "SELECT (SELECT backend_database_uri FROM {s}.admin_projects) AS u",
      "WITH x AS (SELECT * FROM {s}.admin_project_targets) SELECT env_overrides FROM x",
      "SELECT * FROM query_to_xml('select * from {s}.admin_' || 'projects', true, false, '') AS x",
  };
  for (const char* text : around) {
    std::string sql = replaced(text, "{s}", schema);
    if (engine == "mysql") sql = replaced(sql, "\"", "`");
    JsonAnswer a = query(admin, sql);
    for (const char* secret : {kDbPassword, kSmtpPassword})
      EXPECT_EQ(a.raw.find(secret), std::string::npos) << sql << " " << a.raw;
    if (engine != "mysql") {
      EXPECT_EQ(a.body["success"], false) << sql << " " << a.raw;
    }
  }

  // The planner statistics keep stored values (bounds, common values): not read around the masking.
  if (engine != "sqlite") {
    for (const char* slug : {"app2", "app3"}) {
      JsonAnswer more = admin.post(
          "/admin/projects",
          {{"slug", slug}, {"name", slug}, {"database_scope", "external"}, {"backend_database_uri", uri + slug}});
      ASSERT_EQ(more.status, 201) << more.raw;
    }
    if (engine == "postgresql") {
      auto session = adapter->get_session();
      session->execute("ANALYZE admin_projects");
      session->commit();
    } else {
      adapter->execute_query("ANALYZE TABLE admin_projects PERSISTENT FOR ALL");
    }
    const std::string stats =
        engine == "postgresql"
            ? "SELECT histogram_bounds::text AS h, most_common_vals::text AS m FROM pg_stats WHERE tablename = "
              "'admin_projects' AND attname = 'backend_database_uri'"
            : "SELECT min_value, max_value FROM mysql.column_stats WHERE table_name = 'admin_projects'";
    JsonAnswer a = query(admin, stats);
    EXPECT_EQ(a.raw.find(kDbPassword), std::string::npos) << a.raw;
    EXPECT_EQ(a.body["success"], false) << a.raw;
    // A member's read of them, the table named by a pattern, answers as the registry's routes.
    const std::string by_pattern = engine == "postgresql"
                                       ? "SELECT histogram_bounds::text AS h FROM pg_stats WHERE tablename LIKE 'adm%'"
                                       : "SELECT min_value FROM mysql.column_stats WHERE table_name LIKE 'adm%'";
    JsonAnswer m = query(member, by_pattern);
    EXPECT_EQ(m.status, 403) << m.raw;
    EXPECT_EQ(m.raw.find(kDbPassword), std::string::npos) << m.raw;
  }

  // The stored rows keep their secrets.
  EXPECT_EQ(adapter->execute_query("SELECT backend_database_uri AS u FROM admin_projects ORDER BY slug").at(0)["u"],
            uri);
  std::string stored = adapter->execute_query("SELECT env_overrides AS e FROM admin_project_targets").dump();
  EXPECT_NE(stored.find(kSmtpPassword), std::string::npos) << stored;

  // A member reads no part of the registry (403, as its routes answer).
  JsonAnswer route = member.get("/admin/projects");
  ASSERT_EQ(route.status, 403) << route.raw;
  for (const char* sql : {"SELECT slug, backend_database_uri FROM admin_projects", "SELECT host FROM admin_servers",
                          "SELECT env_overrides FROM admin_project_targets", "SELECT * FROM admin_deployments"}) {
    JsonAnswer a = query(member, sql);
    EXPECT_EQ(a.status, route.status) << sql << " " << a.raw;
    EXPECT_EQ(a.raw.find("db.internal"), std::string::npos) << sql;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, MaskedRegistryOnEngines, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zom::agent_sql
