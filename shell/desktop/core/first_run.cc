/*
 * Provisions the bundled VEK node for the user by running a setup script and recording how it
 * went. The thread body calls the check-and-install function, which tests the preconditions in
 * order, runs bash with the source and install folders in its environment, and logs the decoded
 * output. An outcome without a failure covers both a finished install and nothing to do. Failures
 * before the script starts are logged by the thread body instead, so each failed run leaves one
 * log entry.
 */
#include "core/first_run.h"

#include <fcntl.h>
#include <pwd.h>
#include <string.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/app_layout.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"

namespace tessaryn::shell {

namespace fs = std::filesystem;

namespace {

constexpr const char* kSetupScript = "first-run/first_run_vek_setup.sh";
constexpr const char* kNodeSource = "vendor/vek";

// Takes HOME first, then the user's passwd entry. `error` must not be null; it is written only
// when neither gives a folder.
std::optional<fs::path> home_folder(std::string* error) {
  const std::string home = zom::app_paths::env_trimmed("HOME");
  if (!home.empty()) return fs::path(home);
  // getpwuid returns null both for a missing entry and for a failed lookup. Clearing errno first
  // lets the message tell them apart, as an old value would otherwise be reported as the cause.
  errno = 0;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  *error = errno ? std::string(::strerror(errno)) : "HOME is not set and the user has no home folder entry";
  return std::nullopt;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

std::string trim(const std::string& s) {
  const char* ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

}  // namespace

fs::path vek_install_dir() {
  const std::string data = zom::app_paths::env_trimmed("XDG_DATA_HOME");
  std::string error;
  // A relative XDG_DATA_HOME is ignored. With no home folder either, the path starts at "/", which
  // is why the installer checks the home folder itself before using this result.
  const fs::path base = !data.empty() && fs::path(data).is_absolute()
                            ? fs::path(data)
                            : home_folder(&error).value_or("/") / ".local/share";
  return base / "Olvanor/VEK/app";
}

fs::path vek_log_file() { return zom::app_paths::user_data_dir() / "logs/vek-first-run.log"; }

// An exit status wins over a signal when both are given. sigabbrev_np gives the name without its
// "SIG" prefix, and null for a number it does not know, in which case the number stands alone.
std::string describe_exit(std::optional<int> exit_status, std::optional<int> term_signal, bool core_dumped) {
  if (exit_status) return "exit status: " + std::to_string(*exit_status);
  if (!term_signal) return "unknown status";
  std::string out = "signal: " + std::to_string(*term_signal);
  if (const char* name = ::sigabbrev_np(*term_signal)) out += std::string(" (SIG") + name + ")";
  if (core_dumped) out += " (core dumped)";
  return out;
}

std::string utf8_lossy(const std::string& bytes) {
  static const std::string kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    std::size_t len = 0;
    // Bounds for the second byte, which depend on the lead byte: E0 and F0 raise the lower one to
    // shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 lowers it to
    // stay within U+10FFFF. Later bytes use the plain 80 to BF range.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A maximal valid prefix of a broken sequence is replaced once, as most decoders do.
    std::size_t good = len ? 1 : 0;
    while (good && good < len && i + good < n) {
      const unsigned char b = s[i + good];
      const bool ok = good == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
      if (!ok) break;
      ++good;
    }
    if (len && good == len) {
      out.append(bytes, i, len);
      i += len;
    } else {
      out += kReplacement;
      // For E2 82 41 `good` stops at 2, so one mark stands for E2 82 and 41 is then read afresh as
      // "A". A byte that can't start a sequence has `good` 0, and the step of 1 keeps the loop
      // moving.
      i += good ? good : 1;
    }
  }
  return out;
}

void log_vek_provisioning(const std::string& message) {
  const fs::path data = zom::app_paths::user_data_dir();
  if (data.empty() || !data.is_absolute()) return;
  std::error_code ec;
  fs::create_directories(data / "logs", ec);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const long long seconds = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const std::string entry = "[" + std::to_string(seconds) + "] " + message + "\n";
  const fs::path file = data / "logs/vek-first-run.log";
  // Append mode puts each write at the current end of the file, so earlier entries are kept even
  // when another process logs as well.
  int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  std::size_t done = 0;
  while (done < entry.size()) {
    ssize_t w = ::write(fd, entry.data() + done, entry.size() - done);
    // A write cut off by a signal is retried, and a partial one goes on from `done`; any other
    // error drops the rest of the entry.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    done += static_cast<std::size_t>(w);
  }
  ::close(fd);
}

VekOutcome try_ensure_vek_environment(const fs::path& program) {
  VekOutcome out;
  if (find_app_dir(program)) return out;

  std::string error;
  // Checked even when XDG_DATA_HOME is set, so a user without a home folder gets a failure here
  // and no install.
  if (!home_folder(&error)) {
    out.failure = "Could not resolve home directory: " + error;
    return out;
  }
  const fs::path install = vek_install_dir();
  // The marker decides alone: once package.json exists in the install folder, later starts return
  // here without running anything.
  if (regular_file(install / "package.json")) return out;

  if (program.empty()) {
    out.failure = "Could not resolve bundled resources: the path of the running program is unknown";
    return out;
  }
  const fs::path resources = resources_dir(program);
  const fs::path source = resources / kNodeSource;
  // Without a node source there is nothing to install, which is no failure. Once the source is
  // there, a missing script is one.
  if (!regular_file(source / "package.json")) return out;
  const fs::path script = resources / kSetupScript;
  if (!regular_file(script)) {
    out.failure = "VEK first-run setup script is missing at " + script.string();
    return out;
  }

  zom::process::SpawnSpec launch;
  launch.argv = {"bash", script.string()};
  launch.extra_env = {{"VEK_BUNDLED_SRC", source.string()}, {"VEK_INSTALL_DIR", install.string()}};
  launch.in = zom::process::SpawnSpec::Stream::kNull;
  launch.out = zom::process::SpawnSpec::Stream::kPipe;
  launch.err = zom::process::SpawnSpec::Stream::kPipe;
  // No time limit: an offline npm install of a large node may take a while.
  const auto result = zom::process::run_to_completion(launch, std::chrono::hours(24 * 365));
  if (!result.started) {
    out.failure = "Could not run VEK first-run setup: " + result.start_error;
    return out;
  }
  out.script_ran = true;
  const std::string stdout_text = trim(utf8_lossy(result.output));
  const std::string stderr_text = trim(utf8_lossy(result.error_output));
  log_vek_provisioning(
      "setup script exit status: " + describe_exit(result.exit_status, result.term_signal, result.core_dumped) +
      "\n--- stdout ---\n" + stdout_text + "\n--- stderr ---\n" + stderr_text);
  // `exit_status` is optional, and an empty one also compares unequal to 0, so a script ended by a
  // signal counts as failed too.
  if (result.exit_status != 0) out.failure = "VEK first-run setup failed: " + stderr_text;
  return out;
}

void ensure_vek_environment(const fs::path& program, const Reporter& report) {
  const VekOutcome outcome = try_ensure_vek_environment(program);
  if (!outcome.failure) return;
  report("VEK first-run provisioning skipped: " + *outcome.failure);
  // When the script ran, its output and status are in the log already; this entry covers the
  // failures that came before it.
  if (!outcome.script_ran) log_vek_provisioning("FAILED before the setup script ever ran: " + *outcome.failure);
}

}  // namespace tessaryn::shell
