// The SSH layer against a real sshd (tests/target_host): host keys, keys, sudo, streaming, uploads.
#include "services/remote/ssh_executor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "base/strings.h"
#include "services/jobs/registry.h"
#include "services/remote/commands/files.h"
#include "services/remote/messages.h"
#include "services/remote/ssh_settings.h"
#include "services/remote/target_connection_testing.h"
#include "services/services.h"
#include "target_host/target_host.h"

namespace zom::remote {
namespace {

using namespace std::chrono_literals;
using testing_support::NetworkScope;
using testing_support::TargetHost;
using testing_support::TargetKey;
using testing_support::TempDir;

class SshExecutorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<NetworkScope>(*target_);
    known_hosts_ = tmp_ / "ssh/known_hosts";
    // A known_hosts file that does not exist yet sends the client to the user's ~/.ssh/known_hosts:
    // the test's own home, never that of the user running the tests.
    use({.known_hosts = known_hosts_, .user_known_hosts = tmp_ / "home/.ssh/known_hosts"});
  }
  void TearDown() override {
    net_.reset();
    target_.reset();
  }

  // Sessions and one-shot calls from here on take these settings.
  void use(const SshSettings& settings) {
    settings_ = settings;
    ssh_ = Executor(settings);
  }

  void trust_target() {
    std::filesystem::create_directories(known_hosts_.parent_path());
    testing_support::write_file(known_hosts_, target_->known_hosts_line());
  }
  SSHCredentials creds_for(const testing_support::TargetUser& u) const {
    return remote::testing::target_credentials(*target_, u);
  }
  std::string remote_file(const std::string& p) const { return testing_support::read_file(target_->path(p)); }

  TempDir tmp_;
  std::filesystem::path known_hosts_;
  SshSettings settings_;
  Executor ssh_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<NetworkScope> net_;
};

std::string lf(std::string s) { return str::replace_all(std::move(s), "\r\n", "\n"); }

TEST_F(SshExecutorTest, VerifiedPolicyRefusesUnknownHostAtOnceAndAcceptsRecordedKeys) {
  auto creds = creds_for(target_->login_user());
  auto start = std::chrono::steady_clock::now();
  CommandResult r = ssh_.run(creds, "true");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a host-key failure must not be retried";
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, messages::host_key_message("127.0.0.1", target_->port()));
  EXPECT_TRUE(r.host_key_refused) << "the routes answer the refusal by this flag, not by its words";
  EXPECT_NE(r.err.find("ssh-keyscan -H -p 2222 127.0.0.1 >> ~/.ssh/known_hosts"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));

  // A hashed entry, as ssh-keyscan -H writes it, verifies.
  std::filesystem::create_directories(known_hosts_.parent_path());
  std::string scan = "ssh-keyscan -H -t ed25519 -p " + std::to_string(target_->port()) + " 127.0.0.1 2>/dev/null > " +
                     known_hosts_.string();
  ASSERT_EQ(std::system(scan.c_str()), 0);
  ASSERT_EQ(testing_support::read_file(known_hosts_).rfind("|1|", 0), 0u);
  r = ssh_.run(creds, "whoami");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(r.host_key_refused);
  EXPECT_EQ(r.out, target_->login_user().name + "\n");

  // The same name recorded with another key is refused, by a session too.
  testing_support::write_file(known_hosts_, target_->other_known_hosts_line());
  r = ssh_.run(creds, "true");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, messages::host_key_message("127.0.0.1", target_->port()));
  EXPECT_TRUE(r.host_key_refused);
  try {
    Session session(creds, settings_, SessionOptions{0, false});
    ADD_FAILURE() << "a session opened with an untrusted host key";
  } catch (const SshError& e) {
    EXPECT_TRUE(e.host_key_refused());
    EXPECT_EQ(std::string(e.what()), messages::host_key_message("127.0.0.1", target_->port()));
  }
}

// The two lines the host-key message prints, run as printed by a shell whose HOME holds the
// known_hosts file the client reads, make the next connection verify.
TEST_F(SshExecutorTest, PrintedKeyscanLinesAddTheKeyAndTheNextConnectionVerifies) {
  ASSERT_NE(target_->port(), 22);
  std::filesystem::path home = tmp_ / "home";
  std::filesystem::create_directories(home);
  SshSettings in_home = settings_;
  in_home.known_hosts = home / ".ssh/known_hosts";
  use(in_home);
  auto creds = creds_for(target_->login_user());
  CommandResult refused = ssh_.run(creds, "true");
  ASSERT_EQ(refused.exit_code, 1);

  std::string printed;
  for (const auto& line : str::split(refused.err, '\n')) {
    if (line.starts_with("  mkdir ") || line.starts_with("  ssh-keyscan ")) printed += line.substr(2) + "\n";
  }
  ASSERT_NE(printed.find("ssh-keyscan"), std::string::npos) << refused.err;
  std::filesystem::path script = tmp_ / "scan.sh";
  testing_support::write_file(script, printed);
  std::string shell = "HOME='" + home.string() + "' bash -e '" + script.string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(shell.c_str()), 0) << printed;
  ASSERT_TRUE(std::filesystem::exists(home / ".ssh/known_hosts"));

  CommandResult r = ssh_.run(creds, "whoami");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, target_->login_user().name + "\n");
}

