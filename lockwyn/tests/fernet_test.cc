// Fernet tokens: the published test vector, a hand-built token, damaged tokens, and a
// cross-check against an independent implementation on node's crypto module.
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdint>
#include <string>
#include <vector>

#include "lockwyn_fixture.h"

namespace lockwyn_test {
namespace {

using lockwyn::Error;
using lockwyn::Json;

// Checks the token format from three sides: the library's own sealer and opener, tokens assembled
// here with OpenSSL, and a node script. The decoded key is 32 bytes, of which the first 16 sign
// and the last 16 encrypt; DecodeKey feeds it to Encrypt, whose result SignedToken wraps and
// signs. Because a faulty body can be signed correctly, the damage tests reach the checks that lie
// behind the signature. The node tests exchange a request and an answer as JSON files and compare
// tokens in both directions.
std::string DecodeKey(const std::string& key_text) {
  std::string b64 = key_text;
  // EVP_DecodeBlock knows only the standard Base64 alphabet, so the two URL-safe characters are
  // mapped back first.
  for (char& c : b64) c = c == '-' ? '+' : c == '_' ? '/' : c;
  std::string out(48, '\0');
  // The padding is counted as data here: 44 characters are 11 groups of 3 bytes, which gives 33
  // and not 32.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_EQ(n, 33);  // 32 bytes plus the zero byte standing for the padding
  // Dropping the padding byte leaves the two 16-byte halves that Encrypt and SignedToken address
  // by offset.
  out.resize(32);
  return out;
}

// AES-128-CBC under the encryption half of the key; with pad=false the input must be whole blocks.
std::string Encrypt(const std::string& key, const std::string& iv, const std::string& plain, bool pad) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds between 1 and 16 bytes, so one extra block is enough room.
  std::string out(plain.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  // The offset of 16 picks the encryption half. The IV has to be 16 bytes long, as its length is
  // not passed on.
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()) + 16,
                     reinterpret_cast<const unsigned char*>(iv.data()));
  // Without padding a test can choose the last block itself, for example 16 zero bytes, which are
  // no valid padding once decrypted. This has to be set before data goes in.
  EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n1,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  // The last block goes behind what the update wrote. For "hello" with padding the update writes 0
  // bytes and this call 16; for one whole block without padding it is 16 and 0.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(n1 + n2));
  return out;
}

// A token assembled field by field and signed correctly, whatever its content.
std::string SignedToken(const std::string& key, std::uint8_t version, std::uint64_t ts, const std::string& iv,
                        const std::string& ciphertext) {
  std::string body(1, static_cast<char>(version));
  // The time is written with the highest byte first: 7 becomes seven zero bytes and then 0x07.
  for (int shift = 56; shift >= 0; shift -= 8) body.push_back(static_cast<char>(ts >> shift));
  body += iv + ciphertext;
  unsigned char mac[32];
  unsigned int mac_len = 0;
  // The signature covers everything before it, version and time included, under the first 16 bytes
  // of the key.
  HMAC(EVP_sha256(), key.data(), 16, reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &mac_len);
  return ToBase64Url(body + std::string(reinterpret_cast<char*>(mac), mac_len));
}

std::string VectorIvBytes() {
  auto iv = VectorIv();
  return std::string(iv.begin(), iv.end());
}

TEST(lockwyn_fernet, StandardVectorSealsAndOpens) {
  // Sealing is repeatable only because time and IV are given; that is what allows a comparison
  // with a fixed token.
  EXPECT_EQ(lockwyn::testing::fernet_seal(kVectorKey, "hello", kVectorTime, VectorIv()), kVectorToken);
  EXPECT_EQ(lockwyn::testing::fernet_open(kVectorKey, kVectorToken), "hello");

  // The same token built field by field with OpenSSL directly.
  std::string key = DecodeKey(kVectorKey);
  // This also vouches for the helpers: the damage tests below build on them.
  EXPECT_EQ(SignedToken(key, 0x80, kVectorTime, VectorIvBytes(), Encrypt(key, VectorIvBytes(), "hello", true)),
            kVectorToken);
}

TEST(lockwyn_fernet, PlaintextLengthsAroundTheBlockSize) {
  // The lengths sit on both sides of one and two blocks, where the padding grows by a whole block.
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 1000u}) {
    std::string plain(len, 'x');
    std::string token = lockwyn::testing::fernet_seal(kVectorKey, plain, 1, VectorIv());
    // version + time + IV + padded ciphertext + HMAC, in Base64
    std::size_t raw = 1 + 8 + 16 + (len / 16 + 1) * 16 + 32;
    // Length 15 pads to 16 bytes, so 73 raw bytes become 100 characters; length 16 pads to 32, so
    // 89 become 120. Adding 2 before dividing rounds up to whole Base64 groups.
    EXPECT_EQ(token.size(), (raw + 2) / 3 * 4) << len;
    EXPECT_EQ(lockwyn::testing::fernet_open(kVectorKey, token), plain) << len;
  }
}

