// The administration projects and servers between organisations (self-host, in process): each
// organisation's administrator reads, changes and deletes its own records only, another
// organisation's slug is an unknown slug, slugs are unique per organisation (a slug another
// organisation holds tells nothing), and an administrator without an organisation owns nothing.
#include <gtest/gtest.h>

#include "db/tables.h"
#include "services/org_module_testing.h"
#include "support/testing.h"

namespace zom::admin {
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using module_testing::Answer;

class AdminRegistryBetweenOrganisations : public module_testing::OrgModuleTest {
 protected:
  AdminRegistryBetweenOrganisations()
      : OrgModuleTest([](Environment& env, const fs::path&) { env.mode = "self-host"; }) {}

  void SetUp() override {
    mount(module(), "admin-organisations-test-secret-0123456789");
    auto session = adapter->get_session();
    db::insert_row(*session, db::Dialect::kSqlite, "users",
                   {{"id", nemo}, {"username", "nemo"}, {"hashed_password", "x"}});
    session->commit();
    a = admin_token(alice);
    b = admin_token(bob);
  }

  // A's server "web" and project "shop" on it (primary and target).
  void make_records_of_a() {
    ASSERT_EQ(
        call("POST", "/admin/servers", json{{"slug", "web"}, {"display_name", "A's web"}, {"host", "10.0.0.1"}}, a)
            .status,
        201);
    Answer shop = call("POST", "/admin/projects",
                       json{{"slug", "shop"},
                            {"name", "A's shop"},
                            {"primary_server_slug", "web"},
                            {"targets", {{{"server_slug", "web"}, {"deploy_path", "/srv/shop"}}}}},
                       a);
    ASSERT_EQ(shop.status, 201) << shop.body.dump();
    a_shop = shop.body["data"];
  }

  // The answer without what tells one call from another (the error body's time and path).
  static json told(const Answer& x) {
    json out = {{"status", x.status}};
    if (x.body.is_object()) out["error"] = x.body.value("error", "");
    return out;
  }

  const std::string nemo = "eeeeeeee-0000-0000-0000-000000000005";  // an administrator without an organisation
  std::string a, b;
  json a_shop;
};

TEST_F(AdminRegistryBetweenOrganisations, AnotherOrganisationsSlugIsAnUnknownSlug) {
  make_records_of_a();
  EXPECT_EQ(a_shop["slug"], "shop");
  EXPECT_EQ(a_shop["primary_server_slug"], "web");
  EXPECT_EQ(a_shop["targets"][0]["server_slug"], "web");
  EXPECT_EQ(a_shop["targets"][0]["server"]["display_name"], "A's web");

  for (const auto& [who, tok] : {std::pair{"B's administrator", b}, std::pair{"nemo", admin_token(nemo)}}) {
    EXPECT_EQ(call("GET", "/admin/projects", std::nullopt, tok).body["data"], json::array()) << who;
    EXPECT_EQ(call("GET", "/admin/servers", std::nullopt, tok).body["data"], json::array()) << who;
    struct Case {
      const char* method;
      std::string path;  // "{p}": a project slug, "{s}": a server slug
      std::optional<json> body;
    };
    const std::vector<Case> cases = {
        {"GET", "/admin/projects/{p}", std::nullopt},
        {"GET", "/admin/projects/{p}/env-drift", std::nullopt},
        {"PATCH", "/admin/projects/{p}", json{{"name", "defaced"}}},
        {"DELETE", "/admin/projects/{p}", std::nullopt},
        {"GET", "/admin/servers/{s}", std::nullopt},
        {"PATCH", "/admin/servers/{s}", json{{"host", "10.6.6.6"}}},
        {"DELETE", "/admin/servers/{s}", std::nullopt},
    };
    for (const auto& c : cases) {
      auto at = [&](const std::string& project, const std::string& server) {
        std::string p = c.path;
        if (auto i = p.find("{p}"); i != std::string::npos) p.replace(i, 3, project);
        if (auto i = p.find("{s}"); i != std::string::npos) p.replace(i, 3, server);
        return p;
      };
      Answer on_a = call(c.method, at("shop", "web"), c.body, tok);
      Answer unknown = call(c.method, at("nope", "nowhere"), c.body, tok);
      EXPECT_EQ(on_a.status, 404) << who << " " << c.method << " " << c.path << ": " << on_a.body.dump();
      EXPECT_EQ(told(on_a), told(unknown)) << who << " " << c.method << " " << c.path;
    }
    // A's server named in a body is an unknown server.
    Answer with_a_server =
        call("POST", "/admin/projects", json{{"slug", "p2"}, {"name", "P"}, {"primary_server_slug", "web"}}, tok);
    Answer with_none =
        call("POST", "/admin/projects", json{{"slug", "p2"}, {"name", "P"}, {"primary_server_slug", "nope"}}, tok);
    EXPECT_NE(with_a_server.status / 100, 2) << who;
    EXPECT_EQ(with_a_server.status, with_none.status) << who;
    std::string expected = with_none.body.value("error", "");
    if (auto i = expected.find("'nope'"); i != std::string::npos) expected.replace(i, 6, "'web'");
    EXPECT_EQ(with_a_server.body.value("error", ""), expected) << who;
  }
  // A's records are as they were.
  Answer back = call("GET", "/admin/projects/shop", std::nullopt, a);
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body["data"], a_shop);
  EXPECT_EQ(call("GET", "/admin/servers/web", std::nullopt, a).body["data"]["host"], "10.0.0.1");
}