TEST_F(SshExecutorTest, TrustAndStoreRecordsOnceAndRefusesAChangedKey) {
  auto creds = creds_for(target_->login_user());
  RunOptions trust;
  trust.trust_host = true;
  CommandResult r = ssh_.run(creds, "echo first", trust);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  std::string recorded = testing_support::read_file(known_hosts_);
  EXPECT_EQ(recorded, target_->known_hosts_line());
  EXPECT_EQ(recorded.rfind("[127.0.0.1]:2222 ssh-ed25519 ", 0), 0u);
  struct stat st {};
  ASSERT_EQ(::stat(known_hosts_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(known_hosts_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  r = ssh_.run(creds, "echo second", trust);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing_support::read_file(known_hosts_), recorded);
  // Later connections verify against the stored key.
  EXPECT_EQ(ssh_.run(creds, "echo third").exit_code, 0);

  // First connections at the same time record the key once: each takes the file's lock in turn.
  std::filesystem::remove(known_hosts_);
  std::vector<std::thread> first;
  std::vector<int> codes(4, -1);
  for (size_t i = 0; i < codes.size(); ++i)
    first.emplace_back([&, i] { codes[i] = ssh_.run(creds, "echo together", trust).exit_code; });
  for (auto& t : first) t.join();
  EXPECT_EQ(codes, std::vector<int>(4, 0));
  EXPECT_EQ(testing_support::read_file(known_hosts_), recorded);

  testing_support::write_file(known_hosts_, target_->other_known_hosts_line());
  r = ssh_.run(creds, "echo changed", trust);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, messages::host_key_message("127.0.0.1", target_->port()));
  EXPECT_EQ(testing_support::read_file(known_hosts_), target_->other_known_hosts_line());
}

TEST_F(SshExecutorTest, VerificationSwitchedOffAcceptsAnyKeyAndRecordsNothing) {
  SshSettings unverified = settings_;
  unverified.verify_host_key = false;
  use(unverified);
  CommandResult r = ssh_.run(creds_for(target_->login_user()), "whoami");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));
  // Switched off in the configuration file, as a context reads it.
  testing_support::write_file(tmp_ / "config.yaml", "ssh:\n  verify_host_key: false\n");
  unverified.verify_host_key = read_ssh_settings(tmp_ / "config.yaml").verify_host_key;
  use(unverified);
  EXPECT_EQ(ssh_.run(creds_for(target_->login_user()), "true").exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(known_hosts_));
}

TEST_F(SshExecutorTest, PrivateKeysLoadOrFailWithTheirMessage) {
  trust_target();
  const auto& user = target_->login_user();
  const std::string refused = messages::login_refused(user.name, target_->host(), target_->port());
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::string> password;
    int exit_code;
    std::string err_prefix;
  } cases[] = {
      {"ed25519", target_->private_key(TargetKey::kEd25519), std::nullopt, 0, ""},
      {"ecdsa", target_->private_key(TargetKey::kEcdsa), std::nullopt, 0, ""},
      {"rsa pem", target_->private_key(TargetKey::kRsaPem), std::nullopt, 0, ""},
      {"encrypted, passphrase is the password", target_->private_key(TargetKey::kEd25519Encrypted), user.password, 0,
       ""},
      {"encrypted, wrong passphrase", target_->private_key(TargetKey::kEd25519Encrypted), "wrong-pass", 1,
       messages::kPrivateKeyMessage},
      {"damaged key material", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n-----END OPENSSH PRIVATE KEY-----",
       user.password, 1, messages::kPrivateKeyMessage},
      {"a path instead of a key: password logs in", "/home/me/.ssh/id_ed25519", user.password, 0, ""},
      // A refused login names the target and where to fix it, not the SSH library's words.
      {"valid key that is not authorised", target_->private_key(TargetKey::kUnauthorized), user.password, 1, refused},
      {"wrong password", "", "not-the-password", 1, refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SSHCredentials creds{target_->host(), target_->port(), user.name, c.password, c.key};
    auto start = std::chrono::steady_clock::now();
    CommandResult r = ssh_.run(creds, "whoami");
    EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
    if (c.exit_code == 0) {
      EXPECT_EQ(r.out, user.name + "\n");
    } else {
      EXPECT_EQ(r.err.rfind(c.err_prefix, 0), 0u) << r.err;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "authentication failures are not retried";
      if (c.password) {
        EXPECT_EQ(r.err.find(*c.password), std::string::npos);
      }
    }
  }
  // With the encrypted key loaded, the key authenticated and the password was never offered.
  std::string log = target_->log();
  EXPECT_EQ(log.find("Accepted password for " + user.name), log.rfind("Accepted password for " + user.name))
      << "only the key-path case logs in by password";
  EXPECT_NE(log.find("Accepted publickey for " + user.name), std::string::npos);
}

TEST_F(SshExecutorTest, RefusedConnectionIsRetriedAsTransient) {
  SSHCredentials creds{target_->host(), 2299, "nobody", std::string("x-password"), std::nullopt};
  auto start = std::chrono::steady_clock::now();
  RunOptions once;
  once.retries = 0;
  CommandResult r = ssh_.run(creds, "true", once);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_FALSE(r.err.empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  RunOptions twice;
  twice.retries = 1;
  start = std::chrono::steady_clock::now();
  CommandResult again = ssh_.run(creds, "true", twice);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2s) << again.err;
  EXPECT_EQ(again.err, r.err);
}

