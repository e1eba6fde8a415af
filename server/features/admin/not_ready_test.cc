// Before start-up has opened the main database, the administration routes answer 503 "Admin
// services not ready" (after the administrator guard); only the performance help answers.
#include <gtest/gtest.h>

#include "auth/auth_manager.h"
#include "http/app.h"
#include "http/request_testing.h"
#include "services/feature_module.h"
#include "support/testing.h"

namespace zom {
namespace admin {
// Both modules export a function of the same name, told apart by its namespace; the declarations
// here let the test mount them directly.
FeatureModule module();
}
namespace admin_files {
FeatureModule module();
}

namespace {

using json = nlohmann::ordered_json;

// Builds the app with an auth manager but no database, mounts both modules on it and sends each
// request with a valid administrator's token. The guard lets the requests through, so a 503 comes
// from behind it.
TEST(AdminNotReady, EveryRouteButThePerformanceHelpWaitsForTheDatabase) {
  testing_support::TempDir tmp;
  // The role in the token needs an entry here that grants can_manage_users.
  json cfg = {{"auth", {{"secret_key", "admin-not-ready-secret-0123456789"}, {"algorithm", "HS256"}}},
              {"roles", {{"admin", {{"can_manage_users", true}}}}}};
  Services services{json::object()};
  // Without an auth manager no token could be made or checked, and the answers would say nothing
  // about the database.
  services.auth_manager.set(std::make_unique<auth::AuthManager>(cfg, tmp / "auth_secret.key"));
  http::App app;
  app.set_access_guard(services.auth.access_guard());
  // The file routes live under /admin/projects as well, so both modules are mounted in one router
  // and tried together.
  for (const FeatureModule& m : {admin::module(), admin_files::module()}) {
    http::Router routes;
    m.add_routes(routes, services);
    app.router().include(routes, m.prefix);
  }
  // Signed by the same manager that the guard uses, so the signature holds.
  std::string token = services.auth_manager.get().create_access_token(
      json{{"sub", "root"}, {"user_id", "aaaaaaaa-0000-0000-0000-000000000001"}, {"role", "admin"}});
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    http::Request r = http::test_request(method, path, body);
    r.headers.emplace_back("Authorization", "Bearer " + token);
    return app.handle(r);
  };

  struct Case {
    const char* method;
    const char* path;
    const char* body;
  } cases[] = {
      {"GET", "/admin/users", ""},
      {"POST", "/admin/users", R"({"username":"abc","password":"secret1"})"},
      {"PATCH", "/admin/users/abc", R"({"role":"owner"})"},
      {"DELETE", "/admin/users/abc", ""},
      {"POST", "/admin/users/abc/repair-metadata", ""},
      {"POST", "/admin/bootstrap/make-current-admin", ""},
      {"GET", "/admin/projects", ""},
      {"GET", "/admin/servers/s1", ""},
      {"GET", "/admin/projects/shop/env-drift", ""},
      {"POST", "/admin/system/reset-namespace", R"({"namespace":"x","confirm":true})"},
      {"GET", "/admin/metrics/summary", ""},
      {"GET", "/admin/audit/export", ""},
      {"GET", "/admin/projects/shop/files/tree", ""},
      {"GET", "/admin/projects/shop/files/a.txt", ""},
  };
  // Status and text are both compared, so a 503 given for another reason would fail.
  for (const auto& c : cases) {
    http::Response res = call(c.method, c.path, c.body);
    EXPECT_EQ(res.status, 503) << c.method << " " << c.path << ": " << res.body;
    EXPECT_EQ(json::parse(res.body).value("error", ""), "Admin services not ready") << c.path;
  }
  // The one path here that must answer without a database.
  EXPECT_EQ(call("GET", "/admin/users/abc/performance-report").status, 200);
}

}  // namespace
}  // namespace zom
