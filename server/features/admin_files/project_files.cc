/*
 * Turns a stored project root into a host path, resolves a requested path beneath it and produces
 * one file's diff through git. The functions keep no state between calls: the root comes from the
 * mapping, the confined path is built on that root, and the diff takes a path relative to it. Both
 * git runs go through one helper that puts the transport settings first, and the diff needs the
 * first run's answer to build the second command.
 */
#include "features/admin_files/project_files.h"

#include "base/strings.h"
#include "http/http_error.h"
#include "http/static_files.h"
#include "platform/app_paths.h"
#include "services/git/git.h"

namespace zom::admin_files {

namespace fs = std::filesystem;

namespace {

struct Alias {
  const char* prefix;
  const char* replacement;  // under the host project root
};
// The first matching row wins. "/app/workspace/x" becomes "/workspace/x" under the host root,
// while "/workspace/x" becomes "/x" there.
const Alias kAliases[] = {{"/workspace/workspace", "/workspace"},
                          {"/workspace", ""},
                          {"/app/workspace", "/workspace"},
                          {"/app/storage", "/storage"},
                          {"/app", ""}};

// "-c" settings of every git run here: no transport may run (a partial clone would otherwise fetch
// missing objects), then `config`. The runner adds its own safe options before them.
std::vector<std::string> no_transport(const std::vector<std::string>& config) {
  std::vector<std::string> settings;
  for (const char* p : {"ext", "file", "git", "ssh", "http", "https"})
    settings.push_back(std::string("protocol.") + p + ".allow=never");
  settings.insert(settings.end(), config.begin(), config.end());
  std::vector<std::string> args;
  for (const auto& c : settings) {
    args.push_back("-c");
    args.push_back(c);
  }
  return args;
}

// Git takes "-c" pairs only before the subcommand, so the settings go in front of `args`.
git::GitResult git_in(const git::Runner& git, const fs::path& root, const std::vector<std::string>& config,
                      const std::vector<std::string>& args, std::chrono::milliseconds limit) {
  std::vector<std::string> all = no_transport(config);
  all.insert(all.end(), args.begin(), args.end());
  return git::run_git(git, root, all, limit);
}

// Both failures carry code -1 and differ only in their text, so these strings must follow the
// runner's wording.
bool not_started(const git::GitResult& r) { return r.code == -1 && r.err == "git executable was not found"; }
bool timed_out(const git::GitResult& r) { return r.code == -1 && r.err.find(" timed out after ") != std::string::npos; }

// A filter driver name git may be told about on its command line: no "=" (which would end the key
// and start a value), no blanks or control characters.
bool plain_driver_name(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!(std::isalnum(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

}  // namespace

fs::path map_root_alias(const fs::path& host, const std::string& stored, const fs::path& home) {
  std::string s = app_paths::expand_user(stored, home);
  std::error_code ec;
  if (fs::path(s).is_absolute() && fs::exists(s, ec)) return fs::path(s).lexically_normal();
  for (const auto& a : kAliases) {
    std::string prefix = a.prefix;
    // The added "/" keeps "/application" from matching "/app".
    if (s == prefix || str::starts_with(s, prefix + "/"))
      return fs::path(host.string() + a.replacement + s.substr(prefix.size())).lexically_normal();
  }
  if (fs::path(s).is_absolute()) return fs::path(s).lexically_normal();
  return (host / s).lexically_normal();
}

fs::path confined(const fs::path& root, const std::string& rel) {
  // System calls end a path at a NUL, so the name checked and the name opened could differ.
  if (rel.find('\0') != std::string::npos) throw http::HttpError(400, "Path escapes project root");
  fs::path joined;
  // "/etc/x" splits into "", "etc" and "x" and so becomes the relative "etc/x"; an absolute part
  // would replace `joined`.
  for (const auto& part : str::split(rel, '/'))
    if (!part.empty()) joined /= part;
  // "a/../b" shrinks to "b" before links are followed, while a leading ".." stays for the check
  // below.
  fs::path lexical = joined.lexically_normal();
  auto inside = http::confined_path(root, lexical.empty() ? "." : lexical.string());
  if (!inside) throw http::HttpError(400, "Path escapes project root");
  return *inside;
}

std::string git_diff(const git::Runner& git, const fs::path& root, const std::string& rel,
                     std::chrono::milliseconds limit) {
  // The path's clean filter would run on the working copy's file: name it, then switch it off.
  std::vector<std::string> filter_off;
  git::GitResult attr = git_in(git, root, {}, {"check-attr", "-z", "filter", "--", rel}, limit);
  if (not_started(attr)) return "git executable not available";
  if (attr.ok()) {
    auto fields = str::split(attr.out, '\0');
    // With -z the answer is path, attribute, value, each closed by a NUL, so "filter=cl" puts "cl"
    // in the third field.
    std::string value = fields.size() >= 3 ? fields[2] : "";
    if (!value.empty() && value != "unspecified" && value != "unset" && value != "set") {
      if (!plain_driver_name(value)) return "Unable to produce diff: unsupported filter name in .gitattributes";
      // Empty commands run nothing, and required=false lets git take the content unfiltered
      // instead of failing.
      for (const char* key : {"clean=", "process=", "required=false"})
        filter_off.push_back("filter." + value + "." + key);
    }
  }
  git::GitResult r =
      git_in(git, root, filter_off, {"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--", rel}, limit);
  if (not_started(r)) return "git executable not available";
  if (timed_out(r))
    return "Unable to produce diff: git did not finish within " + std::to_string(limit.count() / 1000) + " seconds";
  // An unchanged file stays an empty text, without a newline.
  if (r.ok()) return r.out.empty() ? r.out : r.out + "\n";
  return r.out.empty() ? r.err : r.out;
}

}  // namespace zom::admin_files
