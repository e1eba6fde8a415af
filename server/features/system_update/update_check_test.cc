// The update check: the manifest's rules as tables over hand-made manifests with tokens signed by
// node, the fetch against a local HTTPS server whose authority comes from CURL_CA_BUNDLE, and the
// route of the built backend.
#include "features/system_update/update_check.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "auth/jwt.h"
#include "auth/signed_token_testing.h"
#include "base/strings.h"
#include "services/outbound/http_client.h"
#include "support/https_server.h"
#include "support/testing.h"

namespace zom::system_update {
namespace {

using auth::signed_token_testing::header_for;
using auth::signed_token_testing::node_sign;
using auth::signed_token_testing::test_keys;
using testing_support::TempDir;

// The 64 digits end in "2"; the one-digit-off case below relies on this when it puts "3" there.
const std::string kSha = "ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12cd34ef56ab12";
const std::string kUrl = "https://downloads.example.com/tessaryn-1.5.0-x86_64.tar.gz";

// An empty `arch` leaves the claim out altogether instead of setting it to "". The address and
// checksum are the defaults of entry(), so a token and an entry of the same version agree unless a
// test changes one of them.
nlohmann::json claims_for(const std::string& version = "1.5.0", const std::string& arch = "x86_64") {
  nlohmann::json c = {{"version", version}, {"download_url", kUrl}, {"sha256", kSha}};
  if (!arch.empty()) c["arch"] = arch;
  return c;
}

json entry(const std::string& version, const std::string& signature, const std::string& url = kUrl,
           const std::string& sha = kSha) {
  return {{"version", version}, {"download_url", url}, {"sha256", sha}, {"signature", signature}};
}

// `key` is a name in test_keys(), not PEM text. The manifest address stays empty because
// evaluate_manifest doesn't read it; tests that fetch must set it, or the default address would be
// asked.
CheckSettings settings(const std::string& key = "p256", const std::string& running = "1.4.2",
                       const std::string& arch = "x86_64") {
  return {.manifest_url = "", .public_key_pem = test_keys().public_pem(key), .running_version = running, .arch = arch};
}

std::string es(const nlohmann::json& claims) { return node_sign("p256", "es", header_for("ES256"), claims); }

// A null reason and an absent one both give "", so an expected "" means that an update was offered
// without complaint.
std::string reason(const json& answer) {
  return answer.value("reason", json(nullptr)).is_string() ? answer["reason"].get<std::string>() : "";
}

TEST(UpdateCheckTest, ArchitectureNamesAndEntryChoice) {
  struct Machine {
    const char* uname;
    const char* arch;
  } machines[] = {{"x86_64", "x86_64"}, {"aarch64", "arm64"}, {"arm64", "arm64"}, {"riscv64", "riscv64"}};
  for (const auto& m : machines) EXPECT_EQ(manifest_arch(m.uname), m.arch) << m.uname;
  // This line holds only on an x86_64 host; on any other machine the test fails here while the
  // mapping may still be right.
  EXPECT_EQ(running_arch(), "x86_64");  // the machine the tests run on

  // The versions "a", "x" and "old" are mere markers that show which entry was picked. build_entry
  // doesn't parse them, so they need not be valid versions.
  json both = {{"builds", {{"arm64", {{"version", "a"}}}, {"x86_64", {{"version", "x"}}}}}};
  json arm_only = {{"builds", {{"arm64", {{"version", "a"}}}}}};
  json old_form = {{"version", "old"}, {"download_url", kUrl}};
  struct Case {
    const char* what;
    json manifest;
    const char* machine;
    // Nullopt stands for a machine that must get no entry at all.
    std::optional<std::string> version;
  } cases[] = {
      {"both, x86_64", both, "x86_64", "x"},
      {"both, aarch64", both, "aarch64", "a"},
      {"arm64 only, x86_64", arm_only, "x86_64", std::nullopt},
      {"arm64 only, aarch64", arm_only, "aarch64", "a"},
      {"no builds, aarch64", old_form, "aarch64", "old"},
      {"no builds, x86_64", old_form, "x86_64", std::nullopt},
      {"entry not an object", json{{"builds", {{"x86_64", "1.5.0"}}}}, "x86_64", std::nullopt},
      {"builds not an object", json{{"builds", json::array()}}, "x86_64", std::nullopt},
      {"manifest not an object", json::array(), "aarch64", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The name goes through manifest_arch first, as it does in running_arch, so the "aarch64" rows
    // find the entry stored under "arm64".
    auto got = build_entry(c.manifest, manifest_arch(c.machine));
    // This has to be an ASSERT: it ends the test on a mismatch, so *c.version below is read only
    // when the row has a version.
    ASSERT_EQ(got.has_value(), c.version.has_value());
    if (got) {
      EXPECT_EQ(got->value("version", ""), *c.version);
    }
  }
}

// Apart from the last row, each case spoils one value of an otherwise acceptable check. The
// expected reason shows that the form is judged before the signature, since a token problem would
// give a different text.
TEST(UpdateCheckTest, ShapeRulesAnswerInvalidManifest) {
  // All rows but the blank one share this valid token, so a refusal can't be blamed on the
  // signature.
  const std::string token = es(claims_for());
  struct Case {
    const char* what;
    json entry;
    std::string running;
    std::string reason;
  } cases[] = {
      {"63 hex digits", entry("1.5.0", token, kUrl, kSha.substr(1)), "1.4.2", "Invalid update manifest"},
      {"not hex", entry("1.5.0", token, kUrl, "g" + kSha.substr(1)), "1.4.2", "Invalid update manifest"},
      {"http download", entry("1.5.0", token, "http://downloads.example.com/x.tar.gz"), "1.4.2",
       "Invalid update manifest"},
      {"empty signature", entry("1.5.0", "  "), "1.4.2", "Invalid update manifest"},
      {"version of two numbers", entry("1.5", token), "1.4.2", "Invalid update manifest"},
      {"leading v", entry("v1.5.0", token), "1.4.2", "Invalid update manifest"},
      {"running version dev", entry("1.5.0", token), "dev", "Invalid update manifest"},
      {"version not text", json{{"version", 150}, {"download_url", kUrl}, {"sha256", kSha}, {"signature", token}},
       "1.4.2", "Invalid update manifest"},
      // Upper-case checksums are compared in lower case, and blanks around values are dropped.
      {"upper-case checksum", entry(" 1.5.0 ", token, kUrl, str::upper(kSha)), "1.4.2", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The entry is filed under "x86_64" to match the default arch of settings(); under another
    // name the answer would be about the architecture instead.
    json manifest = {{"builds", {{"x86_64", c.entry}}}};
    json answer = evaluate_manifest(manifest, settings("p256", c.running), auth::jwt::now_unix());
    EXPECT_EQ(reason(answer), c.reason) << answer.dump();
    // Refusals and successes alike carry this flag, so it is checked for every row.
    EXPECT_EQ(answer["configured"], true);
  }
}

TEST(UpdateCheckTest, EveryUnverifiableTokenIsRefused) {
  // One reading of the clock serves both the time claims and the evaluation, so a slow run can't
  // shift them against each other.
  const double now = auth::jwt::now_unix();
  auto one_digit_off = claims_for();
  // The first 63 digits stay and the last turns from "2" to "3". The entry keeps kSha, so the form
  // check passes and the claim comparison has to notice the difference.
  one_digit_off["sha256"] = kSha.substr(0, 63) + "3";
  auto expired = claims_for();
  // An hour lies far outside the 60 seconds of leeway that evaluate_manifest grants, both here and
  // for nbf below.
  expired["exp"] = now - 3600;
  auto not_yet = claims_for();
  not_yet["nbf"] = now + 3600;
  // The token is validly signed for 1.5.1 while the entry offers 1.5.0, so only the comparison of
  // claims can refuse it.
  auto other_version = claims_for("1.5.1");
  auto other_url = claims_for();
  other_url["download_url"] = kUrl + "?x";
  auto arm_claim = claims_for("1.5.0", "arm64");
  auto upper_claim = claims_for();
  // Only the entry's checksum is lowered before the comparison. The claim is taken as signed, so
  // upper case there doesn't match even though the digits are the same.
  upper_claim["sha256"] = str::upper(kSha);
  // The rows up to "nbf future" are properly signed and fail on a claim. The later ones fail on
  // the algorithm, the encoding or the signer. The HS256 row matters because a public key is no
  // secret: a verifier that let the token choose the algorithm could take the PEM text as an HMAC
  // key.
  struct Case {
    const char* what;
    std::string token;
    // Names the public key the check is given, which need not belong to the key that signed the
    // token.
    std::string key;
  } cases[] = {
      {"sha256 one digit off", es(one_digit_off), "p256"},
      {"arch absent on x86_64", es(claims_for("1.5.0", "")), "p256"},
      {"arch arm64 on x86_64", es(arm_claim), "p256"},
      {"version differs", es(other_version), "p256"},
      {"download_url differs", es(other_url), "p256"},
      {"sha256 claim in upper case", es(upper_claim), "p256"},
      {"exp past", es(expired), "p256"},
      {"nbf future", es(not_yet), "p256"},
      {"ES256 token, RSA key", es(claims_for()), "rsa2048"},
      {"RS256 token, P-256 key", node_sign("rsa2048", "rs", header_for("RS256"), claims_for()), "p256"},
      {"EdDSA token, P-256 key", node_sign("ed25519", "ed", header_for("EdDSA"), claims_for()), "p256"},
      {"HS256 keyed with the PEM text", node_sign("p256", "hs", header_for("HS256"), claims_for()), "p256"},
      {"alg none", node_sign("p256", "none", header_for("none"), claims_for()), "p256"},
      {"ES256 in DER", node_sign("p256", "es-der", header_for("ES256"), claims_for()), "p256"},
      {"signed by another key", node_sign("p256b", "es", header_for("ES256"), claims_for()), "p256"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    json manifest = {{"builds", {{"x86_64", entry("1.5.0", c.token)}}}};
    // The same reason is expected for every row; which rule refused the token is told only in the
    // log.
    EXPECT_EQ(reason(evaluate_manifest(manifest, settings(c.key), now)), "Update signature could not be verified");
  }
  // A key that cannot be used says so, not that the publisher's signature failed.
  struct BadKey {
    std::string pem;
    const char* reason;
  } bad_keys[] = {
      {test_keys().public_pem("rsa1024"), "RSA public key is shorter than 2048 bits"},
      {"-----BEGIN PUBLIC KEY-----\nbm90IGEga2V5\n-----END PUBLIC KEY-----\n",
       "Public key is not a PEM SubjectPublicKeyInfo key"},
  };
  // The token is good in both rows, so the reason must come from the key check that runs before
  // verification. The first key is readable but too short, the second isn't a key at all.
  for (const auto& k : bad_keys) {
    CheckSettings with_key = settings();
    with_key.public_key_pem = k.pem;
    json manifest = {{"builds", {{"x86_64", entry("1.5.0", es(claims_for()))}}}};
    EXPECT_EQ(reason(evaluate_manifest(manifest, with_key, now)),
              std::string("The update public key (TESSARYN_UPDATE_PUBLIC_KEY) could not be read: ") + k.reason);
  }
  // One flipped bit in the signature.
  std::string good = es(claims_for());
  std::string flipped = good;
  // The last character is left alone on purpose: the 64 bytes of an ES256 signature take 86
  // base64url characters, and the last carries only 2 of their bits, so changing it might alter
  // nothing. Choosing 'B' when 'A' is already there makes sure the text differs.
  flipped[good.size() - 2] = flipped[good.size() - 2] == 'A' ? 'B' : 'A';
  json manifest = {{"builds", {{"x86_64", entry("1.5.0", flipped)}}}};
  EXPECT_EQ(reason(evaluate_manifest(manifest, settings(), now)), "Update signature could not be verified");

  // A token without arch is the arm64 build's: it verifies there.
  json old_form = entry("1.5.0", es(claims_for("1.5.0", "")));
  // The entry itself serves as the manifest: without `builds`, build_entry returns it whole for
  // arm64, and the absent arch claim is accepted for that architecture only.
  EXPECT_EQ(evaluate_manifest(old_form, settings("p256", "1.4.2", "arm64"), now)["verified"], true);
}

TEST(UpdateCheckTest, EachSignatureKindVerifiesAndVersionsCompareOnTheNumbers) {
  const double now = auth::jwt::now_unix();
  struct Kind {
    const char* key;
    const char* mode;
    const char* alg;
  } kinds[] = {{"rsa2048", "rs", "RS256"}, {"p256", "es", "ES256"}, {"ed25519", "ed", "EdDSA"}};
  // Each kind signs 1.10.0 and runs 1.9.3. Compared as text, "1.10.0" would sort below "1.9.3", so
  // an available update also proves that numbers are compared.
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.alg);
    json manifest = {
        {"builds", {{"x86_64", entry("1.10.0", node_sign(k.key, k.mode, header_for(k.alg), claims_for("1.10.0")))}}},
        {"release_notes_url", "https://example.com/notes"}};
    json answer = evaluate_manifest(manifest, settings(k.key, "1.9.3"), now);
    // The whole answer is compared, so a key too many or too few fails as well as a wrong value.
    EXPECT_EQ(answer, (json{{"configured", true},
                            {"available", true},
                            {"verified", true},
                            {"current_version", "1.9.3"},
                            {"version", "1.10.0"},
                            {"download_url", kUrl},
                            {"sha256", kSha},
                            {"release_notes_url", "https://example.com/notes"},
                            {"reason", nullptr}}));
  }
  // Both versions parse to 1, 4, 0, so nothing is offered. The signature is still verified, and
  // the address and checksum are withheld as null.
  json same = {{"builds", {{"x86_64", entry("1.4.0", es(claims_for("1.4.0")))}}}};
  json answer = evaluate_manifest(same, settings("p256", "1.4.0-beta"), now);
  EXPECT_EQ(answer["available"], false);
  EXPECT_EQ(answer["verified"], true);
  EXPECT_EQ(answer["download_url"], nullptr);
  EXPECT_EQ(answer["sha256"], nullptr);
  EXPECT_EQ(answer["release_notes_url"], nullptr);
  EXPECT_EQ(answer["reason"], "Tessaryn is up to date");

  // The first number that differs decides: 2.0.0 beats 1.99.99. Suffixes don't count, so 1.4.0+b2
  // is not greater than 1.4.0, while 1.4.1 beats 1.4.0+b9 on its last number.
  struct Order {
    const char* a;
    const char* b;
    bool greater;
  } orders[] = {{"1.10.0", "1.9.3", true},    {"2.0.0", "1.99.99", true},  {"1.4.0", "1.4.0-beta", false},
                {"1.4.0+b2", "1.4.0", false}, {"1.4.1", "1.4.0+b9", true}, {"0.9.9", "1.0.0", false}};
  for (const auto& o : orders) EXPECT_EQ(*parse_semver(o.a) > *parse_semver(o.b), o.greater) << o.a << " " << o.b;
  // The text has the right shape, but its last number doesn't fit 64 bits. It must give nullopt,
  // not a wrapped or capped value.
  EXPECT_FALSE(parse_semver("1.2.99999999999999999999999"));
}

// A plain HTTP server on loopback that counts what it is asked.
struct CountingServer {
  httplib::Server server;
  // Atomic because the handler counts on a server thread while the test reads the value.
  std::atomic<int> hits{0};
  int port = 0;
  std::thread thread;
  CountingServer() {
    // The handler keeps `this`, so the object must stay where it is while serving, and the
    // destructor has to stop the server before the members go.
    server.Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      ++hits;
      res.set_content("{}", "application/json");
    });
    port = testing_support::serve_on_loopback(server, thread);
  }
  ~CountingServer() { testing_support::stop_serving(server, thread); }
};

class UpdateFetch : public ::testing::Test {
 protected:
  void SetUp() override { outbound::trust_added_authorities(testing_support::test_ca().ca_cert().string()); }
  // Clears what SetUp added, so that tests run later in this process don't inherit the test
  // authority.
  void TearDown() override { outbound::trust_added_authorities(""); }