class lockwyn_fernet_tamper : public LockwynTest {};

TEST_F(lockwyn_fernet_tamper, DamagedTokensFailWithTheDecryptionMessage) {
  ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
  const std::string good = kVectorToken;
  const std::string key = DecodeKey(kVectorKey);
  const std::string iv = VectorIvBytes();
  const std::string other_key = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

  // Works on a copy, so each case starts from the undamaged token.
  auto replace_at = [&](std::size_t pos, char c) {
    std::string t = good;
    t[pos] = c;
    return t;
  };
  struct Case {
    const char* name;
    std::string token;
  };
  // Choosing between 'a' and 'b' makes sure the character really changes. The 73 bytes leave one
  // byte in the last Base64 group, so the character before the padding has four bits that carry no
  // data; 'B' sets one of them, and a lenient decoder would overlook it. "gQ" decodes to version
  // 0x81. The alphabet case relies on the token containing an underscore.
  const std::vector<Case> cases = {
      {"last data character before the padding", replace_at(good.size() - 3, 'B')},
      {"character in the HMAC", replace_at(good.size() - 10, good[good.size() - 10] == 'a' ? 'b' : 'a')},
      {"character in the ciphertext", replace_at(40, good[40] == 'a' ? 'b' : 'a')},
      {"character in the IV", replace_at(20, good[20] == 'a' ? 'b' : 'a')},
      {"character in the timestamp", replace_at(5, good[5] == 'a' ? 'b' : 'a')},
      {"padding character replaced", replace_at(good.size() - 1, 'A')},
      {"truncated by one character", good.substr(0, good.size() - 1)},
      {"truncated by one Base64 group", good.substr(0, good.size() - 4)},
      {"truncated to the header", good.substr(0, 36)},
      {"sealed under another key", lockwyn::testing::fernet_seal(other_key, "hello", kVectorTime, VectorIv())},
      {"version byte changed, signature left", "gQ" + good.substr(2)},
      {"version byte changed and signed", SignedToken(key, 0x81, kVectorTime, iv, Encrypt(key, iv, "hello", true))},
      {"no ciphertext block, signed", SignedToken(key, 0x80, kVectorTime, iv, "")},
      {"ciphertext not whole blocks, signed",
       SignedToken(key, 0x80, kVectorTime, iv, Encrypt(key, iv, "hello", true).substr(0, 15))},
      {"bad padding, signed", SignedToken(key, 0x80, kVectorTime, iv, Encrypt(key, iv, std::string(16, '\0'), false))},
      {"plaintext not UTF-8, signed", SignedToken(key, 0x80, kVectorTime, iv, Encrypt(key, iv, "\xff\xfe", true))},
      {"invalid Base64 character", good.substr(0, 10) + "!" + good.substr(11)},
      {"standard Base64 alphabet", replace_at(good.find('_'), '/')},
      {"padding removed", good.substr(0, good.size() - 2)},
      {"trailing line feed", good + "\n"},
      {"not a token at all", "hello"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Guards the table itself: a replacement that changed nothing would otherwise look like a
    // decryption fault.
    ASSERT_NE(c.token, good);
    Error e = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(Envelope(c.token)); });
    // The message is the same whatever was wrong; the detail goes into cause(), which must contain
    // neither key nor plaintext.
    EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
    EXPECT_FALSE(e.cause().empty());
    EXPECT_EQ(e.cause().find(kVectorKey), std::string::npos);
    EXPECT_EQ(e.cause().find("hello"), std::string::npos);
  }
  // The signed hand-built token with nothing wrong opens: the cases above fail for their
  // own reason, not because of how they were built.
  EXPECT_EQ(lockwyn::decrypt_secret(Envelope(SignedToken(key, 0x80, 7, iv, Encrypt(key, iv, "hi", true)))), "hi");
  // The raw opener hands back the bytes that are not UTF-8; only the text operation refuses them.
  EXPECT_EQ(
      lockwyn::testing::fernet_open(kVectorKey, SignedToken(key, 0x80, 7, iv, Encrypt(key, iv, "\xff\xfe", true))),
      "\xff\xfe");
}

