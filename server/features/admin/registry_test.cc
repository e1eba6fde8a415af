// The administration project registry from outside, on SQLite and on the PostgreSQL and MariaDB
// peers: scopes and storage roots, references between projects, targets and servers, lenient reads
// of stored values, the newest deployments, bad input answered 422, and the normalisation at start-up.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>

#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::admin {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::TempDir;

// A backend on `engine` whose database and storage base outlive it (for a restart).
BackendOptions on_engine(const std::string& engine, const db::testing::FreshDatabase& fresh, const TempDir& state) {
  BackendOptions o;
  // The default storage base lies inside the test's own temporary directory, so a project created
  // without a storage root gets its folder there: slug "shop" leads to storage/shop under state.
  o.env["ZOM_DEFAULT_STORAGE_BASE"] = (state.path() / "storage").string();
  // SQLite needs its file inside state, at the same path uri_of builds. A second backend started
  // with the same state therefore opens the data the first one left behind.
  if (engine == "sqlite") o.env["ZOM_DB_PATH"] = (state.path() / "main.db").string();
  fresh.use_in(o);
  return o;
}

// Has to name the same database as on_engine. The tests use it to open a second connection for
// rows written and read by plain SQL, and with a different database those rows would never reach
// the backend.
std::string uri_of(const std::string& engine, const db::testing::FreshDatabase& fresh, const TempDir& state) {
  return engine == "sqlite" ? "sqlite:///" + (state.path() / "main.db").string() : fresh.uri();
}

// The parameter is the engine name. It goes to FreshDatabase and create_adapter as it stands and
// is compared with "sqlite" to choose between a file and a peer database.
class AdminRegistry : public ::testing::TestWithParam<std::string> {};

