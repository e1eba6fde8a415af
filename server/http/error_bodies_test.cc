#include "http/error_bodies.h"

#include <gtest/gtest.h>

#include <regex>

#include "http/app.h"
#include "http/http_error.h"
#include "http/request_testing.h"

namespace zom::http {
namespace {

using errors::Code;

// The frame's body with its time stamp (checked for its form) put as "T".
std::string without_timestamp(const std::string& body) {
  static const std::regex stamp(R"re("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?")re");
  EXPECT_TRUE(std::regex_search(body, stamp)) << body;
  return std::regex_replace(body, stamp, R"("timestamp":"T")");
}

struct CodeCase {
  Code code;
  int status;
};
// Written out apart from the table of base/errors.h, so that a wrong row there shows.
const CodeCase kCodes[] = {
    {Code::Invalid, 400},          {Code::Unauthorised, 401},    {Code::Forbidden, 403}, {Code::NotFound, 404},
    {Code::MethodNotAllowed, 405}, {Code::Conflict, 409},        {Code::TooLarge, 413},  {Code::UnsupportedType, 415},
    {Code::Unprocessable, 422},    {Code::TooManyRequests, 429}, {Code::Internal, 500},  {Code::BadGateway, 502},
    {Code::Unavailable, 503},      {Code::Timeout, 504},
};

TEST(RefusalEnvelopeTest, EachCodeInEachEnvelopeAnswersItsStatusAndExactBody) {
  struct EnvelopeCase {
    Envelope envelope;
    const char* name;
    // The body of a refusal "No such thing" with the member {"exit_code":1}; %d: the status.
    const char* body;
  } envelopes[] = {
      {Envelope::Frame, "frame",
       R"({"success":false,"error":"No such thing","status_code":%d,"timestamp":"T","path":"/thing"})"},
      {Envelope::Detail, "detail", R"({"detail":"No such thing","exit_code":1})"},
      {Envelope::Status, "status", R"({"status":"error","error":"No such thing","exit_code":1})"},
      {Envelope::Message, "message", R"({"status":"error","message":"No such thing","exit_code":1})"},
  };
  for (const auto& e : envelopes) {
    for (const auto& c : kCodes) {
      App app;
      app.router()
          .get("/thing",
               [&](Request&) -> Response {
                 throw errors::StatusError(c.code, "No such thing").with({{"exit_code", 1}});
               })
          .errors_as(e.envelope);
      Request req = test_request("GET", "/thing");
      Response res = app.handle(req);
      std::string expected = e.body;
      if (auto at = expected.find("%d"); at != std::string::npos) expected.replace(at, 2, std::to_string(c.status));
      SCOPED_TRACE(std::string(e.name) + " " + std::to_string(c.status));
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(errors::http_status(c.code), c.status);
      EXPECT_EQ(errors::code_of(c.status), c.code);
      EXPECT_EQ(e.envelope == Envelope::Frame ? without_timestamp(res.body) : res.body, expected);
    }
  }
}

TEST(RefusalEnvelopeTest, NamedConstructorsAndNumberedStatusesAgree) {
  struct Named {
    errors::StatusError error;
    int status;
  } named[] = {
      {errors::StatusError::invalid("x"), 400},           {errors::StatusError::unauthorised("x"), 401},
      {errors::StatusError::forbidden("x"), 403},         {errors::StatusError::not_found("x"), 404},
      {errors::StatusError::conflict("x"), 409},          {errors::StatusError::too_large("x"), 413},
      {errors::StatusError::unsupported_type("x"), 415},  {errors::StatusError::unprocessable("x"), 422},
      {errors::StatusError::too_many_requests("x"), 429}, {errors::StatusError::internal("x"), 500},
      {errors::StatusError::bad_gateway("x"), 502},       {errors::StatusError::unavailable("x"), 503},
      {errors::StatusError::timeout("x"), 504},
  };
  for (const auto& n : named) {
    EXPECT_EQ(n.error.status(), n.status);
    EXPECT_EQ(HttpError(n.status, "x").code(), n.error.code()) << n.status;
    EXPECT_STREQ(n.error.what(), "x");
  }
  // A status the table does not hold keeps its number (and counts as a failure of the work).
  HttpError odd(418, "teapot");
  EXPECT_EQ(odd.status(), 418);
  EXPECT_EQ(odd.code(), Code::Internal);
  EXPECT_EQ(refusal(Envelope::Status, odd).status, 418);
}

TEST(RefusalEnvelopeTest, DetailAndMembersKeepTheirShapeAndOrder) {
  // A structured detail stays structured; a member named like the detail replaces it in place; the
  // frame's envelope shows no members of the error.
  HttpError structured(Code::Conflict, json{{"code", "busy"}, {"since", 3}});
  structured.with({{"b", 2}, {"a", 1}}).with({{"b", 3}});
  EXPECT_EQ(refusal_body(Envelope::Status, structured).dump(),
            R"({"status":"error","error":{"code":"busy","since":3},"b":3,"a":1})");
  EXPECT_EQ(refusal_body(Envelope::Detail, structured).dump(), R"({"detail":{"code":"busy","since":3},"b":3,"a":1})");
  EXPECT_EQ(without_timestamp(refusal_body(Envelope::Frame, structured, "/p").dump()),
            R"({"success":false,"error":{"code":"busy","since":3},"status_code":409,"timestamp":"T","path":"/p"})");
  HttpError replaced = HttpError::internal("first").with({{"detail", "first"}, {"error", "second"}});
  EXPECT_EQ(refusal_body(Envelope::Status, replaced).dump(), R"({"status":"error","error":"second","detail":"first"})");
  // The builders of each envelope give the same bodies as a thrown error.
  EXPECT_EQ(status_error(409, "busy", {{"exit_code", 1}}).body, R"({"status":"error","error":"busy","exit_code":1})");
  EXPECT_EQ(detail_error(404, "Not Found").body, R"({"detail":"Not Found"})");
}

TEST(RefusalEnvelopeTest, OnlyTheHandlersRefusalsTakeTheRoutesEnvelope) {
  App app;
  app.set_access_guard([](Request& r, const Route&) {
    if (!r.header("X-Caller")) throw HttpError(401, "Missing authentication credentials");
  });
  app.router()
      .post("/run",
            [](Request& r) -> Response {
              std::string what = r.valid_body().value("what", "");
              if (what == "fail") throw HttpError::internal("It failed").with({{"exit_code", 1}});
              if (what == "busy") throw HttpError::conflict("Busy");
              throw HttpError::invalid("what is not known");
            })
      .body(make_schema("Run", {str_field("what").required()}))
      .max_body(64)
      .guarded(Scope::SignedIn)
      .errors_as(Envelope::Status, {Code::Internal, Code::Conflict});
  struct Case {
    std::string body;
    bool caller;
    int status;
    std::string shape;  // the body, the frame's with its time stamp put as "T"
  } cases[] = {
      {R"({"what":"fail"})", true, 500, R"({"status":"error","error":"It failed","exit_code":1})"},
      {R"({"what":"busy"})", true, 409, R"({"status":"error","error":"Busy"})"},
      // A code the route does not list: the frame's envelope.
      {R"({"what":"x"})", true, 400,
       R"({"success":false,"error":"what is not known","status_code":400,"timestamp":"T","path":"/run"})"},
      // The guard's refusal and the body's are the frame's, whatever the route declares.
      {R"({"what":"fail"})", false, 401,
       R"({"success":false,"error":"Missing authentication credentials","status_code":401,"timestamp":"T","path":"/run"})"},
      {std::string(65, ' '), true, 413,
       R"({"success":false,"error":"Request body too large","status_code":413,"timestamp":"T","path":"/run"})"},
  };
  for (const auto& c : cases) {
    Request req = test_request("POST", "/run", c.body);
    if (c.caller) req.headers.emplace_back("X-Caller", "ann");
    Response res = app.handle(req);
    SCOPED_TRACE(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(c.shape.find("\"timestamp\"") == std::string::npos ? res.body : without_timestamp(res.body), c.shape);
  }
}

// A family of routes whose own refusals take the Message envelope while the errors met on the way (a
// peer's, of the same code) keep the route's.
TEST(RefusalEnvelopeTest, AHandlersOwnEnvelopeRefusalKeepsItsEnvelopeBesideTheRoutes) {
  App app;
  auto handler = [](Request& r) -> Response {
    std::string what = r.param("what");
    if (what == "own") throw Refusal::message(Code::NotFound, "Note not found");
    if (what == "members") throw Refusal::message(Code::Conflict, "Busy").with({{"b", 2}, {"a", 1}});
    // A peer's error passed on as the family's own keeps its status, even one the table does not hold.
    if (what == "passed") throw Refusal::message(HttpError(418, "Short and stout"));
    throw HttpError::not_found("Not found");
  };
  app.router().get("/frame/{what}", handler);
  app.router().get("/status/{what}", handler).errors_as(Envelope::Status);
  struct Case {
    std::string path;
    int status;
    std::string shape;  // the body, the frame's with its time stamp put as "T"
  } cases[] = {
      {"/frame/own", 404, R"({"status":"error","message":"Note not found"})"},
      {"/frame/node", 404,
       R"({"success":false,"error":"Not found","status_code":404,"timestamp":"T","path":"/frame/node"})"},
      {"/frame/members", 409, R"({"status":"error","message":"Busy","b":2,"a":1})"},
      {"/frame/passed", 418, R"({"status":"error","message":"Short and stout"})"},
      // A route that declares an envelope: the refusal keeps its own, the plain error takes the route's.
      {"/status/own", 404, R"({"status":"error","message":"Note not found"})"},
      {"/status/node", 404, R"({"status":"error","error":"Not found"})"},
  };
  for (const auto& c : cases) {
    Request req = test_request("GET", c.path);
    Response res = app.handle(req);
    SCOPED_TRACE(c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(c.shape.find("\"timestamp\"") == std::string::npos ? res.body : without_timestamp(res.body), c.shape);
  }
}

}  // namespace
}  // namespace zom::http
