// Where the key comes from: the environment, the key file, or a key file made on first use,
// also when many threads and processes make it at once.
#include <sys/wait.h>
#include <unistd.h>

#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "lockwyn_fixture.h"

namespace lockwyn_test {
namespace {

namespace fs = std::filesystem;
using lockwyn::Error;
using lockwyn::Json;

// Follows the choice of key through its effects: which key opens a sealed token, and what is left
// on disk. A non-blank environment variable wins; otherwise the key file in the profiles folder is
// read, or made if it is absent. The free functions share one folder per process, fixed by init(),
// so tests that need another folder or none call reset() first. Keyring objects carry their own
// key or folder instead and are tested without init(). Races between threads and between processes
// must end with one key file that opens all their tokens.
constexpr const char* kOtherKey = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

// Handing the bare token to fernet_open with an explicit key shows which key sealed it, without
// going through the library's own lookup.
std::string TokenOf(const Json& envelope) { return envelope["ciphertext"].get<std::string>(); }

class lockwyn_key : public LockwynTest {};

TEST_F(lockwyn_key, EnvironmentKeyWithBlanksIsUsedAndNoFileIsMade) {
  // Spaces, tab, carriage return and line feed around the key have to be dropped before it is
  // decoded.
  ScopedEnv key_env("TESSARYN_SECRETS_KEY", std::string("  \t") + kVectorKey + " \r\n");
  Json sealed = lockwyn::encrypt_secret("from the keychain");
  EXPECT_EQ(lockwyn::testing::fernet_open(kVectorKey, TokenOf(sealed)), "from the keychain");
  EXPECT_EQ(lockwyn::decrypt_secret(sealed), "from the keychain");
  // The folder is made although the key came from the environment, but no key file is put in it.
  EXPECT_TRUE(fs::is_directory(Profiles()));
  EXPECT_TRUE(list_folder(Profiles()).empty());
}

TEST_F(lockwyn_key, FirstSealCreatesThePrivateKeyFileAndLaterSealsReuseIt) {
  ASSERT_FALSE(fs::exists(dir_.path() / "profiles"));
  Json first = lockwyn::encrypt_secret("one");

  ASSERT_TRUE(fs::exists(KeyFile()));
  const std::string content = read_file(KeyFile());
  // 32 key bytes are 44 Base64 characters, plus the final line feed.
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(content.back(), '\n');
  EXPECT_EQ(file_mode(KeyFile()), 0600);
  EXPECT_EQ(file_mode(Profiles()), 0700);
  // Comparing the whole listing also shows that no temporary or lock file stays behind.
  EXPECT_EQ(list_folder(Profiles()), std::vector<std::string>{"tessaryn-secrets.key"});
  const std::string key_text = content.substr(0, 44);
  // The key written to disk must be the one that sealed the first secret, or that secret would be
  // lost on the next start.
  EXPECT_EQ(lockwyn::testing::fernet_open(key_text, TokenOf(first)), "one");

  Json second = lockwyn::encrypt_secret("two");
  EXPECT_EQ(read_file(KeyFile()), content);
  EXPECT_EQ(lockwyn::testing::fernet_open(key_text, TokenOf(second)), "two");
  EXPECT_EQ(lockwyn::decrypt_secret(first), "one");
  EXPECT_EQ(lockwyn::key_file(), KeyFile());
}

TEST_F(lockwyn_key, KeyFileIsReadWithoutSurroundingWhiteSpace) {
  fs::create_directories(Profiles());
  // The token is sealed under a known key, so opening it proves that exactly this key was read
  // from the file.
  const std::string token = lockwyn::testing::fernet_seal(kVectorKey, "s3cret", 1, VectorIv());
  for (const std::string& content :
       std::vector<std::string>{std::string(kVectorKey), std::string(kVectorKey) + "\r\n",
                                std::string(kVectorKey) + "\n", " \t" + std::string(kVectorKey) + "\n\n\v\f"}) {
    write_file(KeyFile(), content);
    EXPECT_EQ(lockwyn::decrypt_secret(Envelope(token)), "s3cret");
    EXPECT_EQ(read_file(KeyFile()), content);  // read as it is, never rewritten
  }
}

TEST_F(lockwyn_key, UnusableKeyFileIsLeftAlone) {
  fs::create_directories(Profiles());
  const std::string token = lockwyn::testing::fernet_seal(kVectorKey, "s3cret", 1, VectorIv());
  // The last case is the right key without its final padding character, 43 characters instead of
  // 44.
  for (const std::string& content :
       std::vector<std::string>{"\n", "", "short\n", std::string(kVectorKey).substr(0, 43) + "\n"}) {
    SCOPED_TRACE(content);
    write_file(KeyFile(), content);
    // Sealing names the bad key as the reason, while opening reports the general decryption
    // message for the same file.
    ExpectError(Error::Kind::kInvalidKey, [] { lockwyn::encrypt_secret("x"); });
    Error e = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(Envelope(token)); });
    EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
    // The file must not be replaced by a new key: earlier secrets could then no longer be opened
    // even if the damaged text were mended.
    EXPECT_EQ(read_file(KeyFile()), content);
  }
}