const char* kScript = R"SCRIPT(a='single "double" $HOME `not run`'
printf '%s\n' "$a"
cat <<'EOF'
literal $USER 'quoted' "dq" \back $(not run)
EOF
cat <<EOF2
expanded $((40 + 2))
EOF2
echo "done"
)SCRIPT";
const char* kScriptOutput =
    "single \"double\" $HOME `not run`\nliteral $USER 'quoted' \"dq\" \\back $(not run)\nexpanded 42\ndone\n";

TEST_F(SshExecutorTest, ScriptsRunByteExactWithAndWithoutSudo) {
  trust_target();
  CommandResult plain = ssh_.run(creds_for(target_->login_user()), kScript);
  EXPECT_EQ(plain.exit_code, 0) << plain.err;
  EXPECT_EQ(plain.out, kScriptOutput);
  EXPECT_EQ(plain.err, "");

  for (const auto* user : {&target_->sudo_user(), &target_->nopasswd_user()}) {
    SCOPED_TRACE(user->name);
    RunOptions sudo;
    sudo.sudo = true;
    CommandResult r = ssh_.run(creds_for(*user), std::string(kScript) + "id -u\n", sudo);
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(lf(r.out), std::string(kScriptOutput) + "0\n");
    EXPECT_EQ(r.err, "");
  }
  // Standard error stays apart without sudo; the exit status comes through.
  CommandResult err = ssh_.run(creds_for(target_->login_user()), "echo out; echo oops >&2; exit 3");
  EXPECT_EQ(err.exit_code, 3);
  EXPECT_EQ(err.out, "out\n");
  EXPECT_EQ(err.err, "oops\n");
}

TEST_F(SshExecutorTest, SudoPasswordIsWrittenOnlyWhenThereIsOneAndNeverShows) {
  trust_target();
  const std::string probe = "read -t 2 line </dev/tty; echo \"got:[$line]\"";
  RunOptions sudo;
  sudo.sudo = true;

  // Sudo that asks for the login password.
  CommandResult asked = ssh_.run(creds_for(target_->sudo_user()), "id -u; " + probe, sudo);
  EXPECT_EQ(asked.exit_code, 0) << asked.out;
  EXPECT_NE(lf(asked.out).find("0\ngot:[]\n"), std::string::npos) << asked.out;
  EXPECT_EQ(asked.out.find(target_->sudo_user().password), std::string::npos);

  // An empty sudo password writes nothing, not even the login password.
  sudo.sudo_password = "";
  CommandResult empty = ssh_.run(creds_for(target_->nopasswd_user()), probe, sudo);
  EXPECT_EQ(lf(empty.out), "got:[]\n");

  // A key-only record without a sudo password writes nothing either.
  SSHCredentials key_only{target_->host(), target_->port(), target_->nopasswd_user().name, std::nullopt,
                          target_->private_key(TargetKey::kEd25519)};
  RunOptions sudo_default;
  sudo_default.sudo = true;
  EXPECT_EQ(lf(ssh_.run(key_only, probe, sudo_default).out), "got:[]\n");

  // A password the remote side reads back and prints is masked in the output.
  sudo.sudo_password = "Echoed-Sudo-Secret-42";
  CommandResult echoed = ssh_.run(creds_for(target_->nopasswd_user()), probe + "; echo \"again $line\"", sudo);
  EXPECT_EQ(echoed.out.find("Echoed-Sudo-Secret-42"), std::string::npos) << echoed.out;
  EXPECT_NE(echoed.out.find("got:[***REDACTED***]"), std::string::npos) << echoed.out;
  CommandResult login_echo =
      ssh_.run(creds_for(target_->login_user()), "echo 'pw is " + target_->login_user().password + "'");
  EXPECT_EQ(login_echo.out, "pw is ***REDACTED***\n");
}

// A sudo that cannot run the command answers at once: a refused password (sudo asking again) ends
// the command with the sudo text, and without a password to give sudo never waits for one.
TEST_F(SshExecutorTest, SudoRefusalsAnswerAtOnce) {
  trust_target();
  const auto& user = target_->sudo_user();
  RunOptions wrong;
  wrong.sudo = true;
  wrong.sudo_password = "Wrong-Sudo-Pass-1";
  wrong.time_limit = std::chrono::seconds(600);  // the refusal, not the limit, ends it
  CommandResult r = ssh_.run(creds_for(user), "echo never-ran", wrong);
  EXPECT_TRUE(r.sudo_refused);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "The sudo password was refused for tsudo@127.0.0.1.");
  EXPECT_EQ(r.out.find("never-ran"), std::string::npos);
  EXPECT_EQ(r.out.find(kSudoPromptMarker), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("Wrong-Sudo-Pass-1"), std::string::npos) << r.out;

  Session session(creds_for(user), settings_, SessionOptions{0, false});
  std::vector<std::string> lines;
  StreamOptions stream;
  stream.sudo = true;
  stream.sudo_password = "Wrong-Sudo-Pass-1";
  stream.on_line = [&](const std::string& l) { lines.push_back(l); };
  r = session.run_streaming("echo never-ran", stream);
  EXPECT_TRUE(r.sudo_refused);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[error] The sudo password was refused for tsudo@127.0.0.1.");
  for (const auto& l : lines) EXPECT_EQ(l.find(kSudoPromptMarker), std::string::npos) << l;
  // The right password on the same session: the prompt never shows.
  ExecOptions right{true, user.password};
  r = session.run("id -u", right);
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_FALSE(r.sudo_refused);
  EXPECT_EQ(lf(r.out), "0\n");

  // Nothing to give (an empty sudo password): `sudo -n` says a password is required instead of waiting.
  ExecOptions none{true, std::string()};
  r = session.run("echo never-ran", none);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(lf(r.out).find("a password is required"), std::string::npos) << r.out;
  // A user without sudo rights hears so.
  r = ssh_.run(creds_for(target_->login_user()), "echo never-ran", RunOptions{.sudo = true});
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(lf(r.out).find("is not in the sudoers file"), std::string::npos) << r.out;
  EXPECT_FALSE(r.sudo_refused);
}