TEST_F(AdminRegistryBetweenOrganisations, SlugsAreUniquePerOrganisationAndATakenOneTellsNothing) {
  make_records_of_a();
  // B makes a server and a project of the same slugs: its own, told nothing of A's.
  Answer web =
      call("POST", "/admin/servers", json{{"slug", "web"}, {"display_name", "B's web"}, {"host", "10.0.0.2"}}, b);
  ASSERT_EQ(web.status, 201) << web.body.dump();
  EXPECT_EQ(web.body["data"]["slug"], "web");
  Answer shop = call("POST", "/admin/projects",
                     json{{"slug", "shop"},
                          {"name", "B's shop"},
                          {"primary_server_slug", "web"},
                          {"targets", {{{"server_slug", "web"}}}}},
                     b);
  ASSERT_EQ(shop.status, 201) << shop.body.dump();
  EXPECT_EQ(shop.body["data"]["slug"], "shop");
  EXPECT_EQ(shop.body["data"]["targets"][0]["server"]["display_name"], "B's web");
  EXPECT_EQ(shop.body.dump().find("A's"), std::string::npos) << shop.body.dump();
  // Their files apart: each organisation's default storage root is its own.
  std::string a_root = a_shop["storage_root"], b_root = shop.body["data"]["storage_root"];
  EXPECT_NE(a_root, b_root);
  EXPECT_TRUE(fs::is_directory(a_root));
  EXPECT_TRUE(fs::is_directory(b_root));
  EXPECT_EQ(fs::path(b_root).parent_path().parent_path(), fs::path(a_root).parent_path().parent_path());

  // Within one organisation a slug is still taken.
  EXPECT_EQ(told(call("POST", "/admin/projects", json{{"slug", "shop"}, {"name", "again"}}, b)),
            (json{{"status", 409}, {"error", "Project slug already exists"}}));
  EXPECT_EQ(told(call("POST", "/admin/servers", json{{"slug", "web"}, {"display_name", "again"}, {"host", "h"}}, b)),
            (json{{"status", 409}, {"error", "Server slug already exists"}}));

  // Each reads and changes its own; B's server is referenced by B's project only.
  Answer lists = call("GET", "/admin/projects", std::nullopt, b);
  ASSERT_EQ(lists.body["data"].size(), 1u);
  EXPECT_EQ(lists.body["data"][0]["name"], "B's shop");
  EXPECT_EQ(call("PATCH", "/admin/projects/shop", json{{"name", "B's shop 2"}}, b).status, 200);
  EXPECT_EQ(call("DELETE", "/admin/servers/web", std::nullopt, b).body.value("error", ""),
            "Server still referenced by project metadata");
  EXPECT_EQ(call("DELETE", "/admin/projects/shop", std::nullopt, b).status, 200);
  EXPECT_EQ(call("DELETE", "/admin/servers/web", std::nullopt, b).status, 200);

  Answer back = call("GET", "/admin/projects/shop", std::nullopt, a);
  ASSERT_EQ(back.status, 200);
  EXPECT_EQ(back.body["data"], a_shop);
  EXPECT_EQ(call("GET", "/admin/servers/web", std::nullopt, a).body["data"]["display_name"], "A's web");
  EXPECT_EQ(call("DELETE", "/admin/servers/web", std::nullopt, a).body.value("error", ""),
            "Server still referenced by project metadata");
}

TEST_F(AdminRegistryBetweenOrganisations, AnAdministratorWithoutAnOrganisationCreatesNothing) {
  const std::string nemo_token = admin_token(nemo);
  for (const auto& [path, body] :
       {std::pair{"/admin/projects", json{{"slug", "mine"}, {"name", "Mine"}}},
        std::pair{"/admin/servers", json{{"slug", "mine"}, {"display_name", "Mine"}, {"host", "h"}}}}) {
    EXPECT_EQ(told(call("POST", path, body, nemo_token)),
              (json{{"status", 401}, {"error", "Could not resolve organization membership"}}))
        << path;
  }
  auto session = adapter->get_read_session();
  EXPECT_TRUE(session->query("SELECT id FROM admin_projects").empty());
  EXPECT_TRUE(session->query("SELECT id FROM admin_servers").empty());
}

}  // namespace
}  // namespace zom::admin