TEST_F(lockwyn_key, UnusableEnvironmentKeyDoesNotFallBackToTheFile) {
  fs::create_directories(Profiles());
  write_file(KeyFile(), std::string(kVectorKey) + "\n");
  // Sealed under the file's key, so a silent fallback to the file would open it and fail the test.
  const Json sealed = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "s3cret", 1, VectorIv()));
  struct Case {
    std::string value;
    Error::Kind seal_kind;
  };
  // The first two are ASCII but no 32-byte key, the second being 48 characters long. The third is
  // not ASCII and is reported as a different kind when sealing; opening gives kDecrypt for all
  // three.
  for (const Case& c : {Case{"not-a-fernet-key", Error::Kind::kInvalidKey},
                        Case{std::string(kVectorKey) + "AAAA", Error::Kind::kInvalidKey},
                        Case{"schlüssel-ÄÖÜ", Error::Kind::kInvalidValue}}) {
    SCOPED_TRACE(c.value);
    ScopedEnv key_env("TESSARYN_SECRETS_KEY", c.value);
    Error seal_error = ExpectError(c.seal_kind, [] { lockwyn::encrypt_secret("plain words"); });
    Error open_error = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(sealed); });
    for (const Error* e : {&seal_error, &open_error}) {
      // Message and cause are searched together, since either could end up in a log; neither may
      // contain the key text or the plaintext.
      const std::string text = std::string(e->what()) + " " + e->cause();
      EXPECT_EQ(text.find(c.value), std::string::npos) << text;
      EXPECT_EQ(text.find("plain words"), std::string::npos) << text;
    }
  }
  // A blank variable counts as unset: the file's key is used.
  ScopedEnv blank("TESSARYN_SECRETS_KEY", " \n ");
  EXPECT_EQ(lockwyn::decrypt_secret(sealed), "s3cret");
}

TEST_F(lockwyn_key, ChangedKeyNoLongerOpensEarlierSecrets) {
  Json sealed;
  {
    // The inner scope ends before the other key is set, so the two settings do not overlap.
    ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
    sealed = lockwyn::encrypt_secret("before");
    EXPECT_EQ(lockwyn::decrypt_secret(sealed), "before");
  }
  ScopedEnv key_env("TESSARYN_SECRETS_KEY", kOtherKey);
  Error e = ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(sealed); });
  EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
}

