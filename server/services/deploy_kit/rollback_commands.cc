/*
 * Builds, as command objects, the shell steps that list, check and restore the code archives of
 * one application, and holds the rules for naming those archives. Nothing here contacts a server:
 * a caller renders and runs what is returned. A restore empties the live folders before it
 * unpacks, so the existence and archive checks belong ahead of it. snapshot_stem writes the name
 * format that snapshot_held_version reads back, so the two must change together.
 */
#include "services/deploy_kit/rollback_commands.h"

#include <regex>

#include "base/strings.h"
#include "services/deploy_kit/steps.h"
#include "services/remote/commands/deploy_history.h"
#include "services/remote/commands/files.h"
#include "services/remote/commands/units.h"

namespace zom::deploy_kit {

namespace {

using remote::Command;
using remote::Word;

constexpr std::string_view kPrefix = "tessaryn-code-";
constexpr std::string_view kSuffix = ".tar.gz";

}  // namespace

std::string snapshot_folder(const std::string& root) { return normalize_remote_path(root) + "/.tessaryn-rollbacks"; }

std::string snapshot_stem(const std::string& root, const std::string& stamp,
                          const std::optional<std::string>& version) {
  // A version that fails is_version_text is dropped, not rejected, so the caller still gets a
  // usable path.
  std::string held = version && is_version_text(*version) ? "v" + *version + "-" : "";
  return snapshot_folder(root) + "/" + std::string(kPrefix) + held + stamp;
}

std::optional<std::string> snapshot_held_version(const std::string& name) {
  // The version may itself contain "-" and digits, so the greedy group backs off until a whole
  // stamp fits behind it. The optional counter after the stamp never becomes part of the version.
  static const std::regex kHeld(R"(tessaryn-code-v([A-Za-z0-9.+_-]{1,64})-\d{8}T\d{6}Z(-\d+)?\.tar\.gz)");
  std::smatch m;
  if (!std::regex_match(name, m, kHeld)) return std::nullopt;
  return m[1].str();
}

bool is_snapshot_name(const std::string& name) {
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  if (!str::starts_with(name, kPrefix) || !str::ends_with(name, kSuffix)) return false;
  for (char c : name) {
    // The cast keeps bytes from 0x80 up, as in UTF-8 names, from turning negative where char is
    // signed and passing for control characters.
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Command list_snapshots_command(const std::string& root) {
  return remote::commands::list_code_archives(snapshot_folder(root));
}

Command snapshot_exists_command(const std::string& snapshot) { return Command{"test", "-f", Word::path(snapshot)}; }

Command check_snapshot_command(const std::string& snapshot, const RemoteLayout& layout) {
  return check_archive_command(snapshot, "/", {layout.web, layout.zom_dir}, true);
}

Command restore_snapshot_command(const std::string& snapshot, const RemoteLayout& layout) {
  Command steps{"set", "-e"};
  // Each pass wraps the steps so far, which gives the order set -e, web, zom_dir, tar. The -d test
  // skips a missing folder, where a failing find would end the run.
  for (const std::string& folder : {layout.web, layout.zom_dir}) {
    steps = remote::sequence(
        {steps, remote::if_then(remote::bracket({"-d", Word::path(folder)}), remote::commands::empty_folder(folder))});
  }
  return remote::sequence({steps, Command{"tar", "-xzf", Word::path(snapshot), "-C", "/"}});
}

Command unit_installed_command(const std::string& service) {
  return Command{"systemctl", "cat", Word(service), ">/dev/null", "2>&1"};
}

Command service_active_command(const std::string& service) {
  return Command{"systemctl", "is-active", "--quiet", Word(service)};
}

Command snapshot_version_command(const RemoteLayout& layout) {
  return remote::or_true(Command{"head", "-n", "1", "--", Word::path(layout.web + "/VERSION"), "2>/dev/null"});
}

Command write_version_command(const std::string& root, const std::string& version) {
  return Command{"printf", "'%s\\n'", Word(version), ">", Word::path(normalize_remote_path(root) + "/VERSION")};
}

bool is_version_text(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  for (char c : version) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
              c == '+' || c == '_';
    if (!ok) return false;
  }
  return true;
}

Command service_command(const std::string& verb, const std::string& service) {
  // Success here does not show that the unit changed state; service_active_command tells that.
  return remote::commands::unit_action_ignoring_failure(verb, service);
}

}  // namespace zom::deploy_kit
