// The one table of what a checkout may send elsewhere, shared by the tests of every producer of a copy
// (the remote install's archive, team source snapshots, the self-update snapshot).
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/testing.h"

namespace zom::archive::testing_cases {

// A known secret value: it must appear in no copy.
inline constexpr const char* kKnownSecret = "tessaryn-known-secret-5f1c";
inline constexpr const char* kSecretLine = "X=tessaryn-known-secret-5f1c\n";

struct LeaveCase {
  const char* path;  // below the checkout
  bool stays;        // true: in no copy
};

inline const std::vector<LeaveCase>& checkout_cases() {
  static const std::vector<LeaveCase> cases = {
      // settings and secrets
      {"server/.env", true},
      {".env", true},
      {"shell/ui/.env.production", true},
      {"server/.ENV.local", true},
      {"deploy.pem", true},
      {"certs/server.key", true},
      {"certs/client.p12", true},
      {"keys/id_ed25519", true},
      {"keys/id_rsa.pub", true},
      // the backend's data, logs and databases, and the configured data folder inside the tree
      {"server/data/tessaryn.db", true},
      {"server/data/auth_secret.key", true},
      {"server/data/connections.json", true},
      {"server/logs/zomwell.log", true},
      {"server/database.db", true},
      {"server/zom/data/x.json", true},
      {"server/zom/storage/u/1.png", true},
      {"tools/cache.sqlite3", true},
      {"tools/cache.sqlite-wal", true},
      {"tools/app.db-shm", true},
      {"var/tessaryn-data/profiles.json", true},
      {"plugins/deploy_data/mcp_projects.json", true},
      // version control and dependencies
      {".git/HEAD", true},
      {"shell/ui/node_modules/x/index.js", true},
      {"server/zom/__pycache__/m.pyc", true},
      // the product's code
      {"server/app/main.cc", false},
      {"server/features/workspace/id_mapping.cc", false},
      {".env.example", false},
      {"shell/ui/src/environment.ts", false},
      {"server/zom/schema.db.txt", false},
      {"server/datasets/a.csv", false},
      {"docs/keys.md", false},
  };
  return cases;
}

// The configured data folder the table puts inside the checkout (TESSARYN_DATA_DIR).
inline std::filesystem::path configured_data_dir(const std::filesystem::path& checkout) {
  return checkout / "var/tessaryn-data";
}

// A checkout holding every file of the table (each with the known secret when it stays), the marker
// and install/.
inline void write_checkout(const std::filesystem::path& root) {
  testing_support::write_file(root / "install/install.sh", "#!/bin/bash\n");
  testing_support::write_file(root / "install/Dockerfile.backend", "FROM debian:12\nCOPY app/ /src/\n");
  testing_support::write_file(root / "VERSION", "3.4.5\n");
  for (const auto& c : checkout_cases()) testing_support::write_file(root / c.path, c.stays ? kSecretLine : "code\n");
}

// The cases the member list gets wrong: "<path>: copied" or "<path>: missing". `prefix` is what the
// copy puts before a checkout path ("app/", "./").
inline std::vector<std::string> wrong_members(const std::vector<std::string>& members, const std::string& prefix) {
  std::vector<std::string> wrong;
  for (const auto& c : checkout_cases()) {
    bool present = std::find(members.begin(), members.end(), prefix + c.path) != members.end();
    if (present && c.stays) wrong.push_back(std::string(c.path) + ": copied");
    if (!present && !c.stays) wrong.push_back(std::string(c.path) + ": missing");
  }
  return wrong;
}

// The members of a gzip tar archive, one per line of `tar -tz`, folder entries dropped.
inline std::vector<std::string> tar_members(const std::filesystem::path& archive) {
  auto r = testing_support::run_shell("tar -tzf '" + archive.string() + "'");
  std::vector<std::string> out;
  std::string line;
  for (char ch : r.out) {
    if (ch != '\n') {
      line += ch;
      continue;
    }
    if (!line.empty() && line.back() != '/') out.push_back(line);
    line.clear();
  }
  return out;
}

// Whether any member's content holds the known secret.
inline bool archive_holds_secret(const std::filesystem::path& archive) {
  auto r = testing_support::run_shell("tar -xzOf '" + archive.string() + "' | grep -c " + kKnownSecret);
  return r.out.find_first_not_of("0\n") != std::string::npos;
}

}  // namespace zom::archive::testing_cases