TEST_F(lockwyn_key, OpeningWithoutAnyKeyCreatesOneAndFails) {
  const Json sealed = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "lost", 1, VectorIv()));
  // Opening counts as first use too: a key file is made, and its new key cannot open a token
  // sealed under another one.
  ExpectError(Error::Kind::kDecrypt, [&] { lockwyn::decrypt_secret(sealed); });
  ASSERT_TRUE(fs::exists(KeyFile()));
  const std::string created = read_file(KeyFile());
  // The new key stays and seals what comes next.
  EXPECT_EQ(lockwyn::decrypt_secret(lockwyn::encrypt_secret("next")), "next");
  EXPECT_EQ(read_file(KeyFile()), created);
}

TEST_F(lockwyn_key, DeployDataVariableChangedLaterDoesNotMoveTheKeyFile) {
  // Declared before the variable that points to it, so the folder is removed only after the
  // variable has been put back.
  TempDir elsewhere;
  ScopedEnv moved("TESSARYN_DEPLOY_DATA_DIR", elsewhere.path().string());
  lockwyn::encrypt_secret("x");
  // The folder was fixed before this variable changed, so the key file still appears in the old
  // place.
  EXPECT_TRUE(fs::exists(KeyFile()));
  EXPECT_TRUE(list_folder(elsewhere.path()).empty());
}

TEST_F(lockwyn_key, FileSystemErrorsReachTheCallerAsTheyAre) {
  // A file where the profiles folder should be.
  write_file(Profiles(), "in the way");
  const Json sealed = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "x", 1, VectorIv()));
  Error seal_error = ExpectError(Error::Kind::kFileSystem, [] { lockwyn::encrypt_secret("x"); });
  // The system's own error code has to survive, and the message has to name the path, so that the
  // caller can tell what is in the way.
  EXPECT_EQ(seal_error.code(), std::errc::not_a_directory);
  EXPECT_NE(std::string(seal_error.what()).find("profiles"), std::string::npos);
  // Opening does not turn this into a decryption failure: the token may be fine and the disk at
  // fault.
  ExpectError(Error::Kind::kFileSystem, [&] { lockwyn::decrypt_secret(sealed); });
  // Even with the key in the environment the folder is made first.
  ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
  ExpectError(Error::Kind::kFileSystem, [] { lockwyn::encrypt_secret("x"); });
}

TEST_F(lockwyn_key, UnreadableKeyFileIsAFileSystemError) {
  // Unlike removed permissions, a folder in this place cannot be read as a file even by root.
  fs::create_directories(KeyFile());  // a folder in place of the file
  ExpectError(Error::Kind::kFileSystem, [] { lockwyn::encrypt_secret("x"); });
  ExpectError(Error::Kind::kFileSystem, [] { lockwyn::decrypt_secret(Envelope(kVectorToken)); });
}

