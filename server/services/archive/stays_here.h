// What of an installation or a project folder never leaves this machine: the one rule of every
// producer that copies a tree elsewhere (the remote install's archive, the self-update snapshot, team
// source snapshots, the image build context of the server edition).
//
//   if (archive::stays_here("server/.env", false)) ...          // true
//   archive::StaysHere rule = archive::StaysHere::below(root, {s.paths.data, s.paths.logs});
//   rule.leaves_out("app/server/data/tessaryn.db", false);       // true
//
// A path is "/"-separated and relative to the tree's root, in either form: a checkout's own
// ("server/data/x") or the archive's and an installed server edition's ("app/server/data/x").
// Left out:
//   - a component `.git`, `node_modules`, `.venv`, `__pycache__`, `.DS_Store`, `.tessaryn-rollback`,
//     `deploy_data` (exact case);
//   - a base name, compared in lower case: `.env` and `.env.*` except `.env.example`; a key or
//     certificate (`*.pem`, `*.key`, `*.p12`, `*.pfx`, an SSH key `id_<kind>` with no suffix or `.pub`);
//     a database (`*.db`, `*.db-journal`, `*.db-wal`, `*.db-shm`, `*.sqlite*`); `*.pyc`;
//   - the backend's data, logs and state (`server/data`, `server/logs`, `server/zom/data`,
//     `server/zom/logs`, `server/zom/storage`, `server/zom/backups`, `server/zom/plugins/deploy_data`,
//     `server/zom/tessaryn_settings.json`), and with `StaysHere::below` the configured data, deploy-data
//     and log folders wherever they lie inside the tree.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace zom::archive {

// The fixed part of the rule (no configured folders).
bool stays_here(const std::string& relative, bool is_folder);

class StaysHere {
 public:
  StaysHere() = default;
  // The rule for the tree at `root`, with every folder of `private_folders` that lies inside it (links
  // resolved where they exist) left out as well; folders outside the tree change nothing.
  static StaysHere below(const std::filesystem::path& root, const std::vector<std::filesystem::path>& private_folders);

  bool leaves_out(const std::string& relative, bool is_folder) const;
  // The configured folders inside the tree, relative to it ("var/data").
  const std::vector<std::string>& private_paths() const { return private_paths_; }

 private:
  std::vector<std::string> private_paths_;
};

// The fixed rule as patterns of a `.dockerignore` file at the root of a build context whose members
// are `app/…` (and whatever else the context holds): one pattern a line, `!` for the one exception.
std::string dockerignore_text();

// The fixed rule as rsync `--exclude` patterns for a mirror of a tree in checkout form (names, the
// lower-case base names as character classes, the anchored data folders).
std::vector<std::string> rsync_patterns();

}  // namespace zom::archive
