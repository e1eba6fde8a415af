#include "http/app.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <optional>
#include <sstream>

#include "base/local_time.h"
#include "base/log_capture_testing.h"
#include "http/http_error.h"
#include "http/openapi.h"
#include "http/request_testing.h"

namespace zom::http {
namespace {

Request make(const std::string& method, const std::string& path, std::string body = "") {
  return test_request(method, path, std::move(body));
}

json parse(const Response& r) { return json::parse(r.body); }

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = make_schema("Item", {str_field("name").required().min_len(1), int_field("count").min(0).def(1),
                                       arr_field("tags").items(FieldType::String)});
    app.router()
        .get("/items",
             [](Request& r) {
               auto q = r.valid_query();
               return Response::json_body(json{{"limit", q["limit"]}});
             })
        .query({int_field("limit").min(1).max(100).def(10)});
    app.router().post("/items", [](Request& r) { return Response::json_body(r.valid_body(), 201); }).body(schema);
    app.router().get("/items/{id}", [](Request& r) { return Response::json_body(json{{"id", r.param("id")}}); });
    app.router().get("/first/{x}", [](Request&) { return Response::text("first"); });
    app.router().get("/first/fixed", [](Request&) { return Response::text("second"); });
    app.router().get("/missing", [](Request&) -> Response { throw HttpError(404, "Not found"); });
    app.router().get("/structured", [](Request&) -> Response { throw HttpError(409, json{{"code", "busy"}}); });
    app.router().get("/boom", [](Request&) -> Response {
      throw std::runtime_error("connect failed for postgresql://admin:hunter2@db/x");
    });
    Router sub;
    sub.get("/status", [](Request&) { return Response::text("sub"); });
    sub.get("/", [](Request&) { return Response::text("sub-root"); });
    app.router().include(sub, "/api/sub");
  }
  App app;
};

TEST_F(AppTest, UnknownPathAndMethodAnswerPlainDetail) {
  auto r = make("GET", "/nope");
  auto res = app.handle(r);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, R"({"detail":"Not Found"})");
  auto d = make("DELETE", "/items");
  res = app.handle(d);
  EXPECT_EQ(res.status, 405);
  EXPECT_EQ(res.body, R"({"detail":"Method Not Allowed"})");
}

TEST_F(AppTest, FirstRegisteredRouteWinsAndPrefixMountsWork) {
  auto r = make("GET", "/first/fixed");
  EXPECT_EQ(app.handle(r).body, "first");
  auto s = make("GET", "/api/sub/status");
  EXPECT_EQ(app.handle(s).body, "sub");
  auto root = make("GET", "/api/sub");
  EXPECT_EQ(app.handle(root).body, "sub-root");
  auto p = make("GET", "/items/42");
  EXPECT_EQ(parse(app.handle(p))["id"], "42");
  auto head = make("HEAD", "/items/7");
  EXPECT_EQ(app.handle(head).status, 200);
}

TEST_F(AppTest, HttpErrorGivesErrorBodyInKeyOrder) {
  auto r = make("GET", "/missing");
  r.query_string = "a=b";
  auto res = app.handle(r);
  EXPECT_EQ(res.status, 404);
  auto body = parse(res);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"success", "error", "status_code", "timestamp", "path"}));
  EXPECT_EQ(body["success"], false);
  EXPECT_EQ(body["error"], "Not found");
  EXPECT_EQ(body["path"], "/missing");
  auto s = make("GET", "/structured");
  EXPECT_EQ(parse(app.handle(s))["error"]["code"], "busy");
}

TEST_F(AppTest, UnexpectedErrorIs500WithoutItsText) {
  auto r = make("GET", "/boom");
  auto res = app.handle(r);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(parse(res)["error"], "Internal server error");
  EXPECT_EQ(res.body.find("hunter2"), std::string::npos);
}

struct ValidationCase {
  std::string body;
  std::string field;
};