TEST_F(lockwyn_key, SixteenThreadsOnFirstUseShareOneKey) {
  constexpr int kThreads = 16;
  // Holds the threads back until the last one has arrived, so that their first uses overlap.
  std::latch start(kThreads);
  // Sized beforehand, so each thread writes to its own element and no lock is needed.
  std::vector<Json> sealed(kThreads);
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      // An exception that left the thread function would end the whole process, so its text is
      // kept for the main thread.
      try {
        sealed[i] = lockwyn::encrypt_secret("thread " + std::to_string(i));
      } catch (const std::exception& e) {
        errors[i] = e.what();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(list_folder(Profiles()), std::vector<std::string>{"tessaryn-secrets.key"});
  const std::string key_text = read_file(KeyFile()).substr(0, 44);
  for (int i = 0; i < kThreads; ++i) {
    // Checked first because a thread that failed left no envelope to open.
    ASSERT_EQ(errors[i], "") << i;
    // Opening with the key from the file proves that no thread sealed under a key that lost the
    // race.
    EXPECT_EQ(lockwyn::testing::fernet_open(key_text, TokenOf(sealed[i])), "thread " + std::to_string(i));
  }
}

// Child processes and this one race to make the key file in fresh folders, a few rounds.
TEST_F(lockwyn_key, ProcessesRacingOnFirstUseShareOneKey) {
  constexpr int kChildren = 6;
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    // Each round needs an empty folder, since the race exists only while there is no key file.
    TempDir data;
    // reset() has to come first: init() refuses a folder that differs from the one already set.
    lockwyn::testing::reset();
    lockwyn::init(data.path());

    // Nothing is written to this pipe. Closing its write end is the signal, and it reaches all
    // waiting children together.
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    std::vector<std::pair<pid_t, int>> children;
    for (int c = 0; c < kChildren; ++c) {
      int out[2];
      ASSERT_EQ(pipe(out), 0);
      pid_t pid = fork();
      ASSERT_GE(pid, 0);
      if (pid == 0) {
        // The child has to close its own copy of the write end, or its read below would never see
        // the end of the pipe.
        close(go[1]);
        close(out[0]);
        char b;
        // Blocks until the last write end is closed, when read returns 0.
        while (read(go[0], &b, 1) > 0) {
        }
        int status = 0;
        try {
          std::string token = TokenOf(lockwyn::encrypt_secret("child " + std::to_string(c)));
          // The token is about 100 bytes, which fits into the pipe's buffer, so the child can
          // finish before the parent starts reading.
          if (write(out[1], token.data(), token.size()) != static_cast<ssize_t>(token.size())) {
            status = 2;
          }
        } catch (...) {
          // An exception must not travel further, or the child would go on running the parent's
          // test code.
          status = 1;
        }
        // Leaves without destructors or exit handlers, so the child does not delete the parent's
        // temporary folder or flush its output a second time.
        _exit(status);
      }
      // Without this the parent would keep the pipe open itself, and its read loop would not end
      // when the child does.
      close(out[1]);
      children.emplace_back(pid, out[0]);
    }
    close(go[0]);
    close(go[1]);  // releases every child at once
    // The parent takes part in the race, so its own cached or freshly made key has to match the
    // children's as well.
    Json mine = lockwyn::encrypt_secret("parent");

    std::vector<std::string> tokens;
    // Each pipe is drained to its end before the child is collected; the end comes when the child
    // exits.
    for (auto [pid, fd] : children) {
      std::string token;
      char buf[256];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) token.append(buf, static_cast<std::size_t>(n));
      close(fd);
      int status = 0;
      ASSERT_EQ(waitpid(pid, &status, 0), pid);
      // The exit code has a meaning only if the child ended normally. Code 1 stands for an
      // exception and 2 for a short write.
      ASSERT_TRUE(WIFEXITED(status));
      ASSERT_EQ(WEXITSTATUS(status), 0);
      tokens.push_back(token);
    }
    EXPECT_EQ(list_folder(data.path() / "profiles"), std::vector<std::string>{"tessaryn-secrets.key"});
    EXPECT_EQ(lockwyn::decrypt_secret(mine), "parent");
    for (int c = 0; c < kChildren; ++c) {
      // The parent opens the children's tokens with its own key, which works only if all of them
      // settled on the same one.
      EXPECT_EQ(lockwyn::decrypt_secret(Envelope(tokens[c])), "child " + std::to_string(c));
    }
  }
}

TEST(lockwyn_init, WithoutInitOnlyTheEnvironmentKeyWorks) {
  // The folder setting belongs to the process, so one left by an earlier test has to be cleared.
  lockwyn::testing::reset();
  ScopedEnv no_key("TESSARYN_SECRETS_KEY", std::nullopt);
  EXPECT_EQ(lockwyn::key_file(), fs::path());
  Error e = ExpectError(Error::Kind::kNotInitialised, [] { lockwyn::encrypt_secret("x"); });
  // The message has to name the variable, the one way to supply a key without init().
  EXPECT_NE(std::string(e.what()).find("TESSARYN_SECRETS_KEY"), std::string::npos);
  // The missing setup is reported as such here and not as a decryption failure.
  ExpectError(Error::Kind::kNotInitialised, [] { lockwyn::decrypt_secret(Envelope(kVectorToken)); });
  // Values that need no key still work.
  EXPECT_EQ(lockwyn::decrypt_secret("plain"), "plain");

  ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
  EXPECT_EQ(lockwyn::decrypt_secret(lockwyn::encrypt_secret("x")), "x");
  EXPECT_EQ(lockwyn::decrypt_secret(Envelope(kVectorToken)), "hello");
}

