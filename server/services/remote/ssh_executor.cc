#include "services/remote/ssh_executor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/jobs/registry.h"
#include "services/remote/commands/probe.h"
#include "services/remote/commands/sudo.h"
#include "services/remote/known_hosts.h"
#include "services/remote/libssh.h"
#include "services/remote/messages.h"
#include "services/remote/secret_hygiene.h"
#include "services/remote/ssh_settings.h"
#include "services/remote/ssh_stream.h"

namespace zom::remote {

namespace fs = std::filesystem;

namespace {

constexpr long kConnectTimeoutSeconds = 60;  // TCP connect, banner and key exchange together
constexpr long kChannelTimeoutSeconds = 120;
constexpr size_t kChunk = 65536;

auto& logger() {
  static auto l = log::get("zom.deploy.ssh");
  return l;
}

// Where a failure came from decides how it is worded and whether it is retried.
enum class Family { kSsh, kOther };

struct Failure {
  Family family = Family::kOther;
  std::string text;
  bool host_key = false;
  bool login_refused = false;  // the target refused the password or key
};

enum class HostKeyPolicy { kVerified, kTrustAndStore, kUnverified };

bool icontains(const std::string& text, const std::string& word) {
  return str::lower(text).find(word) != std::string::npos;
}

bool looks_like_host_key_failure(const std::string& text) {
  for (const char* w : {"unknown server", "host key", "not found in known_hosts", "hostkey", "host key verification"})
    if (icontains(text, w)) return true;
  return false;
}

bool retryable(const Failure& f) {
  if (f.host_key || f.login_refused) return false;
  if (f.text.find("Socket is closed") != std::string::npos) return true;
  std::vector<const char*> words = f.family == Family::kSsh
                                       ? std::vector<const char*>{"not connected", "connection", "banner", "protocol"}
                                       : std::vector<const char*>{"socket", "connection", "banner", "protocol"};
  for (const char* w : words)
    if (icontains(f.text, w)) return true;
  return false;
}

bool host_key_failure(const Failure& f) { return f.host_key || looks_like_host_key_failure(f.text); }

std::string final_text(const Failure& f, const SSHCredentials& creds) {
  if (host_key_failure(f)) return messages::host_key_message(creds.host, creds.port);
  if (f.login_refused) return messages::login_refused(creds.username, creds.host, creds.port);
  if (f.family == Family::kSsh) return "SSH error: " + f.text;
  if (icontains(f.text, "socket"))
    return "SSH connection lost during command execution: " + f.text +
           ". This may be due to network issues or the command taking too long.";
  return f.text;
}

// The secrets of one call that must never show in an output or an error text.
std::vector<std::string> known_secrets(const SSHCredentials& creds, const std::optional<std::string>& sudo_password) {
  DeploySecretSources sources;
  sources.ssh_password = creds.password;
  sources.ssh_private_key = creds.private_key;
  std::vector<std::string> secrets = collect_deploy_secrets(sources);
  if (sudo_password) {
    std::string t = str::trim(*sudo_password);
    if (t.size() >= 4 && std::find(secrets.begin(), secrets.end(), t) == secrets.end()) secrets.push_back(t);
    if (sudo_password->size() >= 4 && *sudo_password != t) secrets.push_back(*sudo_password);
  }
  if (creds.password && creds.password->size() >= 4 &&
      std::find(secrets.begin(), secrets.end(), *creds.password) == secrets.end())
    secrets.push_back(*creds.password);
  std::stable_sort(secrets.begin(), secrets.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return secrets;
}

HostKeyPolicy configured_policy(const SshSettings& settings) {
  return settings.verify_host_key ? HostKeyPolicy::kVerified : HostKeyPolicy::kUnverified;
}

std::string lib_error(void* handle) {
  const char* e = libssh().get_error(handle);
  return e && *e ? e : "unknown error";
}

// One SSH connection, closed when the object goes away.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection&) = delete;
  ~Connection() {
    if (sftp_) libssh().sftp_session_free(sftp_);
    if (session_) {
      libssh().disconnect(session_);
      libssh().free(session_);
    }
    if (key_) libssh().key_free(key_);
  }

  ssh_session session() const { return session_; }

  // False once the connection has ended or failed.
  bool alive() const {
    return session_ && libssh().is_connected(session_) &&
           !(libssh().get_status(session_) & (SSH_CLOSED | SSH_CLOSED_ERROR));
  }

  void open(const SSHCredentials& creds, const SshSettings& settings, HostKeyPolicy policy) {
    load_private_key(creds);
    session_ = libssh().new_session();
    if (!session_) throw Failure{Family::kOther, "Could not create an SSH session"};
    long timeout = kConnectTimeoutSeconds;
    unsigned int port = static_cast<unsigned int>(creds.port);
    int no = 0;
    libssh().options_set(session_, SSH_OPTIONS_HOST, creds.host.c_str());
    libssh().options_set(session_, SSH_OPTIONS_PORT, &port);
    if (!creds.username.empty()) libssh().options_set(session_, SSH_OPTIONS_USER, creds.username.c_str());
    libssh().options_set(session_, SSH_OPTIONS_TIMEOUT, &timeout);
    libssh().options_set(session_, SSH_OPTIONS_PROCESS_CONFIG, &no);
    // Commands are small request/answer exchanges on one connection: without TCP_NODELAY each one
    // waits for the peer's delayed acknowledgement (Nagle's algorithm) before its next packet goes.
    int yes = 1;
    libssh().options_set(session_, SSH_OPTIONS_NODELAY, &yes);
    known_hosts_ = settings.known_hosts_for_reading();
    libssh().options_set(session_, SSH_OPTIONS_KNOWNHOSTS, known_hosts_.c_str());
    libssh().options_set(session_, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null");

    if (libssh().connect(session_) != SSH_OK) {
      std::string text = lib_error(session_);
      throw Failure{Family::kOther, text, looks_like_host_key_failure(text)};
    }
    check_host_key(creds, settings, policy);

    int rc;
    if (key_) {
      rc = libssh().userauth_publickey(session_, nullptr, key_);
    } else if (creds.password) {
      rc = libssh().userauth_password(session_, nullptr, creds.password->c_str());
    } else {
      rc = libssh().userauth_none(session_, nullptr);
    }
    if (rc != SSH_AUTH_SUCCESS) {
      const char* e = libssh().get_error(session_);
      throw Failure{Family::kSsh, e && *e ? std::string("Authentication failed: ") + e : "Authentication failed.",
                    false, true};
    }
    if (!libssh().is_connected(session_)) throw Failure{Family::kOther, "SSH connection is not active"};
    long channel_timeout = kChannelTimeoutSeconds;
    libssh().options_set(session_, SSH_OPTIONS_TIMEOUT, &channel_timeout);
  }

  sftp_session sftp() {
    if (sftp_) return sftp_;
    sftp_ = libssh().sftp_session_new(session_);
    if (!sftp_) throw Failure{Family::kSsh, "Could not open an SFTP channel: " + lib_error(session_)};
    if (libssh().sftp_session_init(sftp_) != SSH_OK)
      throw Failure{Family::kSsh, "Could not start SFTP: " + lib_error(session_)};
    return sftp_;
  }

 private:
  // Ed25519, ECDSA or RSA, without a passphrase first, then with the password as passphrase.
  void load_private_key(const SSHCredentials& creds) {
    if (!creds.private_key) return;
    std::string text = str::trim(*creds.private_key);
    if (text.empty()) return;
    auto try_load = [&](const char* passphrase) {
      ssh_key key = nullptr;
      if (libssh().pki_import_privkey_base64(text.c_str(), passphrase, nullptr, nullptr, &key) != SSH_OK || !key)
        return false;
      switch (libssh().key_type(key)) {
        case SSH_KEYTYPE_ED25519:
        case SSH_KEYTYPE_ECDSA_P256:
        case SSH_KEYTYPE_ECDSA_P384:
        case SSH_KEYTYPE_ECDSA_P521:
        case SSH_KEYTYPE_RSA: key_ = key; return true;
        default: libssh().key_free(key); return false;
      }
    };
    if (try_load(nullptr)) return;
    if (creds.password && !creds.password->empty() && try_load(creds.password->c_str())) return;
    if (text.find("BEGIN") != std::string::npos && text.find("PRIVATE KEY") != std::string::npos)
      throw Failure{Family::kOther, messages::kPrivateKeyMessage};
    // Not key material (a file path, say): ignored, the password authenticates.
  }

  void check_host_key(const SSHCredentials& creds, const SshSettings& settings, HostKeyPolicy policy) {
    if (policy == HostKeyPolicy::kUnverified) return;
    ssh_known_hosts_e state = libssh().session_is_known_server(session_);
    if (state == SSH_KNOWN_HOSTS_OK) return;
    bool unknown = state == SSH_KNOWN_HOSTS_UNKNOWN || state == SSH_KNOWN_HOSTS_NOT_FOUND;
    if (policy == HostKeyPolicy::kTrustAndStore && unknown) {
      record_host_key(creds, settings);
      return;
    }
    throw Failure{Family::kOther, "Host key verification failed", true};
  }

  // Appends the server's key in the unhashed OpenSSH form, once.
  void record_host_key(const SSHCredentials& creds, const SshSettings& settings) {
    ssh_key server_key = nullptr;
    if (libssh().get_server_publickey(session_, &server_key) != SSH_OK || !server_key)
      throw Failure{Family::kOther, "Host key verification failed: no server key", true};
    char* b64 = nullptr;
    int rc = libssh().pki_export_pubkey_base64(server_key, &b64);
    std::string type = libssh().key_type_to_char(libssh().key_type(server_key))
                           ? libssh().key_type_to_char(libssh().key_type(server_key))
                           : "";
    libssh().key_free(server_key);
    if (rc != SSH_OK || !b64)
      throw Failure{Family::kOther, "Host key verification failed: unreadable server key", true};
    std::string key_text = b64;
    libssh().string_free_char(b64);

    fs::path file = settings.known_hosts_for_writing();
    std::error_code ec;
    if (!file.parent_path().empty() && !fs::exists(file.parent_path(), ec)) {
      fs::create_directories(file.parent_path(), ec);
      ::chmod(file.parent_path().c_str(), 0700);
    }
    const Failure not_recorded{Family::kOther, "Could not record the host key in " + file.string()};
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) throw not_recorded;
    // The file's own lock, held from the read to the append: every writer of this file, in this
    // process or another, takes its turn.
    struct Held {
      int fd;
      ~Held() { ::close(fd); }  // closing the descriptor releases its lock
    } held{fd};
    int locked;
    do {
      locked = ::flock(fd, LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) throw not_recorded;
    std::string existing;
    char buf[8192];
    for (off_t at = 0;;) {
      ssize_t got = ::pread(fd, buf, sizeof buf, at);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) throw not_recorded;
      if (got == 0) break;
      existing.append(buf, static_cast<size_t>(got));
      at += got;
    }
    if (existing.find(key_text) != std::string::npos) return;
    std::string line = known_hosts::line(creds.host, creds.port, type, key_text);
    if (!existing.empty() && existing.back() != '\n') line = "\n" + line;
    ssize_t n = ::write(fd, line.data(), line.size());
    ::fchmod(fd, 0600);
    if (n != static_cast<ssize_t>(line.size())) throw not_recorded;
  }

  ssh_session session_ = nullptr;
  ssh_key key_ = nullptr;
  sftp_session sftp_ = nullptr;
  std::string known_hosts_;
};

// A command channel, freed when the object goes away.
class Channel {
 public:
  explicit Channel(ssh_session s) : session_(s) {
    channel_ = libssh().channel_new(s);
    if (!channel_) throw Failure{Family::kSsh, lib_error(s)};
  }
  ~Channel() {
    if (libssh().channel_is_open(channel_)) libssh().channel_close(channel_);
    libssh().channel_free(channel_);
  }
  ssh_channel get() const { return channel_; }

