// The pairing-token check against a real SQLite main database: valid, revoked, expired and foreign rows,
// the Bearer texts of the guard, the name lookup.
#include "auth/team_tokens.h"

#include <gtest/gtest.h>

#include "auth/api_keys.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::auth {
namespace {

using json = nlohmann::ordered_json;

class TeamTokenTest : public ::testing::Test {
 protected:
  void SetUp() override { database_.set(db::create_adapter("sqlite", "sqlite:///" + (tmp_ / "main.db").string())); }

  // Inserts an api_keys row for a new token and answers the token.
  std::string add_key(const std::string& name, const std::string& role, bool active, const std::string& expires_at) {
    // The row holds the token's hash alone, so the returned string is the one copy of the token
    // itself; row_of has to hash it again to find the row.
    std::string token = generate_api_key();
    auto s = database_.get()->get_session();
    json row = {{"key_hash", hash_api_key(token)},
                {"name", name},
                {"user_id", "u1"},
                {"role", role},
                {"permissions", json::array({kTeamPairPermission})},
                {"is_active", active}};
    // An empty text leaves the column out of the insert. The tests use such a row as a key without
    // an end date.
    if (!expires_at.empty()) row["expires_at"] = expires_at;
    db::insert_row(*s, db::dialect_of("sqlite"), "api_keys", row);
    // The row must be committed before the token is handed out, because row_of looks it up through
    // a separate read session.
    s->commit();
    return token;
  }
  // nullopt leaves the header out altogether, which is a different case from a header with an
  // empty value.
  static http::Request with_header(const std::optional<std::string>& authorization) {
    http::Request r;
    r.method = "GET";
    r.path = "/x";
    if (authorization) r.headers.emplace_back("Authorization", *authorization);
    return r;
  }
  json row_of(const std::string& token) {
    auto s = database_.get()->get_read_session();
    // at(0) throws when no row carries the hash, so a call with an unknown token ends the test
    // instead of comparing against nothing.
    return s->query("SELECT * FROM api_keys WHERE key_hash = :h", {{"h", hash_api_key(token)}}).at(0);
  }

  // Declared before database_ and so destroyed after it: the directory with main.db outlives the
  // database object that uses it.
  testing_support::TempDir tmp_;
  db::MainDatabase database_;
};

TEST_F(TeamTokenTest, OnlyActiveUnexpiredTeamClientRowsAreAccepted) {
  std::string good = add_key("laptop", kTeamClientRole, true, "");
  // The dates lie far in the future and far in the past, so the result does not depend on the day
  // the test runs.
  std::string later = add_key("later", kTeamClientRole, true, "2999-01-01 00:00:00.000000");
  std::string revoked = add_key("old", kTeamClientRole, false, "");
  std::string expired = add_key("gone", kTeamClientRole, true, "2001-01-01 00:00:00.000000");
  // Active, without an end date and with the same permission as the good key, so the role alone
  // can cause the refusal.
  std::string agent = add_key("agent", "agent", true, "");

  auto row = verify_pairing_token(database_, good);
  ASSERT_TRUE(row);
  EXPECT_EQ((*row)["name"], "laptop");
  EXPECT_FALSE(row_of(good)["last_used"].is_null());  // every accepted use is recorded
  EXPECT_TRUE(verify_pairing_token(database_, later));
  // The explicit std::string values give the braced list a single element type; a bare literal
  // among them would not compile.
  for (const auto& t : {revoked, expired, agent, std::string("unknown"), std::string()})
    EXPECT_FALSE(verify_pairing_token(database_, t)) << t;
  // A refused attempt leaves no mark on the row, in contrast to the accepted one above.
  EXPECT_TRUE(row_of(revoked)["last_used"].is_null());

  EXPECT_EQ(resolve_token_name(database_, good), "laptop");
  EXPECT_EQ(resolve_token_name(database_, revoked), "");
  EXPECT_EQ(resolve_token_name(database_, "unknown"), "");
}

TEST_F(TeamTokenTest, BearerGuardAnswersTheFixedTexts) {
  std::string good = add_key("laptop", kTeamClientRole, true, "");
  std::string revoked = add_key("old", kTeamClientRole, false, "");
  // Two blanks before the token and one after it: the guard has to strip them, since the expected
  // token has none and the stored hash covers the bare token.
  EXPECT_EQ(require_team_token(database_, with_header("Bearer  " + good + " ")).token, good);

  const char* missing = "Missing or invalid Authorization header. Expected: Bearer <team-token>";
  const char* invalid = "Invalid, expired, or revoked team pairing token.";
  // 401 stands for a header that yields no token, 403 for a token that was read and then refused.
  // A revoked and an unknown token get the same text, so the reply does not tell them apart.
  struct Case {
    std::optional<std::string> header;
    int status;
    const char* detail;
  } cases[] = {
      {std::nullopt, 401, missing},
      {"Basic abc", 401, missing},
      {"bearer " + good, 401, missing},  // the scheme is matched exactly
      {"Bearer    ", 401, "Empty bearer token."},
      {"Bearer " + revoked, 403, invalid},
      {"Bearer nope", 403, invalid},
  };
  for (const auto& c : cases) {
    try {
      require_team_token(database_, with_header(c.header));
      // Reached only when the guard returns instead of throwing. An exception of another type
      // leaves the loop and fails the test as well.
      ADD_FAILURE() << c.header.value_or("(none)");
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), c.status) << c.header.value_or("(none)");
      EXPECT_EQ(e.detail(), c.detail) << c.header.value_or("(none)");
    }
  }
}

// The fixture calls set() on its database and this test does not. A backend without a main
// database must refuse tokens in the ordinary way, with an empty result or a 403.
TEST(TeamTokenNoDatabaseTest, WithoutADatabaseNothingIsAccepted) {
  db::MainDatabase none;
  EXPECT_FALSE(verify_pairing_token(none, "x"));
  EXPECT_EQ(resolve_token_name(none, "x"), "");
  try {
    http::Request r;
    // The header is well formed, so the expected 403 comes from the token check and not from the
    // 401 cases of the header.
    r.headers.emplace_back("Authorization", "Bearer x");
    require_team_token(none, r);
    ADD_FAILURE();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 403);
  }
}

}  // namespace
}  // namespace zom::auth