  CheckSettings served(const std::string& path) {
    CheckSettings s = settings();
    s.manifest_url = server_.url(path);
    return s;
  }
  void publish(const std::string& name, const std::string& text) {
    testing_support::write_file(files_.path() / name, text);
  }

  // Must be declared before server_, whose initialiser uses its path. Destruction runs in reverse,
  // so the server goes before its directory.
  TempDir files_;
  testing_support::HttpsFileServer server_{files_.path()};
};

TEST_F(UpdateFetch, ManifestFromAnHttpsServerTrustedThroughTheAddedAuthority) {
  // The arm64 entry's signature "x" is no token. The check succeeds all the same, because only the
  // entry of the chosen architecture is examined.
  json manifest = {{"builds", {{"x86_64", entry("1.5.0", es(claims_for()))}, {"arm64", entry("1.5.0", "x")}}}};
  publish("manifest.json", manifest.dump());
  json answer = check_for_update(served("/manifest.json"));
  EXPECT_EQ(answer["available"], true) << answer.dump();
  EXPECT_EQ(answer["download_url"], kUrl);

  publish("arm-only.json", json{{"builds", {{"arm64", entry("1.5.0", "x")}}}}.dump());
  EXPECT_EQ(reason(check_for_update(served("/arm-only.json"))),
            "No published build for this computer's architecture (x86_64)");

  // Without the added authority the server's certificate is not trusted.
  outbound::trust_added_authorities("");
  // The same address gave an update a moment ago, so the dropped authority is the only thing that
  // can have changed the result.
  EXPECT_EQ(reason(check_for_update(served("/manifest.json"))), "Update manifest unavailable");
  // The manifest is an existing file that holds no certificates; it must raise an error rather
  // than be accepted silently.
  EXPECT_THROW(outbound::trust_added_authorities((files_.path() / "manifest.json").string()), std::runtime_error);
}

TEST_F(UpdateFetch, UnreachableOrUnreadableManifestsAreUnavailable) {
  publish("text.json", "<html>not json</html>");
  // The body is valid JSON of 1,048,578 bytes, two over the limit, so its size alone can be what
  // makes it fail.
  publish("big.json", "[" + std::string(1024 * 1024, ' ') + "]");
  CountingServer plain;
  struct Case {
    const char* what;
    std::string url;
    std::string reason;
  } cases[] = {
      {"http address", "http://127.0.0.1:" + std::to_string(plain.port) + "/manifest.json",
       "Update manifest must use HTTPS"},
      {"refused", "https://127.0.0.1:" + std::to_string(testing_support::free_port()) + "/m.json",
       "Update manifest unavailable"},
      {"404", server_.url("/missing.json"), "Update manifest unavailable"},
      {"not JSON", server_.url("/text.json"), "Update manifest unavailable"},
      {"over 1 MiB", server_.url("/big.json"), "Update manifest unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    CheckSettings s = settings();
    s.manifest_url = c.url;
    json answer = check_for_update(s);
    // Equality with exactly three keys also shows that a refused fetch carries no "verified" field
    // or version.
    EXPECT_EQ(answer, (json{{"configured", true}, {"available", false}, {"reason", c.reason}}));
  }
  EXPECT_EQ(plain.hits.load(), 0);  // the http address was never asked
}

TEST_F(UpdateFetch, ASilentServerIsGivenUpWithinTheLimit) {
  testing_support::SilentListener silent;
  CheckSettings s = settings();
  s.manifest_url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/manifest.json";
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(reason(check_for_update(s)), "Update manifest unavailable");
  // give_up_after defaults to 10000 ms, and the other 500 ms are slack for a busy machine. The
  // earlier fetch limit of 8000 ms may end the wait too; both lead to the same reason.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(10500));
}

// The route of the built backend, which takes CURL_CA_BUNDLE and the two update settings at start-up.
TEST_F(UpdateFetch, CheckRouteOfTheBackend) {
  publish("manifest.json",
          json{{"builds", {{"x86_64", entry("1.5.0", es(claims_for()))}}}, {"release_notes_url", "https://n"}}.dump());
  // The blanks around the address check that it is trimmed before the https test. The authority is
  // handed over through the environment, as the call in SetUp acts on the test's own process.
  testing_support::Backend b({.env = {{"TESSARYN_UPDATE_MANIFEST_URL", " " + server_.url("/manifest.json") + " "},
                                      {"TESSARYN_UPDATE_PUBLIC_KEY", test_keys().public_pem("p256")},
                                      {"TESSARYN_APP_VERSION", "1.4.9"},
                                      {"TESSARYN_MODE", "self-host"},
                                      {"CURL_CA_BUNDLE", testing_support::test_ca().ca_cert().string()}}});
  auto r = b.client()->Get("/api/system/update/check");
  // A failed request leaves no response to look at, so the test must stop here before r is
  // dereferenced.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  json answer = json::parse(r->body);
  EXPECT_EQ(answer["available"], true) << r->body;
  EXPECT_EQ(answer["current_version"], "1.4.9");
  EXPECT_EQ(answer["release_notes_url"], "https://n");
}

}  // namespace
}  // namespace zom::system_update