TEST(lockwyn_init, FolderIsFixedOnce) {
  lockwyn::testing::reset();
  TempDir a, b;
  // Appending an empty part leaves a trailing separator, which data_dir() must not show and which
  // must not make the folder differ in the second call.
  lockwyn::init(a.path() / "deploy_data" / "");
  EXPECT_EQ(lockwyn::data_dir(), a.path() / "deploy_data");
  EXPECT_EQ(lockwyn::profiles_dir(), a.path() / "deploy_data" / "profiles");
  lockwyn::init(a.path() / "deploy_data");  // same folder again: harmless
  ExpectError(Error::Kind::kInvalidArgument, [&] { lockwyn::init(b.path()); });
  // A refused call leaves the first folder in force.
  EXPECT_EQ(lockwyn::data_dir(), a.path() / "deploy_data");
  ExpectError(Error::Kind::kInvalidArgument, [] { lockwyn::init(""); });

  // Missing parents are made on first use, private.
  ScopedEnv no_key("TESSARYN_SECRETS_KEY", std::nullopt);
  // Nobody created deploy_data, so this call has to make it along with the profiles folder and the
  // key file.
  lockwyn::encrypt_secret("x");
  EXPECT_EQ(file_mode(a.path() / "deploy_data"), 0700);
  EXPECT_EQ(file_mode(a.path() / "deploy_data" / "profiles" / "tessaryn-secrets.key"), 0600);
  // The folder goes away with the test, so the process must not keep pointing to it.
  lockwyn::testing::reset();
}

// Keyrings: key sources held by their owners, independent of init() and of the environment once made.
class lockwyn_keyring : public ::testing::Test {
 protected:
  void SetUp() override { lockwyn::testing::reset(); }  // no init(): a keyring needs none
  TempDir dir_;
  // Hides a key set in the surrounding environment for as long as the test runs, since
  // from_environment would pick it up.
  ScopedEnv no_key_{"TESSARYN_SECRETS_KEY", std::nullopt};
};

TEST_F(lockwyn_keyring, TwoKeysInOneProcessOpenOnlyTheirOwnSecrets) {
  const lockwyn::Keyring a = lockwyn::Keyring::with_key(kVectorKey);
  const lockwyn::Keyring b = lockwyn::Keyring::with_key(kOtherKey);
  const Json from_a = a.encrypt_secret("alpha");
  const Json from_b = b.encrypt_secret("beta");
  EXPECT_EQ(lockwyn::testing::fernet_open(kVectorKey, TokenOf(from_a)), "alpha");
  EXPECT_EQ(a.decrypt_secret(from_a), "alpha");
  EXPECT_EQ(b.decrypt_secret(from_b), "beta");
  // Pointers let the loop try both directions without copying: each ring is given the other's
  // secret.
  for (const auto& [ring, foreign] : {std::pair{&a, &from_b}, std::pair{&b, &from_a}}) {
    Error e = ExpectError(Error::Kind::kDecrypt, [&] { ring->decrypt_secret(*foreign); });
    EXPECT_EQ(std::string(e.what()), lockwyn::kDecryptFailedMessage);
  }
  // The bulk operations go through the same key.
  const Json vars = a.encrypt_env_vars(Json{{" DB ", "pw"}, {"N", 7}});
  // Names lose their surrounding blanks and values come back as text, so 7 returns as "7".
  EXPECT_EQ(a.decrypt_env_vars(vars), (Json{{"DB", "pw"}, {"N", "7"}}));
  ExpectError(Error::Kind::kDecrypt, [&] { b.decrypt_env_vars(vars); });
  const Json project = a.encrypt_project_deploy_secrets(Json{{"deployConfig", {{"envVars", {{"K", "v"}}}}}});
  EXPECT_EQ(a.decrypt_project_env_vars(project), (Json{{"K", "v"}}));
  // Values that are already sealed pass through unchanged, even by a keyring that could not open
  // them, so they are not sealed a second time.
  EXPECT_EQ(b.encrypt_projects_deploy_secrets(Json::array({project})), Json::array({project}));
  // A copy shares the key; neither keyring touched the disk nor needed init().
  const lockwyn::Keyring copy = a;
  EXPECT_EQ(copy.decrypt_secret(from_a), "alpha");
  EXPECT_TRUE(a.key_file().empty());
  EXPECT_EQ(lockwyn::key_file(), fs::path());
}

