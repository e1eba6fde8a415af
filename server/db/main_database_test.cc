// The main database holder before and after start-up: db's own "not open" error is answered by the
// request pipeline exactly as an HttpError of the same status would be, also through handlers that
// pass HttpErrors on and turn everything else into a 500.
#include "db/main_database.h"

#include <gtest/gtest.h>

#include "http/app.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::db {
namespace {

using json = nlohmann::ordered_json;

http::Response passing_http_errors_on(const std::function<void()>& work) {
  try {
    work();
  } catch (const http::HttpError&) {
    throw;
  } catch (const std::exception&) {
    throw http::HttpError(500, "Something else went wrong");
  }
  return http::Response::json_body(json{{"ok", true}});
}

TEST(MainDatabase, BeforeStartUpRequireIsAnswered503AndAfterItGivesTheAdapter) {
  MainDatabase database;
  http::App app;
  app.router().get("/direct", [&](http::Request&) {
    database.require();
    return http::Response::json_body(json{{"ok", true}});
  });
  app.router().get("/passed-on", [&](http::Request&) { return passing_http_errors_on([&] { database.require(); }); });

  EXPECT_EQ(database.get(), nullptr);
  EXPECT_THROW(database.require(), DatabaseNotOpen);
  for (const char* path : {"/direct", "/passed-on"}) {
    http::Request req;
    req.method = "GET";
    req.path = path;
    req.client = "127.0.0.1";
    http::Response res = app.handle(req);
    EXPECT_EQ(res.status, 503) << path;
    json body = json::parse(res.body);
    EXPECT_EQ(body["success"], false) << path;
    EXPECT_EQ(body["error"], "Database not initialized") << path;
    EXPECT_EQ(body["status_code"], 503) << path;
    EXPECT_EQ(body["path"], path);
  }

  testing_support::TempDir tmp;
  database.set(create_adapter("sqlite", "sqlite:///" + (tmp / "main.db").string()));
  ASSERT_NE(database.get(), nullptr);
  EXPECT_EQ(database.require(), database.get());
  http::Request req;
  req.method = "GET";
  req.path = "/passed-on";
  req.client = "127.0.0.1";
  EXPECT_EQ(app.handle(req).status, 200);
}

}  // namespace
}  // namespace zom::db
