// The secrets key flow against a scripted keychain tool, which can also fail in ways a real
// keyring will not on demand. The real keyring is exercised in keychain_session_test.cc.
#include "core/secrets_key.h"

#include <gtest/gtest.h>

#include "core/keychain.h"
#include "lockwyn/testing.h"
#include "shell_test_support.h"

namespace tessaryn::shell {
namespace {

namespace fs = std::filesystem;
using shell_test::kKey;
using shell_test::kOtherKey;
using shell_test::ScopedEnv;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// Puts the folder of fake tools first on PATH, so that the key flow runs the scripted secret-tool.
// The fake keeps its state in keychain_dir(): "item" is the stored key and calls.log has the
// arguments of its calls. Tests arrange these files and the key files under data(), call obtain(),
// and then compare the key, the files and the reported lines.
class SecretsKey : public ::testing::Test {
 protected:
  SecretsKey()
      : path_("PATH", shell_test::fakes_dir().string() + ":" + std::getenv("PATH")),
        keychain_("FAKE_KEYCHAIN_DIR", keychain_dir().string()),
        mode_("FAKE_KEYCHAIN_MODE", std::nullopt) {
    fs::create_directories(keychain_dir());
  }
  fs::path keychain_dir() const { return tmp_ / "keychain"; }
  fs::path data() const { return tmp_ / "data-root"; }
  fs::path current_file() const { return data() / "deploy_data/profiles/tessaryn-secrets.key"; }
  fs::path legacy_file() const { return data() / "backend-src/plugins/deploy_data/profiles/tessaryn-secrets.key"; }
  // A missing item and an empty one both read as "", so this cannot tell them apart.
  std::string item() const { return fs::exists(keychain_dir() / "item") ? read_file(keychain_dir() / "item") : ""; }
  std::string calls() const {
    return fs::exists(keychain_dir() / "calls.log") ? read_file(keychain_dir() / "calls.log") : "";
  }
  std::optional<std::string> obtain() {
    return obtain_secrets_key(data(), [this](const std::string& l) { lines_.push_back(l); });
  }

