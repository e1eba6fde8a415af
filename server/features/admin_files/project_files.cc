#include "features/admin_files/project_files.h"

#include <set>

#include "base/strings.h"
#include "http/http_error.h"
#include "http/static_files.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"

namespace zom::admin_files {

namespace fs = std::filesystem;

namespace {

struct Alias {
  const char* prefix;
  const char* replacement;  // under the host project root
};
const Alias kAliases[] = {{"/workspace/workspace", "/workspace"},
                          {"/workspace", ""},
                          {"/app/workspace", "/workspace"},
                          {"/app/storage", "/storage"},
                          {"/app", ""}};

// Variables git keeps from the backend's environment; everything else (secrets, GIT_* settings) goes.
bool kept_variable(const std::string& name) {
  static const std::set<std::string> kept = {"PATH", "HOME", "LANG", "LANGUAGE", "TZ", "TMPDIR"};
  return kept.count(name) || str::starts_with(name, "LC_");
}

// git with the hardening every run gets, `config` as further "-c" settings, then `args`.
process::SpawnSpec git_spec(const fs::path& root, const std::vector<std::string>& config,
                            const std::vector<std::string>& args) {
  std::vector<std::string> settings = {"core.fsmonitor=false", "diff.external="};
  // No transport may run (a partial clone would otherwise fetch missing objects).
  for (const char* p : {"ext", "file", "git", "ssh", "http", "https"})
    settings.push_back(std::string("protocol.") + p + ".allow=never");
  settings.insert(settings.end(), config.begin(), config.end());
  process::SpawnSpec launch;
  launch.argv = {"git", "--no-pager"};
  for (const auto& c : settings) {
    launch.argv.push_back("-c");
    launch.argv.push_back(c);
  }
  launch.argv.push_back("-C");
  launch.argv.push_back(root.string());
  launch.argv.insert(launch.argv.end(), args.begin(), args.end());
  launch.extra_env = {{"GIT_CONFIG_NOSYSTEM", "1"},
                      {"GIT_CONFIG_GLOBAL", "/dev/null"},
                      {"GIT_OPTIONAL_LOCKS", "0"},
                      {"GIT_TERMINAL_PROMPT", "0"}};
  launch.keep_only_env = kept_variable;
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kPipe;
  return launch;
}

// A filter driver name git may be told about on its command line: no "=" (which would end the key
// and start a value), no blanks or control characters.
bool plain_driver_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

fs::path map_root_alias(const fs::path& host, const std::string& stored) {
  std::string s = app_paths::expand_user(stored);
  std::error_code ec;
  if (fs::path(s).is_absolute() && fs::exists(s, ec)) return fs::path(s).lexically_normal();
  for (const auto& a : kAliases) {
    std::string prefix = a.prefix;
    if (s == prefix || str::starts_with(s, prefix + "/"))
      return fs::path(host.string() + a.replacement + s.substr(prefix.size())).lexically_normal();
  }
  if (fs::path(s).is_absolute()) return fs::path(s).lexically_normal();
  return (host / s).lexically_normal();
}

fs::path confined(const fs::path& root, const std::string& rel) {
  if (rel.find('\0') != std::string::npos) throw http::HttpError(400, "Path escapes project root");
  fs::path joined;
  for (const auto& part : str::split(rel, '/'))
    if (!part.empty()) joined /= part;
  fs::path lexical = joined.lexically_normal();
  if (!lexical.empty() && *lexical.begin() == "..") throw http::HttpError(400, "Path escapes project root");
  auto inside = http::confined_path(root, lexical.empty() ? "." : lexical.string());
  if (!inside) throw http::HttpError(400, "Path escapes project root");
  return *inside;
}

std::string git_diff(const fs::path& root, const std::string& rel, std::chrono::milliseconds limit) {
  // The path's clean filter would run on the working copy's file: name it, then switch it off.
  std::vector<std::string> filter_off;
  auto attr = process::run_to_completion(git_spec(root, {}, {"check-attr", "-z", "filter", "--", rel}), limit);
  if (!attr.started) return "git executable not available";
  if (attr.succeeded()) {
    auto fields = str::split(attr.output, '\0');
    std::string value = fields.size() >= 3 ? fields[2] : "";
    if (!value.empty() && value != "unspecified" && value != "unset" && value != "set") {
      if (!plain_driver_name(value)) return "Unable to produce diff: unsupported filter name in .gitattributes";
      for (const char* key : {"clean=", "process=", "required=false"})
        filter_off.push_back("filter." + value + "." + key);
    }
  }
  auto r = process::run_to_completion(
      git_spec(root, filter_off, {"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--", rel}), limit);
  if (!r.started) return "git executable not available";
  if (r.timed_out)
    return "Unable to produce diff: git did not finish within " + std::to_string(limit.count() / 1000) + " seconds";
  if (r.exit_status == 0) return r.output;
  return r.output.empty() ? r.error_output : r.output;
}

}  // namespace zom::admin_files