TEST_F(AppTest, BodyValidationNamesTheField) {
  const ValidationCase cases[] = {
      {R"({"count":2})", "name"},
      {R"({"name":""})", "name"},
      {R"({"name":5})", "name"},
      {R"({"name":"a","count":-1})", "count"},
      {R"({"name":"a","tags":["x",3]})", "tags.1"},
      {R"(not json)", "body"},
      {R"([1,2])", "body"},
      // Numbers the parser cannot hold, and text the parser throws other errors for.
      {R"({"name":"a","count":1e400})", "body"},
      {R"({"x":-1e400})", "body"},
      {"{\"name\":\"\xff\"}", "body"},
      {R"({"name":"\ud800"})", "body"},
  };
  for (const auto& c : cases) {
    auto r = make("POST", "/items", c.body);
    auto res = app.handle(r);
    ASSERT_EQ(res.status, 422) << c.body;
    auto body = parse(res);
    EXPECT_EQ(body["error"], "Validation failed");
    ASSERT_TRUE(body["details"]["field_errors"].contains(c.field)) << c.body << " -> " << res.body;
    EXPECT_EQ(body["details"]["field_errors"][c.field].size(), 1u);
  }
  auto ok = make("POST", "/items", R"({"name":"a"})");
  auto res = app.handle(ok);
  EXPECT_EQ(res.status, 201);
  EXPECT_EQ(parse(res)["count"], 1);  // default filled in
}

TEST_F(AppTest, QueryValidationUsesQueryPrefix) {
  for (const char* q : {"0", "101", "abc"}) {
    auto r = make("GET", "/items");
    r.query.emplace("limit", q);
    auto res = app.handle(r);
    ASSERT_EQ(res.status, 422) << q;
    EXPECT_TRUE(parse(res)["details"]["field_errors"].contains("query.limit"));
  }
  auto r = make("GET", "/items");
  EXPECT_EQ(parse(app.handle(r))["limit"], 10);
}

// The request log's sensitive=yes|no comes from the matched route (its body carries secrets) or from
// a secret-named query key; the path alone decides nothing.
TEST(RequestLogTest, SensitiveComesFromTheMatchedRoute) {
  App app;
  app.router().post("/login", [](Request&) { return Response::text("ok"); }).sensitive();
  app.router().get("/login", [](Request&) { return Response::text("form"); });
  app.router().post("/notes", [](Request&) { return Response::text("ok"); });
  struct Case {
    std::string method, path, query;
    bool sensitive;
  } cases[] = {
      {"POST", "/login", "", true},           {"GET", "/login", "", false},    {"POST", "/notes", "", false},
      {"POST", "/notes", "api_key=k1", true}, {"POST", "/nowhere", "", false}, {"GET", "/nowhere", "token=abc", true},
      {"DELETE", "/login", "", false},  // 405: no route matched
  };
  log::LogCapture log;
  for (const auto& c : cases) {
    auto r = make(c.method, c.path);
    r.query_string = c.query;
    app.handle(r);
    std::string line =
        "HTTP " + c.method + " " + c.path + " from 127.0.0.1 (sensitive=" + (c.sensitive ? "yes" : "no") + ")";
    std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    if (!c.query.empty()) {
      EXPECT_EQ(text.find(c.query), std::string::npos) << text;
    }
    log.clear();
  }
}

TEST(CorsTest, UiOriginsAllowedForeignRefused) {
  App app;
  app.router().post("/x", [](Request&) { return Response::text("ok"); });
  app.set_cors(CorsPolicy::from_config(json{{"origins", json::array({"*"})}}, 8123));
  app.set_loopback_only([] { return true; });
  struct Case {
    std::string origin;
    bool allowed;
  } cases[] = {{"tessaryn://localhost", true},
               {"http://127.0.0.1:8123", true},
               {"http://localhost:8123", true},
               {"http://evil.example", false},
               {"http://127.0.0.1:9999", false},
               // A sandboxed frame or a page from a file sends "null": not an origin of ours.
               {"null", false},
               {"", false}};
  for (const auto& c : cases) {
    auto pre = make("OPTIONS", "/x");
    pre.headers.emplace_back("Origin", c.origin);
    pre.headers.emplace_back("Access-Control-Request-Method", "POST");
    auto res = app.handle(pre);
    EXPECT_EQ(res.status == 200, c.allowed) << c.origin;
    EXPECT_EQ(!c.origin.empty() && res.header("Access-Control-Allow-Origin") == c.origin, c.allowed) << c.origin;
    auto post = make("POST", "/x");
    post.headers.emplace_back("Origin", c.origin);
    EXPECT_EQ(app.handle(post).status == 200, c.allowed) << c.origin;
  }
  // DNS rebinding: a foreign Host name is refused in local mode.
  auto r = make("POST", "/x");
  r.headers.clear();
  r.headers.emplace_back("Host", "evil.example");
  EXPECT_EQ(app.handle(r).status, 400);
}