// One long story on a single backend: the steps build on each other, so their order matters. The
// servers must exist before "shop" names them, the refusals need those references in place, and
// the later deletions need them gone.
TEST_P(AdminRegistry, ProjectsServersAndTargetsStaySound) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  TempDir state;
  // The backend is declared after the database and the directory, so it is destroyed before them
  // and never outlives the storage it works on.
  Backend b(on_engine(engine, fresh, state));
  auto [admin, admin_id] = testing_support::new_account(b, "root@example.com");

  ASSERT_EQ(admin.post("/admin/servers", {{"slug", "s1"}, {"display_name", "One"}, {"host", "10.0.0.1"}}).status, 201);
  ASSERT_EQ(admin.post("/admin/servers", {{"slug", "s2"}, {"display_name", "Two"}, {"host", "10.0.0.2"}}).status, 201);

  // s1 becomes the primary server and s2 the server of a target. The two DELETE refusals further
  // down rest on exactly these two kinds of reference. "Shared" is an alias that must come back as
  // "zom-managed".
  JsonAnswer shop =
      admin.post("/admin/projects", {{"slug", "shop"},
                                     {"name", "Shop"},
                                     {"database_scope", "Shared"},
                                     {"primary_server_slug", "s1"},
                                     {"targets", {{{"server_slug", "s2"}, {"deploy_path", "/srv/shop/"}}}}});
  ASSERT_EQ(shop.status, 201) << shop.raw;
  EXPECT_EQ(shop.body["data"]["database_scope"], "zom-managed");
  // No storage_root was sent, so the expected value is the storage base plus the slug. Creating
  // the project must also create the directory, not just record its path.
  fs::path storage_root = state.path() / "storage" / "shop";
  EXPECT_EQ(shop.body["data"]["storage_root"], storage_root.string());
  EXPECT_TRUE(fs::is_directory(storage_root));
  ASSERT_EQ(shop.body["data"]["targets"].size(), 1u);
  // A target is sent with a server slug but answered with the server's own data: "s2" comes back
  // carrying the display name "Two".
  EXPECT_EQ(shop.body["data"]["targets"][0]["server"]["display_name"], "Two");

  // One refused request with its exact status and error text. The rows run in order against the
  // state built above, so a new row may rely on "shop", "s1" and "s2" existing and must itself be
  // refused, or it would disturb the rows after it.
  struct Refusal {
    const char* what;
    const char* method;
    const char* path;
    json body;
    int status;
    const char* error;
  } refusals[] = {
      {"internal scope without a workspace folder",
       "POST",
       "/admin/projects",
       {{"slug", "ded"}, {"name", "D"}, {"database_scope", "dedicated"}},
       400,
       "Internal database configuration requires an application workspace folder."},
      {"unknown primary server",
       "POST",
       "/admin/projects",
       {{"slug", "p1"}, {"name", "P"}, {"primary_server_slug", "nope"}},
       400,
       "Server 'nope' not found"},
      {"unknown target servers, sorted",
       "POST",
       "/admin/projects",
       {{"slug", "p2"},
        {"name", "P"},
        {"targets", {{{"server_slug", "zz"}}, {{"server_slug", "s1"}}, {{"server_slug", "aa"}}}}},
       400,
       "Target server(s) not found: aa, zz"},
      {"taken slug",
       "POST",
       "/admin/projects",
       {{"slug", "shop"}, {"name", "Again"}},
       409,
       "Project slug already exists"},
      {"slug of two segments", "POST", "/admin/projects", {{"slug", "a/b"}, {"name", "P"}}, 422, "Validation failed"},
      {"slug climbing out", "POST", "/admin/projects", {{"slug", ".."}, {"name", "P"}}, 422, "Validation failed"},
      {"slug with a control character",
       "POST",
       "/admin/projects",
       {{"slug", "a\tb"}, {"name", "P"}},
       422,
       "Validation failed"},
      {"null name", "PATCH", "/admin/projects/shop", {{"name", nullptr}}, 422, "Validation failed"},
      {"null display name", "PATCH", "/admin/servers/s1", {{"display_name", nullptr}}, 422, "Validation failed"},
      {"null host", "PATCH", "/admin/servers/s1", {{"host", nullptr}}, 422, "Validation failed"},
      {"port 0",
       "POST",
       "/admin/servers",
       {{"slug", "s3"}, {"display_name", "S"}, {"host", "h"}, {"port", 0}},
       422,
       "Validation failed"},
      {"port 65536", "PATCH", "/admin/servers/s1", {{"port", 65536}}, 422, "Validation failed"},
      {"change to an unknown primary server",
       "PATCH",
       "/admin/projects/shop",
       {{"primary_server_slug", "nope"}, {"name", "X"}},
       400,
       "Server 'nope' not found"},
      {"server named by a project", "DELETE", "/admin/servers/s1", nullptr, 400,
       "Server still referenced by project metadata"},
      {"server named by a target", "DELETE", "/admin/servers/s2", nullptr, 400,
       "Server still referenced by project targets"},
  };
  for (const auto& r : refusals) {
    // A null body stands for a request without one, as in the DELETE rows. A field that is null
    // inside an object, such as the name in "null name", is still sent as JSON null.
    JsonAnswer a = admin.call(r.method, r.path, r.body.is_null() ? std::nullopt : std::optional(r.body));
    EXPECT_EQ(a.status, r.status) << r.what << ": " << a.raw;
    EXPECT_EQ(a.error(), r.error) << r.what;
  }
  EXPECT_EQ(admin.get("/admin/projects/ded").status, 404) << "a refused create stores nothing";
  // The refused change to the unknown server "nope" also carried the name "X". Still reading
  // "Shop" shows that the valid part of a refused body is not applied on its own.
  EXPECT_EQ(admin.get("/admin/projects/shop").body["data"]["name"], "Shop") << "a refused change changes nothing";
  // s1 was created without a port, so 22 is the default, and the refused change to 65536 has left
  // it alone.
  EXPECT_EQ(admin.get("/admin/servers/s1").body["data"]["port"], 22);

  // Targets stay unless the body replaces them; an empty list removes them all.
  EXPECT_EQ(admin.patch("/admin/projects/shop", {{"description", "d"}}).body["data"]["targets"].size(), 1u);
  // This also takes away the last reference to s2, which is why the deletion on the next line
  // succeeds although the same request was answered 400 in the table above.
  EXPECT_EQ(admin.patch("/admin/projects/shop", {{"targets", json::array()}}).body["data"]["targets"].size(), 0u);
  EXPECT_EQ(admin.del("/admin/servers/s2").status, 200);

  // An external project keeps its trimmed provider and no storage root; internal clears the provider.
  JsonAnswer ext = admin.post("/admin/projects", {{"slug", "ext"},
                                                  {"name", "Ext"},
                                                  {"database_scope", " EXTERNAL "},
                                                  {"external_database_provider", "  neon  "},
                                                  {"storage_root", "/x"}});
  // The scope was sent as " EXTERNAL ", so creation has to cope with both the spaces and the upper
  // case. The storage root "/x" was sent too, and must be dropped rather than stored.
  ASSERT_EQ(ext.status, 201) << ext.raw;
  EXPECT_EQ(ext.body["data"]["external_database_provider"], "neon");
  EXPECT_EQ(ext.body["data"]["storage_root"], nullptr);
  // The workspace root has to come along with the new scope, since an internal project without one
  // is refused, as the first row of the table shows.
  JsonAnswer internal =
      admin.patch("/admin/projects/ext", {{"database_scope", "internal"}, {"workspace_root", " /srv/ext "}});
  EXPECT_EQ(internal.body["data"]["database_scope"], "internal");
  EXPECT_EQ(internal.body["data"]["workspace_root"], "/srv/ext");
  EXPECT_EQ(internal.body["data"]["external_database_provider"], nullptr);

  // Values written by hand are read leniently; the newest 25 deployments are shown, newest first.
  db::reset_migrations_for_testing();
  // A second connection to the database of the running backend. It can write values the routes
  // would not produce, while the checks still read them through HTTP.
  auto adapter = db::create_adapter(engine, uri_of(engine, fresh, state));
  {
    auto s = adapter->get_session();
    // The tags column gets a JSON string instead of a list, and the detail must turn it into the
    // one-element list ["solo"]. The install commands are a proper JSON list and must come back
    // unchanged.
    s->execute("UPDATE admin_projects SET tags = :t, install_commands = :c WHERE slug = 'shop'",
               {{"t", "\"solo\""}, {"c", "[\"make\", \"make install\"]"}});
    // Thirty deployments on consecutive days: i = 0 is version 1.0 on 1 January and i = 29 is
    // version 1.29 on 30 January. The time text has 26 characters, so it fits the buffer with its
    // terminator.
    for (int i = 0; i < 30; ++i) {
      char started[32];
      std::snprintf(started, sizeof started, "2026-01-%02d 10:00:00.000000", i + 1);
      s->execute(
          "INSERT INTO admin_deployments (id, created_at, updated_at, project_slug, version, status, started_at) "
          "VALUES (:id, :t, :t, 'shop', :v, 'done', :t)",
          {{"id", "dep-" + std::to_string(i)}, {"t", started}, {"v", "1." + std::to_string(i)}});
    }
    // The backend reads over its own connection and sees these rows only once they are committed.
    s->commit();
  }
  json detail = admin.get("/admin/projects/shop").body["data"];
  EXPECT_EQ(detail["tags"], json({"solo"}));
  EXPECT_EQ(detail["install_commands"], json({"make", "make install"}));
  ASSERT_EQ(detail["deployments"].size(), 25u);
  EXPECT_EQ(detail["deployments"][0]["version"], "1.29");
  // The newest 25 of i = 0 to 29 are 29 down to 5, so the last one shown is 1.5. Sorting by
  // version text would give another order, as "1.5" sorts after "1.29" there.
  EXPECT_EQ(detail["deployments"][24]["version"], "1.5");
  EXPECT_EQ(detail["deployments"][0]["started_at"], "2026-01-30T10:00:00.000000");

  EXPECT_EQ(admin.del("/admin/projects/shop").status, 200);
  // Deleting the project must take its deployments along, all 30 and not just the 25 that were
  // shown. The second connection asks the table directly because the project's page is gone.
  EXPECT_TRUE(adapter->execute_query("SELECT id FROM admin_deployments WHERE project_slug = 'shop'").empty());
  json names = json::array();
  // The answer is kept in a variable because the loop walks a reference into its body; a temporary
  // answer could be destroyed before the loop runs. Its raw text also serves the failure message.
  JsonAnswer listed = admin.get("/admin/projects");
  for (const auto& p : listed.body["data"]) names.push_back(p["slug"]);
  EXPECT_EQ(names, json({"ext"})) << listed.raw;
}