TEST_F(lockwyn_keyring, FolderKeyringMakesItsKeyFileOnceAndAHandedInKeyWinsOverIt) {
  const fs::path data = dir_.path() / "deploy_data";
  // The trailing separator is dropped here too, as the path below shows. Making the keyring
  // touches nothing on disk.
  const lockwyn::Keyring folder = lockwyn::Keyring::in_folder(data / "");
  EXPECT_EQ(folder.key_file(), data / "profiles" / "tessaryn-secrets.key");
  EXPECT_FALSE(folder.has_key());
  ASSERT_FALSE(fs::exists(data));  // nothing made before the first use

  const Json first = folder.encrypt_secret("one");
  const std::string content = read_file(folder.key_file());
  ASSERT_EQ(content.size(), 45u);
  EXPECT_EQ(file_mode(folder.key_file()), 0600);
  EXPECT_EQ(file_mode(data / "profiles"), 0700);
  EXPECT_EQ(lockwyn::testing::fernet_open(content.substr(0, 44), TokenOf(first)), "one");
  // A second keyring on the same folder has to read the existing file and not make a new key; the
  // first one then opens its secret.
  const Json second = lockwyn::Keyring::in_folder(data).encrypt_secret("two");
  EXPECT_EQ(read_file(folder.key_file()), content);
  EXPECT_EQ(list_folder(data / "profiles"), std::vector<std::string>{"tessaryn-secrets.key"});
  EXPECT_EQ(folder.decrypt_secret(second), "two");

  // A key handed in for the same folder is used although the file exists; the file stays.
  const lockwyn::Keyring handed = lockwyn::Keyring::with_key(std::string(" ") + kVectorKey + "\n", data);
  EXPECT_TRUE(handed.has_key());
  const Json third = handed.encrypt_secret("three");
  EXPECT_EQ(lockwyn::testing::fernet_open(kVectorKey, TokenOf(third)), "three");
  // Failure in both directions shows that the two keys are kept apart, with no attempt at the
  // file's key when the handed-in one does not fit.
  ExpectError(Error::Kind::kDecrypt, [&] { handed.decrypt_secret(first); });
  ExpectError(Error::Kind::kDecrypt, [&] { folder.decrypt_secret(third); });
  EXPECT_EQ(read_file(folder.key_file()), content);

  // The profiles folder is made on use even when the key is handed in.
  TempDir other;
  lockwyn::Keyring::with_key(kVectorKey, other.path()).encrypt_secret("x");
  EXPECT_TRUE(fs::is_directory(other.path() / "profiles"));
  // The folder stays empty because a handed-in key is not written to disk.
  EXPECT_TRUE(list_folder(other.path() / "profiles").empty());
  ExpectError(Error::Kind::kInvalidArgument, [] { lockwyn::Keyring::in_folder(""); });
}