// Routes that take a team pairing token answer pages of other origins: the preflight allows the asked
// method with Authorization and Content-Type only and never credentials, the request reaches the
// handler without its cookies and marked as such; every other route still refuses that origin.
TEST(CorsTest, PairingRoutesAnswerForeignPagesWithoutCredentials) {
  App app;
  std::string seen_cookie = "unset";
  bool marked = false;
  app.router()
      .post("/team",
            [&](Request& req) {
              seen_cookie = req.header("Cookie").value_or("");
              marked = is_foreign_pairing_call(req);
              return Response::text("ok");
            })
      .pairing_token();
  app.router().post("/other", [](Request&) { return Response::text("ok"); });
  app.set_cors(CorsPolicy::from_config(json::object(), 8123));

  auto preflight = [&](const std::string& path, const std::string& headers) {
    auto pre = make("OPTIONS", path);
    pre.headers.emplace_back("Origin", "http://127.0.0.1:9999");
    pre.headers.emplace_back("Access-Control-Request-Method", "POST");
    if (!headers.empty()) pre.headers.emplace_back("Access-Control-Request-Headers", headers);
    return app.handle(pre);
  };
  Response ok = preflight("/team", "authorization, content-type");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Access-Control-Allow-Origin"), "http://127.0.0.1:9999");
  EXPECT_EQ(ok.header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(ok.header("Access-Control-Allow-Headers"), "Authorization, Content-Type");
  EXPECT_EQ(ok.header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(preflight("/team", "authorization, x-user-id").status, 400);
  EXPECT_EQ(preflight("/other", "authorization").status, 400);

  auto call = [&](const std::string& path, const std::string& origin) {
    auto post = make("POST", path);
    post.headers.emplace_back("Origin", origin);
    post.headers.emplace_back("Cookie", "session=abc");
    post.headers.emplace_back("Authorization", "Bearer pairing");
    return app.handle(post);
  };
  Response team = call("/team", "http://127.0.0.1:9999");
  EXPECT_EQ(team.status, 200);
  EXPECT_EQ(team.header("Access-Control-Allow-Origin"), "http://127.0.0.1:9999");
  EXPECT_EQ(team.header("Access-Control-Allow-Credentials"), "");
  EXPECT_EQ(seen_cookie, "") << "cookies never reach a foreign pairing call";
  EXPECT_TRUE(marked);
  EXPECT_EQ(call("/other", "http://127.0.0.1:9999").status, 403);
  // The page's own origin and "null" keep their rules.
  EXPECT_EQ(call("/team", "tessaryn://localhost").status, 200);
  EXPECT_EQ(seen_cookie, "session=abc");
  EXPECT_FALSE(marked);
  EXPECT_EQ(call("/team", "null").status, 403);
}

// The web UI's development server (npm run dev) is a browser origin of its own: in local mode the
// development addresses pass by default, in self-host mode only what is configured; no other port
// of localhost or 127.0.0.1 passes.
TEST(CorsTest, DevelopmentOriginsPassInLocalModeOnly) {
  bool local = true;
  struct Case {
    json cors;
    std::string origin;
    bool local_allowed;
    bool self_host_allowed;
  } cases[] = {
      {json::object(), "http://localhost:3000", true, false},
      {json::object(), "http://localhost:5173", true, false},
      {json::object(), "http://127.0.0.1:3000", false, false},
      {json::object(), "http://localhost:3001", false, false},
      {json{{"local_origins", json::array()}}, "http://localhost:3000", false, false},
      {json{{"local_origins", json::array({"http://localhost:4000"})}}, "http://localhost:4000", true, false},
      {json{{"origins", json::array({"http://localhost:3000"})}}, "http://localhost:3000", true, true},
  };
  for (const auto& c : cases) {
    App app;
    app.router().post("/x", [](Request&) { return Response::text("ok"); });
    CorsPolicy policy = CorsPolicy::from_config(c.cors, 8123);
    policy.local_mode = [&local] { return local; };
    app.set_cors(policy);
    for (bool mode : {true, false}) {
      local = mode;
      auto pre = make("OPTIONS", "/x");
      pre.headers.emplace_back("Origin", c.origin);
      pre.headers.emplace_back("Access-Control-Request-Method", "POST");
      const bool expected = mode ? c.local_allowed : c.self_host_allowed;
      auto res = app.handle(pre);
      EXPECT_EQ(res.status == 200 && res.header("Access-Control-Allow-Origin") == c.origin, expected)
          << c.cors.dump() << " " << c.origin << (mode ? " local" : " self-host");
    }
  }
}

// JSON a handler parses on its own (from a query value, say) is the caller's mistake when it does not
// parse, never a 500; other errors of the JSON library still are.
TEST_F(AppTest, JsonParseErrorsOutsideTheBodyAre400) {
  app.router().get("/parse", [](Request& r) { return Response::json_body(json::parse(*r.query_value("q"))); });
  app.router().get("/lookup", [](Request&) { return Response::json_body(json::object().at("missing")); });
  for (const char* q : {"[1,", "1e400", "\"\\ud800\""}) {
    auto r = make("GET", "/parse");
    r.query.emplace("q", q);
    auto res = app.handle(r);
    EXPECT_EQ(res.status, 400) << q << ": " << res.body;
    EXPECT_EQ(parse(res)["error"], "Invalid JSON") << q;
  }
  auto ok = make("GET", "/parse");
  ok.query.emplace("q", "[1]");
  EXPECT_EQ(app.handle(ok).status, 200);
  auto bug = make("GET", "/lookup");
  EXPECT_EQ(app.handle(bug).status, 500);
}

// A cross-site form or a sandboxed frame may POST without a preflight, so a state-changing request
// with a foreign Origin (the literal "null" included) never reaches its handler, even when the
// configuration allows every origin without credentials.
TEST(CorsTest, NullOriginCannotChangeState) {
  for (bool wildcard : {false, true}) {
    App app;
    int handled = 0;
    app.router().post("/x", [&](Request&) {
      ++handled;
      return Response::text("ok");
    });
    app.router().get("/x", [&](Request&) { return Response::text("read"); });
    json cors = wildcard ? json{{"origins", json::array({"*"})}, {"credentials", false}} : json::object();
    app.set_cors(CorsPolicy::from_config(cors, 8123));
    app.set_loopback_only([] { return true; });
    auto post = make("POST", "/x");
    post.headers.emplace_back("Origin", "null");
    auto res = app.handle(post);
    EXPECT_EQ(res.status, 403) << "wildcard=" << wildcard;
    EXPECT_EQ(parse(res)["error"], "Origin not allowed");
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << "wildcard=" << wildcard;
    EXPECT_EQ(handled, 0);
    auto get = make("GET", "/x");
    get.headers.emplace_back("Origin", "null");
    res = app.handle(get);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.header("Access-Control-Allow-Origin"), "") << "wildcard=" << wildcard;
  }
}

// In local mode only the loopback names are served (DNS rebinding): an exact loopback literal or
// "localhost", each with an optional port. Anything that merely starts like one is refused.
TEST(HostCheckTest, OnlyExactLoopbackNamesAreServed) {
  App app;
  app.router().get("/x", [](Request&) { return Response::text("ok"); });
  app.set_loopback_only([] { return true; });
  struct Case {
    std::string host;
    bool served;
  } cases[] = {
      {"127.0.0.1:8000", true},
      {"127.0.0.1", true},
      {"localhost", true},
      {"LocalHost:8000", true},
      {"[::1]:8000", true},
      {"[::1]", true},
      {"127.5.6.7", true},
      {"localhost:1", true},
      {"localhost:65535", true},
      {"127.attacker.example", false},
      {"127.0.0.1.evil.com", false},
      {"localhost:8000.evil.com", false},
      {"127.0.0.1 evil.com", false},
      {"localhost:", false},
      {"localhost:0", false},
      {"localhost:99999", false},
      {"localhost:-1", false},
      {"[::1]evil", false},
      {"[::1]:", false},
      {"::1", false},
      {"[::2]", false},
      {"[::ffff:127.0.0.1]", false},
      {"evil.localhost", false},
      {"localhost.", false},
      {"127.0.0", false},
      {"127.0.0.256", false},
      {"127.0.0.01", false},
      {"128.0.0.1", false},
      {"0x7f.0.0.1", false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto r = make("GET", "/x");
    r.headers.clear();
    r.headers.emplace_back("Host", c.host);
    auto res = app.handle(r);
    if (c.served) {
      EXPECT_EQ(res.status, 200) << "'" << c.host << "'";
    } else {
      ASSERT_EQ(res.status, 400) << "'" << c.host << "'";
      EXPECT_EQ(parse(res)["error"], "Invalid host header") << c.host;
    }
  }
  // The rule looks at the connection: a client address forwarded by a proxy is no loopback peer.
  auto forwarded = make("GET", "/x");
  forwarded.peer = "10.0.0.2";
  forwarded.via_trusted_proxy = true;
  EXPECT_EQ(app.handle(forwarded).status, 403);
  auto none = make("GET", "/x");
  none.headers.clear();
  EXPECT_EQ(app.handle(none).status, 400);
  // Outside local mode the Host is not checked.
  App open;
  open.router().get("/x", [](Request&) { return Response::text("ok"); });
  open.set_loopback_only([] { return false; });
  auto r = make("GET", "/x");
  r.headers.clear();
  r.headers.emplace_back("Host", "app.example.com");
  EXPECT_EQ(open.handle(r).status, 200);
}

// A server switched to local mode at run time still listens on every interface: whatever the Host
// says, a peer that is not this machine is refused.
TEST(HostCheckTest, LocalModeServesLoopbackPeersOnly) {
  bool local = true;
  App app;
  app.router().get("/x", [](Request&) { return Response::text("ok"); });
  app.set_loopback_only([&] { return local; });
  struct Case {
    std::string client;
    bool served;
  } cases[] = {
      {"127.0.0.1", true},        {"127.9.8.7", true},   {"::1", true},
      {"::ffff:127.0.0.1", true}, {"192.0.2.10", false}, {"::ffff:192.0.2.10", false},
      {"10.0.0.1", false},        {"fe80::1", false},    {"", false},
  };
  for (const auto& c : cases) {
    auto r = make("GET", "/x");
    r.client = c.client;
    auto res = app.handle(r);
    EXPECT_EQ(res.status, c.served ? 200 : 403) << "'" << c.client << "'";
  }
  local = false;
  auto r = make("GET", "/x");
  r.client = "192.0.2.10";
  EXPECT_EQ(app.handle(r).status, 200);
}

// Routes that take a JSON body take it as application/json only: a browser sends any other type
// cross-site without a preflight (text/plain forms, for instance).
TEST_F(AppTest, JsonRoutesRefuseOtherContentTypes) {
  int raw_handled = 0;
  app.router().post("/raw", [&](Request& r) {
    json body = r.json_body();
    ++raw_handled;
    return Response::json_body(body);
  });
  struct Case {
    std::optional<std::string> type;
    std::string body;
    int status;
  } cases[] = {
      {"application/json", R"({"name":"a"})", 201},
      {"application/json; charset=utf-8", R"({"name":"a"})", 201},
      {"Application/JSON ;charset=UTF-8", R"({"name":"a"})", 201},
      {"text/plain", R"({"name":"a"})", 415},
      {"text/plain; charset=utf-8", R"({"name":"a"})", 415},
      {"application/x-www-form-urlencoded", R"({"name":"a"})", 415},
      {"application/jsonp", R"({"name":"a"})", 415},
      {"text/json", R"({"name":"a"})", 415},
      {"", R"({"name":"a"})", 415},
      {std::nullopt, R"({"name":"a"})", 415},
      // Without a body there is nothing to mistake: the usual "Field required".
      {std::nullopt, "", 422},
  };
  for (const auto& c : cases) {
    std::string label = (c.type ? "'" + *c.type + "'" : "no type") + " body " + std::to_string(c.body.size());
    for (const char* path : {"/items", "/raw"}) {
      raw_handled = 0;
      auto r = make("POST", path);
      r.body = c.body;
      if (c.type) r.headers.emplace_back("Content-Type", *c.type);
      auto res = app.handle(r);
      int want = std::string(path) == "/raw" && c.status == 201 ? 200 : c.status;
      EXPECT_EQ(res.status, want) << path << " " << label << ": " << res.body;
      if (c.status == 415) {
        EXPECT_EQ(parse(res)["status_code"], 415);
        EXPECT_EQ(raw_handled, 0) << label;
      }
    }
  }
}

// A route's declared scope goes to the app's guard once the body is read (413 and 415 come first) and
// before the handler (so 401 comes before 422); what the guard refuses is the answer, what it keeps on
// the request reaches the handler, an open route never asks it, and without a guard a route that
// declares a scope is not served.
TEST(AccessGuardTest, TheFrameChecksTheDeclaredScopeBeforeTheHandler) {
  App app;
  int handled = 0;
  auto schema = make_schema("Thing", {str_field("name").required()});
  app.router()
      .post("/things",
            [&](Request& r) {
              ++handled;
              json body = r.valid_body();
              return Response::json_body(json{{"caller", std::any_cast<std::string>(r.ctx.at("caller"))}});
            })
      .body(schema)
      .max_body(64)
      .guarded(Scope::Write);
  app.router().get("/local", [&](Request&) { return Response::text("local"); }).guarded(Scope::LocalOnly, "Here only");
  app.router().get("/open", [&](Request&) { return Response::text("open"); });

  auto post = [&](std::string body, const char* caller, const char* type = "application/json") {
    Request r = make("POST", "/things");
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", type);
    if (caller) r.headers.emplace_back("X-Caller", caller);
    return app.handle(r);
  };
  EXPECT_EQ(post(R"({"name":"a"})", "ann").status, 500) << "no guard installed";
  EXPECT_EQ(handled, 0);

  std::vector<std::pair<Scope, std::string>> asked;
  app.set_access_guard([&](Request& r, const Route& route) {
    asked.emplace_back(route.access, route.refusal);
    auto caller = r.header("X-Caller");
    if (!caller) throw HttpError(401, "Missing authentication credentials");
    if (route.access == Scope::LocalOnly) throw HttpError(403, route.refusal);
    r.ctx["caller"] = *caller;
  });
  struct Case {
    std::string body;
    const char* caller;
    const char* type;
    int status;
    bool guard_asked;
  } cases[] = {
      {R"({"name":"a"})", "ann", "application/json", 200, true},
      {R"({"name":"a"})", nullptr, "application/json", 401, true},
      {R"({})", nullptr, "application/json", 401, true},  // refused before the body is validated
      {R"({})", "ann", "application/json", 422, true},
      {R"({"name":"a"})", nullptr, "text/plain", 415, false},
      {std::string(65, ' '), nullptr, "application/json", 413, false},
  };
  for (const auto& c : cases) {
    asked.clear();
    handled = 0;
    Response res = post(c.body, c.caller, c.type);
    EXPECT_EQ(res.status, c.status) << c.body << " " << (c.caller ? c.caller : "anonymous") << ": " << res.body;
    EXPECT_EQ(!asked.empty(), c.guard_asked) << c.body;
    EXPECT_EQ(handled, c.status == 200 || c.status == 422 ? 1 : 0) << c.body;
    if (c.status == 200) {
      EXPECT_EQ(parse(res)["caller"], "ann");
    }
    if (c.status == 401) {
      EXPECT_EQ(parse(res)["error"], "Missing authentication credentials");
    }
  }
  ASSERT_TRUE(post(R"({"name":"a"})", "ann").status == 200 && asked.size() == 1);
  EXPECT_EQ(asked[0].first, Scope::Write);

  asked.clear();
  Request local = make("GET", "/local");
  local.headers.emplace_back("X-Caller", "ann");
  Response refused = app.handle(local);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(parse(refused)["error"], "Here only");
  Request open = make("GET", "/open");
  EXPECT_EQ(app.handle(open).status, 200);
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0], std::make_pair(Scope::LocalOnly, std::string("Here only")));
}

