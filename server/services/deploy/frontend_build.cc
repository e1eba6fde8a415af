/*
 * Runs npm in a project folder until a non-empty dist folder stands there, and derives the
 * variables such a build is given. frontend_build_variables takes the API address from
 * frontend_api_url and returns a map of the kind build_frontend accepts. build_frontend passes
 * through its early exits first, then hands that map to npm_step twice, for the install and for
 * the build. Failures travel back as text in an optional, where an empty optional means success.
 */
#include "services/deploy/frontend_build.h"

#include <unistd.h>

#include <system_error>

#include "base/strings.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/deploy/engine_run.h"

namespace zom::deploy {

namespace fs = std::filesystem;

std::string frontend_api_url(const std::string& domain, const std::string& scheme) {
  std::string d = str::trim(domain);
  if (d.empty()) return "http://localhost:8000";
  if (!str::starts_with(str::lower(d), "http")) d = (scheme == "http" ? "http://" : "https://") + d;
  while (!d.empty() && d.back() == '/') d.pop_back();
  return d;
}

std::map<std::string, std::string> frontend_build_variables(const deploy_kit::DeployOptions& options,
                                                            const std::string& route_prefix,
                                                            const std::string& scheme) {
  std::string api = frontend_api_url(options.domain, scheme);
  std::map<std::string, std::string> vars = {
      {"VITE_API_URL", api}, {"VITE_ZOM_API_URL", api}, {"VITE_ZOM_ROUTE_PREFIX", route_prefix}};
  std::string key = str::trim(options.public_api_key.value_or(""));
  if (!key.empty()) vars["VITE_ZOM_PUBLIC_API_KEY"] = key;
  return vars;
}

namespace {

// Runs one npm step; nothing on success, else the failure text (logged with its last 10 lines).
std::optional<std::string> npm_step(const ProcessLauncher& launcher, const fs::path& project,
                                    const std::vector<std::string>& args,
                                    const std::map<std::string, std::string>& variables, deploy_kit::StepLog& log,
                                    std::chrono::milliseconds limit, const std::string& name) {
  process::SpawnSpec launch;
  launch.argv = args;
  launch.extra_env = variables;
  launch.cwd = project;
  // What the build writes is shipped to a web server: readable by others, like any build's output.
  launch.umask = 022;
  // npm reads end of input at once, so a prompt cannot hold the step until its time limit.
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kPipe;
  process::RunResult r = launcher.run_to_completion(launch, limit);
  if (r.succeeded()) return std::nullopt;
  // A missing exit status means the process did not end by itself, so the text names the time
  // limit or the signal instead.
  std::string code = r.exit_status ? std::to_string(*r.exit_status)
                     : r.timed_out ? "time limit"
                                   : "signal " + std::to_string(r.term_signal.value_or(0));
  log.step(name + " failed (exit " + code + ").");
  // Error output is preferred and normal output is the fallback. A process that never started has
  // neither, so its start error replaces both.
  std::string text = str::trim(r.error_output);
  if (text.empty()) text = str::trim(r.output);
  if (!r.started) text = r.start_error;
  for (const auto& line : last_lines(text, 10)) log.step(name + "> " + line);
  return log.redact(text.empty() ? name + " failed" : text);
}

bool empty_folder(const fs::path& p) {
  std::error_code ec;
  // A path that is missing or is no directory counts as empty, so the caller needs one test for
  // both cases.
  return !fs::is_directory(p, ec) || fs::is_empty(p, ec);
}

}  // namespace

std::optional<std::string> build_frontend(const ProcessLauncher& launcher, const fs::path& project, bool force,
                                          const std::map<std::string, std::string>& variables, deploy_kit::StepLog& log,
                                          std::chrono::milliseconds limit) {
  fs::path dist = project / "dist";
  std::error_code ec;
  // Old files go before npm runs, so that the emptiness check at the end does not pass on an
  // earlier build's output. A later npm failure therefore does not bring the previous dist back.
  if (force && fs::exists(dist, ec)) {
    log.step("Clearing existing frontend artifacts to force rebuild…");
    fs::remove_all(dist, ec);
  }
  // This exit comes before the checks for package.json and npm, so a project that arrives with a
  // finished dist needs neither.
  if (!force && fs::exists(dist, ec)) {
    log.step("Reusing existing frontend dist/ without rebuild.");
    return std::nullopt;
  }
  if (!fs::exists(project / "package.json", ec)) {
    log.step("package.json not found; cannot build frontend automatically.");
    return "package.json missing";
  }
  std::optional<fs::path> npm = launcher.find_program("npm");
  if (!npm) {
    log.step("npm not found in PATH; unable to build frontend.");
    return "npm command not available";
  }
  log.step("Running npm ci before build...");
  // The limit applies to each step separately, so both steps together may take up to twice as
  // long.
  if (auto err = npm_step(launcher, project, {npm->string(), "ci"}, variables, log, limit, "npm ci")) return err;
  log.step("Running npm run build...");
  if (auto err = npm_step(launcher, project, {npm->string(), "run", "build"}, variables, log, limit, "npm run build"))
    return err;
  // An exit code of 0 does not prove that files landed here, since a project can configure its
  // build to write to another folder.
  if (empty_folder(dist)) {
    log.step("Frontend build completed but dist/ is empty.");
    return "Frontend dist missing after build";
  }
  log.step("Frontend build complete.");
  return std::nullopt;
}

}  // namespace zom::deploy
