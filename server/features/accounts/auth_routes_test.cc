// Account routes, sign-in resolution and the identity start-up steps, exercised over HTTP
// against the real backend program.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <functional>
#include <regex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/api_keys.h"
#include "auth/jwt.h"
#include "base/encoding.h"
#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "features/accounts/verification_mail.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::accounts {
using namespace auth;
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::TempDir;

constexpr const char* kSignedUpFirst = "First administrator account created. Sign in with your email and password.";
constexpr const char* kPending =
    "Your account is pending administrator approval. You will be able to sign in after an admin approves it.";
constexpr const char* kNotVerified =
    "Email not verified. Please check your email and verify your account before logging in.";

// The test configuration (roles in the documented shape, permission -> boolean) with the shipped placeholder secret (so
// the backend signs with a key of its own making), a configuration key `ci` (role agent, can_query only) and sign-in
// tokens that last `minutes`.
std::string test_config(int minutes = 30) {
  // Tests that make or decode tokens themselves do not use this configuration: they set
  // ZOM_AUTH_SECRET_KEY, so that they know the signing key. The minutes come back as seconds in
  // expires_in, so 15 is seen as 900.
  return testing_support::TestConfig{.secret_key = "swap-your-jwt-signer-before-go-lives",
                                     .token_minutes = minutes,
                                     .api_keys = {{"ci", "ck_test_key_0123456789", "agent", {"can_query"}}}}
      .yaml();
}

// What the backend answered (status 0: no answer).
using Reply = testing_support::JsonAnswer;

// Sends one request and turns the result into a Reply. No cookie is kept between calls; a test
// that wants one passes it in the headers. A null body goes out as empty text, still labelled as
// JSON. A method other than POST, PATCH and OPTIONS is sent as a GET without the body, so a new
// method needs a branch of its own here.
Reply call(const Backend& b, const std::string& method, const std::string& path, const json& body = nullptr,
           const httplib::Headers& headers = {}) {
  auto c = b.client();
  std::string payload = body.is_null() ? "" : body.dump();
  httplib::Result r = [&] {
    if (method == "POST") return c->Post(path, headers, payload, "application/json");
    if (method == "PATCH") return c->Patch(path, headers, payload, "application/json");
    if (method == "OPTIONS") return c->Options(path, headers);
    return c->Get(path, headers);
  }();
  return testing_support::JsonCaller::answer_of(r);
}

// The same sign-in token can travel either way, as a bearer header or as the session cookie, so a
// test can present one token through both.
httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }
httplib::Headers cookie(const std::string& token) { return {{"Cookie", "tessaryn_session=" + token}}; }

// An answer that is not a JSON object gives an empty text, so the comparison in the test fails
// with a readable message instead of throwing.
std::string error_of(const Reply& r) { return r.body.is_object() ? r.body.value("error", std::string()) : ""; }

// Rows of one statement on the backend's SQLite file (values as text, integers or null).
json sql(const fs::path& db_file, const std::string& stmt) {
  // Opens a connection of its own beside the running backend, so tests can see and change stored
  // rows without going through a route. Only the first statement of the text is compiled and run.
  // An UPDATE or DELETE gives an empty array.
  sqlite3* db = nullptr;
  json rows = json::array();
  if (sqlite3_open(db_file.c_str(), &db) != SQLITE_OK) throw std::runtime_error("cannot open " + db_file.string());
  // The backend may be writing at the same moment; SQLite then retries for up to ten seconds
  // before it reports the file as busy.
  sqlite3_busy_timeout(db, 10000);
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, stmt.c_str(), -1, &st, nullptr) != SQLITE_OK) {
    // The message belongs to the connection, so it is copied before the connection is closed.
    std::string err = sqlite3_errmsg(db);
    sqlite3_close(db);
    throw std::runtime_error(err);
  }
  int rc;
  // rc keeps the code that ended the loop, so the check after the clean-up can tell a finished
  // statement from a failed one. Flags arrive as integers, which is why tests compare them with 1
  // and 0 and not with true and false.
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    json row = json::object();
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const char* name = sqlite3_column_name(st, i);
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: row[name] = nullptr; break;
        case SQLITE_INTEGER: row[name] = sqlite3_column_int64(st, i); break;
        default: row[name] = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
      }
    }
    rows.push_back(row);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  if (rc != SQLITE_DONE) throw std::runtime_error("statement failed: " + stmt);
  return rows;
}

// The place of the database when a test does not choose one. A test that sets ZOM_DB_PATH has to
// open that path instead.
fs::path db_of(const Backend& b) { return b.dir() / "data" / "tessaryn.db"; }

// Further fields such as username and name come in through extra. The address and password are
// written last and replace fields of the same name in it.
Reply signup(const Backend& b, const std::string& email, const std::string& password, json extra = json::object()) {
  extra["email"] = email;
  extra["password"] = password;
  return call(b, "POST", "/auth/signup", extra);
}

// Uses EXPECT, since a gtest ASSERT cannot be used in a function that returns a value. A refused
// sign-in marks the test as failed and gives an empty token, and the test goes on with it.
std::string login_token(const Backend& b, const std::string& identifier, const std::string& password) {
  Reply r = call(b, "POST", "/auth/login", {{"identifier", identifier}, {"password", password}});
  EXPECT_EQ(r.status, 200) << r.raw;
  return r.body.value("access_token", std::string());
}

// Signs ann@x.io up and in (as "ann"); her token.
std::string sign_ann_up_and_in(const Backend& b) {
  // No user name is given, so the backend makes one from the part of the address before the at
  // sign.
  signup(b, "ann@x.io", "ann-pass");
  return login_token(b, "ann", "ann-pass");
}

// No line of the backend's log holds any of the given secrets.
void expect_log_free_of(const Backend& b, const std::vector<std::string>& secrets) {
  std::string log = b.log();
  // Without this check an empty log would pass each search below and prove nothing.
  ASSERT_FALSE(log.empty());
  for (const auto& s : secrets) {
    // An empty text is found at position 0 of any log, so a token that was never obtained or a key
    // file that does not exist would count as a leak. The message shows at most the first 12
    // characters of a secret.
    if (s.empty()) continue;
    EXPECT_EQ(log.find(s), std::string::npos) << "secret leaked into the log: " << s.substr(0, 12) << "...";
  }
}

// A missing file reads as empty text, which expect_log_free_of passes over.
std::string file_text(const fs::path& p) { return fs::exists(p) ? testing_support::read_file(p) : ""; }