// A call of our own routes runs the whole pipeline: the path and query are decoded as on the wire,
// the forwarded credentials reach the guard, the loopback check passes, a JSON body is validated, and
// a refusal is the same error body a client would get.
TEST(LocalCallTest, OwnRoutesThroughTheWholePipeline) {
  App app;
  app.set_loopback_only([] { return true; });
  app.router()
      .post("/items/{name}",
            [](Request& r) {
              json body = r.valid_body();
              return Response::json_body(json{{"name", r.param("name")},
                                              {"q", r.query_value("q").value_or("")},
                                              {"count", body["count"]},
                                              {"caller", std::any_cast<std::string>(r.ctx.at("caller"))}});
            })
      .body(make_schema("Item", {int_field("count").required()}))
      .guarded(Scope::Write);
  app.set_access_guard([](Request& r, const Route&) {
    auto token = r.header("Authorization");
    if (!token) throw HttpError(401, "Sign in required.");
    r.ctx["caller"] = *token;
  });
  LocalCall ok{"POST", "/items/caf%C3%A9?q=a%20b&x=1", R"({"count":3})", {{"Authorization", "Bearer t"}}};
  Response res = app.call(ok);
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(parse(res), (json{{"name", "caf\xC3\xA9"}, {"q", "a b"}, {"count", 3}, {"caller", "Bearer t"}}));

  struct Case {
    LocalCall call;
    int status;
  } cases[] = {
      {{"POST", "/items/a", R"({"count":3})", {}}, 401},
      {{"POST", "/items/a", R"({"count":"x"})", {{"Authorization", "Bearer t"}}}, 422},
      {{"POST", "/items/a", "{", {{"Authorization", "Bearer t"}}}, 422},
      {{"GET", "/nowhere", "", {}}, 404},
  };
  for (const auto& c : cases) EXPECT_EQ(app.call(c.call).status, c.status) << c.call.target << " " << c.call.body;
  EXPECT_EQ(parse(app.call(cases[0].call))["error"], "Sign in required.");
}