// The job's cancel flag ends the running command and closes the connection; later calls answer
// "Cancelled" without connecting until the clean-up resumes the session.
TEST_F(SshExecutorTest, ACancelledSessionEndsItsCommandAndConnectsNoMore) {
  trust_target();
  std::atomic<bool> cancel{false};
  SessionOptions opts{0, false};
  opts.should_cancel = [&] { return cancel.load(); };
  Session session(creds_for(target_->nopasswd_user()), settings_, opts);
  std::thread canceller([&] {
    for (int i = 0; i < 1200 && target_->exec("pgrep -x -f 'sleep 78'") != 0; ++i) std::this_thread::sleep_for(50ms);
    cancel = true;
  });
  ExecOptions sudo{true, std::string()};
  CommandResult r = session.run("echo started; exec sleep 78", sudo);
  canceller.join();
  EXPECT_EQ(r.exit_code, kCancelledExitCode);
  EXPECT_EQ(r.err, "Cancelled");
  EXPECT_EQ(lf(r.out), "started\n");
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = target_->exec("pgrep -x -f 'sleep 78'") != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the remote command does not outlive the cancel";
  auto logins = [&] {
    std::string log = target_->log();
    size_t n = 0;
    for (size_t p = log.find("Accepted "); p != std::string::npos; p = log.find("Accepted ", p + 1)) ++n;
    return n;
  };
  size_t before = logins();
  EXPECT_EQ(session.run("echo again").exit_code, kCancelledExitCode);
  EXPECT_THROW(session.put_text("x", "/tmp/x"), SshError);
  EXPECT_EQ(session.run_streaming("echo again").exit_code, kCancelledExitCode);
  EXPECT_EQ(logins(), before) << "no new connection after the cancel";
  session.resume_after_cancel();
  EXPECT_EQ(session.run("echo clean-up").out, "clean-up\n");
}

size_t count_of(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t p = text.find(word); p != std::string::npos; p = text.find(word, p + 1)) ++n;
  return n;
}

// A session opened on a job's thread without a cancel flag of its own follows the job's: the job's cancel
// ends the running command on the server, and one-shot calls of the cancelled job connect no more.
TEST_F(SshExecutorTest, ASessionOnAJobThreadEndsItsCommandWhenTheJobIsCancelled) {
  trust_target();
  jobs::Registry reg;
  jobs::Table& table = reg.define({.name = "ssh-cancel", .active_statuses = {"running"}});
  std::string id = table.create({{"status", "running"}});
  // What the job saw, kept by the job's thread itself (it may outlive a failed test).
  struct Seen {
    std::atomic<bool> done{false};
    CommandResult during, after;
  };
  auto seen = std::make_shared<Seen>();
  reg.run(table, id, [seen, creds = creds_for(target_->login_user()), settings = settings_, ssh = ssh_](jobs::Job&) {
    Session session(creds, settings, SessionOptions{0, false});
    seen->during = session.run("echo started; exec sleep 79");
    seen->after = ssh.run(creds, "echo never");
    seen->done = true;
  });
  for (int i = 0; i < 1200 && target_->exec("pgrep -x -f 'sleep 79'") != 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(table.request_cancel(id, tenant::Tenant::local()));
  for (int i = 0; i < 1200 && !seen->done; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(seen->done) << "the command outlived the job's cancel";
  EXPECT_EQ(seen->during.exit_code, kCancelledExitCode);
  EXPECT_EQ(lf(seen->during.out), "started\n");
  EXPECT_EQ(seen->after.exit_code, kCancelledExitCode);
  EXPECT_EQ(seen->after.out, "");
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = target_->exec("pgrep -x -f 'sleep 79'") != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone) << "the remote command does not outlive the cancel";
  EXPECT_EQ(count_of(target_->log(), "Accepted password for tlogin"), 1u);  // the one-shot call never logged in
}

// Every command has a time limit: a call that names none gets the configured one.
TEST_F(SshExecutorTest, CommandsWithoutTheirOwnLimitGetTheConfiguredOne) {
  trust_target();
  testing_support::write_file(tmp_ / "config.yaml",
                              "ssh:\n  command_timeout_seconds: 1\n  stream_timeout_seconds: 1\n");
  SshSettings read = read_ssh_settings(tmp_ / "config.yaml");
  ASSERT_EQ(read.command_time_limit, 1s);
  SshSettings limited = settings_;
  limited.command_time_limit = read.command_time_limit;
  limited.stream_time_limit = read.stream_time_limit;
  use(limited);
  CommandResult r = ssh_.run(creds_for(target_->login_user()), "echo started; sleep 30; echo never");
  EXPECT_EQ(r.exit_code, kTimedOutExitCode);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "Timed out after 1 s.");
  std::vector<std::string> lines;
  StreamOptions stream;
  stream.on_line = [&](const std::string& l) { lines.push_back(l); };
  r = ssh_.run_streaming(creds_for(target_->login_user()), "echo started; sleep 30; echo never", stream);
  EXPECT_EQ(r.exit_code, kTimedOutExitCode);
  EXPECT_EQ(lines, (std::vector<std::string>{"started", "[error] Timed out after 1 s."}));
}