  // Opens the session channel; false when the server did not answer the request.
  bool open() { return libssh().channel_open_session(channel_) == SSH_OK; }

  // Starts the command on the open channel (plain, or a sudo form under a PTY: `sudo -n` without a
  // password, else the password written once). A plain command's standard input is ended at once
  // unless the caller has input to send (`keep_input_open`).
  void start(const std::string& command, bool as_root, const std::string& sudo_password, bool keep_input_open = false) {
    if (as_root && libssh().channel_request_pty(channel_) != SSH_OK) throw Failure{Family::kSsh, lib_error(session_)};
    std::string line = !as_root                ? command
                       : sudo_password.empty() ? sudo_without_password(Command::script(command)).render()
                                               : sudo(Command::script(command)).render();
    if (libssh().channel_request_exec(channel_, line.c_str()) != SSH_OK)
      throw Failure{Family::kSsh, lib_error(session_)};
    if (as_root && !sudo_password.empty()) {
      std::string input = sudo_password + "\n";
      if (libssh().channel_write(channel_, input.data(), static_cast<uint32_t>(input.size())) !=
          static_cast<int>(input.size()))
        throw Failure{Family::kSsh, lib_error(session_)};
    }
    if (!as_root && !keep_input_open) libssh().channel_send_eof(channel_);
  }

