// Path templates as the router matches them, and what the request log may show of a path: a route's
// secret parameters masked, whatever the method.
#include <gtest/gtest.h>

#include "http/router.h"

namespace zom::http {
namespace {

TEST(RouterLogPath, SecretParametersAreMaskedOnlyOnTheirRoutes) {
  Router inner;
  inner.get("/calendar-feed/{token}", [](Request&) { return Response{}; }).secret_param("token");
  inner.get("/files/{user}/{rest:path}", [](Request&) { return Response{}; }).secret_param("rest");
  inner.get("/lists/{list_id}", [](Request&) { return Response{}; });
  Router r;
  r.include(inner, "/workspace");

  struct Case {
    std::string method, path, logged;
  } cases[] = {
      {"GET", "/workspace/calendar-feed/tok-123", "/workspace/calendar-feed/***"},
      {"POST", "/workspace/calendar-feed/tok-123", "/workspace/calendar-feed/***"},  // 405 all the same
      {"GET", "/workspace/files/u1/a/b.pdf", "/workspace/files/u1/***"},
      {"GET", "/workspace/lists/l-1", "/workspace/lists/l-1"},
      // No route matches, but the path starts like the feed's: the token and what follows stay out.
      {"GET", "/workspace/calendar-feed/tok-123/extra", "/workspace/calendar-feed/***"},
      {"GET", "/workspace/calendar-feed/tok-123/", "/workspace/calendar-feed/***"},
      {"DELETE", "/workspace/calendar-feed/tok-123/a/b", "/workspace/calendar-feed/***"},
      {"GET", "/workspace/calendar-other/x/y", "/workspace/calendar-other/x/y"},
      {"GET", "/workspace/lists/l-1/items", "/workspace/lists/l-1/items"},
  };
  for (const auto& c : cases) {
    Match m = r.match(c.method, c.path);
    std::string logged = m.kind == Match::Found ? m.route->loggable_path(c.path) : r.loggable_path(c.path);
    EXPECT_EQ(logged, c.logged) << c.method << " " << c.path;
  }
}

// A parameter with a literal suffix in one segment ("{user_id}.tgz") takes the text before the
// suffix; a segment without the suffix, or with nothing before it, falls through to later routes.
TEST(RouterMatch, ParameterWithALiteralSuffix) {
  Router r;
  auto tag = [](const char* name) { return [name](Request&) { return Response::text(name); }; };
  r.get("/files/export/{user_id}.tgz", tag("tgz"));
  r.get("/files/export/{user_id}.zip", tag("zip"));
  r.get("/files/export/{user_id}/list/{list_id}/download.tgz", tag("list"));
  r.get("/files/{user_id}/{file_path:path}", tag("serve"));

  struct Case {
    std::string path, route, user_id;
  } cases[] = {
      {"/files/export/u-1.tgz", "tgz", "u-1"},
      {"/files/export/a.b.tgz", "tgz", "a.b"},  // only the last ".tgz" is the suffix
      {"/files/export/u-1.zip", "zip", "u-1"},
      {"/files/export/.tgz", "serve", "export"},  // no value before the suffix
      {"/files/export/u-1.tgz.bak", "serve", "export"},
      {"/files/export/u-1.TGZ", "serve", "export"},  // literal text, case kept
      {"/files/export/u-1/list/l-2/download.tgz", "list", "u-1"},
      {"/files/export/u-1/list/l-2/x.tgz", "serve", "export"},
  };
  for (const auto& c : cases) {
    Match m = r.match("GET", c.path);
    ASSERT_EQ(m.kind, Match::Found) << c.path;
    Request req;
    EXPECT_EQ(m.route->handler(req).body, c.route) << c.path;
    EXPECT_EQ(m.params["user_id"], c.user_id) << c.path;
  }
  EXPECT_EQ(r.match("POST", "/files/export/u-1.tgz").kind, Match::MethodNotAllowed);
  EXPECT_THROW(r.get("/x/{rest:path}.tgz", tag("bad")), std::invalid_argument);

  // A secret parameter with a suffix is masked, the suffix kept.
  Router feeds;
  feeds.get("/feed/{token}.ics", tag("feed")).secret_param("token");
  EXPECT_EQ(feeds.match("GET", "/feed/abc.ics").route->loggable_path("/feed/abc.ics"), "/feed/***.ics");
}

}  // namespace
}  // namespace zom::http