TEST_F(SshExecutorTest, StreamingCollapsesProgressAndSplitsStreams) {
  trust_target();
  std::vector<std::string> lines;
  StreamOptions opts;
  opts.on_line = [&](const std::string& l) { lines.push_back(l); };
  CommandResult r = ssh_.run_streaming(creds_for(target_->login_user()), "printf '10%%\\r20%%\\r30%%'", opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines, std::vector<std::string>{"30%"});
  EXPECT_EQ(r.out, "30%\n");

  lines.clear();
  r = ssh_.run_streaming(creds_for(target_->login_user()),
                         "printf 'a\\rb\\rc\\n'; sleep 0.2; printf 'x 1/3'; sleep 0.2; printf '\\rx 3/3\\ndone\\n'; "
                         "echo warn >&2; exit 4",
                         opts);
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(lines, (std::vector<std::string>{"c", "x 3/3", "done", "[stderr] warn"}));
  EXPECT_EQ(r.out, "c\nx 3/3\ndone\n");
  EXPECT_EQ(r.err, "warn\n");

  // Under sudo the PTY ends lines with CR LF; the CR stays, nothing is lost.
  lines.clear();
  opts.sudo = true;
  r = ssh_.run_streaming(creds_for(target_->nopasswd_user()), "echo one; printf 'p1\\rp2\\n'; id -u", opts);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(lines, (std::vector<std::string>{"one\r", "p2\r", "0\r"}));
}

TEST_F(SshExecutorTest, CancellingAStreamEndsWith130AndStopsTheCommand) {
  trust_target();
  std::vector<std::string> lines;
  std::atomic<bool> started{false};
  StreamOptions opts;
  opts.on_line = [&](const std::string& l) {
    lines.push_back(l);
    if (l == "started") started = true;
  };
  opts.should_cancel = [&] { return started.load(); };
  auto start = std::chrono::steady_clock::now();
  CommandResult r = ssh_.run_streaming(creds_for(target_->login_user()), "echo started; exec sleep 77", opts);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(r.exit_code, 130);
  EXPECT_EQ(r.err, "Cancelled");
  EXPECT_EQ(r.out, "started\n");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "[cancelled] Stopped by user (SSH session closed).");
  // The remote command does not outlive the cancel.
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = target_->exec("pgrep -x -f 'sleep 77'") != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
}

TEST_F(SshExecutorTest, StreamingReportsConnectionFailures) {
  std::vector<std::string> lines;
  StreamOptions opts;
  opts.on_line = [&](const std::string& l) { lines.push_back(l); };
  CommandResult r = ssh_.run_streaming(creds_for(target_->login_user()), "true", opts);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, messages::host_key_message("127.0.0.1", target_->port()));
  EXPECT_EQ(lines, std::vector<std::string>{"[error] " + r.err});
}