// Takes one desktop instance from start-up to sign-out. The steps build on one another: the
// accounts made in the first half are those that sign in later, and the tokens and passwords
// gathered on the way are looked for in the log at the end.
TEST(AuthRoutesTest, LocalStartSignUpAndSignIn) {
  Backend b;
  // The local identity is in place before anyone signs up.
  EXPECT_EQ(call(b, "GET", "/auth/status").body, json({{"initialized", true}}));
  json local = sql(db_of(b), "SELECT id, username, email, is_admin, user_metadata FROM users");
  ASSERT_EQ(local.size(), 1u);
  EXPECT_EQ(local[0]["username"], "local");
  // The local identity has no address, so it does not stand in the way of any address used at
  // sign-up.
  EXPECT_TRUE(local[0]["email"].is_null());
  EXPECT_EQ(json::parse(local[0]["user_metadata"].get<std::string>()),
            json({{"system", true}, {"local_identity", true}, {"name", "Local"}}));
  json org = sql(db_of(b),
                 "SELECT o.name, m.user_id, m.org_role FROM organizations o JOIN organization_members m "
                 "ON m.org_id = o.id WHERE o.slug = 'local-identity'");
  ASSERT_EQ(org.size(), 1u);
  EXPECT_EQ(org[0]["user_id"], local[0]["id"]);
  EXPECT_EQ(org[0]["org_role"], "owner");

  // The capital letters matter: the stored address is checked further down in lower case. Signing
  // up gives no token, so a separate sign-in has to follow.
  Reply first = signup(b, "A@X.io", "secret1");
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body, json({{"success", true},
                              {"access_token", nullptr},
                              {"token_type", "bearer"},
                              {"expires_in", nullptr},
                              {"user", nullptr},
                              {"message", kSignedUpFirst}}));
  // The same address in another letter case is a duplicate. That is a 400 with a plain error text,
  // while malformed input is a 422 that names the field under details.field_errors.
  Reply again = signup(b, "a@X.IO", "secret2");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(error_of(again), "Email already registered");
  Reply bad = signup(b, "not-an-address", "secret1");
  EXPECT_EQ(bad.status, 422);
  EXPECT_TRUE(bad.body["details"]["field_errors"].contains("email")) << bad.raw;
  Reply short_pw = signup(b, "c@x.io", "12345");
  EXPECT_EQ(short_pw.status, 422);
  EXPECT_TRUE(short_pw.body["details"]["field_errors"].contains("password"));

  // Further accounts on a desktop are approved at once. A taken user name is refused; a name made from
  // the address takes the first free form.
  Reply second = signup(b, "b@x.io", "secret2", {{"username", " Bob "}, {"name", "Bea"}});
  EXPECT_EQ(second.body["message"], "Account created. You can now sign in.");
  Reply taken = signup(b, "c@x.io", "secret3", {{"username", "Bob"}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(error_of(taken), "Username already exists");
  // The address would give the name bob, which Bob already holds when letter case is ignored, so
  // this account becomes bob2.
  EXPECT_EQ(signup(b, "bob@x.io", "secret4").status, 200);
  // created_via_signup leaves the local identity out. The refused sign-ups left no rows, so three
  // remain, and the order by created_at is the order in which the test made them.
  json users = sql(db_of(b),
                   "SELECT username, email, is_admin, signup_approved, user_metadata FROM users "
                   "WHERE created_via_signup = 1 ORDER BY created_at");
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0]["username"], "a");
  EXPECT_EQ(users[0]["email"], "a@x.io");
  EXPECT_EQ(users[0]["is_admin"], 1);
  EXPECT_EQ(json::parse(users[0]["user_metadata"].get<std::string>())["role"], "admin");
  EXPECT_EQ(users[1]["username"], "Bob");
  EXPECT_EQ(users[1]["is_admin"], 0);
  EXPECT_EQ(json::parse(users[1]["user_metadata"].get<std::string>()), json({{"name", "Bea"}, {"role", "technician"}}));
  EXPECT_EQ(users[2]["username"], "bob2");
  // The doubled quote is SQL's way of writing one inside a text. Only the start of the slug is
  // compared; the test leaves the part after the hyphen open.
  EXPECT_EQ(sql(db_of(b), "SELECT slug FROM organizations WHERE name = 'a''s Organization'")[0]["slug"]
                .get<std::string>()
                .substr(0, 2),
            "a-");

  Reply login = call(b, "POST", "/auth/login", {{"identifier", "A@x.io"}, {"password", "secret1"}});
  ASSERT_EQ(login.status, 200) << login.raw;
  // Sign-in takes the fields sign-up took: "email" names the account as "identifier" does.
  Reply by_email = call(b, "POST", "/auth/login", {{"email", "a@x.io"}, {"password", "secret1"}});
  EXPECT_EQ(by_email.status, 200) << by_email.raw;
  EXPECT_EQ(login.body["token_type"], "bearer");
  // Without a configured lifetime the token lasts 1440 minutes, which is 86400 seconds, the same
  // number the cookie carries as Max-Age.
  EXPECT_EQ(login.body["expires_in"], 1440 * 60);
  EXPECT_EQ(login.body["user"]["username"], "a");
  EXPECT_EQ(login.body["user"]["role"], "admin");
  std::string token = login.body["access_token"];
  std::string set_cookie = login.header("Set-Cookie");
  // A search that may only match at position 0 is a starts-with check. The semicolon after the
  // token makes sure that the cookie holds the whole token and nothing more.
  EXPECT_TRUE(set_cookie.rfind("tessaryn_session=" + token + ";", 0) == 0) << set_cookie;
  for (const char* attr : {"; HttpOnly", "; Max-Age=86400", "; Path=/", "; SameSite=lax"})
    EXPECT_NE(set_cookie.find(attr), std::string::npos) << attr;
  // This instance is reached over plain http, where a browser would not send a Secure cookie back.
  // Without Domain the cookie stays with the host that set it.
  EXPECT_EQ(set_cookie.find("Secure"), std::string::npos);
  EXPECT_EQ(set_cookie.find("Domain"), std::string::npos);
  // The user name in another letter case, through the older `username` field.
  std::string token_b = [&] {
    Reply r = call(b, "POST", "/auth/login", {{"username", "BOB"}, {"password", "secret2"}});
    EXPECT_EQ(r.status, 200) << r.raw;
    return r.body.value("access_token", std::string());
  }();
  // A wrong password and an unknown name get the same text, so the answer does not tell which
  // accounts exist. A request without any name is a different matter and fails validation with
  // 422.
  Reply wrong = call(b, "POST", "/auth/login", {{"identifier", "a@x.io"}, {"password", "secret9"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "Invalid credentials");
  EXPECT_EQ(error_of(call(b, "POST", "/auth/login", {{"identifier", "nobody"}, {"password", "secret1"}})),
            "Invalid credentials");
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"password", "secret1"}}).status, 422);
  // Nobody knows the local identity's password.
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "local"}, {"password", "password"}}).status, 401);

  // The two texts differ on purpose of the check: no credential at all is reported as missing, and
  // one that cannot be read as invalid.
  Reply none = call(b, "GET", "/auth/me");
  EXPECT_EQ(none.status, 401);
  EXPECT_EQ(error_of(none), "Missing authentication credentials");
  Reply junk = call(b, "GET", "/auth/me", nullptr, bearer("junk.token.here"));
  EXPECT_EQ(junk.status, 401);
  EXPECT_EQ(error_of(junk), "Invalid authentication credentials");
  Reply me = call(b, "GET", "/auth/me", nullptr, bearer(token));
  ASSERT_EQ(me.status, 200) << me.raw;
  EXPECT_EQ(me.body["user"]["email"], "a@x.io");
  EXPECT_FALSE(me.body["access_token"].get<std::string>().empty());
  // Cookie first; an invalid candidate falls through to the other one.
  httplib::Headers both = {{"Cookie", "tessaryn_session=" + token}, {"Authorization", "Bearer junk"}};
  EXPECT_EQ(call(b, "GET", "/auth/profile", nullptr, both).body["user"]["username"], "a");
  // The reverse case, with a second account's token in the header. The name in the answer shows
  // which of the two credentials was used.
  both = {{"Cookie", "tessaryn_session=junk"}, {"Authorization", "Bearer " + token_b}};
  EXPECT_EQ(call(b, "GET", "/auth/profile", nullptr, both).body["user"]["username"], "Bob");
  // The scheme word is accepted in lower case too.
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, {{"Authorization", "bearer " + token}}).status, 200);

  // The path belongs to no route the tests use, which shows that the answer does not depend on
  // one.
  Reply options = call(b, "OPTIONS", "/auth/anything/at/all");
  EXPECT_EQ(options.status, 204);
  EXPECT_TRUE(options.raw.empty());
  // Signing out works by either method. The answer overwrites the cookie with an empty value and
  // Max-Age=0, which makes the browser drop it.
  for (const char* method : {"POST", "GET"}) {
    Reply out = call(b, method, "/auth/logout", nullptr, cookie(token));
    EXPECT_EQ(out.body, json({{"success", true}, {"message", "Logout successful"}})) << method;
    EXPECT_NE(out.header("Set-Cookie").find("tessaryn_session=\"\""), std::string::npos) << method;
    EXPECT_NE(out.header("Set-Cookie").find("Max-Age=0"), std::string::npos) << method;
  }

  // Besides the tokens and passwords this looks for the text of the key file in the data folder.
  expect_log_free_of(
      b, {token, token_b, "secret1", "secret2", "secret3", file_text(b.dir() / "data" / "auth_secret.key")});
}

// Signs one account in twice and changes the password through the first session. The point is that
// both tokens stop working, including the one that made the change, because the account's token
// version moves on.
TEST(AuthRoutesTest, PasswordChangeEndsEverySession) {
  Backend b;
  signup(b, "pat@x.io", "first-pass");
  std::string token = login_token(b, "pat@x.io", "first-pass");
  // A second session of the same account, this time by user name. It takes no part in the change
  // and still has to end with it.
  std::string token2 = login_token(b, "pat", "first-pass");
  auto change = [&](const std::string& tok, const std::string& cur, const std::string& next) {
    return call(b, "POST", "/auth/change-password", {{"current_password", cur}, {"new_password", next}}, bearer(tok));
  };
  // The body lacks new_password as well, so an answer of 401 and not 422 shows that the caller is
  // checked before the fields are.
  EXPECT_EQ(call(b, "POST", "/auth/change-password", {{"current_password", "x"}}).status, 401);  // guard first
  // The current password is right here, so the refusal is about the new one alone. The next call
  // has a wrong current password, and the two cases differ in status: 400 and 401.
  Reply same = change(token, "first-pass", "first-pass");
  EXPECT_EQ(same.status, 400);
  EXPECT_EQ(error_of(same), "New password must be different from current password");
  Reply wrong = change(token, "not-the-pass", "second-pass");
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(error_of(wrong), "Current password is incorrect");
  Reply ok = change(token, "first-pass", "second-pass");
  ASSERT_EQ(ok.status, 200) << ok.raw;
  EXPECT_EQ(ok.body["message"], "Password updated successfully");
  // A new account's tokens carry version 1. The change raises the stored number to 2, and a token
  // with the old number no longer matches.
  EXPECT_EQ(sql(db_of(b), "SELECT token_version FROM users WHERE username = 'pat'")[0]["token_version"], 2);
  for (const auto& old : {token, token2}) {
    Reply r = call(b, "GET", "/auth/me", nullptr, bearer(old));
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(error_of(r), "Invalid authentication credentials");
  }
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "pat"}, {"password", "first-pass"}}).status, 401);
  // Only a token issued after the change carries the new version.
  std::string fresh = login_token(b, "pat", "second-pass");
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer(fresh)).status, 200);
  expect_log_free_of(b, {token, token2, fresh, "first-pass", "second-pass"});
}

