/*
 * Checks the sign-in layer from the bottom up: encodings and key digests, password hashes, signed
 * tokens, the manager built from a JSON configuration, and then the guards that turn a request
 * into a caller or an HTTP error. The guard tests share one fixture, whose tokens are made by the
 * same manager that later verifies them. Many tests run over a table whose rows hold an input and
 * its expected result, so a new rule is mostly a new row. The closing test feeds account rows as
 * plain JSON to the role and state helpers, so it needs no database.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "auth/api_keys.h"
#include "auth/auth_manager.h"
#include "auth/current_user.h"
#include "auth/jwt.h"
#include "auth/passwords.h"
#include "base/digests.h"
#include "base/encoding.h"
#include "base/log_capture_testing.h"
#include "http/http_error.h"
#include "http/router.h"
#include "support/testing.h"

namespace zom::auth {
namespace {

using testing_support::TempDir;

// Query values and address parts: "+" is a blank only in the former; a broken escape stays as sent.
TEST(AuthEncodingTest, PercentDecoding) {
  const struct {
    const char* in;
    bool plus_is_space;
    // A std::string rather than a char pointer, because the "%00x" row expects a NUL byte inside
    // its result.
    std::string out;
  } cases[] = {
      {"a%20b%2Fc", false, "a b/c"},
      {"%e2%82%ac%E2%82%AC", false, "\xe2\x82\xac\xe2\x82\xac"},
      {"p%2Bq+r", false, "p+q+r"},
      {"p%2Bq+r", true, "p+q r"},
      {"100%", true, "100%"},
      {"%4", true, "%4"},
      {"%zz%", true, "%zz%"},
      {"%00x", false, std::string("\0x", 2)},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in, c.plus_is_space), c.out) << c.in;
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  // Decoding with plus_is_space on makes this a stricter round trip: percent_encode must escape
  // "+" itself, or that byte would come back as a blank.
  EXPECT_EQ(percent_decode(percent_encode(bytes), true), bytes);
}

TEST(AuthEncodingTest, Base64Forms) {
  // The two bytes are chosen to hit the characters in which the alphabets differ: their bits split
  // into 62, 63 and 60, giving "-_8" here and "+/8" in the standard form.
  EXPECT_EQ(base64url_encode("\xfb\xff"), "-_8");
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(*base64url_decode("-_8"), "\xfb\xff");
  struct Case {
    const char* in;
    std::optional<std::string> out;
  } strict[] = {
      {"c2VjcmV0MQ==", "secret1"},    {"w6l0w6k=", "\xc3\xa9t\xc3\xa9"}, {"", ""},
      {"c2VjcmV0MQ", std::nullopt},    // missing padding
      {"c2Vj*mV0MQ==", std::nullopt},  // outside the alphabet
      {"c2VjcmV0MQ=A", std::nullopt},  // padding inside
      {"-_8=", std::nullopt},          // URL-safe alphabet is not standard Base64
      {"c2VjcmV0MR==", std::nullopt},  // non-zero unused bits
  };
  // In the last row "R" stands for 17 (010001), but after a single remaining byte the low four
  // bits must be zero, so "Q" (16) is the one accepted spelling. Accepting both would give one
  // value two texts.
  for (const auto& c : strict) EXPECT_EQ(base64_decode_strict(c.in), c.out) << c.in;
  // Every byte value, at every length modulo 3, comes back through both alphabets.
  std::string bytes;
  // The byte is appended after the checks, so the lengths tested run from 0 to 259. Since 37 is
  // odd, i * 37 passes through all 256 byte values in the first 256 steps.
  for (int i = 0; i < 260; ++i) {
    EXPECT_EQ(base64url_decode(base64url_encode(bytes)), bytes) << bytes.size();
    EXPECT_EQ(base64_decode_strict(base64_encode(bytes)), bytes) << bytes.size();
    bytes += static_cast<char>((i * 37) & 0xFF);
  }
  // A single character carries six bits, too few for a byte; the other inputs have padding in the
  // middle or characters outside the alphabet.
  for (const char* bad : {"A", "AB=C", "AB\xc3\xa9", "A B"}) EXPECT_EQ(base64url_decode(bad), std::nullopt) << bad;
  EXPECT_TRUE(is_valid_utf8("h\xc3\xa9llo \xe2\x80\x94 \xf0\x9f\x98\x80"));
  // In order: a two-byte and a three-byte sequence cut short, an overlong form of "/", a
  // surrogate, and a byte that UTF-8 does not use.
  for (const char* bad : {"\xc3", "\xe2\x80", "\xc0\xaf", "\xed\xa0\x80", "\xff"}) EXPECT_FALSE(is_valid_utf8(bad));
}

TEST(AuthKeysTest, GeneratedKeysAndDigests) {
  std::string a = generate_api_key(), b = generate_api_key();
  // 43 characters is the unpadded Base64url length of 32 bytes: 256 bits at 6 per character,
  // rounded up.
  EXPECT_EQ(a.size(), 43u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  // Pins the digest to lower-case hex SHA-256. Agent keys are looked up by comparing this text
  // with the key_hash column, so another digest or letter case would stop existing rows from
  // matching.
  EXPECT_EQ(hash_api_key("abc"), "ba7636373b41d9e2f21ad155e806639ad2ece9a3b7841b1c721466f4d865d212");
}

TEST(AuthPasswordTest, HashesVerifyAndInteroperate) {
  std::string h = hash_password("secret1");
  // The cost is part of the stored text, so the prefix shows both the scheme and the 30000 rounds.
  // rfind with position 0 tests for a prefix without searching further.
  EXPECT_TRUE(h.rfind("$5$rounds=30000$", 0) == 0) << h;
  EXPECT_TRUE(verify_password("secret1", h));
  EXPECT_FALSE(verify_password("secret2", h));
  EXPECT_NE(hash_password("secret1"), h);  // random salt
  // Published vectors: SHA-256-crypt ("Hello world!") and bcrypt ("U*U").
  EXPECT_TRUE(verify_password("Hello world!", "$5$saltstring$5B8vYYiY.CVt1RlTTf8KbXBH3hsxY/GNooZaBBGWEc5"));
  // This vector names its own rounds while the one before relies on the scheme's default, so
  // verification has to take the cost from the hash and not from the value used for new hashes.
  EXPECT_TRUE(
      verify_password("Hello world!", "$5$rounds=10000$saltstringsaltst$3xv.VbSHBb41AL9AvLeujZkZRBAwqFMz2.opqey6IcA"));
  EXPECT_TRUE(verify_password("U*U", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // The same hash with one letter changed, so that the match above cannot come from accepting
  // whatever is in this format.
  EXPECT_FALSE(verify_password("U*V", "$2a$05$CCCCCCCCCCCCCCCCCCCCC.E5YPO9kmyuRGyh0XouQYb4YMJKvyOeW"));
  // Other formats and broken hashes never verify (DES crypt would accept "" against "").
  for (const char* bad : {"", "plain", "abJnggxhB/yWI", "$1$salt$hash", "$5$", "$2b$05$short"})
    EXPECT_FALSE(verify_password("anything", bad)) << bad;
  // An absent password is treated as the empty one. It matches a real hash of "", which is
  // different from the empty hash text refused above.
  EXPECT_TRUE(verify_password(std::nullopt, hash_password("")));
}

TEST(AuthPasswordTest, SeventyTwoByteCut) {
  std::string a72(72, 'a');
  std::string h = hash_password(a72);
  EXPECT_TRUE(verify_password(a72 + "b", h));  // 73 ASCII characters verify against the first 72
  // One character fewer than the cut must still fail: the cut shortens long passwords but does not
  // make shorter ones equal.
  EXPECT_FALSE(verify_password(std::string(71, 'a'), h));
  // "é" (2 bytes) at bytes 71-72 is cut through: the whole character is dropped.
  std::string split = std::string(71, 'x') + "\xc3\xa9";
  // 71 + 2 bytes is 73, so a plain cut at 72 would leave half a character. Dropping it whole gives
  // 71 bytes and keeps the text valid UTF-8.
  EXPECT_EQ(normalize_password(split), std::string(71, 'x'));
  EXPECT_TRUE(verify_password(split, hash_password(std::string(71, 'x'))));
  // The counterpart: 70 + 2 bytes is exactly 72, so the two-byte character stays and just "zz"
  // goes.
  std::string fits = std::string(70, 'x') + "\xc3\xa9" + "zz";
  EXPECT_EQ(normalize_password(fits), std::string(70, 'x') + "\xc3\xa9");
}

TEST(AuthJwtTest, SignsAndChecks) {
  // The clock is passed to decode as a value, so expiry is tested at chosen moments and the result
  // does not depend on when the test runs.
  double now = 1'700'000'000;
  jwt::json claims = {{"sub", "ann"}, {"exp", now + 60}};
  for (const char* alg : {"HS256", "HS384", "HS512"}) {
    std::string t = jwt::encode(claims, "k", alg);
    EXPECT_EQ(jwt::decode(t, "k", alg, now)["sub"], "ann") << alg;
    EXPECT_THROW(jwt::decode(t, "other", alg, now), jwt::JwtError) << alg;
  }
  std::string t = jwt::encode(claims, "k", "HS256");
  EXPECT_THROW(jwt::decode(t, "k", "HS512", now), jwt::JwtError);       // only the configured algorithm
  EXPECT_THROW(jwt::decode(t, "k", "HS256", now + 60), jwt::JwtError);  // expired at exp
  // A token without exp is refused although its signature is right, so a token that never expires
  // cannot be used.
  EXPECT_THROW(jwt::decode(jwt::encode({{"sub", "x"}}, "k", "HS256"), "k", "HS256", now), jwt::JwtError);
  // nbf lies ten seconds ahead of the clock given to decode, and there is no leeway that would let
  // the token through early.
  EXPECT_THROW(jwt::decode(jwt::encode({{"exp", now + 60}, {"nbf", now + 10}}, "k", "HS256"), "k", "HS256", now),
               jwt::JwtError);
  // alg "none" and unsigned tokens are refused.
  std::string none = base64url_encode(R"({"alg":"none","typ":"JWT"})") + "." + base64url_encode(claims.dump()) + ".";
  // The trailing dot leaves three parts with an empty signature, so the token has the usual number
  // of parts and differs in its algorithm and missing MAC.
  EXPECT_THROW(jwt::decode(none, "k", "HS256", now), jwt::JwtError);
  // A changed payload with the old signature.
  auto dot1 = t.find('.'), dot2 = t.rfind('.');
  // Keeps the header with its dot and everything from the second dot on, and swaps just the
  // middle. The new exp is later than now, so expiry is not a reason for the refusal.
  std::string forged = t.substr(0, dot1 + 1) + base64url_encode(R"({"sub":"root","exp":1800000000})") + t.substr(dot2);
  EXPECT_THROW(jwt::decode(forged, "k", "HS256", now), jwt::JwtError);
  // Malformed input must surface as JwtError too, because that is the type these callers expect;
  // "..." splits into four empty parts.
  for (const char* junk : {"", "a.b", "a.b.c.d", "junk", "..."})
    EXPECT_THROW(jwt::decode(junk, "k", "HS256", now), jwt::JwtError);
  // The signing side refuses the algorithm as well, so a token that decode could not accept is not
  // issued.
  EXPECT_THROW(jwt::encode(claims, "k", "RS256"), jwt::JwtError);
}

// RFC 4231 test case 2 for each digest, the empty key (a valid HMAC key), and one key shared by
// many threads at once: every MAC is the one a fresh key gives.
TEST(AuthJwtTest, OneKeyedMacServesEveryToken) {
  struct Case {
    const char* digest;
    std::string key, data, mac_hex;
  };
  // The long MACs are written as adjacent string literals, which the compiler joins; a break
  // between them is not part of the value.
  const std::vector<Case> cases = {
      {"SHA256", "Jefe", "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {"SHA384", "Jefe", "what do ya want for nothing?",
       "af45d2e376484031617f78d2b58a6b1b9c7ef464f5a01b47e42ec3736322445e8e2240ca5e69e2c78b3239ecfab21649"},
      {"SHA512", "Jefe", "what do ya want for nothing?",
       "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea2505549758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4"
       "b6"
       "36e070a38bce737"},
      {"SHA256", "", "", "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
  };
  for (const auto& c : cases) {
    // One keyed object answers twice. The second answer must equal the first, so of() may not
    // leave data from the earlier message in the key's state.
    storage::KeyedHmac mac(c.key, c.digest);
    EXPECT_EQ(hex_encode(mac.of(c.data)), c.mac_hex) << c.digest << " key '" << c.key << "'";
    EXPECT_EQ(hex_encode(mac.of(c.data)), c.mac_hex) << "asked again";
  }
  // The one-shot helper has to agree with the keyed object, since a MAC made by one may be checked
  // against the other.
  EXPECT_EQ(hex_encode(storage::hmac_sha256("Jefe", "what do ya want for nothing?")), cases[0].mac_hex);

  const double now = 1'700'000'000;
  jwt::SigningKey key("shared-secret", "HS256");
  // Sized before the threads start and not resized afterwards. Each thread writes to its own
  // element, so the strings need no lock and the references stay valid.
  std::vector<std::string> tokens(8);
  std::vector<std::thread> threads;
  // t is captured by value because the loop goes on changing it while the threads run; the key and
  // the vector are shared by reference.
  for (size_t t = 0; t < tokens.size(); ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        jwt::json claims = {{"sub", "user" + std::to_string(t)}, {"n", i}, {"exp", now + 60}};
        std::string token = jwt::encode(claims, key);
        if (jwt::decode(token, key, now)["n"] != i || token != jwt::encode(claims, "shared-secret", "HS256")) return;
        tokens[t] = token;
      }
    });
  // The tokens may be read only after the joins, which also order the threads' writes before the
  // checks below.
  for (auto& th : threads) th.join();
  for (size_t t = 0; t < tokens.size(); ++t) {
    ASSERT_FALSE(tokens[t].empty()) << "thread " << t << " saw a MAC that a fresh key does not give";
    // The token was signed through the SigningKey but is checked with the plain secret, so the two
    // forms of the interface must be interchangeable.
    EXPECT_EQ(jwt::decode(tokens[t], "shared-secret", "HS256", now)["sub"], "user" + std::to_string(t));
  }
  // The algorithm is checked when the key is built, so a wrong one shows up there and not at the
  // first token.
  EXPECT_THROW(jwt::SigningKey("k", "RS256"), jwt::JwtError);
}

TEST(AuthJwtTest, AcceptsTokensOfAnotherImplementation) {
  // A token signed with Python's own HMAC and Base64 (the usual JWT library recipe).
  auto run = testing_support::run_shell(
      "python3 -c 'import base64,hmac,hashlib,json,time\n"
      "b=lambda d: base64.urlsafe_b64encode(d).rstrip(b\"=\").decode()\n"
      "h=b(json.dumps({\"alg\":\"HS384\",\"typ\":\"JWT\"}).encode())\n"
      "p=b(json.dumps({\"sub\":\"py\",\"exp\":int(time.time())+300}).encode())\n"
      "s=b(hmac.new(b\"s3cret\",(h+\".\"+p).encode(),hashlib.sha384).digest())\n"
      "print(h+\".\"+p+\".\"+s)'");
  // The test needs python3 on the path; a non-zero status prints the command's output to show why
  // it failed.
  ASSERT_EQ(run.status, 0) << run.out;
  // Removes the line end that print adds, which would otherwise count as part of the signature. If
  // there is no other output, find_last_not_of gives npos, npos + 1 is 0, and the next check sees
  // an empty string.
  std::string py = run.out.substr(0, run.out.find_last_not_of("\r\n") + 1);
  ASSERT_FALSE(py.empty());
  // Uses the real clock, unlike the tests above, because the script sets exp from its own time;
  // 300 seconds leave room for a slow run.
  EXPECT_EQ(jwt::decode(py, "s3cret", "HS384", jwt::now_unix())["sub"], "py");
}

// Shared by the manager tests and the guard fixture, so a changed role moves expectations in both.
// The roles use both accepted forms: "admin" and "agent" map permissions to flags, "listed" names
// them in an array. The "ci" key has its own permissions, while "ops" has just a role.
const char* kConfig = R"({
  "auth": {"secret_key": "cfg-secret", "algorithm": "HS256", "access_token_expire_minutes": 45,
           "api_keys": {"ci": {"key": "ck_123", "role": "agent", "permissions": ["can_query"]},
                        "ops": {"key": "ck_admin_9", "role": "admin"}}},
  "roles": {"admin": {"can_query": true, "can_execute": true, "can_manage_users": true},
            "agent": {"can_query": true, "can_execute": false},
            "listed": {"permissions": ["can_query", "can_execute"]}}
})";

TEST(AuthManagerTest, SecretSources) {
  TempDir tmp;
  // The "data" folder is not there yet, so making the key file has to make its folder as well.
  auto key_file = tmp / "data" / "auth_secret.key";
  auto cfg = jwt::json::parse(kConfig);
  EXPECT_EQ(resolve_secret_key(cfg, key_file), "cfg-secret");
  // A secret from the environment wins over the configured one. The check that follows shows that
  // neither source leads to a key file being written.
  EXPECT_EQ(resolve_secret_key(cfg, key_file, std::string("from-env")), "from-env");
  EXPECT_FALSE(std::filesystem::exists(key_file));
  // The placeholder counts as unset: a key file is made once (0600, 64 hex characters) and reused.
  cfg["auth"]["secret_key"] = "swap-your-jwt-signer-before-go-lives";
  std::string first = resolve_secret_key(cfg, key_file);
  EXPECT_EQ(first.size(), 64u);
  EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(testing_support::read_file(key_file), first);
  struct stat st;
  ASSERT_EQ(::stat(key_file.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds, leaving the permissions to compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second call must read the file back: a new key at each start would invalidate the tokens
  // already issued.
  EXPECT_EQ(resolve_secret_key(cfg, key_file), first);
  // An existing but empty key file stops start-up.
  testing_support::write_file(key_file, "  \n");
  // Written out as a try block because the message is part of the expectation, which EXPECT_THROW
  // would not show. Two blanks and a line end count as empty, so the content is trimmed before the
  // test.
  try {
    resolve_secret_key(cfg, key_file);
    FAIL() << "an empty key file must stop start-up";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Auth secret key is not configured. Set ZOM_AUTH_SECRET_KEY or update config.yaml.");
  }
}

TEST(AuthManagerTest, TokensKeysAndRoles) {
  TempDir tmp;
  AuthManager am(jwt::json::parse(kConfig), tmp / "auth_secret.key");  // no secret from the environment
  EXPECT_EQ(am.access_token_expire_minutes(), 45);
  // The lifetime given here is in seconds (120, as the exp check shows), while the configured
  // default above is in minutes.
  std::string t = am.create_access_token({{"sub", "ann"}}, 120);
  auto claims = am.verify_token(t);
  EXPECT_EQ(claims["sub"], "ann");
  // exp is set from the real clock, so five seconds of tolerance cover the time between the two
  // calls.
  EXPECT_NEAR(claims["exp"].get<double>(), jwt::now_unix() + 120, 5);
  try {
    // One added character spoils the signature. The manager answers with an HTTP error and a
    // general text, not with the JwtError and its reason.
    am.verify_token(t + "x");
    FAIL();
  } catch (const http::HttpError& e) {
    EXPECT_EQ(e.status(), 401);
    EXPECT_EQ(e.detail(), "Could not validate credentials");
  }
  CurrentUser ci = am.verify_api_key("ck_123");
  // The name comes from the entry's key in the "api_keys" object, since the secret itself carries
  // no name.
  EXPECT_EQ(ci.username, "ci");
  EXPECT_EQ(ci.role, "agent");
  EXPECT_EQ(ci.permissions, std::vector<std::string>{"can_query"});
  // The empty user id sets a configuration key apart from an account: require_scope refuses such a
  // caller when it has no scopes.
  EXPECT_TRUE(ci.user_id.empty());
  EXPECT_FALSE(ci.is_admin);
  EXPECT_THROW(am.verify_api_key("ck_124"), http::HttpError);
  // A key of the administrator role is an administrator (no organisation: it sees every event).
  CurrentUser ops = am.verify_api_key("ck_admin_9");
  EXPECT_TRUE(ops.is_admin);
  EXPECT_FALSE(ops.org_id);

  // The comparison includes order: permissions come out in the order in which the configuration
  // lists them.
  EXPECT_EQ(am.get_user_permissions("admin"),
            (std::vector<std::string>{"can_query", "can_execute", "can_manage_users"}));
  // can_execute is present for "agent" but false, so a flag has to be true to count and its mere
  // presence is not enough.
  EXPECT_EQ(am.get_user_permissions("agent"), std::vector<std::string>{"can_query"});
  EXPECT_EQ(am.get_user_permissions("listed"), (std::vector<std::string>{"can_query", "can_execute"}));
  // An unknown role has no permissions and raises no error, so a token with a role since removed
  // from the configuration is simply refused by the guards.
  EXPECT_TRUE(am.get_user_permissions("nobody").empty());
  EXPECT_FALSE(am.check_permission("agent", "can_execute"));
  EXPECT_TRUE(am.check_permission("listed", "can_execute"));
  EXPECT_FALSE(am.check_permission(std::nullopt, "can_query"));

  auto bad = jwt::json::parse(kConfig);
  bad["auth"]["algorithm"] = "RS256";
  EXPECT_THROW(AuthManager(bad, tmp / "k"), std::runtime_error);
  bad["auth"]["algorithm"] = "none";
  EXPECT_THROW(AuthManager(bad, tmp / "k"), std::runtime_error);
  // A value of the wrong JSON type must give the same kind of error as an unsupported name; the
  // JSON library's own type error does not derive from std::runtime_error.
  bad["auth"]["algorithm"] = 256;
  EXPECT_THROW(AuthManager(bad, tmp / "k"), std::runtime_error);
  // A short configuration starts with safe defaults: key file, HS256, no roles.
  AuthManager bare(jwt::json::object(), tmp / "bare.key");
  EXPECT_EQ(bare.algorithm(), "HS256");
  EXPECT_EQ(bare.secret_key().size(), 64u);
  // There is no built-in table: without "roles" even "admin" is granted nothing through
  // get_user_permissions.
  EXPECT_TRUE(bare.get_user_permissions("admin").empty());
}

TEST(AuthScopeTest, Cover) {
  // A scope without a colon stands for all actions of its resource. So "notes" as a grant covers
  // "notes:delete", but as a requirement it asks for every action, which "notes:read" does not
  // give.
  struct Case {
    const char* granted;
    const char* required;
    bool covers;
  } cases[] = {
      {"*:*", "notes:read", true},      {"notes:*", "notes:write", true},   {"*:read", "tasks:read", true},
      {"notes", "notes:delete", true},  {"notes:read", "notes:read", true}, {"notes:read", "notes:write", false},
      {"tasks:*", "notes:read", false}, {"*:read", "notes:write", false},   {"notes:read", "notes", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(scope_covers(c.granted, c.required), c.covers) << c.granted << " / " << c.required;
}

}  // namespace
}  // namespace zom::auth

namespace zom::auth {
namespace {

// Guards against a manager with a known role table and no database (tokens resolve from their claims).
class AuthGuardTest : public ::testing::Test {
 protected:
  // Without a database the claims are all there is, so they must suffice: user_id is long,
  // contains hyphens and differs from "sub", and is therefore taken as a real id. Permissions
  // default to none, leaving the role table to decide.
  std::string token_for(const std::string& role, jwt::json permissions = jwt::json::array()) {
    return manager_.get().create_access_token({{"sub", "sam"},
                                               {"user_id", "0b6f3c52-8a8e-4c3e-9f1e-6f7d2d9c1a00"},
                                               {"role", role},
                                               {"permissions", permissions},
                                               {"ver", 1}},
                                              600);
  }
  // An empty argument leaves the header out altogether, which is how the tests express a request
  // without credentials.
  static http::Request request(const std::string& authorization, const std::string& method = "GET") {
    http::Request r;
    r.method = method;
    r.path = "/x";
    if (!authorization.empty()) r.headers.emplace_back("Authorization", authorization);
    return r;
  }
  // Checks status and text together. ADD_FAILURE records the missing exception without leaving the
  // test, so the remaining rows of a table still run; an exception of another type is not caught
  // here.
  static void expect_refused(const std::function<void()>& f, int status, const std::string& detail) {
    try {
      f();
      ADD_FAILURE() << "expected " << status << " " << detail;
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), status);
      EXPECT_EQ(e.detail(), detail);
    }
  }
  // The order of these members matters, as they are initialised from top to bottom: manager_ takes
  // paths inside tmp_, and authn is built from database_, manager_ and instance_.
  TempDir tmp_;
  LazyAuthManager manager_{jwt::json::parse(kConfig), tmp_ / "config.yaml", tmp_ / "k", std::nullopt};
  db::MainDatabase database_;
  const Environment env_ = read_environment();
  // The mode comes from the environment the tests run in, so a test whose result depends on it
  // builds its own InstanceMode.
  const InstanceMode instance_{env_};
  Authenticator authn{database_, manager_, instance_};
};

TEST_F(AuthGuardTest, PermissionGuards) {
  auto admin = request("Bearer " + token_for("admin"));
  CurrentUser u = authn.require_admin(admin);
  EXPECT_EQ(u.username, "sam");
  EXPECT_TRUE(u.is_admin);
  // No organisation, because that is read from the database, and no scopes, because a sign-in
  // token does not set them.
  EXPECT_FALSE(u.org_id.has_value());
  EXPECT_FALSE(u.scopes.has_value());
  // The agent role grants reading but not administration.
  auto agent = request("Bearer " + token_for("agent"));
  EXPECT_NO_THROW(authn.require_read(agent));
  expect_refused([&] { authn.require_admin(agent); }, 403, "Insufficient permissions. Required: can_manage_users");
  // A permission carried by the token counts even when the role lacks it.
  auto carried = request("bearer " + token_for("viewer", {"can_manage_users"}));
  // "viewer" is not in the role table, so the permission can come from the token alone. The
  // lower-case "bearer" also shows that the scheme is matched without regard to case.
  EXPECT_NO_THROW(authn.require_admin(carried));
  // Configuration keys pass through their own permission list.
  auto ci = request("Bearer ck_123");
  EXPECT_NO_THROW(authn.require_read(ci));
  // Neither the key's own list nor its role "agent" grants can_execute; either one would be
  // enough.
  expect_refused([&] { authn.require_write(ci); }, 403, "Insufficient permissions. Required: can_execute");

  auto none = request("");
  // No credential and a credential that does not resolve are both 401 but have different texts, so
  // a client can tell the two apart.
  expect_refused([&] { authn.get_current_user(none); }, 401, "Missing authentication credentials");
  auto junk = request("Bearer not-a-token");
  expect_refused([&] { authn.require_read(junk); }, 401, "Invalid authentication credentials");
  // The optional form turns the same unusable credential into "no caller" instead of an error.
  EXPECT_FALSE(authn.get_optional_current_user(junk).has_value());
  // OPTIONS: the optional form never looks at credentials; the required form still needs them.
  auto preflight = request("Bearer " + token_for("admin"), "OPTIONS");
  EXPECT_FALSE(authn.get_optional_current_user(preflight).has_value());
  auto bare_options = request("", "OPTIONS");
  expect_refused([&] { authn.get_current_user(bare_options); }, 401, "Missing authentication credentials");
}

// Only values with a token's shape are tried as sign-in tokens: agent keys, configuration keys and junk
// never reach the token check, so they log no "JWT token validation failed" error.
TEST_F(AuthGuardTest, OnlyTokenShapedValuesAreCheckedAsSignInTokens) {
  // The number is how often the failure message must appear. The rows show the shape: exactly
  // three parts, none of them empty.
  const std::vector<std::pair<std::string, int>> cases = {
      {"zak_3f9c1d2e4b5a69788796a5b4c3d2e1f0", 0},  // agent key
      {"ck_123", 0},                                // configuration key
      {"not-a-token", 0},
      {"a.b", 0},
      {"a..c", 0},
      {".b.c", 0},
      {"a.b.c.d", 0},
      {"a.b.c", 1},  // a token's shape that fails its check is still reported
  };
  for (const auto& [credential, errors] : cases) {
    // A new capture for each row, made before the call, so that messages of an earlier credential
    // are not counted again.
    log::LogCapture capture;
    auto req = request("Bearer " + credential);
    authn.get_optional_current_user(req);
    EXPECT_EQ(capture.count("JWT token validation failed"), errors) << credential << "\n" << capture.text();
  }
}

// What the frame's guard answers for each scope a route may declare, by caller and instance mode; the
// caller it admits stays on the request for the handler.
TEST_F(AuthGuardTest, RoutesAreAdmittedByTheScopeTheyDeclare) {
  using http::Scope;
  const std::string missing = "Missing authentication credentials";
  const std::string no_write = "Insufficient permissions. Required: can_execute";
  const std::string no_admin = "Insufficient permissions. Required: can_manage_users";
  // Callers: nobody, an agent (reads), a writer (reads and writes), an administrator; none has an
  // organisation here (no database).
  struct Case {
    Scope scope;
    bool self_host;
    const char* caller;  // "", "agent", "listed" or "admin"
    // For an admitted row the detail is unused; for a refused one the text shows which check
    // answered, as several scopes refuse with the same status.
    int status;          // 0: admitted
    std::string detail;
  } cases[] = {
      {Scope::Open, true, "", 0, ""},
      {Scope::SignInOptional, true, "", 0, ""},
      {Scope::SignedIn, false, "", 401, missing},
      {Scope::SignedIn, false, "agent", 0, ""},
      {Scope::Read, false, "", 401, missing},
      {Scope::Read, false, "agent", 0, ""},
      {Scope::Write, false, "agent", 403, no_write},
      {Scope::Write, false, "listed", 0, ""},
      {Scope::Admin, false, "listed", 403, no_admin},
      {Scope::Admin, false, "admin", 0, ""},
      {Scope::SelfHostSignedIn, false, "", 0, ""},
      {Scope::SelfHostSignedIn, true, "", 401, missing},
      {Scope::SelfHostSignedIn, true, "agent", 0, ""},
      {Scope::SelfHostAdmin, false, "agent", 0, ""},
      {Scope::SelfHostAdmin, true, "agent", 403, no_admin},
      {Scope::SelfHostAdmin, true, "admin", 0, ""},
      {Scope::SelfHostMember, false, "", 0, ""},
      {Scope::SelfHostMember, true, "", 401, "Sign in required."},
      {Scope::SelfHostMember, true, "admin", 401, "Could not resolve organization membership"},
      {Scope::SelfHostOperator, false, "", 0, ""},
      {Scope::SelfHostOperator, true, "", 403, "Administrator access is required"},
      {Scope::SelfHostOperator, true, "agent", 403, "Administrator access is required"},
      {Scope::SelfHostOperator, true, "admin", 0, ""},
      {Scope::LocalOnly, false, "", 0, ""},
      {Scope::LocalOnly, true, "admin", 403, "Polling is for local instances"},
  };
  for (const auto& c : cases) {
    Environment env;  // as start-up reads it: TESSARYN_MODE, the settings folder of the test
    env.mode = c.self_host ? "self-host" : "local";
    env.settings_dir = tmp_.path().string();
    // Both objects are rebuilt for each row because the mode is fixed when InstanceMode is made.
    // This authn hides the fixture's own.
    const InstanceMode instance(env);
    Authenticator authn{database_, manager_, instance};
    http::Route route;
    // Just LocalOnly is given a text, as its refusal comes from the route. The other scopes are
    // declared without one and must answer with the guards' standard messages.
    route.guarded(c.scope, c.scope == Scope::LocalOnly ? "Polling is for local instances" : "");
    // Looks at the first character of the caller's name; the empty name has none, so the request
    // goes out without a header.
    auto req = request(*c.caller ? "Bearer " + token_for(c.caller) : "");
    std::string label =
        std::to_string(static_cast<int>(c.scope)) + (c.self_host ? " self-host " : " local ") + c.caller;
    if (c.status == 0) {
      EXPECT_NO_THROW(authn.admit(req, route)) << label;
    } else {
      // expect_refused takes no label, so the trace adds the row to whatever failure it reports.
      SCOPED_TRACE(label);
      expect_refused([&] { authn.admit(req, route); }, c.status, c.detail);
    }
  }

  // The admitted caller is handed back without its credential being read again.
  Environment env;
  env.mode = "local";
  env.settings_dir = tmp_.path().string();
  const InstanceMode instance(env);
  Authenticator authn{database_, manager_, instance};
  http::Route write_route;
  write_route.guarded(Scope::Write);
  auto req = request("Bearer " + token_for("listed"));
  authn.admit(req, write_route);
  // With the headers gone there is no credential left to read, so the next call can succeed only
  // through the caller that admit stored in the request.
  req.headers.clear();
  EXPECT_EQ(authn.get_current_user(req).role, "listed");
}

TEST_F(AuthGuardTest, ScopeGuard) {
  // Records without scopes but with a user id pass every scope guard; configuration keys (no user id) do not.
  auto user = request("Bearer " + token_for("agent"));
  // The agent role cannot write, yet this passes: scopes narrow the keys that carry them and are
  // separate from the permissions of a role.
  EXPECT_NO_THROW(authn.require_scope(user, "notes:write"));
  auto ci = request("Bearer ck_123");
  expect_refused([&] { authn.require_scope(ci, "notes:read"); }, 403, "Missing required scope: notes:read");
}

// "Is administrator": by the record (flag, role "admin", listed can_manage_users), and with the
// configuration's role table on top (a role granted can_manage_users there, here "steward").
TEST_F(AuthGuardTest, AdministratorByRecordAndByRoleTable) {
  // A manager of its own, because kConfig has no role that grants can_manage_users under a name
  // other than "admin".
  LazyAuthManager manager{jwt::json::parse(R"({"auth": {"secret_key": "cfg-secret", "algorithm": "HS256"},
      "roles": {"steward": {"can_manage_users": true}, "agent": {"can_query": true}}})"),
                          tmp_ / "config.yaml", tmp_ / "k", std::nullopt};
  Authenticator with_roles{database_, manager, instance_};
  struct Case {
    // The user_id has no influence on either answer here; it names the row when a check fails.
    CurrentUser user;
    bool by_record, by_role_table;
  };
  const Case cases[] = {
      {{.user_id = "flag", .is_admin = true}, true, true},
      {{.user_id = "role", .role = "admin"}, true, true},
      {{.user_id = "listed", .role = "agent", .permissions = {"can_query", "can_manage_users"}}, true, true},
      {{.user_id = "steward", .role = "steward"}, false, true},
      {{.user_id = "agent", .role = "agent", .permissions = {"can_query", "can_execute"}}, false, false},
      {{.user_id = "Admin", .role = "Admin"}, false, false},
      {{.user_id = "nobody"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_administrator(c.user), c.by_record) << c.user.user_id;
    // The two answers differ for "steward" alone, which is an administrator through the role
    // table. "Admin" fails both, since role names are compared with their case.
    EXPECT_EQ(with_roles.is_administrator(c.user), c.by_role_table) << c.user.user_id;
  }
}

}  // namespace
}  // namespace zom::auth

#include "auth/accounts.h"
#include "features/accounts/verification_mail.h"

namespace zom::auth {
namespace {

TEST(AccountRolesTest, TokenAndDisplayRoles) {
  // The two roles may differ for one account. With the flag set and "standard" in the metadata,
  // tokens say "admin" while the display says "standard". A role that is not recognised falls back
  // to the flag: "technician" becomes "agent" without it and "admin" with it. app_role wins over
  // role.
  struct Case {
    const char* metadata;
    bool is_admin;
    const char* token_role;
    const char* display_role;
  } cases[] = {
      {R"({"role": "admin"})", true, "admin", "admin"},
      {R"({"role": " Owner "})", false, "owner", "owner"},
      {R"({"role": "admin", "app_role": "developer"})", false, "developer", "developer"},
      {R"({"role": "technician"})", false, "agent", "standard"},
      {R"({"role": "standard"})", true, "admin", "standard"},
      {R"({"role": "technician"})", true, "admin", "admin"},
      {"null", false, "agent", "standard"},
      {R"("not an object")", true, "admin", "admin"},
  };
  for (const auto& c : cases) {
    // The metadata goes in as JSON text inside a string and the flag as a number, so the helpers
    // have to parse one and convert the other.
    jwt::json user = {{"user_metadata", c.metadata}, {"is_admin", c.is_admin ? 1 : 0}};
    EXPECT_EQ(accounts::token_role(user), c.token_role) << c.metadata << " admin=" << c.is_admin;
    EXPECT_EQ(accounts::display_role(user), c.display_role) << c.metadata << " admin=" << c.is_admin;
  }
  // Letters are lowered and anything but letters and digits is dropped. "..." leaves nothing, so
  // the second argument steps in.
  EXPECT_EQ(accounts::normalize_username("Jo.Ann-Smith+1", "user"), "joannsmith1");
  EXPECT_EQ(accounts::normalize_username("...", "user"), "user");
  EXPECT_TRUE(accounts::is_system_account({{"user_metadata", R"({"system": true})"}}));
  // The system mark must be a JSON boolean; the text "true" does not count, although is_active
  // below accepts a text.
  EXPECT_FALSE(accounts::is_system_account({{"user_metadata", R"({"system": "true"})"}}));
  EXPECT_FALSE(accounts::is_usable({{"is_active", 0}}));
  // A deletion time outweighs an active flag, while a null one means the account was not deleted.
  EXPECT_FALSE(accounts::is_usable({{"is_active", true}, {"deleted_at", "2026-01-01 00:00:00"}}));
  EXPECT_TRUE(accounts::is_usable({{"is_active", "t"}, {"deleted_at", nullptr}}));
}

}  // namespace
}  // namespace zom::auth
