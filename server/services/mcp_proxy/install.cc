/*
 * Puts the proxy script into the app-support folder and builds the two-part command that launches
 * it. LaunchCommand::get goes through build_command, which first installs the script and then
 * probes interpreter candidates in order until one runs. Failures travel as an empty optional, and
 * the outcome, empty or not, is cached under a mutex until a refresh.
 */
#include "services/mcp_proxy/install.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/file_text.h"
#include "base/log.h"
#include "base/redact.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "platform/subprocess.h"

namespace zom::mcp_proxy {

namespace fs = std::filesystem;

namespace {

auto& logger() { return log::named<"zom.mcp_proxy_install">(); }

// The error_code overload turns a failed lookup into false instead of an exception; links are
// followed.
bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// True when `program`, started by `launcher`, would start this very process's program (directly or
// through a link).
bool is_own_program(const ProcessLauncher& launcher, const std::string& program) {
  std::error_code ec;
  fs::path self = fs::canonical("/proc/self/exe", ec);
  if (ec) return false;
  auto file = launcher.find_program(program);
  // An unresolvable program is not ruled out here; it stays a candidate and is left for the probe
  // to reject.
  if (!file) return false;
  fs::path target = fs::canonical(*file, ec);
  return !ec && target == self;
}

// Runs the candidate with nothing on its standard streams and no backend secrets in its environment.
bool runs(const ProcessLauncher& launcher, const std::string& candidate, std::chrono::milliseconds limit) {
  process::SpawnSpec launch;
  // Importing the modules makes an interpreter that starts but lacks them exit non-zero, so it is
  // passed over.
  launch.argv = {candidate, "-c", "import json, urllib.request"};
  launch.in = launch.out = launch.err = process::SpawnSpec::Stream::kNull;
  return launcher.run_to_completion(launch, limit).succeeded();
}

std::optional<std::vector<std::string>> build_command(const ProcessLauncher& launcher, const Environment& env,
                                                      const Paths& folders, const ProbeOptions& options) {
  // Installing comes first because it is cheap: without a script, no time goes into probes.
  auto installed = ensure_installed(env, folders);
  if (!installed) return std::nullopt;
  auto interpreter = python_interpreter(launcher, env, options);
  if (!interpreter) {
    logger()->warn("mcp_proxy_install: no python3 available to run the proxy");
    return std::nullopt;
  }
  // Path and interpreter stay separate elements, so a blank in the folder name needs no quoting.
  return std::vector<std::string>{*interpreter, installed->string()};
}

}  // namespace

std::optional<fs::path> source_path(const Environment& env, const Paths& folders) {
  std::vector<fs::path> candidates;
  if (!env.mcp_proxy_source.empty())
    candidates.emplace_back(app_paths::expand_user(env.mcp_proxy_source, folders.home));
  candidates.push_back(folders.backend_root / kProxyFileName);
  // An override that names no regular file falls through to the backend's root folder.
  for (const auto& c : candidates)
    if (regular_file(c)) return c;
  return std::nullopt;
}

fs::path installed_path(const fs::path& app_support) { return app_support / kProxyFileName; }

std::optional<fs::path> ensure_installed(const Environment& env, const Paths& folders) {
  auto source = source_path(env, folders);
  if (!source) {
    logger()->warn("mcp_proxy_install: {} not found in this build", kProxyFileName);
    return std::nullopt;
  }
  std::string read_error;
  auto bytes = file_text::read(*source, read_error);
  if (!bytes) {
    logger()->warn("mcp_proxy_install: could not read {}: {}", source->string(), read_error);
    return std::nullopt;
  }
  fs::path target = installed_path(folders.app_support);
  try {
    std::error_code ec;
    // When both names lead to the same file, returning here avoids writing the script onto itself
    // and leaves its mode alone.
    if (fs::exists(target, ec) && fs::equivalent(target, *source, ec)) return target;
    std::string current_error;
    // An installed copy that cannot be read counts as missing and is written again.
    auto current = regular_file(target) ? file_text::read(target, current_error) : std::nullopt;
    if (!current || *current != *bytes) {
      state_file::write_text(target, *bytes);
      logger()->info("mcp_proxy_install: installed {}", target.string());
    }
    // Runs for an unchanged copy too, so lost bits come back; adding keeps the others, e.g. 0600
    // becomes 0700.
    fs::permissions(target, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::add);
    return target;
  } catch (const std::exception& e) {
    logger()->warn("mcp_proxy_install: could not install {}: {}", target.string(),
                   redact::mask_sensitive_str(e.what()));
    return std::nullopt;
  }
}

std::vector<std::string> interpreter_candidates(const ProcessLauncher& launcher, const Environment& env,
                                                const ProbeOptions& options) {
  std::vector<std::string> raw;
  raw.push_back(env.mcp_proxy_python);
  for (const auto& p : options.fixed_paths) raw.push_back(p);
  if (auto on_path = launcher.find_program("python3")) raw.push_back(on_path->string());
  std::vector<std::string> out;
  for (auto& c : raw) {
    // Duplicates are compared as text: with /usr/bin/python3 both fixed and found on the path, it
    // is kept once, at its earlier place.
    if (c.empty() || std::find(out.begin(), out.end(), c) != out.end()) continue;
    // Naming the backend would start a second backend instead of the proxy.
    if (is_own_program(launcher, c)) continue;
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> python_interpreter(const ProcessLauncher& launcher, const Environment& env,
                                              const ProbeOptions& options) {
  // Probes run one after another, so three hanging candidates at the default 15 s limit take about
  // 45 s.
  for (const auto& c : interpreter_candidates(launcher, env, options))
    if (runs(launcher, c, options.limit)) return c;
  return std::nullopt;
}

std::optional<std::vector<std::string>> LaunchCommand::get(const Environment& env, const Paths& folders, bool refresh,
                                                           const ProbeOptions& options) {
  if (!refresh) {
    std::lock_guard<std::mutex> lock(mu_);
    if (computed_) return value_;
  }
  auto value = build_command(launcher_, env, folders, options);
  std::lock_guard<std::mutex> lock(mu_);
  // A refresh that fails replaces an earlier good command with nothing.
  value_ = value;
  // A separate flag is needed because an empty value_ is also a valid cached answer.
  computed_ = true;
  return value;
}

}  // namespace zom::mcp_proxy