  int exit_status() { return libssh().channel_get_exit_status(channel_); }

 private:
  ssh_session session_;
  ssh_channel channel_;
};

std::string sudo_password_for(const SSHCredentials& creds, const std::optional<std::string>& sudo_password) {
  if (sudo_password) return *sudo_password;
  return creds.password.value_or("");
}

std::string sftp_error_text(sftp_session sftp, ssh_session session, const std::string& what, const std::string& path) {
  int code = libssh().sftp_session_get_error(sftp);
  const char* name = code == SSH_FX_PERMISSION_DENIED ? "permission denied"
                     : code == SSH_FX_NO_SUCH_FILE    ? "no such file or directory"
                     : code == SSH_FX_FAILURE         ? "failure"
                                                      : nullptr;
  std::string detail = name ? name : lib_error(session);
  return what + " " + path + ": " + detail;
}

void write_all(sftp_file f, const char* data, size_t size, const std::string& path, sftp_session sftp,
               ssh_session session) {
  size_t off = 0;
  while (off < size) {
    size_t part = std::min(kChunk, size - off);
    ssize_t n = libssh().sftp_session_write(f, data + off, part);
    if (n <= 0) throw Failure{Family::kSsh, sftp_error_text(sftp, session, "SFTP write failed for", path)};
    off += static_cast<size_t>(n);
  }
}

// Opens `path` for writing; when `mode` is given the mode is set before anything is written.
// Returns nullptr with the SFTP status left in the session when the open or the mode change fails.
sftp_file open_for_writing(sftp_session sftp, const std::string& path, int extra_flags, std::optional<unsigned> mode) {
  sftp_file f =
      libssh().sftp_session_open(sftp, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | extra_flags, mode.value_or(0666));
  if (!f) return nullptr;
  if (mode && libssh().sftp_session_chmod(sftp, path.c_str(), *mode) != SSH_OK) {
    libssh().sftp_session_close(f);
    return nullptr;
  }
  return f;
}

[[noreturn]] void raise(const Failure& f, const SSHCredentials& creds, const std::vector<std::string>& secrets) {
  throw SshError(replace_known_secrets(final_text(f, creds), secrets), host_key_failure(f));
}

// Runs `attempt` again while it fails transiently, `retries` extra times.
template <class F>
auto with_retries(const SSHCredentials& creds, int retries, const std::vector<std::string>& secrets, F&& attempt) {
  int attempts = std::max(0, retries) + 1;
  for (int n = 1;; ++n) {
    try {
      return attempt();
    } catch (const Failure& f) {
      if (n >= attempts || !retryable(f)) throw;
      logger()->warn("SSH attempt {} to {}:{} failed, retrying: {}", n, creds.host, creds.port,
                     redact::mask_sensitive_str(replace_known_secrets(f.text, secrets)));
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
  }
}

// Sudo's prompts in a command's output (kSudoPromptMarker): taken out as the bytes arrive, a piece
// that may begin one held back until the next bytes decide. The password is written once, so a
// second prompt means it was refused.
class PromptWatch {
 public:
  explicit PromptWatch(bool active) : active_(active) {}

  std::string take(std::string_view bytes) {
    if (!active_) return std::string(bytes);
    held_.append(bytes);
    const std::string marker = kSudoPromptMarker;
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = held_.find(marker, pos)) != std::string::npos; pos = at + marker.size()) {
      out.append(held_, pos, at - pos);
      ++prompts_;
    }
    size_t keep = 0;
    for (size_t k = std::min(marker.size() - 1, held_.size() - pos); k > 0 && !keep; --k)
      if (held_.compare(held_.size() - k, k, marker, 0, k) == 0) keep = k;
    out.append(held_, pos, held_.size() - pos - keep);
    held_.erase(0, held_.size() - keep);
    return out;
  }
  // What was held back, once the command has ended.
  std::string rest() { return std::exchange(held_, std::string()); }
  bool refused() const { return prompts_ >= 2; }