// Builds tokens by hand, each one differing from an acceptable token in one respect, and then
// takes a token the backend issued and disables or removes its account. For this the signing key
// has to be known, so it is set through the environment.
TEST(AuthRoutesTest, RefusedSignInTokens) {
  const std::string secret = "test-signing-secret-9f3a";
  BackendOptions o;
  o.env["ZOM_AUTH_SECRET_KEY"] = secret;
  Backend b(o);
  signup(b, "tom@x.io", "tom-pass");
  std::string good = login_token(b, "tom", "tom-pass");
  json row = sql(db_of(b), "SELECT id FROM users WHERE username = 'tom'")[0];
  std::string id = row["id"];
  double now = jwt::now_unix();
  // These are the claims the backend accepts for the account just made. ver is 1 because its
  // password has not been changed.
  json claims = {
      {"sub", "tom"}, {"user_id", id}, {"org_id", nullptr}, {"role", "admin"}, {"permissions", json::array()},
      {"ver", 1}};
  // Takes the claims by value and sets the expiry on the copy, so the cases cannot affect one
  // another.
  auto with = [&](json c, double exp) {
    c["exp"] = static_cast<long long>(exp);
    return c;
  };
  // The first case is the control: it shows that the claims and the key are right, so a 401 in a
  // later case comes from what that case changes. The expired one lies 5 seconds in the past, the
  // others 600 seconds ahead.
  struct Case {
    const char* what;
    std::string token;
    int status;
  } cases[] = {
      {"valid", jwt::encode(with(claims, now + 600), secret, "HS256"), 200},
      {"expired", jwt::encode(with(claims, now - 5), secret, "HS256"), 401},
      {"other key", jwt::encode(with(claims, now + 600), secret + "x", "HS256"), 401},
      {"other algorithm", jwt::encode(with(claims, now + 600), secret, "HS512"), 401},
      {"old token version",
       jwt::encode(with(
                       [&] {
                         json c = claims;
                         c["ver"] = 0;
                         return c;
                       }(),
                       now + 600),
                   secret, "HS256"),
       401},
      {"no such user, id equals name",
       jwt::encode(with({{"sub", "ghost"}, {"user_id", "ghost"}, {"ver", 1}}, now + 600), secret, "HS256"), 401},
      {"no such user, no id", jwt::encode(with({{"sub", "ghost"}, {"ver", 1}}, now + 600), secret, "HS256"), 401},
  };
  for (const auto& c : cases) {
    Reply r = call(b, "GET", "/auth/linked-accounts", nullptr, bearer(c.token));
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.raw;
    // The text is the same for each refusal, so a caller does not learn whether the signature, the
    // expiry or the account was the reason.
    if (c.status == 401) {
      EXPECT_EQ(error_of(r), "Invalid authentication credentials") << c.what;
    }
  }
  // A disabled account can neither sign in nor use its tokens; neither can a removed one.
  sql(db_of(b), "UPDATE users SET is_active = 0 WHERE username = 'tom'");
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer(good)).status, 401);
  EXPECT_EQ(error_of(call(b, "POST", "/auth/login", {{"identifier", "tom"}, {"password", "tom-pass"}})),
            "Invalid credentials");
  // is_active goes back to 1 here, so the refusals that follow can only come from deleted_at.
  sql(db_of(b), "UPDATE users SET is_active = 1, deleted_at = '2026-01-01 00:00:00.000000' WHERE username = 'tom'");
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer(good)).status, 401);
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "tom"}, {"password", "tom-pass"}}).status, 401);
  expect_log_free_of(b, {secret, good, "tom-pass"});
}

// Presents agent keys and a configuration key as bearer credentials. A credential that is accepted
// gives 404 on this route, since no account stands behind it, while a refused one gives 401; the
// tests below rest on that difference.
TEST(AuthRoutesTest, AgentKeysAndConfigurationKeys) {
  Backend b(BackendOptions{.config_yaml = test_config()});
  std::string token = sign_ann_up_and_in(b);
  json ann = sql(db_of(b), "SELECT id FROM users WHERE username = 'ann'")[0];
  std::string key = "ak_" + generate_api_key();
  // Writes a key row directly, with the SHA-256 of the key in place of the key itself. extra_cols
  // and extra_vals are pasted into the statement: each has to be empty or begin with a comma, and
  // both have to name the same number of items in the same order.
  auto insert_key = [&](const std::string& plain, const std::string& extra_cols, const std::string& extra_vals) {
    sql(db_of(b),
        "INSERT INTO api_keys (id, created_at, updated_at, key_hash, key_prefix, name, user_id, role, "
        "permissions, is_active" +
            extra_cols + ") VALUES ('" + generate_api_key() +
            "', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', '" + sha256_hex(plain) +
            "', 'ak_x', 'bot', '" + ann["id"].get<std::string>() + "', 'agent', '[]', 1" + extra_vals + ")");
  };
  insert_key(key, ", scopes", ", '[]'");
  // An agent key resolves (to an agent record with no account behind its name).
  Reply me = call(b, "GET", "/auth/me", nullptr, bearer(key));
  EXPECT_EQ(me.status, 404) << me.raw;
  EXPECT_EQ(error_of(me), "User not found");
  // Resolving the key left its mark: last_used was not set by the INSERT, so the request above
  // filled it in.
  EXPECT_FALSE(
      sql(db_of(b), "SELECT last_used FROM api_keys WHERE key_hash = '" + sha256_hex(key) + "'")[0]["last_used"]
          .is_null());
  std::string expired = "ak_" + generate_api_key();
  // The scope is a real one and the row is active, which leaves the past expires_at as the reason
  // for the refusal.
  insert_key(expired, ", scopes, expires_at", ", '[\"notes:read\"]', '2020-01-01 00:00:00.000000'");
  std::string revoked = "ak_" + generate_api_key();
  insert_key(revoked, ", scopes, deleted_at", ", '[]', '2026-01-01 00:00:00.000000'");
  std::string pairing = generate_api_key();  // team pairing token: no scopes
  // No scopes column is named in this row. The first key has an empty list there and was accepted,
  // so an empty list and an absent one are not the same thing.
  insert_key(pairing, "", "");
  for (const auto& k : {expired, revoked, pairing}) {
    Reply r = call(b, "GET", "/auth/me", nullptr, bearer(k));
    EXPECT_EQ(r.status, 401) << r.raw;
    EXPECT_EQ(error_of(r), "Invalid authentication credentials");
  }
  // The key stops with its owner's account.
  sql(db_of(b), "UPDATE users SET is_active = 0 WHERE username = 'ann'");
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer(key)).status, 401);
  // A configuration key resolves too.
  Reply ci = call(b, "GET", "/auth/me", nullptr, bearer("ck_test_key_0123456789"));
  EXPECT_EQ(ci.status, 404) << ci.raw;
  // The configured key without its last character: a beginning of the right key is not enough.
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer("ck_test_key_012345678")).status, 401);
  expect_log_free_of(b, {key, expired, revoked, pairing, token, "ck_test_key_0123456789", "ann-pass"});
}

// Credentials of an account whose row is gone speak for nobody, on every route that resolves a caller;
// and agent keys, which are not sign-in tokens, leave no error in the log.
TEST(AuthRoutesTest, CredentialsOfADeletedAccountAreRefused) {
  Backend b(BackendOptions{.config_yaml = test_config()});
  std::string token = sign_ann_up_and_in(b);
  std::string ann_id = sql(db_of(b), "SELECT id FROM users WHERE username = 'ann'")[0]["id"];
  // The agent key needs the account's own organisation, which sign-up made. It is looked up here
  // because its id is not known beforehand.
  json orgs = sql(db_of(b), "SELECT org_id FROM organization_members WHERE user_id = '" + ann_id + "'");
  ASSERT_FALSE(orgs.empty());
  std::string org_id = orgs[0]["org_id"];
  std::string key = "ak_" + generate_api_key();
  sql(db_of(b),
      "INSERT INTO api_keys (id, created_at, updated_at, key_hash, key_prefix, name, user_id, org_id, role, "
      "permissions, is_active, scopes) VALUES ('" +
          generate_api_key() + "', '2026-01-01 00:00:00.000000', '2026-01-01 00:00:00.000000', '" + sha256_hex(key) +
          "', 'ak_x', 'bot', '" + ann_id + "', '" + org_id + "', 'agent', '[]', 1, '[]')");
  const std::vector<std::string> paths = {"/api/agent-keys", "/api/events/stream?topics=table:notes"};
  // Marks the end of the log so far, so that lines from start-up and sign-up do not count in the
  // search for errors.
  size_t log_start = b.log().size();
  // Both credentials work while the account exists. Without this the refusals after the deletion
  // could have another cause.
  EXPECT_EQ(call(b, "GET", "/api/agent-keys", nullptr, bearer(key)).status, 200);
  EXPECT_EQ(call(b, "GET", "/api/agent-keys", nullptr, bearer(token)).status, 200);
  std::string requests_log = b.log().substr(log_start);
  EXPECT_EQ(requests_log.find(" - ERROR - "), std::string::npos) << requests_log;

  // The row itself goes, unlike in the tests that set is_active or deleted_at. The token is still
  // correctly signed and the key's row may remain, so the refusal has to come from looking up the
  // account.
  sql(db_of(b), "DELETE FROM users WHERE id = '" + ann_id + "'");
  for (const auto& path : paths) {
    for (const auto& cred : {token, key}) {
      Reply r = call(b, "GET", path, nullptr, bearer(cred));
      EXPECT_EQ(r.status, 401) << path << " " << r.raw;
      EXPECT_EQ(error_of(r), "Invalid authentication credentials") << path;
    }
    // The token is tried as a cookie as well, so that neither way in skips the account check.
    EXPECT_EQ(call(b, "GET", path, nullptr, cookie(token)).status, 401) << path;
  }
}