// The API document's security comes from the same declaration: none for an open route, the bearer
// scheme or nothing where anyone may call, the bearer scheme for every scope that asks for a caller.
TEST(AccessGuardTest, TheApiDocumentShowsTheDeclaredScope) {
  App app;
  struct Case {
    std::optional<Scope> scope;
    const char* security;
  } cases[] = {
      {std::nullopt, nullptr},
      {Scope::SignInOptional, R"([{"bearerAuth":[]},{}])"},
      {Scope::SignedIn, R"([{"bearerAuth":[]}])"},
      {Scope::Read, R"([{"bearerAuth":[]}])"},
      {Scope::Write, R"([{"bearerAuth":[]}])"},
      {Scope::Admin, R"([{"bearerAuth":[]}])"},
      {Scope::SelfHostSignedIn, R"([{"bearerAuth":[]}])"},
      {Scope::SelfHostAdmin, R"([{"bearerAuth":[]}])"},
      {Scope::SelfHostMember, R"([{"bearerAuth":[]}])"},
      {Scope::SelfHostOperator, R"([{"bearerAuth":[]}])"},
      {Scope::LocalOnly, R"([{"bearerAuth":[]}])"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    Route& route = app.router().get("/r" + std::to_string(i), [](Request&) { return Response::text("x"); });
    if (cases[i].scope) route.guarded(*cases[i].scope);
  }
  json doc = build_openapi(app);
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& op = doc["paths"]["/r" + std::to_string(i)]["get"];
    if (!cases[i].security) {
      EXPECT_FALSE(op.contains("security")) << i;
    } else {
      EXPECT_EQ(op.value("security", json()), json::parse(cases[i].security)) << i;
    }
  }
}

}  // namespace
}  // namespace zom::http

namespace zom::http {
namespace {

// The listen queue holds a burst of new connections (the HTTP library's own backlog of 5 would drop
// SYNs, and clients would wait a second for their retry).
TEST(ServingTest, ListenBacklogHoldsBursts) {
  App app;
  int port = app.bind("127.0.0.1", 0, 4);
  ASSERT_GT(port, 0);
  std::string cmd = "ss -ltnH 'sport = :" + std::to_string(port) + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[512] = {0};
  bool got = std::fgets(line, sizeof(line), p) != nullptr;
  ::pclose(p);
  if (!got) GTEST_SKIP() << "ss is not available";
  std::istringstream fields(line);
  std::string state;
  long recv_q = 0, backlog = 0;
  fields >> state >> recv_q >> backlog;
  EXPECT_GE(backlog, 128) << line;
}

}  // namespace
}  // namespace zom::http
