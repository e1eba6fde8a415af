#include "base/redact.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace zom::redact {
namespace {

TEST(RedactTest, MaskSensitiveStr) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"password: hunter2", "password=***REDACTED***"},
      {"login with PASSWORD='s3cr3t' now", "login with PASSWORD=***REDACTED*** now"},
      {"access_token=abc.def", "access_token=***REDACTED***"},
      {"Authorization: Bearer eyJ.abc-def_1", "Authorization: Bearer ***REDACTED***"},
      {"basic   dXNlcjpwYXNz", "basic ***REDACTED***"},
      {"postgresql+psycopg://bob:pw@db.example:5432/app", "postgresql+psycopg://***:***@db.example:5432/app"},
      {"mysql://root@127.0.0.1/x", "mysql://***:***@127.0.0.1/x"},
      {"nothing here", "nothing here"},
      {"", ""},
      // Quoted keys: SQL identifiers and JSON members.
      {R"(WHERE "password" = 'x1')", R"(WHERE "password"=***REDACTED***)"},
      {R"({"api_key": "k-123"})", R"({"api_key"=***REDACTED***)"},
      {"SET `Token`='t'", "SET `Token`=***REDACTED***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_sensitive_str(c.in), c.out) << c.in;
}

TEST(RedactTest, MaskSensitiveSql) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"SELECT name FROM notes WHERE id = 'a1'", "SELECT name FROM notes WHERE id = 'a1'"},
      {"INSERT INTO settings (key, value) VALUES ('smtp_password', 'S3cret')",
       "INSERT INTO settings (key, value) VALUES ('***REDACTED***', '***REDACTED***')"},
      {"UPDATE users SET hashed_password = 'it''s' WHERE id = 'u'",
       "UPDATE users SET hashed_password=***REDACTED*** WHERE id = '***REDACTED***'"},
      {"SELECT * FROM t WHERE \"password\" = 'x' AND n = 'a b'",
       "SELECT * FROM t WHERE \"password\"=***REDACTED*** AND n = '***REDACTED***'"},
      {"SELECT 'unterminated token", "SELECT '***REDACTED***"},
      {"SELECT 'postgresql://bob:pw@db/x' AS u", "SELECT 'postgresql://***:***@db/x' AS u"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_sensitive_sql(c.in), c.out) << c.in;
}

TEST(RedactTest, MaskSensitiveDictKeepsStructureAndInput) {
  json in = {{"name", "a"},
             {"sshPassword", "p"},
             {"nested", {{"privateKey", "k"}, {"host", "h"}}},
             {"list", json::array({{{"apiToken", "t"}}, {{"port", 22}}})}};
  json copy = in;
  json out = mask_sensitive_dict(in);
  EXPECT_EQ(in, copy);
  EXPECT_EQ(out["sshPassword"], kMark);
  EXPECT_EQ(out["nested"]["privateKey"], kMark);
  EXPECT_EQ(out["nested"]["host"], "h");
  EXPECT_EQ(out["list"][0]["apiToken"], kMark);
  EXPECT_EQ(out["list"][1]["port"], 22);
  EXPECT_EQ(out["name"], "a");
}

TEST(RedactTest, SensitiveRequests) {
  // Paths say nothing by themselves: the route's own attribute does, and so does a secret-named query key.
  struct Case {
    std::string path;
    bool route_sensitive;
    bool sensitive;
  } cases[] = {
      {"/auth/login", true, true},      {"/auth/login", false, false},  {"/files/a.png?token=abc", false, true},
      {"/x?a=1&Secret=2", false, true}, {"/x?mytoken=1", false, false}, {"/x?a=token=1", false, false},
      {"/token=1", false, false},       {"/x?PWD=", false, true},
  };
  for (const auto& c : cases) {
    auto f = safe_request_log_fields("POST", c.path, "10.0.0.1", c.route_sensitive);
    EXPECT_EQ(f.sensitive, c.sensitive ? "yes" : "no") << c.path;
  }
  auto f = safe_request_log_fields("POST", "/auth/login?password=x", "", false);
  EXPECT_EQ(f.path, "/auth/login");
  EXPECT_EQ(f.client, "unknown");
  EXPECT_EQ(f.sensitive, "yes");
}

TEST(RedactTest, SafeErrorMessage) {
  EXPECT_EQ(safe_error_message("ValueError", ""), "ValueError");
  EXPECT_EQ(safe_error_message("RuntimeError", "token=abc"), "RuntimeError: token=***REDACTED***");
  EXPECT_EQ(mask_uri_password("mysql://u:p@h/d"), "mysql://u:***@h/d");
  EXPECT_EQ(mask_uri_password("sqlite:///x.db"), "sqlite:///x.db");
}

}  // namespace
}  // namespace zom::redact