TEST_F(lockwyn_keyring, UnusableOrMissingHandedInKey) {
  const Json sealed = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "s3cret", 1, VectorIv()));
  struct Case {
    std::string key;
    Error::Kind seal_kind;
  };
  for (const Case& c : {Case{"not-a-fernet-key", Error::Kind::kInvalidKey},
                        Case{std::string(kVectorKey) + "AAAA", Error::Kind::kInvalidKey},
                        Case{"schlüssel-ÄÖÜ", Error::Kind::kInvalidValue}}) {
    SCOPED_TRACE(c.key);
    // A bad key is accepted at this point; the error comes with the first use, and its kind
    // depends on that use.
    const lockwyn::Keyring ring = lockwyn::Keyring::with_key(c.key);
    Error seal_error = ExpectError(c.seal_kind, [&] { ring.encrypt_secret("plain words"); });
    Error open_error = ExpectError(Error::Kind::kDecrypt, [&] { ring.decrypt_secret(sealed); });
    for (const Error* e : {&seal_error, &open_error}) {
      const std::string text = std::string(e->what()) + " " + e->cause();
      EXPECT_EQ(text.find(c.key), std::string::npos) << text;
      EXPECT_EQ(text.find("plain words"), std::string::npos) << text;
    }
  }
  // A blank key is no key: without a folder there is nothing to seal with; plain values still open.
  for (const lockwyn::Keyring& none : {lockwyn::Keyring(), lockwyn::Keyring::with_key(" \n ")}) {
    EXPECT_FALSE(none.has_key());
    ExpectError(Error::Kind::kNotInitialised, [&] { none.encrypt_secret("x"); });
    // Having no key source is kept apart from having a wrong key, which would give kDecrypt.
    ExpectError(Error::Kind::kNotInitialised, [&] { none.decrypt_secret(sealed); });
    EXPECT_EQ(none.decrypt_secret(Json("plain")), "plain");
  }
}

TEST_F(lockwyn_keyring, EnvironmentKeyIsReadWhenTheKeyringIsMade) {
  const Json sealed = Envelope(lockwyn::testing::fernet_seal(kVectorKey, "s3cret", 1, VectorIv()));
  // Optional, because the keyring has to be made inside the scope of the variable and used after
  // it.
  std::optional<lockwyn::Keyring> ring;
  {
    ScopedEnv key_env("TESSARYN_SECRETS_KEY", kVectorKey);
    ring = lockwyn::Keyring::from_environment(dir_.path());
  }
  EXPECT_TRUE(ring->has_key());
  EXPECT_EQ(ring->decrypt_secret(sealed), "s3cret");  // the variable is gone, the key stays
  {
    ScopedEnv changed("TESSARYN_SECRETS_KEY", kOtherKey);
    // The environment is not consulted again, so a later key neither replaces nor disturbs the one
    // already held.
    EXPECT_EQ(ring->decrypt_secret(sealed), "s3cret");
  }
  // The keyring knows a path for the key file, but with a key in hand it has no reason to create
  // one.
  EXPECT_FALSE(fs::exists(ring->key_file()));

  // Unset or blank: the folder's key file, and the variable's name in the error of an unusable one.
  {
    ScopedEnv blank("TESSARYN_SECRETS_KEY", "  ");
    EXPECT_FALSE(lockwyn::Keyring::from_environment(dir_.path()).has_key());
  }
  const lockwyn::Keyring from_file = lockwyn::Keyring::from_environment(dir_.path());
  // Sealing makes the key file and opening uses its key again; the check that follows confirms
  // that the file exists.
  EXPECT_EQ(from_file.decrypt_secret(from_file.encrypt_secret("filed")), "filed");
  EXPECT_TRUE(fs::exists(from_file.key_file()));
  ScopedEnv wrong("TESSARYN_SECRETS_KEY", "schlüssel");
  Error e = ExpectError(Error::Kind::kInvalidValue,
                        [&] { lockwyn::Keyring::from_environment(dir_.path()).encrypt_secret("x"); });
  // The user has to learn where the bad value came from, so the variable's name belongs in the
  // message.
  EXPECT_NE(std::string(e.what()).find("TESSARYN_SECRETS_KEY"), std::string::npos);
}

}  // namespace
}  // namespace lockwyn_test