  // Must stay declared before the ScopedEnv members: members are initialised in declaration order,
  // and the initialiser of keychain_ calls keychain_dir(), which reads tmp_.
  TempDir tmp_;
  ScopedEnv path_, keychain_, mode_;
  std::vector<std::string> lines_;
};

TEST_F(SecretsKey, KeychainItemWinsAndKeyFilesAreLeftAlone) {
  write_file(keychain_dir() / "item", std::string(kKey) + "\n");
  write_file(current_file(), kOtherKey);
  EXPECT_EQ(obtain(), kKey);
  EXPECT_EQ(read_file(current_file()), kOtherKey);
  EXPECT_TRUE(lines_.empty());
  // The whole log is compared, so one lookup is the only call: a key found in the keychain ends
  // the flow without a store.
  EXPECT_EQ(calls(), "lookup service com.olvanor.tessaryn account deploy-secrets-fernet-key\n");
}

TEST_F(SecretsKey, KeyFileMovesIntoTheKeychainWithoutItsLineFeed) {
  write_file(current_file(), std::string(kKey) + "\n");
  write_file(legacy_file(), kOtherKey);
  EXPECT_EQ(obtain(), kKey);
  EXPECT_EQ(item(), kKey);
  EXPECT_FALSE(fs::exists(current_file()));
  EXPECT_TRUE(fs::exists(legacy_file()));  // only the first file that gives a key is read
  EXPECT_EQ(lines_,
            std::vector<std::string>{"Secrets key migrated from " + current_file().string() + " into the keychain."});
  // Command lines can be read from the process list, so the key has to reach the tool by another
  // way than its arguments.
  EXPECT_EQ(calls().find(kKey), std::string::npos) << "the key must never be an argument";
}

TEST_F(SecretsKey, BlankFirstFileIsPassedOverForTheLegacyOne) {
  // Blank text counts as no key. The file is not deleted either, because only the file whose key
  // went into the keychain is removed.
  write_file(current_file(), "  \n");
  write_file(legacy_file(), kOtherKey);
  EXPECT_EQ(obtain(), kOtherKey);
  EXPECT_EQ(item(), kOtherKey);
  EXPECT_TRUE(fs::exists(current_file()));
  EXPECT_FALSE(fs::exists(legacy_file()));
  EXPECT_EQ(lines_,
            std::vector<std::string>{"Secrets key migrated from " + legacy_file().string() + " into the keychain."});
}

TEST_F(SecretsKey, NewKeyIsAFernetKeyKeptInTheKeychainAndReadNextTime) {
  auto key = obtain();
  // The checks below dereference the optional, so the test has to stop here when there is no key.
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 44u);
  EXPECT_EQ(key->back(), '=');
  // The URL-safe alphabet has "-" and "_" where standard base64 has "+" and "/"; the "=" is the
  // padding.
  EXPECT_EQ(key->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  // The envelope library accepts it as a key.
  EXPECT_EQ(lockwyn::testing::fernet_open(*key, lockwyn::testing::fernet_seal(*key, "secret", 1700000000, {})),
            "secret");
  EXPECT_EQ(item(), *key);
  EXPECT_TRUE(lines_.empty());
  EXPECT_EQ(obtain(), key);
  // The log covers both calls of obtain(), the one that stored the key and the one that read it.
  EXPECT_EQ(calls().find(*key), std::string::npos);
}

TEST_F(SecretsKey, KeychainFailuresFallBackWithTheirMessages) {
  // Each failure runs with and without a key file. With one, its key is still returned; without
  // one, the result is empty and the message differs. key_file is also the expected state
  // afterwards: a failure neither deletes the file nor creates one.
  struct Case {
    const char* mode;
    bool key_file;
    std::optional<std::string> key;
    std::string message;
  } cases[] = {
      {"write_fail", true, kKey,
       "Keychain unavailable (keychain write failed); leaving the secrets key file in place."},
      {"mismatch", true, kKey,
       "Keychain unavailable (keychain read-back did not match what was written); leaving the secrets key file in "
       "place."},
      {"write_fail", false, std::nullopt,
       "Could not store a new secrets key in the keychain (keychain write failed); the backend will fall back to "
       "its own key file."},
      {"mismatch", false, std::nullopt,
       "Could not store a new secrets key in the keychain (keychain read-back did not match what was written); the "
       "backend will fall back to its own key file."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.key_file ? " with key file" : " without key file"));
    fs::remove_all(data());
    // An item left by an earlier case would be found by the lookup and end the flow before the
    // failure under test. Removing a file that does not exist is no error, so the first round
    // passes too.
    fs::remove(keychain_dir() / "item");
    lines_.clear();
    if (c.key_file) write_file(current_file(), kKey);
    // Set inside the loop after the clean-up, so that each round runs under its own failure mode.
    ScopedEnv mode("FAKE_KEYCHAIN_MODE", c.mode);
    EXPECT_EQ(obtain(), c.key);
    EXPECT_EQ(lines_, std::vector<std::string>{c.message});
    EXPECT_EQ(fs::exists(current_file()), c.key_file);
  }
}

TEST_F(SecretsKey, MissingToolLeavesTheBackendToItsKeyFile) {
  // This folder is never created, and it replaces the whole PATH, fakes included. Starting the
  // tool therefore fails with the system's "No such file or directory", which ends up in the
  // message.
  ScopedEnv path("PATH", (tmp_ / "empty-bin").string());
  EXPECT_EQ(obtain(), std::nullopt);
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "Could not store a new secrets key in the keychain (could not run secret-tool(1): No such file "
                        "or directory); the backend will fall back to its own key file."});

  // lines_ gathers over every obtain() of a test, so it is emptied before the second half compares
  // it.
  lines_.clear();
  write_file(current_file(), kKey);
  EXPECT_EQ(obtain(), kKey);
  EXPECT_EQ(lines_, std::vector<std::string>{"Keychain unavailable (could not run secret-tool(1): No such file or "
                                             "directory); leaving the secrets key file in place."});
  EXPECT_EQ(read_file(current_file()), kKey);
}

// A keychain that cannot be asked may hold the key that sealed the stored secrets: no new key
// is written over it.
TEST_F(SecretsKey, UnreadableKeychainIsNeverOverwrittenWithANewKey) {
  write_file(keychain_dir() / "item", kKey);
  ScopedEnv mode("FAKE_KEYCHAIN_MODE", "read_error");
  EXPECT_EQ(obtain(), std::nullopt);
  EXPECT_EQ(item(), kKey);
  // The unchanged item alone could also mean a store that failed; the log shows that none was
  // attempted.
  EXPECT_EQ(calls().find("store"), std::string::npos);
  // The read error is reported in the same words as a failed store, with the tool's own text in
  // the brackets.
  EXPECT_EQ(lines_, std::vector<std::string>{
                        "Could not store a new secrets key in the keychain (secret-tool: Cannot create an item in a "
                        "locked collection); the backend will fall back to its own key file."});
}

TEST(KeychainText, KeyEncodingIsUrlSafeBase64WithOnePad) {
  unsigned char zeros[32] = {};
  EXPECT_EQ(encode_key_text(zeros), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=");
  unsigned char ramp[32];
  for (int i = 0; i < 32; ++i) ramp[i] = static_cast<unsigned char>(i);
  // Ties the shared constant to the encoder: kOtherKey is the text of the bytes 0 to 31.
  EXPECT_EQ(encode_key_text(ramp), kOtherKey);
  unsigned char high[32];
  // Three bytes of 0xFB split into the six-bit values 62, 63, 47 and 59, which are "-", "_", "v"
  // and "7", so both characters special to the URL-safe alphabet appear. The last two bytes leave
  // 62, 63 and 44, giving "-_s" and one "=".
  for (auto& b : high) b = 0xFB;
  EXPECT_EQ(encode_key_text(high), "-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_v7-_s=");
}

}  // namespace
}  // namespace tessaryn::shell