 private:
  bool active_;
  std::string held_;
  int prompts_ = 0;
};

// Ends a running command: SIGTERM, then its channel is closed (a PTY's processes get SIGHUP).
void end_command(ssh_channel channel) {
  libssh().channel_request_send_signal(channel, "TERM");
  libssh().channel_close(channel);
}

std::string timed_out_text(std::chrono::seconds limit) {
  return "Timed out after " + std::to_string(limit.count()) + " s.";
}

// A command's standard input, written a piece at a time as the peer's window allows, so that reading
// its output and watching the time limit go on while it is sent; end of input follows the last byte.
class InputFeed {
 public:
  InputFeed(ssh_channel channel, const std::optional<std::string>& input)
      : channel_(channel), input_(input ? &*input : nullptr) {}

  bool done() const { return !input_; }

  // Sends what the window takes now; true when anything went. A command that has ended (its channel
  // closed) gets nothing more.
  bool send_some() {
    if (!input_) return false;
    if (libssh().channel_is_closed(channel_)) {
      input_ = nullptr;
      return false;
    }
    bool sent = false;
    while (sent_ < input_->size()) {
      uint32_t window = libssh().channel_window_size(channel_);
      if (window == 0) break;
      size_t part = std::min({kChunk, static_cast<size_t>(window), input_->size() - sent_});
      int n = libssh().channel_write(channel_, input_->data() + sent_, static_cast<uint32_t>(part));
      if (n == SSH_ERROR) {
        // The command takes no more input: it ended, or closed its side, before the last byte (the
        // close can arrive before the channel reads as closed). Its outputs and exit status are read
        // as usual; a connection that was lost fails those reads.
        input_ = nullptr;
        return sent;
      }
      if (n <= 0) break;
      sent_ += static_cast<size_t>(n);
      sent = true;
    }
    if (sent_ >= input_->size()) {
      libssh().channel_send_eof(channel_);
      input_ = nullptr;
    }
    return sent;
  }

