// Path templates as the router matches them, and what the request log may show of a path: a route's
// secret parameters masked, whatever the method.
#include <gtest/gtest.h>

#include <span>

#include "http/router.h"

namespace zom::http {
namespace {

// A handler that answers with its route's name, so a test sees which route a match took.
Handler tag(const char* name) {
  return [name](Request&) { return Response::text(name); };
}

// One request and the route it should reach ("" where no route answers, as with 405).
struct RouteCase {
  std::string method, path, route;
  Match::Kind kind;
};

void expect_routes(const Router& r, std::span<const RouteCase> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Match m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, c.kind);
    if (m.kind != Match::Found) continue;
    Request req;
    EXPECT_EQ(m.route->handler(req).body, c.route);
  }
}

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

// The first route of the table that matches wins, whether its first segment is literal text or a
// parameter, whichever way it entered the table (added, put in front, included under a prefix).
TEST(RouterMatch, FirstMatchInTableOrderAcrossLiteralAndParameterRoutes) {
  Router inner;
  inner.get("/", tag("inner-root"));
  inner.get("/{id}", tag("inner-id"));
  Router r;
  r.get("/", tag("root"));
  r.get("/users/{id}", tag("user"));
  r.get("/users/me", tag("me"));  // shadowed: the parameter route comes first
  r.get("/{section}/about", tag("about"));
  r.get("/docs/about", tag("docs-about"));  // shadowed by "/{section}/about"
  r.post("/docs/{page}", tag("docs-post"));
  r.get("/{rest:path}", tag("catch-all"));
  r.add_first("GET", "/users/admin", tag("admin"));
  r.include(inner, "/inner");  // after the catch-all: never reached for GET

  const RouteCase cases[] = {
      {"GET", "/", "root", Match::Found},
      {"GET", "/users/7", "user", Match::Found},
      {"GET", "/users/me", "user", Match::Found},
      {"GET", "/users/admin", "admin", Match::Found},
      {"HEAD", "/users/admin", "admin", Match::Found},
      {"GET", "/docs/about", "about", Match::Found},
      {"GET", "/docs/other", "catch-all", Match::Found},
      {"POST", "/docs/x", "docs-post", Match::Found},
      {"POST", "/inner", "", Match::MethodNotAllowed},
      {"DELETE", "/users/7", "", Match::MethodNotAllowed},
      {"GET", "/inner/5", "catch-all", Match::Found},
  };
  expect_routes(r, cases);
  EXPECT_EQ(r.match("GET", "/users/7").params.at("id"), "7");
  EXPECT_EQ(r.routes().front()->path, "/users/admin");

  Router small;
  small.get("/a/{x}", tag("a"));
  small.post("/b", tag("b"));
  EXPECT_EQ(small.match("GET", "/b").kind, Match::MethodNotAllowed);
  EXPECT_EQ(small.match("GET", "/").kind, Match::NotFound);
  EXPECT_EQ(small.match("GET", "/c/1").kind, Match::NotFound);
  EXPECT_EQ(small.match("GET", "/a/1/2").kind, Match::NotFound);
}

// A parameter route that excludes fixed values leaves them to a later route, for every method, and its
// other values stay first-match.
TEST(RouterMatch, ExcludedParameterValuesReachLaterRoutes) {
  Router r;
  r.get("/kb/search", tag("search"));
  r.get("/kb/{id}", tag("entry")).excluding("id", {"search", "data-location", "capture-candidates"});
  r.put("/kb/{id}", tag("put")).excluding("id", {"capture-candidates"});
  r.del("/kb/{id:path}", tag("del")).excluding("id", {"capture-candidates"});
  r.get("/kb/capture-candidates", tag("candidates"));  // added later, as a later module would

  const RouteCase cases[] = {
      {"GET", "/kb/search", "search", Match::Found},
      {"GET", "/kb/capture-candidates", "candidates", Match::Found},
      {"GET", "/kb/data-location", "", Match::MethodNotAllowed},  // DELETE /kb/{id:path} takes it
      {"GET", "/kb/x", "entry", Match::Found},
      {"PUT", "/kb/x", "put", Match::Found},
      {"PUT", "/kb/capture-candidates", "", Match::MethodNotAllowed},
      {"GET", "/kb/searching", "entry", Match::Found},
      {"DELETE", "/kb/a/b", "del", Match::Found},
      {"DELETE", "/kb/capture-candidates", "", Match::MethodNotAllowed},
  };
  expect_routes(r, cases);
}

}  // namespace
}  // namespace zom::http
