/*
 * Tests the public-key token verifier with tokens signed by node, using key pairs that openssl
 * generates once and all tests share. The tests cover matching keys, mismatched or forged tokens,
 * altered text, time limits and HMAC sign-in tokens. Most follow a table: each row builds a token
 * with node_sign, passes it to verify and expects either claims or a SignedTokenError. Both
 * command-line tools must be available to the shell.
 */
#include "auth/signed_token.h"

#include <gtest/gtest.h>

#include "auth/jwt.h"
#include "auth/signed_token_testing.h"

namespace zom::auth::signed_token {
namespace {

using signed_token_testing::header_for;
using signed_token_testing::node_sign;
using signed_token_testing::test_keys;

// A fixed clock, so that results do not depend on when the tests run.
const double kNow = 1'800'000'000;

// Carries neither exp nor nbf, so a refusal in the tests that use it unchanged cannot come from
// the time checks.
json claims() { return {{"version", "1.4.0"}, {"sub", "x"}}; }

VerifyOptions at_now() { return {.now_unix = kNow, .leeway_seconds = 60}; }

TEST(SignedTokenTest, EachKeyTypeVerifiesItsOwnAlgorithm) {
  struct Case {
    const char* key;
    const char* mode;
    const char* alg;
  } cases[] = {{"rsa2048", "rs", "RS256"}, {"p256", "es", "ES256"}, {"ed25519", "ed", "EdDSA"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(algorithm_of_key(test_keys().public_pem(c.key)), c.alg);
    // The header's algorithm and the signing mode are separate arguments: node_sign writes the
    // header as given and does not check that they agree. The tables below rely on this to build
    // contradictory tokens.
    std::string token = node_sign(c.key, c.mode, header_for(c.alg), claims());
    json got = verify(token, test_keys().public_pem(c.key), at_now());
    EXPECT_EQ(got.value("version", ""), "1.4.0");
  }
}

// EXPECT_THROW checks the exception type but not its message, so a row shows that a token is
// refused, not at which step.
TEST(SignedTokenTest, RefusesEveryMismatchAndForgery) {
  auto c = claims();
  struct Case {
    const char* what;
    const char* signing_key;
    const char* mode;  // how node_sign signs
    json header;
    const char* key;  // the public key given to the verifier
  };
  // The hs rows use the public key's PEM text as the HMAC secret. Such a token would pass in a
  // verifier that let the header choose the algorithm. In the last two rows token and key belong
  // together, so the key itself is the reason for the refusal.
  std::vector<Case> cases = {
      // The algorithm is bound to the key type, whatever the header says.
      {"RS256 token, P-256 key", "rsa2048", "rs", header_for("RS256"), "p256"},
      {"RS256 token, Ed25519 key", "rsa2048", "rs", header_for("RS256"), "ed25519"},
      {"ES256 token, RSA key", "p256", "es", header_for("ES256"), "rsa2048"},
      {"EdDSA token, RSA key", "ed25519", "ed", header_for("EdDSA"), "rsa2048"},
      {"EdDSA token, P-256 key", "ed25519", "ed", header_for("EdDSA"), "p256"},
      {"ES256 header on an RSA signature", "rsa2048", "rs", header_for("ES256"), "rsa2048"},
      {"RS384 header", "rsa2048", "rs", header_for("RS384"), "rsa2048"},
      {"PS256 header", "rsa2048", "rs", header_for("PS256"), "rsa2048"},
      {"HS256 keyed with the PEM text", "rsa2048", "hs", header_for("HS256"), "rsa2048"},
      {"HS256 keyed with the EC PEM text", "p256", "hs", header_for("HS256"), "p256"},
      {"alg none", "rsa2048", "none", header_for("none"), "rsa2048"},
      {"no alg", "rsa2048", "rs", json{{"typ", "JWT"}}, "rsa2048"},
      {"crit", "rsa2048", "rs", json{{"alg", "RS256"}, {"crit", {"exp"}}}, "rsa2048"},
      // Signature checks.
      {"another RSA key", "rsa2048b", "rs", header_for("RS256"), "rsa2048"},
      {"another P-256 key", "p256b", "es", header_for("ES256"), "p256"},
      {"another Ed25519 key", "ed25519b", "ed", header_for("EdDSA"), "ed25519"},
      {"ES256 signature in DER", "p256", "es-der", header_for("ES256"), "p256"},
      // Keys that take no algorithm.
      {"RSA 1024", "rsa1024", "rs", header_for("RS256"), "rsa1024"},
      {"P-384", "p384", "es", header_for("ES256"), "p384"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    std::string token = node_sign(k.signing_key, k.mode, k.header, c);
    EXPECT_THROW(verify(token, test_keys().public_pem(k.key), at_now()), SignedTokenError);
  }
}

TEST(SignedTokenTest, RefusesAlteredTokens) {
  const std::string pem = test_keys().public_pem("p256");
  const std::string good = node_sign("p256", "es", header_for("ES256"), claims());
  // Shows that the untouched token passes; otherwise the refusals below would prove nothing.
  ASSERT_NO_THROW(verify(good, pem, at_now()));
  auto dot2 = good.rfind('.');
  auto dot1 = good.find('.');

  // One flipped bit in the header, the payload or the signature.
  std::vector<std::string> parts = {good.substr(0, dot1), good.substr(dot1 + 1, dot2 - dot1 - 1),
                                    good.substr(dot2 + 1)};
  for (size_t part = 0; part < 3; ++part) {
    // In the header both flips break the JSON: byte 1 turns a quote into "#" and byte 20 a colon
    // into ";". Payload flips fail at the signature check, which runs before the payload is
    // parsed. In the signature, both bytes lie in r, the first 32 bytes.
    for (size_t byte : {size_t{1}, size_t{20}}) {
      auto raw = base64url_decode(parts[part]);
      ASSERT_TRUE(raw);
      ASSERT_LT(byte, raw->size());
      (*raw)[byte] ^= 0x01;
      std::vector<std::string> changed = parts;
      // Encoding again keeps the part valid base64url, so the changed content is tested and not
      // the decoder.
      changed[part] = base64url_encode(*raw);
      SCOPED_TRACE(std::to_string(part) + "/" + std::to_string(byte));
      EXPECT_THROW(verify(changed[0] + "." + changed[1] + "." + changed[2], pem, at_now()), SignedTokenError);
    }
  }
  // The last entry replaces the first signature character with "+", which base64url does not use;
  // it writes "-" instead.
  std::vector<std::string> malformed = {
      "",
      good.substr(0, dot2),                                      // two parts
      good + ".x",                                               // four parts
      good.substr(0, dot2 + 1),                                  // empty signature
      good.substr(0, dot1) + "=" + good.substr(dot1),            // padding
      good.substr(0, dot2) + "." + "+" + good.substr(dot2 + 2),  // standard alphabet
  };
  for (const auto& m : malformed) {
    SCOPED_TRACE(m);
    EXPECT_THROW(verify(m, pem, at_now()), SignedTokenError);
  }
  // Keys in another form than SubjectPublicKeyInfo.
  EXPECT_THROW(verify(good, testing_support::read_file(test_keys().private_key("p256")), at_now()), SignedTokenError);
  EXPECT_THROW(verify(good, "not a key", at_now()), SignedTokenError);
}

// For the capped row, exp is kNow - 120 and the leeway of 3600 is clamped to 60, giving kNow - 60,
// which is past. Uncapped, it would give kNow + 3480 and pass.
TEST(SignedTokenTest, HonoursExpiryAndNotBeforeWithinTheLeeway) {
  struct Case {
    const char* what;
    json extra;
    double leeway;
    bool ok;
  } cases[] = {
      {"exp ahead", {{"exp", kNow + 10}}, 60, true},
      {"exp just past, inside the leeway", {{"exp", kNow - 30}}, 60, true},
      {"exp past", {{"exp", kNow - 61}}, 60, false},
      {"exp past, no leeway", {{"exp", kNow - 1}}, 0, false},
      {"leeway is capped at 60 s", {{"exp", kNow - 120}}, 3600, false},
      {"nbf past", {{"nbf", kNow - 10}}, 60, true},
      {"nbf soon, inside the leeway", {{"nbf", kNow + 30}}, 60, true},
      {"nbf future", {{"nbf", kNow + 3600}}, 60, false},
      {"exp not a number", {{"exp", "soon"}}, 60, false},
      {"nbf not a number", {{"nbf", nullptr}}, 60, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json body = claims();
    // Adds the row's claim to the base claims. Since kNow is a double, the times are written as
    // floating-point JSON numbers, which the verifier accepts like integers.
    body.update(c.extra);
    // The signature has to be valid, because the verifier looks at the time claims only after
    // checking it.
    std::string token = node_sign("ed25519", "ed", header_for("EdDSA"), body);
    VerifyOptions options{.now_unix = kNow, .leeway_seconds = c.leeway};
    if (c.ok) {
      EXPECT_NO_THROW(verify(token, test_keys().public_pem("ed25519"), options));
    } else {
      EXPECT_THROW(verify(token, test_keys().public_pem("ed25519"), options), SignedTokenError);
    }
  }
}

TEST(SignedTokenTest, SignInTokensAreNoSignedTokens) {
  // An HS256 sign-in token, even keyed with the public key's text, never passes.
  const std::string pem = test_keys().public_pem("rsa2048");
  // The expiry lies 60 seconds ahead of kNow, so it cannot be the cause of the refusal.
  std::string hs = jwt::encode(jwt::json{{"exp", kNow + 60}}, pem, "HS256");
  EXPECT_THROW(verify(hs, pem, at_now()), SignedTokenError);
}

}  // namespace
}  // namespace zom::auth::signed_token