 private:
  ssh_channel channel_;
  const std::string* input_;
  size_t sent_ = 0;
};

// One target's connection and what is done over it. Every method throws Failure.
class Link {
 public:
  // Without a cancel flag of its own a link opened on a job's thread follows the job's.
  Link(SSHCredentials creds, SshSettings settings, SessionOptions opts)
      : creds_(std::move(creds)), settings_(std::move(settings)), opts_(std::move(opts)) {
    if (!opts_.should_cancel) opts_.should_cancel = jobs::current_job_cancel();
  }

  const SSHCredentials& creds() const { return creds_; }

  void resume_after_cancel() {
    opts_.should_cancel = nullptr;
    cancelled_ = false;
  }

  // True once the session's cancel flag has been seen set; it stays so.
  bool cancel_requested() {
    if (!cancelled_ && opts_.should_cancel && opts_.should_cancel()) cancelled_ = true;
    return cancelled_;
  }

  // The open connection; connects (again) when there is none or it was lost. A cancelled link
  // connects no more.
  Connection& live() {
    if (cancel_requested()) throw Failure{Family::kOther, "Cancelled"};
    if (conn_ && conn_->alive()) return *conn_;
    conn_.reset();
    HostKeyPolicy policy = opts_.trust_host ? HostKeyPolicy::kTrustAndStore : configured_policy(settings_);
    with_retries(creds_, opts_.retries, known_secrets(creds_, std::nullopt), [&] {
      auto c = std::make_unique<Connection>();
      c->open(creds_, settings_, policy);
      conn_ = std::move(c);
    });
    return *conn_;
  }

  // An open session channel. A connection found lost when the channel is refused is opened
  // again, once: nothing has run yet.
  std::unique_ptr<Channel> channel() {
    auto ch = std::make_unique<Channel>(live().session());
    if (ch->open()) return ch;
    if (conn_->alive()) throw Failure{Family::kSsh, lib_error(conn_->session())};
    ch.reset();
    ch = std::make_unique<Channel>(live().session());
    if (!ch->open()) throw Failure{Family::kSsh, lib_error(conn_->session())};
    return ch;
  }

  // Runs one command and gathers its outputs (secrets not yet masked): its standard input, time
  // limit and output cap as ExecOptions says. A cancel ends it and closes the connection.
  CommandResult exec(const std::string& command, const ExecOptions& opts) {
    if (cancel_requested()) return CommandResult{kCancelledExitCode, "", "Cancelled"};
    CommandResult r = exec_on_channel(command, opts);
    if (cancelled_) conn_.reset();
    return r;
  }

  // Runs a long command, its output going through `lines`. A cancel ends it and closes the connection.
  CommandResult stream(const std::string& command, const StreamOptions& opts, StreamLines& lines) {
    CommandResult r = stream_on_channel(command, opts, lines);
    if (cancelled_) conn_.reset();
    return r;
  }

