#include "services/deploy_kit/rollback_commands.h"

#include "base/strings.h"
#include "services/deploy_kit/steps.h"
#include "services/remote/commands/deploy_history.h"

namespace zom::deploy_kit {

namespace {

using remote::Command;

std::string q(const std::string& value) { return remote::shell_quote(value); }

constexpr std::string_view kPrefix = "tessaryn-code-";
constexpr std::string_view kSuffix = ".tar.gz";

}  // namespace

std::string snapshot_folder(const std::string& root) { return normalize_remote_path(root) + "/.tessaryn-rollbacks"; }

bool is_snapshot_name(const std::string& name) {
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  if (!str::starts_with(name, kPrefix) || !str::ends_with(name, kSuffix)) return false;
  for (char c : name) {
    if (c == '/' || static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

Command list_snapshots_command(const std::string& root) {
  return remote::commands::list_code_archives(snapshot_folder(root));
}

Command snapshot_exists_command(const std::string& snapshot) { return Command::script("test -f " + q(snapshot)); }

Command check_snapshot_command(const std::string& snapshot, const RemoteLayout& layout) {
  return check_archive_command(snapshot, "/", {layout.web, layout.zom_dir}, true);
}

Command restore_snapshot_command(const std::string& snapshot, const RemoteLayout& layout) {
  std::string s = "set -e; ";
  for (const std::string& folder : {layout.web, layout.zom_dir}) {
    s += "if [ -d " + q(folder) + " ]; then find " + q(folder) + " -mindepth 1 -maxdepth 1 -exec rm -rf -- {} +; fi; ";
  }
  s += "tar -xzf " + q(snapshot) + " -C /";
  return Command::script(s);
}

Command service_command(const std::string& verb, const std::string& service) {
  return Command::script("systemctl " + verb + " " + q(service) + " 2>/dev/null || true");
}

}  // namespace zom::deploy_kit