// Projects written by SQL with alias scopes, without storage root or with a stray provider are saved
// in their normal form by the next start.
TEST_P(AdminRegistry, StartUpSavesStoredProjectsNormalised) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  TempDir state;
  { Backend first(on_engine(engine, fresh, state)); }
  // The first backend has been started and destroyed by now, so the rows below are written while
  // no server runs, and only the next start can normalise them.
  db::reset_migrations_for_testing();
  auto adapter = db::create_adapter(engine, uri_of(engine, fresh, state));
  {
    auto s = adapter->get_session();
    // The cases: alpha has an alias scope and a provider that does not belong to it, beta an
    // upper-case alias of "internal", gamma an underscore spelling, and delta an external scope
    // whose spaces and provider need trimming. A null provider is stored as SQL NULL.
    struct Row {
      const char* slug;
      const char* scope;
      const char* provider;
    } rows[] = {{"alpha", "Shared", "neon"},
                {"beta", "DEDICATED", nullptr},
                {"gamma", "zom_managed", nullptr},
                {"delta", " External ", " rds "}};
    // storage_root is left out of the insert, so start-up has to fill it in where the scope calls
    // for one. All rows get a workspace root, which the internal scope of beta depends on.
    for (const auto& r : rows)
      s->execute(
          "INSERT INTO admin_projects (id, created_at, updated_at, slug, name, database_scope, "
          "external_database_provider, workspace_root) VALUES (:id, :t, :t, :slug, :slug, :scope, :p, '/srv/w')",
          {{"id", std::string("id-") + r.slug},
           {"t", "2026-01-01 00:00:00.000000"},
           {"slug", r.slug},
           {"scope", r.scope},
           {"p", r.provider ? json(r.provider) : json(nullptr)}});
    s->commit();
  }
  { Backend second(on_engine(engine, fresh, state)); }
  // Reads the columns themselves instead of asking the routes, since a route could normalise while
  // reading and hide that nothing was saved.
  json stored = adapter->execute_query(
      "SELECT slug, database_scope, storage_root, external_database_provider FROM admin_projects ORDER BY slug");
  fs::path base = state.path() / "storage";
  // The rows follow ORDER BY slug, so delta comes before gamma although it was inserted last.
  // Objects of ordered_json also compare by key order, so the keys here follow the columns of the
  // SELECT.
  json want = json::array({
      {{"slug", "alpha"},
       {"database_scope", "zom-managed"},
       {"storage_root", (base / "alpha").string()},
       {"external_database_provider", nullptr}},
      {{"slug", "beta"},
       {"database_scope", "internal"},
       {"storage_root", nullptr},
       {"external_database_provider", nullptr}},
      {{"slug", "delta"},
       {"database_scope", "external"},
       {"storage_root", nullptr},
       {"external_database_provider", "rds"}},
      {{"slug", "gamma"},
       {"database_scope", "zom-managed"},
       {"storage_root", (base / "gamma").string()},
       {"external_database_provider", nullptr}},
  });
  EXPECT_EQ(stored, want);
  EXPECT_TRUE(fs::is_directory(base / "alpha"));
}

