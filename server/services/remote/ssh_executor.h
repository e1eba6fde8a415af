// The SSH execution layer: every remote command, upload and connection test goes through here.
//
// A Session is one SSH connection to one target, opened once (connect, host-key check,
// authentication) and used for every command and upload of a job; the one-shot calls of the Executor
// open a session, do one thing and close it. Sessions and one-shot calls take the SSH settings (host-key
// policy, known_hosts, time limits) of the Executor, the context's (s.remote); an Executor made without
// settings has the defaults of SshSettings, never the environment's. The executor runs what it is
// given: command texts come from remote::Command and the families in services/remote/commands/.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "services/remote/command.h"
#include "services/remote/ssh_settings.h"

namespace zom::remote {

// One SSH target. `password` is also the default sudo password and the passphrase tried for an
// encrypted private key; with a loadable key the password is never offered for login.
struct SSHCredentials {
  std::string host;
  int port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;  // OpenSSH or PEM text: Ed25519, ECDSA, RSA
};

struct CommandResult {
  int exit_code = 1;
  std::string out;
  std::string err;
  bool truncated = false;  // an output stream reached ExecOptions::output_cap
  // sudo asked for its password again after the one it was given: the command was ended at once,
  // standard error holds messages::sudo_password_refused.
  bool sudo_refused = false;
  // The target's host key is not trusted: standard error holds messages::host_key_message (the
  // caller's to fix, answered 409 by the routes).
  bool host_key_refused = false;
};

// Failures of put_file and put_text, and of opening a Session; host_key_refused as in CommandResult.
class SshError : public std::runtime_error {
 public:
  explicit SshError(const std::string& text, bool host_key_refused = false)
      : std::runtime_error(text), host_key_refused_(host_key_refused) {}
  bool host_key_refused() const { return host_key_refused_; }

 private:
  bool host_key_refused_;
};

struct RunOptions {
  bool sudo = false;
  int retries = 2;  // extra attempts for transient connection failures; 0 for steps that must not repeat
  std::optional<std::string> sudo_password;  // given (even empty): used instead of the login password
  bool trust_host = false;                   // accept and record an unknown host key (first-time source set-up only)
  std::optional<std::chrono::seconds> time_limit;  // none: SshSettings::command_time_limit
};

struct StreamOptions {
  bool sudo = false;
  std::optional<std::string> sudo_password;
  std::function<void(const std::string&)> on_line;
  std::function<bool()> should_cancel;
  // Longest the command may run; none: SshSettings::stream_time_limit. Past it: as ExecOptions.
  std::optional<std::chrono::seconds> time_limit;
};

struct PutOptions {
  std::optional<std::string> sudo_password;
  // File mode to create the file with (set before any content is written). Without one a new
  // file gets the server's default mode, and the sudo fallback installs 0644.
  std::optional<unsigned> mode;
  // "user" or "user:group": installs through sudo with this owner.
  std::optional<std::string> owner;
};

struct ConnectionTest {
  bool ok = false;
  std::string out;
  std::string err;
};

struct SessionOptions {
  int retries = 2;          // extra attempts for transient failures while connecting; never for a command
  bool trust_host = false;  // accept and record an unknown host key (first-time source set-up only)
  // The job's cancel flag, asked while a command runs: once it answers true the running command is
  // ended (exit code 130, "Cancelled"), the connection closed, and every later call of the session
  // fails the same way without connecting again. None: the flag of the job running on the thread
  // that opens the session (jobs::current_job_cancel), so every session and one-shot call of a job
  // (deploy engines, rollbacks, reconcile, Git steps) ends with the job's cancel; outside a job, none.
  std::function<bool()> should_cancel;
};

struct ExecOptions {
  bool sudo = false;
  std::optional<std::string> sudo_password;  // given (even empty): used instead of the login password
  // Bytes for the command's standard input, sent as the channel's window allows, then end of input;
  // never part of the command line. Plain form only: a sudo command reads its password there, so
  // input with `sudo` fails the call (exit code 1). A command that ends before reading all of it
  // gets no more.
  std::optional<std::string> input;
  // Longest the command may run; none: SshSettings::command_time_limit. Past it the command is
  // sent SIGTERM and its channel closed: exit code 124, "Timed out after <n> s." as the last line of
  // standard error, what came until then kept.
  std::optional<std::chrono::seconds> time_limit;
  // Most bytes kept of each output stream (0: all). What comes after is read and dropped, and the
  // result says `truncated`.
  std::size_t output_cap = 0;
};

// The exit code of a command cut off at ExecOptions::time_limit.
inline constexpr int kTimedOutExitCode = 124;
// The exit code of a command ended by a cancel (StreamOptions / SessionOptions::should_cancel).
inline constexpr int kCancelledExitCode = 130;

// One SSH connection to one target for the length of a job: exec channels and SFTP on the same
// connection, closed when the object goes. A connection lost between two calls is opened again
// by the next call (the call that saw the loss is not repeated). Calls from several threads take
// turns. The operations behave as the Executor's one-shot calls of the same name.
class Session {
 public:
  // Connects, checks the host key (as `settings` say) and authenticates. Throws SshError (secrets
  // masked). Features open sessions through their context's Executor (s.remote.open).
  Session(const SSHCredentials& creds, const SshSettings& settings, const SessionOptions& opts = {});
  ~Session();
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;

