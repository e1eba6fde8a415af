// Single envelopes: recognising, sealing, opening, and plain values standing in for them.
#include "lockwyn_fixture.h"

namespace lockwyn_test {
namespace {

namespace fs = std::filesystem;
using lockwyn::Error;
using lockwyn::Json;

// Pins down what sealing one value produces and what opening one gives back. encrypt_secret turns
// text into an object with a marker and a token, is_secret_envelope judges by the marker, and
// decrypt_secret opens the token or, for a value without the marker, returns its text form.
// Looking up a key makes the profiles folder, so several tests end by checking that this folder is
// absent, which shows that the value was handled or refused before a key was sought.
class lockwyn_envelope : public LockwynTest {};

TEST_F(lockwyn_envelope, RecognisesOnlyObjectsWithTheMarker) {
  struct Case {
    const char* name;
    Json value;
    bool expected;
  };
  // The marker has to be a member holding exactly this version text. A ciphertext is not required:
  // the marker alone counts, while a v2 marker with a ciphertext does not.
  const std::vector<Case> cases = {
      {"text", "tessaryn.secret.v1", false},
      {"envelope as text", R"({"__tessaryn_secret__":"tessaryn.secret.v1","ciphertext":"x"})", false},
      {"array", Json::array({"__tessaryn_secret__", "tessaryn.secret.v1"}), false},
      {"null", nullptr, false},
      {"empty object", Json::object(), false},
      {"no marker", {{"ciphertext", kVectorToken}}, false},
      {"other version", {{"__tessaryn_secret__", "tessaryn.secret.v2"}, {"ciphertext", "x"}}, false},
      {"marker not text", {{"__tessaryn_secret__", 1}, {"ciphertext", "x"}}, false},
      {"marker true", {{"__tessaryn_secret__", true}}, false},
      {"marker only", {{"__tessaryn_secret__", "tessaryn.secret.v1"}}, true},
      {"full envelope", Envelope(kVectorToken), true},
      {"extra members", {{"note", 1}, {"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", ""}}, true},
  };
  for (const auto& c : cases) EXPECT_EQ(lockwyn::is_secret_envelope(c.value), c.expected) << c.name;
}

TEST_F(lockwyn_envelope, SealedValueHasExactlyTheTwoMembersInOrder) {
  Json sealed = lockwyn::encrypt_secret("pw");
  ASSERT_EQ(sealed.size(), 2u);
  EXPECT_EQ(sealed.begin().key(), "__tessaryn_secret__");
  const std::string token = sealed["ciphertext"].get<std::string>();
  EXPECT_EQ(sealed.dump(), R"({"__tessaryn_secret__":"tessaryn.secret.v1","ciphertext":")" + token + "\"}");
  EXPECT_TRUE(lockwyn::is_secret_envelope(sealed));
  // The first Base64 character carries the top six bits of the first byte: 0x80 gives 100000,
  // which is 32, the letter g.
  EXPECT_EQ(token.substr(0, 1), "g");  // version byte 0x80
}

// Equal text must not show as equal tokens. The empty text is still padded to one 16-byte block,
// so its token has 1 + 8 + 16 + 16 + 32 = 73 bytes, or 100 characters.
TEST_F(lockwyn_envelope, SealingTwiceGivesDifferentTokensThatBothOpen) {
  for (const std::string& text : std::vector<std::string>{"", "same text", "  blanks kept  ", "ünïcödé ✓"}) {
    Json a = lockwyn::encrypt_secret(text);
    Json b = lockwyn::encrypt_secret(text);
    EXPECT_NE(a["ciphertext"], b["ciphertext"]);
    EXPECT_EQ(lockwyn::decrypt_secret(a), text);
    EXPECT_EQ(lockwyn::decrypt_secret(b), text);
  }
  // The empty secret is a full token, not an empty ciphertext.
  EXPECT_EQ(lockwyn::encrypt_secret("")["ciphertext"].get<std::string>().size(), 100u);
}

TEST_F(lockwyn_envelope, PlainValuesOpenToTheirTextFormWithoutTheKey) {
  struct Case {
    Json value;
    std::string expected;
  };
  // Text comes back untouched, blanks included. Null, false, zero and empty containers become
  // empty text, and other values their compact JSON. The largest 64-bit unsigned number shows that
  // integers do not pass through a double.
  const std::vector<Case> cases = {
      {"  stored plain  ", "  stored plain  "},
      {"", ""},
      {nullptr, ""},
      {false, ""},
      {0, ""},
      {0u, ""},
      {0.0, ""},
      {Json::array(), ""},
      {Json::object(), ""},
      {42, "42"},
      {-7, "-7"},
      {18446744073709551615u, "18446744073709551615"},
      {1.5, "1.5"},
      {true, "true"},
      {Json::array({1, "a"}), R"([1,"a"])"},
      {{{"a", 1}}, R"({"a":1})"},
      // Envelopes with nothing sealed in them.
      {{{"__tessaryn_secret__", "tessaryn.secret.v1"}}, ""},
      {{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", nullptr}}, ""},
      {{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", ""}}, ""},
      {{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", false}}, ""},
      {{{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", 0}}, ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lockwyn::decrypt_secret(c.value), c.expected) << c.value.dump();
  }
  // None of these looked the key up: nothing was created on disk.
  EXPECT_FALSE(fs::exists(Profiles()));
}

TEST_F(lockwyn_envelope, NonAsciiCiphertextIsAnEncodingErrorBeforeTheKey) {
  Json bad = Envelope("gAAAAAé");
  // The kind differs from that of a damaged token, and the message must not quote the ciphertext.
  Error e = ExpectError(Error::Kind::kInvalidValue, [&] { lockwyn::decrypt_secret(bad); });
  EXPECT_EQ(std::string(e.what()).find("gAAAAA"), std::string::npos);
  EXPECT_FALSE(fs::exists(Profiles()));
}

TEST_F(lockwyn_envelope, CiphertextThatIsNotTextFailsWithTheDecryptionMessage) {
  // A number other than zero counts as a ciphertext, unlike the 0 in the table of plain values,
  // which opens to empty text.
  Json numeric = {{"__tessaryn_secret__", "tessaryn.secret.v1"}, {"ciphertext", 12345}};
  Error e = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(numeric); });
  EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
}

TEST_F(lockwyn_envelope, TextThatIsNotUtf8IsRefusedBeforeSealing) {
  // In order: a byte that UTF-8 does not use, an overlong form of the slash, a surrogate (U+D800),
  // and a three-byte sequence cut off after two.
  for (const std::string& bad : std::vector<std::string>{std::string("pass\xffword"), std::string("\xc0\xaf"),
                                                         std::string("\xed\xa0\x80"), std::string("abc\xe2\x82")}) {
    Error e = ExpectError(Error::Kind::kInvalidArgument, [&] { lockwyn::encrypt_secret(bad); });
    EXPECT_EQ(std::string(e.what()).find("pass"), std::string::npos);
  }
  EXPECT_FALSE(fs::exists(Profiles()));
}

TEST_F(lockwyn_envelope, VectorTokenOpensInAnEnvelope) {
  // The published token opens only under its own key, so that key has to be in place before the
  // first call.
  ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
  EXPECT_EQ(lockwyn::decrypt_secret(Envelope(kVectorToken)), "hello");
  // Further members of an envelope are ignored.
  Json extra = Envelope(kVectorToken);
  extra["note"] = "ignored";
  EXPECT_EQ(lockwyn::decrypt_secret(extra), "hello");
}

}  // namespace
}  // namespace lockwyn_test