// A project that cannot be saved in its normal form stops start-up: the backend never serves with
// registry rows the routes would answer differently from what is stored.
TEST(AdminRegistryStartUp, StopsWhenStoredProjectsCannotBeNormalised) {
  TempDir state;
  db::testing::FreshDatabase unused("sqlite");
  { Backend first(on_engine("sqlite", unused, state)); }
  // The first backend has created the table, so the row can go in directly. "Shared" needs
  // rewriting, and the trigger aborts any UPDATE of the table, so reading the project works but
  // saving its normal form fails.
  testing_support::run_sqlite(state.path() / "main.db",
                              "INSERT INTO admin_projects (id, created_at, updated_at, slug, name, database_scope) "
                              "VALUES ('p1', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'alpha', 'A', 'Shared');"
                              "CREATE TRIGGER refuse_update BEFORE UPDATE ON admin_projects "
                              "BEGIN SELECT RAISE(ABORT, 'refused by test'); END;");
  BackendOptions o = on_engine("sqlite", unused, state);
  // This backend is meant never to become ready, so the test must not wait for that; it waits for
  // the process to exit instead.
  o.wait_ready = false;
  Backend second(o);
  // Start-up has to end by itself within 20 seconds with exit code 1. The log then has to give the
  // reason and must not contain the serving message, which shows that the failure came before any
  // request could be answered.
  EXPECT_EQ(second.process().wait(std::chrono::seconds(20)), 1) << second.log();
  EXPECT_NE(second.log().find("Administration projects could not be normalised"), std::string::npos) << second.log();
  EXPECT_EQ(second.log().find("Serving on"), std::string::npos);
}

// The engine name becomes the suffix of the test name, so a failure shows which database it
// belongs to. GoogleTest allows only letters, digits and underscores there, which a new engine
// name must respect.
INSTANTIATE_TEST_SUITE_P(Engines, AdminRegistry, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zom::admin