// Runs the node peer with the given key and request; nullopt when node is absent.
std::optional<Json> AskPeer(const std::string& key_text, const Json& request) {
  auto node = find_program("node");
  if (!node) return std::nullopt;
  // The folder holds the request, the answer and the log, so it has to outlive both the process
  // and the reading of the answer.
  TempDir work;
  write_file(work.path() / "request.json", request.dump());
  // The key travels in the environment, not on the command line, and the library's own variable is
  // passed without a value.
  testing_support::Process peer({node->string(), std::string(LOCKWYN_TEST_SOURCE_DIR) + "/fernet_peer.js",
                                 (work.path() / "request.json").string(), (work.path() / "answer.json").string()},
                                {{"LOCKWYN_PEER_KEY", key_text}, {"TESSARYN_SECRETS_KEY", std::nullopt}}, work.path(),
                                work.path() / "peer.log");
  // A failing exit code is recorded together with the script's output, and reading the answer is
  // still attempted.
  EXPECT_EQ(peer.wait(std::chrono::seconds(60)), 0) << peer.output();
  return Json::parse(read_file(work.path() / "answer.json"));
}

class lockwyn_fernet_peer : public LockwynTest {};

TEST_F(lockwyn_fernet_peer, TokensInterchangeWithNodeCrypto) {
  if (!find_program("node")) GTEST_SKIP() << "node is not installed";
  // A key that lockwyn makes itself, read back from its key file.
  lockwyn::encrypt_secret("first use creates the key");
  // Cuts off the line feed that ends the key file; the key text itself is 44 characters.
  const std::string key_text = read_file(KeyFile()).substr(0, 44);

  const std::vector<std::string> texts = {"",
                                          "hello",
                                          "exactly 16 bytes",
                                          "fifteen bytes!!",
                                          "seventeen bytes!!",
                                          "pässwörd 🔑 ключ",
                                          "line one\nline two\t\"quoted\" \\ back",
                                          std::string(1000, 'z')};
  Json ours = Json::array();
  for (const auto& t : texts) ours.push_back(lockwyn::encrypt_secret(t)["ciphertext"]);
  Json fixed = Json::array();
  for (const auto& t : texts) {
    // This is the IV of VectorIv() in hexadecimal, so both sides can arrive at identical tokens.
    fixed.push_back({{"text", t}, {"timestamp", kVectorTime}, {"iv", "000102030405060708090a0b0c0d0e0f"}});
  }
  // The seal list holds the texts twice, first bare and then with fixed time and IV. With 8 texts,
  // answers 0 to 7 belong to the first form and 8 to 15 to the second.
  Json request = {{"seal", Json::array()}, {"open", ours}};
  for (const auto& t : texts) request["seal"].push_back(t);
  for (const auto& f : fixed) request["seal"].push_back(f);

  auto answer = AskPeer(key_text, request);
  ASSERT_TRUE(answer.has_value());
  const Json& sealed = (*answer)["sealed"];
  const Json& opened = (*answer)["opened"];
  // The loop indexes both lists by text, so their sizes have to be right before it starts.
  ASSERT_EQ(sealed.size(), 2 * texts.size());
  ASSERT_EQ(opened.size(), texts.size());
  for (std::size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(i);
    // Ours open there.
    ASSERT_TRUE(opened[i]["ok"].get<bool>()) << opened[i].dump();
    EXPECT_EQ(opened[i]["text"].get<std::string>(), texts[i]);
    // Theirs open here.
    EXPECT_EQ(lockwyn::decrypt_secret(Envelope(sealed[i].get<std::string>())), texts[i]);
    // With the same clock and IV both sides write the same token.
    EXPECT_EQ(sealed[texts.size() + i].get<std::string>(),
              lockwyn::testing::fernet_seal(key_text, texts[i], kVectorTime, VectorIv()));
  }
}

TEST_F(lockwyn_fernet_peer, NodeAgreesWithTheStandardVectorAndRefusesTampering) {
  // Cutting at 80 characters keeps whole Base64 groups, so the second token still decodes, to 60
  // bytes; it has to fail for its content and not for its encoding.
  Json request = {
      {"seal",
       Json::array({{{"text", "hello"}, {"timestamp", kVectorTime}, {"iv", "000102030405060708090a0b0c0d0e0f"}}})},
      {"open", Json::array({kVectorToken, std::string(kVectorToken).substr(0, 80)})}};
  auto answer = AskPeer(kVectorKey, request);
  if (!answer) GTEST_SKIP() << "node is not installed";
  EXPECT_EQ((*answer)["sealed"][0], kVectorToken);
  EXPECT_EQ((*answer)["opened"][0]["text"], "hello");
  EXPECT_FALSE((*answer)["opened"][1]["ok"].get<bool>());
}

}  // namespace
}  // namespace lockwyn_test
