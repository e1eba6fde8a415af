// What the request log may show of a path: a route's secret parameters masked, whatever the method.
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
      {"GET", "/workspace/calendar-feed/tok/extra", "/workspace/calendar-feed/tok/extra"},  // no such route
  };
  for (const auto& c : cases) {
    Match m = r.match(c.method, c.path);
    std::string logged = m.kind == Match::Found ? m.route->loggable_path(c.path) : r.loggable_path(c.path);
    EXPECT_EQ(logged, c.logged) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace zom::http