TEST_F(SshExecutorTest, PutTextWritesDirectlyOrInstallsThroughSudo) {
  trust_target();
  ASSERT_EQ(target_->exec("mkdir -p /opt/app && chmod 755 /opt/app"), 0);
  const std::string content = "line 'one'\n$dollar \"two\"\n\u00e9t\u00e9\n";

  // Writable by the login user: plain SFTP write.
  auto login = creds_for(target_->login_user());
  ssh_.put_text(login, content, "/home/tlogin/notes.txt");
  EXPECT_EQ(remote_file("/home/tlogin/notes.txt"), content);

  // A root-owned folder: the sudo fallback installs the file 0644, owned by root.
  ssh_.put_text(creds_for(target_->sudo_user()), content, "/opt/app/site.conf");
  EXPECT_EQ(remote_file("/opt/app/site.conf"), content);
  struct stat st {};
  ASSERT_EQ(::stat(target_->path("/opt/app/site.conf").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(st.st_uid, 0u);
  std::string leftovers;
  target_->exec("ls -a /tmp /opt/app | grep zom_put || true", &leftovers);
  EXPECT_EQ(leftovers, "");

  // The fallback fails for a user without sudo: the error names the path and hides the password.
  try {
    ssh_.put_text(login, content, "/opt/app/denied.conf");
    ADD_FAILURE() << "expected a failure";
  } catch (const SshError& e) {
    std::string msg = e.what();
    EXPECT_EQ(
        msg.rfind("put_text: permission denied writing /opt/app/denied.conf, and sudo fallback also failed (exit ", 0),
        0u)
        << msg;
    EXPECT_EQ(msg.find(target_->login_user().password), std::string::npos);
  }
  target_->exec("ls -a /tmp | grep zom_put || true", &leftovers);
  EXPECT_EQ(leftovers, "");
  EXPECT_FALSE(std::filesystem::exists(target_->path("/opt/app/denied.conf")));
}

TEST_F(SshExecutorTest, SecretFilesAreNeverWorldReadable) {
  trust_target();
  ASSERT_EQ(target_->exec("mkdir -p /etc/systemd/system/app.d"), 0);
  // Watch every file of the destination and of /tmp while the secret is written. The watcher marks
  // when it runs and when it has stopped, so a loaded machine changes how often it looks, never
  // whether it looked.
  ASSERT_EQ(target_->exec("rm -f /var/log/stop-watch /var/log/watch.*; "
                          "nohup bash -c 'touch /var/log/watch.started; "
                          "while [ ! -e /var/log/stop-watch ]; do stat -c \"%a %U %n\" "
                          "/etc/systemd/system/app.d/* /tmp/.zom_put_* 2>/dev/null; done > /var/log/watch.log; "
                          "touch /var/log/watch.done' >/dev/null 2>&1 &"),
            0);
  const auto wait_remote = [&](const std::string& test) {
    return target_->exec("for i in $(seq 1200); do " + test + " && exit 0; sleep 0.05; done; exit 1");
  };
  ASSERT_EQ(wait_remote("[ -e /var/log/watch.started ]"), 0);
  PutOptions secret;
  secret.mode = 0600;
  secret.owner = "tlogin";
  const std::string env = "DATABASE_URL='postgres://u:p@db/app'\n";
  for (int i = 0; i < 5; ++i)
    ssh_.put_text(creds_for(target_->nopasswd_user()), env, "/etc/systemd/system/app.d/app.env", secret);
  // The login user writes its own secret file directly; an existing loose file is tightened first.
  ASSERT_EQ(target_->exec("install -o tlogin -m 644 /dev/null /home/tlogin/token"), 0);
  PutOptions own;
  own.mode = 0600;
  ssh_.put_text(creds_for(target_->login_user()), "token-value\n", "/home/tlogin/token", own);
  // The watcher has seen the written file at least once before it is told to stop.
  ASSERT_EQ(wait_remote("grep -q app.env /var/log/watch.log"), 0);
  target_->exec("touch /var/log/stop-watch");
  ASSERT_EQ(wait_remote("[ -e /var/log/watch.done ]"), 0);

  struct stat st {};
  ASSERT_EQ(::stat(target_->path("/etc/systemd/system/app.d/app.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string uids;
  target_->exec("id -u tlogin", &uids);
  EXPECT_EQ(std::to_string(st.st_uid) + "\n", uids);
  EXPECT_EQ(remote_file("/etc/systemd/system/app.d/app.env"), env);
  ASSERT_EQ(::stat(target_->path("/home/tlogin/token").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(remote_file("/home/tlogin/token"), "token-value\n");

  std::string watched = testing_support::read_file(target_->path("/var/log/watch.log"));
  EXPECT_FALSE(watched.empty());
  for (const auto& line : str::split(watched, '\n')) {
    if (line.empty()) continue;
    std::string mode = line.substr(0, line.find(' '));
    EXPECT_EQ(mode, "600") << line;
  }
}

TEST_F(SshExecutorTest, PutFileAndConnectionTest) {
  trust_target();
  std::string local = (tmp_ / "upload.bin").string();
  std::string data(200000, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  testing_support::write_file(local, data);
  auto creds = creds_for(target_->login_user());
  ssh_.put_file(creds, local, "/home/tlogin/upload.bin");
  EXPECT_EQ(remote_file("/home/tlogin/upload.bin"), data);
  EXPECT_THROW(ssh_.put_file(creds, local, "/opt/not-allowed.bin"), SshError);

  ConnectionTest t = ssh_.test_connection(creds);
  EXPECT_TRUE(t.ok) << t.err;
  EXPECT_NE(t.out.find("Linux"), std::string::npos);
  EXPECT_NE(t.out.find("\ntlogin\n"), std::string::npos);
}

}  // namespace
}  // namespace zom::remote

namespace zom::remote {
namespace {

TEST_F(SshExecutorTest, ASessionKeepsOneConnectionForItsWholeJob) {
  trust_target();
  ASSERT_EQ(target_->exec("mkdir -p /opt/app && chmod 755 /opt/app"), 0);
  const auto& user = target_->sudo_user();
  std::string local = (tmp_ / "upload.txt").string();
  testing_support::write_file(local, "uploaded\n");
  std::set<std::string> connections;
  {
    Session session = ssh_.open(creds_for(user));
    for (int i = 0; i < 21; ++i) {
      CommandResult r = session.run("echo \"$SSH_CONNECTION pid $PPID\"; echo 'pw " + user.password + "'");
      ASSERT_EQ(r.exit_code, 0) << r.err;
      auto lines = str::split(r.out, '\n');
      ASSERT_GE(lines.size(), 2u) << r.out;
      connections.insert(lines[0]);
      EXPECT_EQ(lines[1], "pw ***REDACTED***");
    }
    // Every kind of call goes over the same connection.
    CommandResult root = session.run(Command{"id", "-u"}, ExecOptions{true, std::nullopt});
    EXPECT_EQ(lf(root.out), "0\n") << root.err;
    EXPECT_EQ(root.out.find(user.password), std::string::npos);
    std::vector<std::string> lines;
    StreamOptions stream;
    stream.on_line = [&](const std::string& l) { lines.push_back(l); };
    EXPECT_EQ(session.run_streaming(Command{"echo", std::string("it's $(streamed)")}, stream).exit_code, 0);
    EXPECT_EQ(lines, std::vector<std::string>{"it's $(streamed)"});
    session.put_text("direct\n", "/home/tsudo/direct.txt");
    session.put_text("through sudo\n", "/opt/app/site.conf");
    session.put_file(local, "/home/tsudo/upload.txt");
    ConnectionTest probe = session.test_connection();
    EXPECT_TRUE(probe.ok) << probe.err;
    EXPECT_NE(probe.out.find("\ntsudo\n"), std::string::npos);
    CommandResult last = session.run("echo \"$SSH_CONNECTION pid $PPID\"");
    connections.insert(str::trim(last.out));
  }
  EXPECT_EQ(connections.size(), 1u) << *connections.begin();
  EXPECT_EQ(remote_file("/home/tsudo/direct.txt"), "direct\n");
  EXPECT_EQ(remote_file("/opt/app/site.conf"), "through sudo\n");
  EXPECT_EQ(remote_file("/home/tsudo/upload.txt"), "uploaded\n");

  std::string client_port = str::split(*connections.begin(), ' ').at(1);
  std::string log = lf(target_->log());
  EXPECT_EQ(count_of(log, "Accepted password for tsudo"), 1u) << log;
  EXPECT_EQ(count_of(log, "Accepted password for tsudo from 127.0.0.1 port " + client_port + " "), 1u) << log;
  EXPECT_EQ(log.find(user.password), std::string::npos);
  // The connection ends with the session (sshd logs it when it gets to it: a bound, not a pace).
  const std::string closed = "Closing connection to 127.0.0.1 port " + client_port + "\n";
  for (int i = 0; i < 3000 && count_of(log, closed) == 0; ++i) {
    std::this_thread::sleep_for(20ms);
    log = lf(target_->log());
  }
  EXPECT_EQ(count_of(log, closed), 1u) << log;
}

TEST_F(SshExecutorTest, ASessionReconnectsAfterALostConnectionAndNeverRepeatsACommand) {
  trust_target();
  Session session(creds_for(target_->login_user()), settings_);
  std::string pid = str::trim(session.run("echo $PPID").out);
  ASSERT_FALSE(pid.empty());

  // Lost between two calls: the next call connects again and runs.
  ASSERT_EQ(target_->exec("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done"), 0);
  CommandResult r = session.run("echo $PPID");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(str::trim(r.out), pid);
  // The same for an upload.
  pid = str::trim(r.out);
  ASSERT_EQ(target_->exec("kill " + pid + "; while kill -0 " + pid + " 2>/dev/null; do sleep 0.05; done"), 0);
  EXPECT_NO_THROW(session.put_text("after a loss\n", "/home/tlogin/upload.txt"));
  EXPECT_EQ(remote_file("/home/tlogin/upload.txt"), "after a loss\n");

  // Lost during a call: that call fails and is not repeated; the next one runs.
  r = session.run("echo once >> /home/tlogin/count; kill $PPID; sleep 5");
  EXPECT_NE(r.exit_code, 0);
  r = session.run("cat /home/tlogin/count");
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "once\n");

  // A cancelled stream stops its command while the connection stays, and the session goes on.
  StreamOptions cancel;
  bool started = false;
  cancel.on_line = [&](const std::string& l) { started = started || l == "started"; };
  cancel.should_cancel = [&] { return started; };
  EXPECT_EQ(session.run_streaming("echo started; exec sleep 31", cancel).exit_code, 130);
  bool gone = false;
  for (int i = 0; i < 1200 && !gone; ++i) {
    gone = target_->exec("pgrep -x -f 'sleep 31'") != 0;
    if (!gone) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(gone);
  EXPECT_EQ(session.run("echo after").out, "after\n");
  EXPECT_EQ(count_of(target_->log(), "Accepted password for tlogin"), 4u);
}

// Standard input goes in beside the command line, whatever its size or content; a command that ends
// without reading it still answers; sudo commands take none.
TEST_F(SshExecutorTest, StandardInputReachesTheCommandByteForByte) {
  trust_target();
  Session session(creds_for(target_->login_user()), settings_, SessionOptions{0, false});
  std::string content;
  for (int i = 0; content.size() < (3u << 20); ++i)
    content += "line " + std::to_string(i) + " 'q' \"d\" $(touch /tmp/pwn) `touch /tmp/pwn2`\nEOF\n";
  ExecOptions in;
  in.input = content;
  CommandResult r = session.run(commands::write_input_to("/tmp/in put.txt"), in);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(testing_support::read_file(target_->path("/tmp/in put.txt")), content);
  EXPECT_FALSE(std::filesystem::exists(target_->path("/tmp/pwn")));
  EXPECT_FALSE(std::filesystem::exists(target_->path("/tmp/pwn2")));

  // Output and input at once: neither side waits for the other.
  r = session.run("cat; echo done >&2", in);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, content);
  EXPECT_EQ(r.err, "done\n");

  // A command that cannot take the input answers its own failure.
  r = session.run(commands::write_input_to("/root/denied.txt"), in);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
  r = session.run("exit 4", in);
  EXPECT_EQ(r.exit_code, 4);

  // Empty input is an immediate end of input.
  in.input = "";
  r = session.run("wc -c", in);
  EXPECT_EQ(str::trim(r.out), "0");

  in.sudo = true;
  r = session.run("cat", in);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "Standard input cannot be sent to a sudo command");
}

TEST_F(SshExecutorTest, ATimeLimitCutsTheCommandOffWith124AndTheOutputCapKeepsTheStart) {
  trust_target();
  Session session(creds_for(target_->login_user()), settings_, SessionOptions{0, false});
  ExecOptions limited;
  limited.time_limit = std::chrono::seconds(1);
  auto start = std::chrono::steady_clock::now();
  CommandResult r = session.run("echo started; echo warn >&2; sleep 20; echo never", limited);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r.exit_code, kTimedOutExitCode);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_EQ(r.err, "warn\nTimed out after 1 s.");
  EXPECT_GE(took, 1s);
  EXPECT_LT(took, 15s);
  // The session serves the next command.
  EXPECT_EQ(session.run("echo next", limited).out, "next\n");

  ExecOptions capped;
  capped.output_cap = 1000;
  r = session.run("head -c 300000 /dev/zero | tr '\\0' a; head -c 5000 /dev/zero | tr '\\0' b >&2; exit 2", capped);
  EXPECT_EQ(r.exit_code, 2) << "the whole output is read, the command ends as it would";
  EXPECT_EQ(r.out, std::string(1000, 'a'));
  EXPECT_EQ(r.err, std::string(1000, 'b'));
  EXPECT_TRUE(r.truncated);
  EXPECT_FALSE(session.run("echo short", capped).truncated);
}

TEST_F(SshExecutorTest, OpeningASessionFailsWithTheConnectionError) {
  auto creds = creds_for(target_->login_user());
  try {
    Session session(creds, settings_);
    ADD_FAILURE() << "an unknown host key must refuse the session";
  } catch (const SshError& e) {
    EXPECT_EQ(std::string(e.what()), messages::host_key_message("127.0.0.1", target_->port()));
  }
  trust_target();
  creds.password = "Wrong-Password-123";
  try {
    Session session(creds, settings_);
    ADD_FAILURE() << "a wrong password must refuse the session";
  } catch (const SshError& e) {
    // Who, where, and where to fix it; never the SSH library's own text.
    EXPECT_EQ(std::string(e.what()), messages::login_refused("tlogin", "127.0.0.1", target_->port()));
    EXPECT_FALSE(e.host_key_refused());
    EXPECT_EQ(std::string(e.what()).find("Wrong-Password-123"), std::string::npos);
  }
  creds.port = 2299;
  auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(Session(creds, settings_, SessionOptions{0, false}), SshError);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms) << "retries = 0 connects once";
}

// Two contexts of one process connect to the same target side by side, each with the SSH settings it
// was made with: its own known_hosts file, host-key policy and time limit, never the other's.
TEST_F(SshExecutorTest, ContextsSideBySideEachConnectWithTheirOwnSettings) {
  const auto creds = creds_for(target_->login_user());
  struct Context {
    const char* name;
    std::string known_hosts_text;  // empty: no file
    bool verify;
    std::chrono::seconds limit;
    int code;  // of `sleep 2; echo done`
  } contexts[] = {
      {"trusted, short limit", target_->known_hosts_line(), true, 1s, kTimedOutExitCode},
      {"another key recorded", target_->other_known_hosts_line(), true, 1800s, 1},
      {"unverified, no file", "", false, 1800s, 0},
      {"trusted, default limit", target_->known_hosts_line(), true, 1800s, 0},
  };
  std::vector<std::unique_ptr<Services>> services;
  for (const auto& c : contexts) {
    std::filesystem::path dir = tmp_ / ("context-" + std::to_string(services.size()));
    if (!c.known_hosts_text.empty()) testing_support::write_file(dir / "known_hosts", c.known_hosts_text);
    Host host{.paths = Paths::under(dir),
              .ssh = {.verify_host_key = c.verify,
                      .known_hosts = dir / "known_hosts",
                      .user_known_hosts = dir / "home/.ssh/known_hosts",
                      .command_time_limit = c.limit}};
    services.push_back(std::make_unique<Services>(nlohmann::ordered_json::object(), std::move(host)));
  }

  // Every context runs a command on a one-shot call and on a session, all at the same time.
  constexpr int kRounds = 2;
  std::vector<std::vector<CommandResult>> results(std::size(contexts));
  std::vector<std::vector<std::string>> session_errors(std::size(contexts));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < std::size(contexts); ++i) {
    threads.emplace_back([&, i] {
      for (int round = 0; round < kRounds; ++round)
        results[i].push_back(services[i]->remote.run(creds, "sleep 2; echo done"));
    });
    threads.emplace_back([&, i] {
      try {
        Session session = services[i]->remote.open(creds);
        CommandResult r = session.run("whoami");
        if (r.exit_code != 0) session_errors[i].push_back(r.err);
      } catch (const SshError& e) {
        session_errors[i].push_back(e.host_key_refused() ? "host key refused" : e.what());
      }
    });
  }
  for (auto& t : threads) t.join();

  for (size_t i = 0; i < std::size(contexts); ++i) {
    SCOPED_TRACE(contexts[i].name);
    ASSERT_EQ(results[i].size(), static_cast<size_t>(kRounds));
    for (const CommandResult& r : results[i]) {
      EXPECT_EQ(r.exit_code, contexts[i].code) << r.err;
      EXPECT_EQ(r.host_key_refused, contexts[i].code == 1) << r.err;
      if (contexts[i].code == kTimedOutExitCode) {
        EXPECT_EQ(r.err, "Timed out after 1 s.");
      }
      if (contexts[i].code == 0) {
        EXPECT_EQ(r.out, "done\n");
      }
    }
    const std::vector<std::string> refused{"host key refused"};
    EXPECT_EQ(session_errors[i], contexts[i].code == 1 ? refused : std::vector<std::string>{});
  }
  // The unverified context recorded nothing; the others' files are as they were written.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "context-2/known_hosts"));
  EXPECT_EQ(testing_support::read_file(tmp_ / "context-1/known_hosts"), target_->other_known_hosts_line());
  EXPECT_FALSE(std::filesystem::exists(known_hosts_)) << "no context used another's file";
}

}  // namespace
}  // namespace zom::remote