  const SSHCredentials& credentials() const;

  // Never throw: see run() and run_streaming() above.
  CommandResult run(const std::string& command, const ExecOptions& opts = {});
  CommandResult run(const Command& command, const ExecOptions& opts = {});
  CommandResult run_streaming(const std::string& command, const StreamOptions& opts = {});
  CommandResult run_streaming(const Command& command, const StreamOptions& opts = {});
  // Throw SshError: see put_file() and put_text() above.
  void put_file(const std::string& local_path, const std::string& remote_path, const PutOptions& opts = {});
  void put_text(const std::string& content, const std::string& remote_path, const PutOptions& opts = {});
  ConnectionTest test_connection();
  // After a cancel: stops asking the cancel flag, so that a job's clean-up (putting back what it
  // stopped) runs on a fresh connection.
  void resume_after_cancel();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How features reach remote machines (Services::remote): holds the context's SSH settings and opens
// every session and one-shot call with them. Every session it opens belongs to its caller.
class Executor {
 public:
  Executor() = default;  // the default settings
  explicit Executor(SshSettings settings) : settings_(std::move(settings)) {}

  const SshSettings& settings() const { return settings_; }

  // A session with these settings.
  Session open(const SSHCredentials& creds, const SessionOptions& opts = {}) const {
    return Session(creds, settings_, opts);
  }

  // Runs one command and waits for it. Never throws: a connection failure is exit code 1 with the
  // failure text as standard error. Known secrets are masked in both outputs.
  CommandResult run(const SSHCredentials& creds, const std::string& command, const RunOptions& opts = {}) const;

  // Runs a long command, handing each output line to on_line as it arrives. One attempt only.
  // Cancelled: exit code 130, standard error "Cancelled". Never throws.
  //
  // Sudo, here and in every call below: without a password to give (an empty sudo password, or none
  // and no login password) the command runs under `sudo -n`, which fails at once where sudo would ask;
  // with one, the password is written once and a sudo that asks again ends the command at once
  // (CommandResult::sudo_refused).
  CommandResult run_streaming(const SSHCredentials& creds, const std::string& command,
                              const StreamOptions& opts = {}) const;

  // Uploads a local file over SFTP as the login user. Throws SshError.
  void put_file(const SSHCredentials& creds, const std::string& local_path, const std::string& remote_path,
                const PutOptions& opts = {}) const;

  // Writes a text file over SFTP as the login user; where that is refused, uploads a private
  // temporary file and installs it with sudo. Throws SshError.
  void put_text(const SSHCredentials& creds, const std::string& content, const std::string& remote_path,
                const PutOptions& opts = {}) const;

  // `uname -a && whoami` through run().
  ConnectionTest test_connection(const SSHCredentials& creds) const;

 private:
  SshSettings settings_;
};

}  // namespace zom::remote