 private:
  CommandResult exec_on_channel(const std::string& command, const ExecOptions& opts) {
    if (opts.input && opts.sudo) throw Failure{Family::kOther, "Standard input cannot be sent to a sudo command"};
    auto ch = channel();
    std::string password = opts.sudo ? sudo_password_for(creds_, opts.sudo_password) : "";
    ch->start(command, opts.sudo, password, opts.input.has_value());
    PromptWatch prompts(opts.sudo && !password.empty());
    ssh_session s = conn_->session();
    CommandResult r;
    auto keep = [&](std::string& into, const char* data, size_t size) {
      if (opts.output_cap && into.size() + size > opts.output_cap) {
        into.append(data, opts.output_cap - std::min(into.size(), opts.output_cap));
        r.truncated = true;
      } else {
        into.append(data, size);
      }
    };
    const std::chrono::seconds limit = opts.time_limit.value_or(settings_.command_time_limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ended = [&](int code, const std::string& why) {
      end_command(ch->get());
      std::string rest = prompts.rest();
      keep(r.out, rest.data(), rest.size());
      if (opts.sudo) r.out = strip_password_echo(r.out, password);
      r.exit_code = code;
      if (!r.err.empty() && r.err.back() != '\n') r.err += '\n';
      r.err += why;
      return r;
    };
    InputFeed feed(ch->get(), opts.input);
    std::vector<char> buf(kChunk);
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline) return ended(kTimedOutExitCode, timed_out_text(limit));
      if (cancel_requested()) return ended(kCancelledExitCode, "Cancelled");
      bool sent = feed.send_some();
      int n = libssh().channel_read_timeout(ch->get(), buf.data(), kChunk, 0, feed.done() ? 100 : sent ? 0 : 10);
      if (n == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
      if (n > 0) {
        std::string got = prompts.take(std::string_view(buf.data(), static_cast<size_t>(n)));
        keep(r.out, got.data(), got.size());
        if (prompts.refused()) {
          r.sudo_refused = true;
          return ended(1, messages::sudo_password_refused(creds_.username, creds_.host));
        }
      }
      int m = libssh().channel_read_nonblocking(ch->get(), buf.data(), kChunk, 1);
      if (m == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
      if (m > 0) keep(r.err, buf.data(), static_cast<size_t>(m));
      if (n <= 0 && m <= 0 && (libssh().channel_is_eof(ch->get()) || libssh().channel_is_closed(ch->get()))) break;
    }
    std::string rest = prompts.rest();
    keep(r.out, rest.data(), rest.size());
    r.exit_code = ch->exit_status();
    if (opts.sudo) r.out = strip_password_echo(r.out, password);
    return r;
  }

  CommandResult stream_on_channel(const std::string& command, const StreamOptions& opts, StreamLines& lines) {
    if (cancel_requested()) {
      if (opts.on_line) opts.on_line("[cancelled] Stopped by user (SSH session closed).");
      return CommandResult{kCancelledExitCode, "", "Cancelled"};
    }
    auto ch = channel();
    std::string password = opts.sudo ? sudo_password_for(creds_, opts.sudo_password) : "";
    ch->start(command, opts.sudo, password);
    ssh_session s = conn_->session();
    if (opts.sudo) libssh().channel_send_eof(ch->get());
    PromptWatch prompts(opts.sudo && !password.empty());
    const std::chrono::seconds limit = opts.time_limit.value_or(settings_.stream_time_limit);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    auto ended = [&](int code, const std::string& why, const std::string& line) {
      end_command(ch->get());
      lines.add_stdout(prompts.rest());
      lines.finish();
      if (opts.on_line) opts.on_line(line);
      std::string err = lines.err();
      if (!err.empty() && err.back() != '\n') err += '\n';
      return CommandResult{code, lines.out(), err + why};
    };
    std::vector<char> buf(kChunk);
    for (;;) {
      if ((opts.should_cancel && opts.should_cancel()) || cancel_requested()) {
        end_command(ch->get());
        if (opts.on_line) opts.on_line("[cancelled] Stopped by user (SSH session closed).");
        return CommandResult{kCancelledExitCode, lines.out(), "Cancelled"};
      }
      if (std::chrono::steady_clock::now() >= deadline)
        return ended(kTimedOutExitCode, timed_out_text(limit), "[error] " + timed_out_text(limit));
      int ready = libssh().channel_poll(ch->get(), 0);
      if (ready == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
      if (ready > 0) {
        int n = libssh().channel_read_nonblocking(ch->get(), buf.data(), kChunk, 0);
        if (n == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
        if (n > 0) lines.add_stdout(prompts.take(std::string_view(buf.data(), static_cast<size_t>(n))));
        if (prompts.refused()) {
          std::string why = messages::sudo_password_refused(creds_.username, creds_.host);
          CommandResult r = ended(1, why, "[error] " + why);
          r.sudo_refused = true;
          return r;
        }
        continue;
      }
      if (!opts.sudo) {
        int err_ready = libssh().channel_poll(ch->get(), 1);
        if (err_ready == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
        if (err_ready > 0) {
          int n = libssh().channel_read_nonblocking(ch->get(), buf.data(), kChunk, 1);
          if (n == SSH_ERROR) throw Failure{Family::kSsh, lib_error(s)};
          if (n > 0) lines.add_stderr(std::string_view(buf.data(), static_cast<size_t>(n)));
          continue;
        }
      }
      if (ready == SSH_EOF || libssh().channel_is_eof(ch->get()) || libssh().channel_is_closed(ch->get())) break;
      libssh().channel_poll_timeout(ch->get(), 50, 0);
    }
    lines.add_stdout(prompts.rest());
    lines.finish();
    int status = ch->exit_status();
    return CommandResult{status, lines.out(), lines.err()};
  }

 public:
  // Opens `path` for writing over SFTP: as a new private file when `exclusive` (0600, refused if
  // the name exists), else created or truncated with `mode`. Null when refused, the SFTP status
  // left in the session. A connection found lost is opened again, once: nothing was written yet.
  sftp_file open_file(const std::string& path, std::optional<unsigned> mode, bool exclusive) {
    auto attempt = [&] {
      sftp_session sftp = live().sftp();
      return exclusive ? libssh().sftp_session_open(sftp, path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600)
                       : open_for_writing(sftp, path, 0, mode);
    };
    try {
      sftp_file f = attempt();
      if (f || conn_->alive()) return f;
    } catch (const Failure&) {
      if (conn_ && conn_->alive()) throw;
    }
    conn_.reset();
    return attempt();
  }

  // Copies the local stream to `path` over SFTP.
  void upload(std::istream& in, const std::string& path, std::optional<unsigned> mode) {
    sftp_file f = open_file(path, mode, false);
    sftp_session sftp = conn_->sftp();
    if (!f) throw Failure{Family::kSsh, sftp_error_text(sftp, conn_->session(), "SFTP open failed for", path)};
    std::vector<char> buf(kChunk);
    try {
      while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        std::streamsize got = in.gcount();
        if (got > 0) write_all(f, buf.data(), static_cast<size_t>(got), path, sftp, conn_->session());
      }
    } catch (...) {
      libssh().sftp_session_close(f);
      throw;
    }
    if (libssh().sftp_session_close(f) != SSH_OK)
      throw Failure{Family::kSsh, sftp_error_text(sftp, conn_->session(), "SFTP close failed for", path)};
  }

  // Writes `content` to `path` over SFTP (see open_file). False when the server refused the open
  // with "permission denied" and `refusal_ok`.
  bool write(const std::string& content, const std::string& path, std::optional<unsigned> mode, bool exclusive,
             bool refusal_ok) {
    sftp_file f = open_file(path, mode, exclusive);
    sftp_session sftp = conn_->sftp();
    if (!f) {
      if (refusal_ok && libssh().sftp_session_get_error(sftp) == SSH_FX_PERMISSION_DENIED) return false;
      throw Failure{Family::kSsh, sftp_error_text(sftp, conn_->session(), "SFTP open failed for", path)};
    }
    try {
      write_all(f, content.data(), content.size(), path, sftp, conn_->session());
    } catch (...) {
      libssh().sftp_session_close(f);
      throw;
    }
    if (libssh().sftp_session_close(f) != SSH_OK)
      throw Failure{Family::kSsh, sftp_error_text(sftp, conn_->session(), "SFTP close failed for", path)};
    return true;
  }

 private:
  SSHCredentials creds_;
  SshSettings settings_;
  SessionOptions opts_;
  std::unique_ptr<Connection> conn_;
  bool cancelled_ = false;
};

// The operations as callers see them: secrets masked, failures worded, on a given link.

// A command that did not run: exit code 1, the failure worded as standard error.
CommandResult failed(const Failure& f, const SSHCredentials& creds, const std::vector<std::string>& secrets) {
  CommandResult r{1, "", replace_known_secrets(final_text(f, creds), secrets)};
  r.host_key_refused = host_key_failure(f);
  return r;
}

// What `attempt` answered with its outputs masked, or the command that did not run when it threw.
template <class Attempt>
CommandResult masked_result(const SSHCredentials& creds, const std::vector<std::string>& secrets, Attempt&& attempt) {
  try {
    CommandResult r = attempt();
    r.out = replace_known_secrets(std::move(r.out), secrets);
    r.err = replace_known_secrets(std::move(r.err), secrets);
    return r;
  } catch (const Failure& f) {
    return failed(f, creds, secrets);
  } catch (const std::exception& e) {
    return CommandResult{1, "", replace_known_secrets(e.what(), secrets)};
  }
}

CommandResult run_on(Link& link, const std::string& command, const ExecOptions& opts) {
  const SSHCredentials& creds = link.creds();
  std::vector<std::string> secrets = known_secrets(creds, opts.sudo ? opts.sudo_password : std::nullopt);
  return masked_result(creds, secrets, [&] { return link.exec(command, opts); });
}

CommandResult run_streaming_on(Link& link, const std::string& command, const StreamOptions& opts) {
  const SSHCredentials& creds = link.creds();
  std::vector<std::string> secrets = known_secrets(creds, opts.sudo ? opts.sudo_password : std::nullopt);
  StreamLines lines(opts.on_line, secrets);
  if (opts.sudo) lines.drop_leading_echo(sudo_password_for(creds, opts.sudo_password));
  auto fail = [&](const std::string& raw, bool host_key = false) {
    std::string text = replace_known_secrets(raw, secrets);
    if (opts.on_line) opts.on_line("[error] " + text);
    CommandResult r{1, lines.out(), text};
    r.host_key_refused = host_key;
    return r;
  };
  try {
    return link.stream(command, opts, lines);
  } catch (const Failure& f) {
    return fail(host_key_failure(f) || f.login_refused ? final_text(f, creds) : f.text, host_key_failure(f));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

void put_file_on(Link& link, const std::string& local_path, const std::string& remote_path, const PutOptions& opts) {
  std::vector<std::string> secrets = known_secrets(link.creds(), opts.sudo_password);
  std::ifstream in(local_path, std::ios::binary);
  if (!in) throw SshError("put_file: cannot read local file " + local_path);
  try {
    link.upload(in, remote_path, opts.mode);
  } catch (const Failure& f) {
    raise(f, link.creds(), secrets);
  }
}

void put_text_on(Link& link, const std::string& content, const std::string& remote_path, const PutOptions& opts) {
  std::vector<std::string> secrets = known_secrets(link.creds(), opts.sudo_password);
  std::optional<commands::SudoInstall> fallback;
  try {
    if (!opts.owner && link.write(content, remote_path, opts.mode, false, true)) return;
    // Refused (or an owner is wanted): a private temporary file, installed with sudo.
    fallback = commands::sudo_install(remote_path, opts.mode, opts.owner);
    link.write(content, fallback->upload_path, std::nullopt, true, false);
  } catch (const Failure& f) {
    raise(f, link.creds(), secrets);
  }
  // Run once: the install removes the temporary file whatever happens.
  CommandResult r = run_on(link, fallback->install.render(), ExecOptions{true, opts.sudo_password});
  if (r.exit_code == 0) return;
  run_on(link, fallback->clean_up.render(), ExecOptions{});
  std::string detail = str::trim(r.err).empty() ? r.out : r.err;
  throw SshError(replace_known_secrets("put_text: permission denied writing " + remote_path +
                                           ", and sudo fallback also failed (exit " + std::to_string(r.exit_code) +
                                           "): " + detail,
                                       secrets));
}

ConnectionTest connection_test(const CommandResult& r) { return ConnectionTest{r.exit_code == 0, r.out, r.err}; }

}  // namespace

// One-shot calls: a link of their own with the executor's settings, closed on return.

CommandResult Executor::run(const SSHCredentials& creds, const std::string& command, const RunOptions& opts) const {
  std::vector<std::string> secrets = known_secrets(creds, opts.sudo ? opts.sudo_password : std::nullopt);
  ExecOptions exec{opts.sudo, opts.sudo_password};
  exec.time_limit = opts.time_limit;
  // A step that may repeat (retries > 0) is attempted afresh, command included, after a
  // transient failure; with retries = 0 nothing is repeated.
  return masked_result(creds, secrets, [&] {
    return with_retries(creds, opts.retries, secrets, [&] {
      Link link(creds, settings_, SessionOptions{0, opts.trust_host});
      return link.exec(command, exec);
    });
  });
}

CommandResult Executor::run_streaming(const SSHCredentials& creds, const std::string& command,
                                      const StreamOptions& opts) const {
  Link link(creds, settings_, SessionOptions{0, false});
  return run_streaming_on(link, command, opts);
}

void Executor::put_file(const SSHCredentials& creds, const std::string& local_path, const std::string& remote_path,
                        const PutOptions& opts) const {
  Link link(creds, settings_, SessionOptions{0, false});
  put_file_on(link, local_path, remote_path, opts);
}

void Executor::put_text(const SSHCredentials& creds, const std::string& content, const std::string& remote_path,
                        const PutOptions& opts) const {
  Link link(creds, settings_, SessionOptions{0, false});
  put_text_on(link, content, remote_path, opts);
}

ConnectionTest Executor::test_connection(const SSHCredentials& creds) const {
  return connection_test(run(creds, commands::test_connection().render()));
}

// Session: one link kept open, used by one call at a time.

struct Session::Impl {
  Impl(const SSHCredentials& creds, const SshSettings& settings, const SessionOptions& opts)
      : link(creds, settings, opts) {}
  Link link;
  std::mutex mu;
};

Session::Session(const SSHCredentials& creds, const SshSettings& settings, const SessionOptions& opts)
    : impl_(std::make_unique<Impl>(creds, settings, opts)) {
  std::vector<std::string> secrets = known_secrets(creds, std::nullopt);
  try {
    impl_->link.live();
  } catch (const Failure& f) {
    raise(f, creds, secrets);
  } catch (const std::exception& e) {
    throw SshError(replace_known_secrets(e.what(), secrets));
  }
}

Session::~Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&&) noexcept = default;

const SSHCredentials& Session::credentials() const { return impl_->link.creds(); }

CommandResult Session::run(const std::string& command, const ExecOptions& opts) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return run_on(impl_->link, command, opts);
}

CommandResult Session::run(const Command& command, const ExecOptions& opts) { return run(command.render(), opts); }

CommandResult Session::run_streaming(const std::string& command, const StreamOptions& opts) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return run_streaming_on(impl_->link, command, opts);
}

CommandResult Session::run_streaming(const Command& command, const StreamOptions& opts) {
  return run_streaming(command.render(), opts);
}

void Session::put_file(const std::string& local_path, const std::string& remote_path, const PutOptions& opts) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  put_file_on(impl_->link, local_path, remote_path, opts);
}

void Session::put_text(const std::string& content, const std::string& remote_path, const PutOptions& opts) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  put_text_on(impl_->link, content, remote_path, opts);
}

void Session::resume_after_cancel() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->link.resume_after_cancel();
}

ConnectionTest Session::test_connection() { return connection_test(run(commands::test_connection())); }

}  // namespace zom::remote