// In self-host mode the first account becomes administrator and can sign in at once, while the
// next one has to be approved. The public address starts with https, which decides whether the
// session cookie is Secure.
TEST(AuthRoutesTest, SelfHostSignUpWaitsForApproval) {
  TempDir settings;
  BackendOptions o;
  o.config_yaml = test_config(15);
  o.env["TESSARYN_SETTINGS_DIR"] = settings.path().string();
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["APP_PUBLIC_URL"] = "https://apps.example.org/";
  Backend b(o);
  // No local identity on a server.
  EXPECT_EQ(call(b, "GET", "/auth/status").body["initialized"], false);
  EXPECT_EQ(signup(b, "boss@x.io", "boss-pass").body["message"], kSignedUpFirst);
  Reply second = signup(b, "emp@x.io", "emp-pass");
  EXPECT_EQ(second.body["message"],
            "Account created. An administrator must approve your account before you can sign in.");
  // The right password gives 403 and says the account is waiting; the wrong one below gives 401.
  // So the waiting state is told only to someone who knows the password.
  Reply pending = call(b, "POST", "/auth/login", {{"identifier", "emp@x.io"}, {"password", "emp-pass"}});
  EXPECT_EQ(pending.status, 403);
  EXPECT_EQ(error_of(pending), kPending);
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "emp@x.io"}, {"password", "wrong-pass"}}).status, 401);
  // Stands in for the administrator's approval. The sign-in that failed before is repeated
  // unchanged and now succeeds.
  sql(db_of(b), "UPDATE users SET signup_approved = 1 WHERE email = 'emp@x.io'");
  Reply ok = call(b, "POST", "/auth/login", {{"identifier", "emp@x.io"}, {"password", "emp-pass"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // 15 minutes from the configuration are 900 seconds.
  EXPECT_EQ(ok.body["expires_in"], 15 * 60);
  EXPECT_EQ(ok.body["user"]["role"], "standard");
  // Over https the session cookie is Secure.
  EXPECT_NE(ok.header("Set-Cookie").find("; Secure"), std::string::npos) << ok.header("Set-Cookie");
  expect_log_free_of(b, {ok.body.value("access_token", std::string()), "boss-pass", "emp-pass"});
}

// An SMTP sink on loopback (aiosmtpd) that prints every message it receives.
class SmtpSink {
 public:
  // Starts the mail server as a separate process on a free port and waits until the port accepts
  // connections.
  SmtpSink() : port_(testing_support::free_port()) {
    proc_ = std::make_unique<testing_support::Process>(
        std::vector<std::string>{"/usr/bin/python3", "-u", "-m", "aiosmtpd", "-n", "-l",
                                 "127.0.0.1:" + std::to_string(port_)},
        std::map<std::string, std::optional<std::string>>{}, dir_.path(), dir_ / "smtp.log");
    // 200 rounds of 50 ms make about 10 seconds. The loop ends without an error when the server
    // does not come up; a test then notices it by the message that does not arrive.
    for (int i = 0; i < 200 && !testing_support::port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  int port() const { return port_; }
  // Waits for the n-th message (1-based) and returns it.
  std::string message(size_t n, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    // The message is printed by another process some time after the backend has answered, so the
    // output is read again every 50 ms. At the deadline the result is an empty text, which callers
    // have to check for.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      auto msgs = messages();
      if (msgs.size() >= n) return msgs[n - 1];
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  // Cuts the messages out of the server's output, between its start and end lines. The whole
  // output is read anew on each call, so the positions of earlier messages do not change.
  std::vector<std::string> messages() const {
    std::string log = proc_->output();
    std::vector<std::string> out;
    const std::string start = "---------- MESSAGE FOLLOWS ----------\n", end = "------------ END MESSAGE ------------";
    size_t pos = 0;
    while ((pos = log.find(start, pos)) != std::string::npos) {
      size_t stop = log.find(end, pos);
      // A start line without its end line belongs to a message that is still being printed. It is
      // left for the next call, so half a message is not returned.
      if (stop == std::string::npos) break;
      out.push_back(log.substr(pos + start.size(), stop - pos - start.size()));
      pos = stop;
    }
    return out;
  }

 private:
  // Members are destroyed in reverse order, so the process goes before the folder that holds its
  // log. proc_ has to stay below dir_ for that.
  TempDir dir_;
  int port_;
  std::unique_ptr<testing_support::Process> proc_;
};

// Follows a verification link through a real SMTP exchange: asking for it, reading it from the
// delivered mail, using it once, and using one that is too old. The token is taken from the mail
// as a user would get it.
TEST(AuthRoutesTest, EmailVerificationOverSmtp) {
  SmtpSink sink;
  BackendOptions o;
  o.env["SMTP_HOST"] = "127.0.0.1";
  o.env["SMTP_PORT"] = std::to_string(sink.port());
  // The sink offers no encryption, so delivery would fail with it switched on.
  o.env["SMTP_USE_TLS"] = "off";
  o.env["SMTP_FROM_ADDRESS"] = "noreply@tessaryn.test";
  // The path and the closing slash are there for the link check below: the link has to keep the
  // path and to have one slash, not two, before auth.
  o.env["APP_PUBLIC_URL"] = "http://127.0.0.1:9/portal/";
  o.env["APP_BRAND_NAME"] = "Tessaryn";
  Backend b(o);
  signup(b, "vic@x.io", "vic-pass");
  // Sign-up itself verifies; an administrator clearing the flag makes the account wait for the link.
  sql(db_of(b), "UPDATE users SET email_verified = 0 WHERE username = 'vic'");
  // The password is right, so the 403 comes from the cleared flag alone.
  Reply blocked = call(b, "POST", "/auth/login", {{"identifier", "vic"}, {"password", "vic-pass"}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(error_of(blocked), kNotVerified);

  EXPECT_EQ(call(b, "POST", "/auth/resend-verification", {{"email", "nobody@x.io"}}).body["message"],
            "If the email exists, a verification link has been sent.");
  // The address is found in another letter case, while the mail goes to the stored form.
  Reply sent = call(b, "POST", "/auth/resend-verification", {{"email", "VIC@x.io"}});
  EXPECT_EQ(sent.body, json({{"success", true}, {"message", "Verification email sent. Please check your inbox."}}));
  // The first message that arrives is addressed to this account, so the request for an unknown
  // address just before did not send one.
  std::string mail = sink.message(1);
  ASSERT_FALSE(mail.empty()) << "no message reached the sink";
  EXPECT_NE(mail.find("Subject: Tessaryn: Verify your email\n"), std::string::npos) << mail;
  EXPECT_NE(mail.find("From: noreply@tessaryn.test\n"), std::string::npos);
  EXPECT_NE(mail.find("To: vic@x.io\n"), std::string::npos);
  std::smatch m;
  // The dots are escaped to match only dots, and the newline at the end makes sure the link ends
  // with the token.
  ASSERT_TRUE(std::regex_search(
      mail, m, std::regex(R"(http://127\.0\.0\.1:9/portal/auth/verify-email\?token=([A-Za-z0-9_-]{43})\n)")))
      << mail;
  std::string token = m[1];
  // In a mail the first blank line parts the headers from the text. Adding 2 steps over its two
  // newlines.
  std::string body = mail.substr(mail.find("\n\n") + 2);
  EXPECT_EQ(body,
            "Hello,\n\nThanks for creating an account with Tessaryn.\n"
            "Please verify your email address by clicking the link below:\n\n"
            "http://127.0.0.1:9/portal/auth/verify-email?token=" +
                token +
                "\n\n"
                "If you did not create this account you can safely ignore this email.\n\n"
                "\xE2\x80\x94 Tessaryn\n");

  Reply verified = call(b, "POST", "/auth/verify-email", {{"token", token}});
  EXPECT_EQ(verified.body["message"], "Email verified successfully. You can now log in.");
  // A token works once. The second use is reported as invalid and not as expired, since it no
  // longer belongs to any account.
  Reply reused = call(b, "POST", "/auth/verify-email", {{"token", token}});
  EXPECT_EQ(reused.status, 400);
  EXPECT_EQ(error_of(reused), "Invalid verification token");
  EXPECT_EQ(call(b, "POST", "/auth/resend-verification", {{"email", "vic@x.io"}}).body["message"],
            "Email already verified");
  std::string session = login_token(b, "vic", "vic-pass");

  // A link older than seven days.
  sql(db_of(b), "UPDATE users SET email_verified = 0 WHERE username = 'vic'");
  call(b, "POST", "/auth/resend-verification", {{"email", "vic@x.io"}});
  // Waits for the second mail, so that the new token is in place before it is read from the table.
  ASSERT_FALSE(sink.message(2).empty());
  std::string stale =
      sql(db_of(b), "SELECT verification_token FROM users WHERE username = 'vic'")[0]["verification_token"];
  // Moves the expiry into the past instead of waiting for it. The token itself still matches, so
  // the answer is about its age.
  sql(db_of(b), "UPDATE users SET verification_token_expires = '2020-01-01 00:00:00.000000' WHERE username = 'vic'");
  Reply expired = call(b, "POST", "/auth/verify-email", {{"token", stale}});
  EXPECT_EQ(expired.status, 400);
  EXPECT_EQ(error_of(expired), "Verification token has expired");
  // The third text is not a secret but a piece of the link; looking for it shows that the link is
  // not logged in any form.
  expect_log_free_of(b, {token, stale, "verify-email?token", session, "vic-pass"});
}

// Calls the mail function directly, without a backend. The sink cannot encrypt, so a request for
// encryption has to end in failure and not in an unencrypted delivery.
TEST(AuthRoutesTest, VerificationMailNeverFallsBackToPlainText) {
  SmtpSink sink;  // offers no STARTTLS
  mail::SmtpSettings s;
  s.host = "127.0.0.1";
  s.port = sink.port();
  s.from_address = "noreply@tessaryn.test";
  s.use_tls = true;
  EXPECT_FALSE(mail::send_verification_email(s, "to@example.org", "tok-one"));
  // The same server accepts the mail as soon as encryption is not asked for, which shows that the
  // failure before was not a connection problem.
  s.use_tls = false;
  EXPECT_TRUE(mail::send_verification_email(s, "to@example.org", "tok-two"));
  // The first message to arrive carries the second token, and the count below is 1: the first
  // attempt delivered nothing.
  std::string delivered = sink.message(1);
  EXPECT_NE(delivered.find("token=tok-two"), std::string::npos);
  EXPECT_EQ(sink.messages().size(), 1u);
  s.from_address.clear();  // no sender: nothing is sent
  EXPECT_FALSE(mail::send_verification_email(s, "to@example.org", "tok-three"));
}

// Starts a backend whose environment names an administrator. That alone turns an empty instance
// into a self-hosted one with a working account, without any sign-up and without the mode being
// set.
TEST(AuthRoutesTest, BootstrapAdministrator) {
  TempDir settings;
  // The last letters take two bytes each in UTF-8. The password goes through Base64 and has to
  // come out unchanged for the sign-in to work.
  const std::string password = "B00tstrap-\xC3\xA9t\xC3\xA9";
  const std::string b64 = base64_encode(password);
  BackendOptions o;
  o.env["TESSARYN_SETTINGS_DIR"] = settings.path().string();
  o.env["TESSARYN_BOOTSTRAP_ADMIN_EMAIL"] = " Admin@Ex.com ";
  o.env["TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64"] = b64;
  // Both password variables are set. The sign-in below uses the encoded one, which shows that it
  // comes before the plain one.
  o.env["TESSARYN_BOOTSTRAP_ADMIN_PASSWORD"] = "ignored-plain";
  Backend b(o);
  // The address was given with blanks and capital letters and is stored trimmed and in lower case.
  // The user name comes from the part before the at sign.
  Reply login = call(b, "POST", "/auth/login", {{"identifier", "admin@ex.com"}, {"password", password}});
  ASSERT_EQ(login.status, 200) << login.raw << b.log();
  EXPECT_EQ(login.body["user"]["username"], "admin");
  EXPECT_EQ(login.body["user"]["is_admin"], true);
  json users = sql(db_of(b), "SELECT username, email, email_verified, created_via_signup, user_metadata FROM users");
  // One row only: no local identity was made beside the administrator.
  ASSERT_EQ(users.size(), 1u);
  EXPECT_EQ(users[0]["email"], "admin@ex.com");
  EXPECT_EQ(users[0]["email_verified"], 1);
  EXPECT_EQ(json::parse(users[0]["user_metadata"].get<std::string>()), json({{"name", "Administrator"}}));
  // The administrator has an organisation of its own, so its servers, keys and channels have an owner.
  json orgs = sql(db_of(b),
                  "SELECT m.org_role FROM organizations o JOIN organization_members m ON m.org_id = o.id "
                  "JOIN users u ON u.id = m.user_id WHERE u.email = 'admin@ex.com'");
  ASSERT_EQ(orgs.size(), 1u);
  EXPECT_EQ(orgs[0]["org_role"], "owner");
  // The mode is written to the settings folder, so a later start without the bootstrap variables
  // can find it there.
  EXPECT_EQ(json::parse(file_text(settings / "tessaryn_settings.json")), json({{"mode", "self-host"}}));
  // This variable hides the helper function of the same name for the rest of the test.
  httplib::Headers bearer = {{"Authorization", "Bearer " + login.body.value("access_token", std::string())}};
  for (const char* path : {"/api/deploy/connections", "/api/deploy/notifications/channels", "/api/agent-keys"}) {
    Reply r = call(b, "GET", path, nullptr, bearer);
    EXPECT_EQ(r.status, 200) << path << ": " << r.raw;
  }
  EXPECT_NE(b.log().find("Bootstrap admin created (username=admin)"), std::string::npos);
  expect_log_free_of(b, {password, b64, "ignored-plain", login.body.value("access_token", std::string())});
}

// Three bootstrap settings that are not accepted, each with its warning. In none of them is an
// administrator made or a mode saved, but they differ in what else happens at start-up.
TEST(AuthRoutesTest, BootstrapRefusals) {
  struct Case {
    const char* what;
    std::map<std::string, std::optional<std::string>> env;
    // One of the texts is split in two literals after the dash. Written as one, the digits 72
    // would be read as part of the hex escape before them.
    const char* warning;
    // True where the start goes on as an ordinary local one. The unreadable encoded password is
    // such a case, and the plain password beside it is not taken in its place. In the other two
    // cases the table of users stays empty.
    bool local_identity;
  } cases[] = {
      {"invalid Base64, plain password set",
       {{"TESSARYN_BOOTSTRAP_ADMIN_EMAIL", "ops@ex.com"},
        {"TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64", "c2Vj*mV0MQ=="},
        {"TESSARYN_BOOTSTRAP_ADMIN_PASSWORD", "plain-secret"}},
       "TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64 is invalid; ignoring bootstrap",
       true},
      {"password too short",
       {{"TESSARYN_BOOTSTRAP_ADMIN_EMAIL", "ops@ex.com"}, {"TESSARYN_BOOTSTRAP_ADMIN_PASSWORD", "12345"}},
       "Bootstrap password length must be 6\xE2\x80\x93"
       "72; skipping bootstrap",
       false},
      {"address without at sign",
       {{"TESSARYN_BOOTSTRAP_ADMIN_EMAIL", "ops.ex.com"}, {"TESSARYN_BOOTSTRAP_ADMIN_PASSWORD", "long-enough"}},
       "TESSARYN_BOOTSTRAP_ADMIN_EMAIL looks invalid; skipping bootstrap",
       false},
  };
  for (const auto& c : cases) {
    TempDir settings;
    BackendOptions o;
    o.env = c.env;
    // Added after the case's variables are copied, since that assignment replaces the whole map.
    o.env["TESSARYN_SETTINGS_DIR"] = settings.path().string();
    Backend b(o);
    EXPECT_NE(b.log().find(c.warning), std::string::npos) << c.what << "\n" << b.log();
    json users = sql(db_of(b), "SELECT username FROM users");
    EXPECT_EQ(users.size(), c.local_identity ? 1u : 0u) << c.what;
    // EXPECT above does not end the test, so the first row is read only if there is one.
    if (c.local_identity && !users.empty()) {
      EXPECT_EQ(users[0]["username"], "local") << c.what;
    }
    EXPECT_FALSE(fs::exists(settings / "tessaryn_settings.json")) << c.what;
    expect_log_free_of(b, {"plain-secret", "long-enough"});
  }
}

// Starts several backends one after another on the same database and settings folder. Each stands
// in a block of its own, so it has stopped before the next one starts and before the file is read.
TEST(AuthRoutesTest, StartUpStepsRunOnce) {
  TempDir state;
  BackendOptions o;
  o.env["ZOM_DB_PATH"] = (state / "tessaryn.db").string();
  o.env["TESSARYN_DATA_DIR"] = (state / "data").string();
  o.env["TESSARYN_SETTINGS_DIR"] = state.path().string();
  auto db = state / "tessaryn.db";
  { Backend first(o); }
  { Backend second(o); }
  // Two starts have left one user and one organisation, so the second start found what the first
  // had made.
  EXPECT_EQ(sql(db, "SELECT COUNT(*) AS n FROM users")[0]["n"], 1);
  EXPECT_EQ(sql(db, "SELECT COUNT(*) AS n FROM organizations WHERE slug = 'local-identity'")[0]["n"], 1);
  // With accounts present, bootstrap variables change nothing, not even the mode.
  auto with_bootstrap = o;
  with_bootstrap.env["TESSARYN_BOOTSTRAP_ADMIN_EMAIL"] = "late@ex.com";
  with_bootstrap.env["TESSARYN_BOOTSTRAP_ADMIN_PASSWORD"] = "late-pass";
  { Backend third(with_bootstrap); }
  EXPECT_EQ(sql(db, "SELECT COUNT(*) AS n FROM users")[0]["n"], 1);
  EXPECT_FALSE(fs::exists(state / "tessaryn_settings.json"));
  // An account already named "local": the local identity takes the next free name.
  sql(db, "DELETE FROM organization_members");
  sql(db, "DELETE FROM organizations");
  { Backend fourth(o); }
  // Ordered by age, so the second row is the one the last start made.
  json names = sql(db, "SELECT username FROM users ORDER BY created_at");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[1]["username"], "local2");
}

// Follows two accounts through profile changes, linking, switching and renaming. The order
// matters: the names and links that one step leaves behind are what the next step is checked
// against.
TEST(AuthRoutesTest, ProfileLinksAndSwitching) {
  Backend b;
  signup(b, "pia@x.io", "pia-pass", {{"name", "Pia"}});
  signup(b, "quinn@x.io", "quinn-pass");
  std::string pia = login_token(b, "pia", "pia-pass");
  auto patch = [&](const json& body) { return call(b, "PATCH", "/auth/profile", body, bearer(pia)); };

  // settings.json of the user's folder feeds the fallback name and avatar.
  std::string pia_id = sql(db_of(b), "SELECT id FROM users WHERE username = 'pia'")[0]["id"];
  // The folder is named after the account id, so the file can only be written after sign-up.
  // display_name is empty on purpose, which leaves full_name as the name to use.
  testing_support::write_file(b.dir() / "storage" / "app_workspace" / "users" / ("user_" + pia_id) / "settings.json",
                              R"({"user_profile": {"display_name": "", "full_name": "Pia P.", "avatar": "/a.png"}})");
  json p = call(b, "GET", "/auth/me", nullptr, bearer(pia)).body["user"];
  // The name given at sign-up comes before the one in the file; the avatar was not given, so the
  // file supplies it.
  EXPECT_EQ(p["name"], "Pia");
  EXPECT_EQ(p["fallback_display_name"], "Pia");
  EXPECT_EQ(p["avatar_url"], "/a.png");
  EXPECT_EQ(p["fallback_avatar_url"], "/a.png");

  EXPECT_EQ(error_of(patch({{"custom_display_name", std::string(121, 'x')}})), "Display name too long");
  // Blanks around both values are cut off. The custom name is then shown in place of the one from
  // sign-up.
  Reply r = patch({{"custom_display_name", "  Captain  "}, {"avatar", " /me.png "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["user"]["name"], "Captain");
  EXPECT_EQ(r.body["user"]["custom_avatar_url"], "/me.png");
  EXPECT_TRUE(r.body["user"]["fallback_avatar_url"].is_null());
  // null takes the custom name away and the empty text does the same for the name from sign-up.
  // With both gone, the full name from the file is next.
  r = patch({{"custom_display_name", nullptr}, {"name", ""}});
  EXPECT_TRUE(r.body["user"]["custom_display_name"].is_null());
  EXPECT_EQ(r.body["user"]["name"], "Pia P.");  // from settings.json now
  // Names and addresses of other accounts are refused in any letter case, whereas the account's
  // own name in capitals is accepted and leaves the stored form as it is.
  EXPECT_EQ(error_of(patch({{"username", "QUINN"}})), "Username already exists");
  EXPECT_EQ(error_of(patch({{"email", "Quinn@X.io"}})), "Email already exists");
  EXPECT_EQ(patch({{"username", "PIA"}}).body["user"]["username"], "pia");  // letter case only: no change
  EXPECT_EQ(patch({{"username", "ab"}}).status, 422);

  // Linking needs the other account's password; then switching gives its token.
  EXPECT_EQ(call(b, "POST", "/auth/switch", {{"target", "quinn"}}, bearer(pia)).status, 403);
  // An account cannot be linked to itself, even with the right password.
  EXPECT_EQ(
      call(b, "POST", "/auth/link-account", {{"identifier", "pia@x.io"}, {"password", "pia-pass"}}, bearer(pia)).status,
      400);
  EXPECT_EQ(
      error_of(call(b, "POST", "/auth/link-account", {{"identifier", "quinn"}, {"password", "nope"}}, bearer(pia))),
      "Invalid credentials for target account");
  EXPECT_EQ(
      call(b, "POST", "/auth/link-account", {{"identifier", "quinn@x.io"}, {"password", "quinn-pass"}}, bearer(pia))
          .body,
      json({{"success", true}}));
  json linked = call(b, "GET", "/auth/linked-accounts", nullptr, bearer(pia)).body;
  ASSERT_EQ(linked["accounts"].size(), 1u);
  EXPECT_EQ(linked["accounts"][0]["username"], "quinn");
  // The target may be written with blanks and in another letter case. The token for the other
  // account is in the body only: no cookie is set, so the browser's session stays as it was.
  Reply sw = call(b, "POST", "/auth/switch", {{"target", " Quinn "}}, bearer(pia));
  ASSERT_EQ(sw.status, 200) << sw.raw;
  EXPECT_EQ(sw.body["user"]["username"], "quinn");
  EXPECT_TRUE(sw.header("Set-Cookie").empty());
  std::string quinn = sw.body["access_token"];
  // The link holds in both directions, though only one side asked for it.
  EXPECT_EQ(call(b, "GET", "/auth/linked-accounts", nullptr, bearer(quinn)).body["accounts"][0]["username"], "pia");

  // A new user name moves nothing on disk (the folder is keyed by the account id) and old tokens
  // keep their user id.
  Reply renamed = patch({{"username", "piadora"}});
  ASSERT_EQ(renamed.status, 200) << renamed.raw;
  EXPECT_EQ(renamed.body["user"]["username"], "piadora");
  EXPECT_TRUE(fs::exists(b.dir() / "storage" / "app_workspace" / "users" / ("user_" + pia_id) / "settings.json"));
  // A rename gives a new token that carries the new name.
  std::string fresh = renamed.body["access_token"];
  EXPECT_EQ(call(b, "GET", "/auth/me", nullptr, bearer(fresh)).body["user"]["username"], "piadora");
  // When another account takes the old name, tokens issued under it still act for their own account
  // only (they carry its id), until they expire.
  Reply taken = call(b, "PATCH", "/auth/profile", {{"username", "pia"}}, bearer(quinn));
  ASSERT_EQ(taken.status, 200) << taken.raw;
  // The old token still names pia, which now belongs to the other account. The address in the
  // answer shows that the id in the token decides and not the name.
  Reply stale = call(b, "GET", "/auth/me", nullptr, bearer(pia));
  ASSERT_EQ(stale.status, 200) << stale.raw;
  EXPECT_EQ(stale.body["user"]["email"], "pia@x.io");
  EXPECT_EQ(
      call(b, "GET", "/auth/me", nullptr, bearer(taken.body["access_token"].get<std::string>())).body["user"]["email"],
      "quinn@x.io");
  expect_log_free_of(b, {pia, quinn, fresh, "pia-pass", "quinn-pass"});
}

// ---- user names: unique in any letter case, lookups by account id ----

constexpr const char* kSecret = "names-test-signing-secret";

// The claims of a token the backend signed with kSecret.
json claims_of(const std::string& token) { return jwt::decode(token, kSecret, "HS256", jwt::now_unix()); }

// Gives an empty text when there is no such user. The name is pasted into the statement, so it
// must not contain a single quote.
std::string id_of(const Backend& b, const std::string& username) {
  json rows = sql(db_of(b), "SELECT id FROM users WHERE username = '" + username + "'");
  return rows.empty() ? "" : rows[0]["id"].get<std::string>();
}

// Case variants of an administrator's name and of the local identity's name are refused at sign-up and
// at rename, in both instance modes, and no answer ever carries a token of another account.
// Signed-in reads never wait for writers: sixteen threads of GETs are all answered while another
// process holds the database's write lock (no read takes it), and again while one thread keeps
// changing the profile through the backend (whose writes all land).
TEST(AuthRoutesTest, SignedInReadsRunBesideWrites) {
  // Uses two kinds of writer: first a foreign connection that holds the lock for the whole run of
  // reads, then the backend itself with a steady flow of small changes.
  Backend b;
  ASSERT_EQ(signup(b, "rita@x.io", "rita-pass", {{"username", "rita"}}).status, 200);
  std::string token = login_token(b, "rita", "rita-pass");
  ASSERT_FALSE(token.empty());
  auto agent = call(b, "POST", "/api/agent-keys", {{"name", "reader"}, {"scopes", {"read:*"}}}, bearer(token));
  // Dividing by 100 leaves the first digit, so 200 and 201 both pass.
  ASSERT_EQ(agent.status / 100, 2) << agent.raw;

  // Each run makes 16 x 15 x 3 = 720 requests.
  constexpr int kThreads = 16, kRounds = 15;
  // Runs the GETs from every thread; the statuses that were not 200, with their path.
  auto read_storm = [&] {
    std::mutex mu;
    std::vector<std::string> bad;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        // Every thread has a client of its own, so the requests run side by side and do not queue
        // for one connection. The timeout is long enough for a slow answer to be told from a
        // missing one.
        auto c = b.client();
        c->set_read_timeout(60);
        for (int i = 0; i < kRounds; ++i) {
          for (const char* path : {"/auth/me", "/api/agent-keys", "/auth/status"}) {
            auto r = c->Get(path, bearer(token));
            if (r && r->status == 200) continue;
            // Only the list of failures is shared between the threads, so the lock is taken just
            // for a failed request and does not slow the others.
            std::lock_guard<std::mutex> lock(mu);
            bad.push_back(std::string(path) + " -> " + (r ? std::to_string(r->status) + " " + r->body : "no answer"));
          }
        }
      });
    }
    // All threads have to end before the function returns, since they use its local variables by
    // reference.
    for (auto& th : threads) th.join();
    return bad;
  };

  {
    sqlite3* holder = nullptr;
    ASSERT_EQ(sqlite3_open(db_of(b).c_str(), &holder), SQLITE_OK);
    // BEGIN IMMEDIATE takes SQLite's write lock at once. The UPDATE gives a column its own value,
    // and the rollback later discards even that, so the data is unchanged.
    ASSERT_EQ(
        sqlite3_exec(holder, "BEGIN IMMEDIATE; UPDATE users SET updated_at = updated_at", nullptr, nullptr, nullptr),
        SQLITE_OK);
    auto bad = read_storm();  // every read is answered while the lock is held
    sqlite3_exec(holder, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(holder);
    // The message is put together only when the check fails, so front() is not called on an empty
    // list.
    EXPECT_TRUE(bad.empty()) << bad.size() << " failed, first: " << bad.front();
  }

  std::atomic<bool> reading{true};
  std::vector<std::string> write_errors;
  // These two are plain variables: the writer thread alone touches them until it is joined, and
  // the test reads them afterwards. The flag is atomic because both threads use it at the same
  // time.
  int writes = 0;
  std::thread writer([&] {
    auto c = b.client();
    c->set_read_timeout(60);
    // At least five changes are made, even if the reads finish before the writer gets going.
    while (reading || writes < 5) {
      std::string name = "Rita " + std::to_string(++writes);
      auto r = c->Patch("/auth/profile", bearer(token), json{{"name", name}}.dump(), "application/json");
      if (!r || r->status != 200) write_errors.push_back(r ? std::to_string(r->status) + " " + r->body : "no answer");
    }
  });
  auto bad = read_storm();
  // First the flag, then the join: the other way round the writer would not stop.
  reading = false;
  writer.join();
  EXPECT_TRUE(bad.empty()) << bad.size() << " failed, first: " << bad.front();
  EXPECT_TRUE(write_errors.empty()) << write_errors.front();
  Reply me = call(b, "GET", "/auth/me", nullptr, bearer(token));
  // Each change wrote its own number, so the name that is left has to carry the last one. An older
  // number would mean that a change was lost.
  EXPECT_EQ(me.body["user"]["name"], "Rita " + std::to_string(writes)) << me.raw;
}

TEST(AccountNamesTest, CaseVariantsOfTakenAndReservedNamesAreRefused) {
  for (const char* mode : {"local", "self-host"}) {
    SCOPED_TRACE(mode);
    BackendOptions o;
    o.env["ZOM_AUTH_SECRET_KEY"] = kSecret;
    o.env["TESSARYN_MODE"] = mode;
    Backend b(o);
    ASSERT_EQ(signup(b, "alice@x.io", "alice-pass", {{"username", "alice"}}).status, 200);
    ASSERT_EQ(signup(b, "eve@x.io", "eve-pass", {{"username", "eve"}}).status, 200);
    // A self-hosted instance lets later accounts wait for approval. Approving all of them lets
    // both modes go through the same steps.
    sql(db_of(b), "UPDATE users SET signup_approved = 1");
    std::string eve = login_token(b, "eve@x.io", "eve-pass");
    std::string eve_id = id_of(b, "eve");
    ASSERT_FALSE(eve_id.empty());
    // A self-hosted instance makes no local identity: there "local" is an ordinary name, taken once
    // an account holds it; in local mode it is kept for the local identity.
    const bool self_host = std::string(mode) == "self-host";
    if (self_host) {
      ASSERT_EQ(signup(b, "first-local@x.io", "local-pass", {{"username", "local"}}).status, 200);
      EXPECT_EQ(sql(db_of(b), "SELECT username FROM users WHERE email = 'first-local@x.io'")[0]["username"], "local");
    }
    // Taken after the last account the test means to make, so that it can be compared once all
    // refused attempts are over.
    size_t accounts = sql(db_of(b), "SELECT id FROM users").size();

    // Each attempt has a new address, so a refusal can only be about the name.
    int n = 0;
    for (const char* name : {"ALICE", "Alice", "alice", " aLiCe ", "LOCAL", "Local", "local"}) {
      SCOPED_TRACE(name);
      std::string email = "taker" + std::to_string(++n) + "@x.io";
      Reply up = signup(b, email, "taker-pass", {{"username", name}});
      EXPECT_EQ(up.status, 400) << up.raw;
      EXPECT_EQ(error_of(up), "Username already exists");
      EXPECT_TRUE(sql(db_of(b), "SELECT id FROM users WHERE email = '" + email + "'").empty());
      // The refused sign-up left nothing behind that could sign in.
      EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", email}, {"password", "taker-pass"}}).status, 401);

      Reply rename = call(b, "PATCH", "/auth/profile", {{"username", name}}, bearer(eve));
      EXPECT_EQ(rename.status, 400) << rename.raw;
      EXPECT_EQ(error_of(rename), "Username already exists");
      // A refused rename must not hand out a token, least of all one with the name that was asked
      // for.
      EXPECT_FALSE(rename.body.contains("access_token")) << rename.raw;
    }
    EXPECT_EQ(sql(db_of(b), "SELECT id FROM users").size(), accounts);
    EXPECT_EQ(id_of(b, "eve"), eve_id);  // still named eve

    // A name made from the address never lands on the reserved name either.
    ASSERT_EQ(signup(b, "Local@x.io", "local-pass").status, 200);
    std::string made = sql(db_of(b), "SELECT username FROM users WHERE email = 'local@x.io'")[0]["username"];
    EXPECT_EQ(made, "local2");

    // Every token eve is handed speaks for eve alone.
    for (const char* path : {"/auth/me", "/auth/profile"}) {
      Reply me = call(b, "GET", path, nullptr, bearer(eve));
      ASSERT_EQ(me.status, 200) << me.raw;
      // The claims can be read because the backend signs with the key set above. Name and id are
      // both compared, so a token that mixes two accounts would be noticed.
      json c = claims_of(me.body["access_token"]);
      EXPECT_EQ(c["sub"], "eve");
      EXPECT_EQ(c["user_id"], eve_id);
      EXPECT_EQ(c["role"], "agent");
    }
    // The new token after a rename carries the same id as before.
    Reply renamed = call(b, "PATCH", "/auth/profile", {{"username", "Eve2"}}, bearer(eve));
    ASSERT_EQ(renamed.status, 200) << renamed.raw;
    EXPECT_EQ(claims_of(renamed.body["access_token"])["user_id"], eve_id);
  }
}

// A database from before names were unique in any letter case may hold "alice" and "ALICE": each
// signs in to, reads and changes only its own account.
TEST(AccountNamesTest, NamesThatDifferOnlyInCaseNeverShareAnAccount) {
  BackendOptions o;
  o.env["ZOM_AUTH_SECRET_KEY"] = kSecret;
  Backend b(o);
  ASSERT_EQ(signup(b, "alice@x.io", "alice-pass", {{"username", "alice"}}).status, 200);
  ASSERT_EQ(signup(b, "mal@x.io", "mal-pass", {{"username", "mal"}}).status, 200);
  std::string alice_id = id_of(b, "alice");
  std::string mal_id = id_of(b, "mal");
  // Sign-up would refuse this name, so the row is changed directly to get the state of an older
  // database.
  sql(db_of(b), "UPDATE users SET username = 'ALICE' WHERE id = '" + mal_id + "'");

  struct Case {
    const char* identifier;
    const char* password;
    // A reference to one of the two ids above, which live as long as the table does. The spelling
    // Alice matches neither stored name exactly and is expected to reach alice with that account's
    // password.
    const std::string& id;
  } cases[] = {
      {"mal@x.io", "mal-pass", mal_id},  {"ALICE", "mal-pass", mal_id},          {"alice", "alice-pass", alice_id},
      {"Alice", "alice-pass", alice_id}, {"alice@x.io", "alice-pass", alice_id},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.identifier);
    Reply in = call(b, "POST", "/auth/login", {{"identifier", c.identifier}, {"password", c.password}});
    ASSERT_EQ(in.status, 200) << in.raw;
    std::string token = in.body["access_token"];
    EXPECT_EQ(claims_of(token)["user_id"], c.id);
    // Reading the profile re-issues the token: still the same account.
    Reply me = call(b, "GET", "/auth/me", nullptr, bearer(token));
    ASSERT_EQ(me.status, 200) << me.raw;
    EXPECT_EQ(claims_of(me.body["access_token"])["user_id"], c.id);
    EXPECT_EQ(me.body["user"]["email"], c.id == mal_id ? "mal@x.io" : "alice@x.io");
  }
  // The exact name decides which account is meant; the password of the other one is not tried as
  // well.
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "ALICE"}, {"password", "alice-pass"}}).status, 401);

  // Changes land on the caller's own row only.
  std::string mal = login_token(b, "mal@x.io", "mal-pass");
  ASSERT_EQ(call(b, "PATCH", "/auth/profile", {{"name", "Mallory"}}, bearer(mal)).status, 200);
  EXPECT_EQ(call(b, "POST", "/auth/change-password", {{"current_password", "mal-pass"}, {"new_password", "mal-pass2"}},
                 bearer(mal))
                .status,
            200);
  // Both rows are read, and the new name has to be in one of them only. Looking at the changed row
  // alone would not show a change that hit both.
  json rows = sql(db_of(b), "SELECT id, user_metadata FROM users WHERE id IN ('" + alice_id + "', '" + mal_id + "')");
  for (const auto& r : rows) {
    bool named = r["user_metadata"].is_string() &&
                 json::parse(r["user_metadata"].get<std::string>()).value("name", std::string()) == "Mallory";
    EXPECT_EQ(named, r["id"] == mal_id);
  }
  // The helper checks the status itself. One account still has its old password and the other its
  // new one, so the change reached a single row.
  login_token(b, "alice", "alice-pass");
  login_token(b, "ALICE", "mal-pass2");

  // Linking and switching follow the link back, never a lookalike name.
  std::string bob_pass = "bob-pass";
  ASSERT_EQ(signup(b, "bob@x.io", bob_pass, {{"username", "bob"}}).status, 200);
  std::string bob = login_token(b, "bob", bob_pass);
  // Changing the password ended the earlier session, so a new token is needed.
  mal = login_token(b, "mal@x.io", "mal-pass2");
  ASSERT_EQ(call(b, "POST", "/auth/link-account", {{"identifier", "mal@x.io"}, {"password", "mal-pass2"}}, bearer(bob))
                .status,
            200);
  // The only linked account is named ALICE by now. The target in small letters has to lead to it
  // and not to alice, who has the exact name but is not linked.
  Reply sw = call(b, "POST", "/auth/switch", {{"target", "alice"}}, bearer(bob));
  ASSERT_EQ(sw.status, 200) << sw.raw;
  EXPECT_EQ(claims_of(sw.body["access_token"])["user_id"], mal_id);
  json linked = call(b, "GET", "/auth/linked-accounts", nullptr, bearer(bob)).body["accounts"];
  ASSERT_EQ(linked.size(), 1u) << linked;
  EXPECT_EQ(linked[0]["email"], "mal@x.io");
}

// ---- sizes ----

TEST(AccountSizesTest, LongTextFieldsAreRefusedBeforeTheDatabase) {
  Backend b;
  ASSERT_EQ(signup(b, "pia@x.io", "pia-pass").status, 200);
  std::string pia = login_token(b, "pia", "pia-pass");
  // Counted before the attempts; one sign-up below is meant to succeed, so the final number is one
  // higher.
  size_t accounts = sql(db_of(b), "SELECT id FROM users").size();
  const std::string long_name(300, 'n');
  struct Case {
    const char* what;
    json extra;
    const char* field;
  } signups[] = {
      {"user name", {{"username", long_name}}, "username"},
      {"display name", {{"name", long_name}}, "name"},
  };
  for (const auto& c : signups) {
    // The same address is used again for each case, which works because none of them leaves an
    // account.
    Reply r = signup(b, "new@x.io", "new-pass", c.extra);
    EXPECT_EQ(r.status, 422) << c.what << ": " << r.raw.substr(0, 300);
    EXPECT_TRUE(r.body["details"]["field_errors"].contains(c.field)) << c.what;
  }
  // With the at sign and the domain this is 250 + 5 = 255 characters, and it is refused as an
  // address.
  Reply mail = signup(b, std::string(250, 'm') + "@x.io", "new-pass");
  EXPECT_EQ(mail.status, 422);
  // 255 characters is still a name, counted as characters (these take two bytes each).
  std::string accented;
  // 255 characters of two bytes are 510 bytes. A limit that counted bytes would refuse this name.
  for (int i = 0; i < 255; ++i) accented += "\xC3\xA9";
  EXPECT_EQ(signup(b, "edge@x.io", "edge-pass", {{"name", accented}}).status, 200);
  // 60 MB of name: refused without a row, and nobody's profile grows.
  Reply huge = signup(b, "huge@x.io", "huge-pass", {{"name", std::string(60u * 1000 * 1000, 'h')}});
  // The request may be turned away for its total size or for the length of the field, and the test
  // accepts either.
  EXPECT_TRUE(huge.status == 413 || huge.status == 422) << huge.status;
  EXPECT_EQ(sql(db_of(b), "SELECT id FROM users").size(), accounts + 1);
  EXPECT_TRUE(sql(db_of(b), "SELECT id FROM users WHERE email = 'huge@x.io'").empty());

  // The cases sit on both sides of each limit. For the custom name 300 characters fail validation
  // with 422, while 121 pass it and are refused by the route with 400. For the avatar 65536
  // characters are accepted and 65537 are not.
  struct Patch {
    const char* what;
    json body;
    int status;
  } patches[] = {
      {"name", {{"name", long_name}}, 422},
      {"custom display name over the schema cap", {{"custom_display_name", long_name}}, 422},
      {"custom display name over its own rule", {{"custom_display_name", std::string(121, 'c')}}, 400},
      {"e-mail", {{"email", long_name + "@x.io"}}, 422},
      {"inline avatar over 64 KiB", {{"avatar", std::string(64 * 1024 + 1, 'a')}}, 422},
      {"inline avatar of 64 KiB", {{"avatar", std::string(64 * 1024, 'a')}}, 200},
  };
  for (const auto& p : patches) {
    Reply r = call(b, "PATCH", "/auth/profile", p.body, bearer(pia));
    EXPECT_EQ(r.status, p.status) << p.what << ": " << r.raw.substr(0, 300);
  }
  // Only the last change succeeded, and it set the avatar. The refused ones must not have left a
  // part of their values in the stored profile.
  json meta = json::parse(
      sql(db_of(b), "SELECT user_metadata FROM users WHERE username = 'pia'")[0]["user_metadata"].get<std::string>());
  EXPECT_FALSE(meta.contains("name"));
  EXPECT_FALSE(meta.contains("custom_display_name"));
}

// Every text field of every JSON request body declares a length cap, so that a route added later
// without one shows up here. SQL text keeps the body cap as its only limit.
TEST(AccountSizesTest, EveryTextFieldOfARequestBodyHasALengthCap) {
  Backend b;
  auto r = b.client()->Get("/openapi.json");
  ASSERT_TRUE(r);
  json doc = json::parse(r->body);
  // Written as schema name, dot, field name, the form in which the walk below builds its keys.
  const std::set<std::string> sql_text = {"QueryRequest.query", "ExecuteRequest.action"};
  std::vector<std::string> uncapped;
  size_t seen = 0;
  // A std::function, because the lambda has to call itself by name for nested objects and for the
  // items of arrays.
  std::function<void(const json&, const std::string&)> walk = [&](const json& schema, const std::string& title) {
    if (!schema.is_object() || !schema.contains("properties")) return;
    for (const auto& [name, prop] : schema["properties"].items()) {
      if (prop.value("type", "") == "string") {
        ++seen;
        std::string key = title + "." + name;
        // A field with a fixed list of values needs no length, since no other text is accepted.
        // Fields that fail are collected, so one run names them all.
        if (!prop.contains("maxLength") && !prop.contains("enum") && !sql_text.count(key)) uncapped.push_back(key);
      }
      walk(prop, title + "." + name);
      if (prop.contains("items")) walk(prop["items"], title + "." + name);
    }
  };
  for (const auto& [path, ops] : doc["paths"].items()) {
    if (path.rfind("/api/deploy", 0) == 0) continue;  // connection names are capped with the deploy routes
    for (const auto& [method, op] : ops.items()) {
      if (!op.is_object() || !op.contains("requestBody") || !op["requestBody"].contains("content")) continue;
      for (const auto& [type, content] : op["requestBody"]["content"].items()) {
        json schema = content.value("schema", json::object());
        std::string ref = schema.value("$ref", "");
        if (ref.empty()) continue;  // multipart forms: files and short text parts under the body cap
        // The reference ends in the schema's name, so the part after the last slash is the key to
        // look it up under components.
        std::string name = ref.substr(ref.rfind('/') + 1);
        walk(doc["components"]["schemas"][name], name);
      }
    }
  }
  // Guards the check below: if the document changed its shape and the walk found no fields, the
  // list of failures would be empty as well.
  EXPECT_GT(seen, 10u);
  EXPECT_TRUE(uncapped.empty()) << json(uncapped).dump();
}

// ---- sign-up is one unit ----

// A statement that makes every insert into organization_members fail, and the one that removes it.
struct MembershipTrap {
  // The statements are run in the order given. For PostgreSQL that order counts: the trigger needs
  // the function to exist, and the function cannot be dropped while the trigger uses it.
  std::vector<std::string> arm, disarm;
};

// The three databases write triggers differently, but each raises an error with the same text, so
// one test can look for it. An engine that is neither of the two named gets the SQLite form.
MembershipTrap trap_for(const std::string& engine) {
  if (engine == "postgresql")
    return {{"CREATE FUNCTION refuse_membership() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION "
             "'membership refused'; END $$ LANGUAGE plpgsql",
             "CREATE TRIGGER refuse_membership BEFORE INSERT ON organization_members FOR EACH ROW EXECUTE FUNCTION "
             "refuse_membership()"},
            {"DROP TRIGGER refuse_membership ON organization_members", "DROP FUNCTION refuse_membership()"}};
  if (engine == "mysql")
    return {{"CREATE TRIGGER refuse_membership BEFORE INSERT ON organization_members FOR EACH ROW "
             "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'membership refused'"},
            {"DROP TRIGGER refuse_membership"}};
  return {{"CREATE TRIGGER refuse_membership BEFORE INSERT ON organization_members "
           "BEGIN SELECT RAISE(ABORT, 'membership refused'); END"},
          {"DROP TRIGGER refuse_membership"}};
}

class SignUpUnitTest : public ::testing::TestWithParam<std::string> {};

// Makes the membership insert fail and checks that sign-up leaves no user and no organisation
// behind. Afterwards the trap is removed and the same sign-up has to work, which it could not if a
// row had stayed and held the name.
TEST_P(SignUpUnitTest, AFailedMembershipLeavesNoAccountAndTheNameStaysFree) {
  const std::string engine = GetParam();
  db::testing::FreshDatabase fresh(engine);
  if (!fresh.available()) GTEST_SKIP() << engine << " peer not available (run through ctest)";
  BackendOptions o;
  fresh.use_in(o);
  Backend b(o);
  // For SQLite the backend chooses its own file and the test opens that one; for the others both
  // sides use the database made for this test.
  std::string uri = engine == "sqlite" ? "sqlite:///" + db_of(b).string() : fresh.uri();
  db::reset_migrations_for_testing();
  auto adapter = db::create_adapter(engine, uri);
  // Runs the statements in one session and commits, since the backend uses other connections and
  // would not see uncommitted triggers.
  auto run = [&](const std::vector<std::string>& stmts) {
    auto s = adapter->get_session();
    for (const auto& st : stmts) s->execute(st);
    s->commit();
  };
  auto count = [&](const std::string& q) { return adapter->execute_query(q).size(); };
  // Counted before the trap is set, because a local start already makes rows of its own.
  size_t users = count("SELECT id FROM users"), orgs = count("SELECT id FROM organizations"),
         members = count("SELECT id FROM organization_members");

  MembershipTrap trap = trap_for(engine);
  run(trap.arm);
  Reply failed = signup(b, "una@x.io", "una-pass", {{"username", "una"}});
  // The caller gets a general text. The database's message, which the trigger worded, must not
  // appear anywhere in the answer.
  EXPECT_EQ(failed.status, 500) << failed.raw;
  EXPECT_EQ(error_of(failed), "Failed to create user");
  EXPECT_EQ(failed.raw.find("membership refused"), std::string::npos) << failed.raw;
  EXPECT_EQ(count("SELECT id FROM users"), users);
  EXPECT_EQ(count("SELECT id FROM organizations"), orgs);
  EXPECT_EQ(count("SELECT id FROM organization_members"), members);
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "una@x.io"}, {"password", "una-pass"}}).status, 401);

  // Once the cause is gone the same address and name sign up, with organisation and membership.
  run(trap.disarm);
  Reply ok = signup(b, "una@x.io", "una-pass", {{"username", "una"}});
  ASSERT_EQ(ok.status, 200) << ok.raw;
  // Read through the adapter and not with the sql helper, which can only open SQLite files.
  json una = adapter->execute_query("SELECT id, username FROM users WHERE email = 'una@x.io'");
  ASSERT_EQ(una.size(), 1u);
  EXPECT_EQ(una[0]["username"], "una");
  json member = adapter->execute_query(
      "SELECT m.org_role, o.name FROM organization_members m JOIN organizations o "
      "ON o.id = m.org_id WHERE m.user_id = :u",
      {{"u", una[0]["id"]}});
  ASSERT_EQ(member.size(), 1u);
  EXPECT_EQ(member[0]["org_role"], "owner");
  EXPECT_EQ(member[0]["name"], "una's Organization");
  EXPECT_EQ(call(b, "POST", "/auth/login", {{"identifier", "una"}, {"password", "una-pass"}}).status, 200);
  expect_log_free_of(b, {"una-pass"});
}

// Runs the test once for each engine and uses the engine as the name's ending. An engine that is
// not available is reported as skipped.
INSTANTIATE_TEST_SUITE_P(Engines, SignUpUnitTest, ::testing::Values("sqlite", "postgresql", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace zom::accounts
