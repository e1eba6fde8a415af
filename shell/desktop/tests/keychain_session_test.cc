// The keychain layer against a real gnome-keyring: run by keyring-session.sh, which gives this
// process a private D-Bus session with an unlocked keyring in a throwaway HOME.
#include <gtest/gtest.h>

#include "core/keychain.h"
#include "core/secrets_key.h"
#include "platform/subprocess.h"
#include "shell_test_support.h"

namespace tessaryn::shell {

using zom::process::ChildProcess;
using zom::process::run_to_completion;
using zom::process::RunResult;
using zom::process::spawn_detached;
using zom::process::SpawnSpec;
namespace {

namespace fs = std::filesystem;
using shell_test::kKey;
using shell_test::kOtherKey;
using shell_test::ScopedEnv;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The tests share one keyring, so each begins by deleting the item that an earlier test may have
// stored.
class Keyring : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp returns at once and skips the test body, so without a session bus
    // address nothing is cleared or stored.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run me through keyring-session.sh";
    SpawnSpec clear;
    clear.argv = {"secret-tool", "clear", "service", "com.olvanor.tessaryn", "account", "deploy-secrets-fernet-key"};
    // The exit status is not looked at, since there may be no item to clear; the kNotFound check
    // in StoreReadBackAndReplace shows that the state really is empty.
    run_to_completion(clear, std::chrono::seconds(10));
  }
  std::vector<std::string> lines_;
  // The callback captures this, so it must not be called after the fixture is gone.
  Reporter reporter() {
    return [this](const std::string& l) { lines_.push_back(l); };
  }
};

TEST_F(Keyring, StoreReadBackAndReplace) {
  KeychainRead none = keychain_read();
  EXPECT_EQ(none.outcome, KeychainRead::Outcome::kNotFound) << none.error;

  EXPECT_EQ(keychain_store_and_verify(kKey), std::nullopt);
  KeychainRead found = keychain_read();
  EXPECT_EQ(found.outcome, KeychainRead::Outcome::kFound);
  EXPECT_EQ(found.key, kKey);

  EXPECT_EQ(keychain_store_and_verify(kOtherKey), std::nullopt);
  EXPECT_EQ(keychain_read().key, kOtherKey);
}

TEST_F(Keyring, FirstStartStoresANewKeyAndTheNextStartReadsIt) {
  TempDir data;
  auto first = obtain_secrets_key(data.path(), reporter());
  ASSERT_TRUE(first);
  // A key of 32 bytes gives 44 characters in padded base64: ten groups of three bytes make 40, and
  // the last two bytes make three more and one "=".
  EXPECT_EQ(first->size(), 44u);
  EXPECT_EQ(keychain_read().key, *first);
  // An equal result means that the second call read the stored key, as a newly generated one would
  // differ.
  EXPECT_EQ(obtain_secrets_key(data.path(), reporter()), first);
  EXPECT_TRUE(lines_.empty());
  EXPECT_FALSE(fs::exists(data / "deploy_data"));
}

TEST_F(Keyring, KeyFileIsMovedIntoTheKeyringAndDeleted) {
  TempDir data;
  const fs::path file = data / "deploy_data/profiles/tessaryn-secrets.key";
  write_file(file, std::string(kKey) + "\n");
  EXPECT_EQ(obtain_secrets_key(data.path(), reporter()), kKey);
  EXPECT_EQ(keychain_read().key, kKey);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(lines_, std::vector<std::string>{"Secrets key migrated from " + file.string() + " into the keychain."});
}

TEST_F(Keyring, WithoutASessionBusTheKeychainIsUnavailable) {
  // An unset address would let D-Bus clients look for a bus by other means, such as autolaunch
  // through an X display. The variable therefore names a dead socket, and DISPLAY is removed as
  // well.
  ScopedEnv no_bus("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  ScopedEnv no_display("DISPLAY", std::nullopt);
  KeychainRead r = keychain_read();
  EXPECT_EQ(r.outcome, KeychainRead::Outcome::kFailed);
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(keychain_store_and_verify(kKey), "keychain write failed");

  TempDir data;
  write_file(data / "deploy_data/profiles/tessaryn-secrets.key", kKey);
  EXPECT_EQ(obtain_secrets_key(data.path(), reporter()), kKey);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "Keychain unavailable (keychain write failed); leaving the secrets key file in place.");
  // After a failed store the file is the only copy of the key, so it may be deleted only once the
  // keychain has confirmed the write.
  EXPECT_EQ(read_file(data / "deploy_data/profiles/tessaryn-secrets.key"), kKey);
}

}  // namespace
}  // namespace tessaryn::shell
