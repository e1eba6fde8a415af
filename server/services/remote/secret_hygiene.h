// Deploy secret hygiene: the env-file line codec, output redaction and the secret-storage audit.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zom::remote {

using json = nlohmann::ordered_json;

// KEY="value" with every \, ", $ and ` of the value escaped by a backslash (read alike by systemd's
// EnvironmentFile= and a shell). Throws std::invalid_argument
// "Invalid environment variable name: K" (K the trimmed key) for a key outside [A-Za-z_][A-Za-z0-9_]*.
std::string format_env_assignment(const std::string& key, const std::string& value);

// (key, value) of one env-file line; nothing for blank lines, comments and anything else.
std::optional<std::pair<std::string, std::string>> parse_env_assignment_line(const std::string& line);

struct DeploySecretSources {
  json env_vars = json::object();  // name -> value
  std::optional<std::string> set_auth_secret;
  std::optional<std::string> ssh_password;
  std::optional<std::string> ssh_private_key;
};

// The known secrets of one deploy: no empty text, no duplicate, longest first.
std::vector<std::string> collect_deploy_secrets(const DeploySecretSources& sources);

// Every occurrence of each non-empty secret replaced by the redaction mark, in the order given.
std::string replace_known_secrets(std::string text, const std::vector<std::string>& secrets);

// The known secrets (each whole), then mask_sensitive_str and database-address redaction.
std::string redact_deploy_log_line(const std::string& line, const std::vector<std::string>& secrets = {});

// The same line by line; lines are joined with line feeds (no final line break is kept).
std::string redact_deploy_output(const std::string& text, const std::vector<std::string>& secrets = {});

// Set the mode when the path exists; a refused change is logged at debug level and ignored.
void harden_file_permissions(const std::filesystem::path& path, unsigned mode = 0600);
void harden_directory_permissions(const std::filesystem::path& path, unsigned mode = 0700);

class SavedConnections;

// Start-up audit of the deploy-data folder of the context's saved connections (s.connections): it and
// its profiles folder 0700 (created when missing), the envelope key file, the saved connections and
// the project registry 0600 when they exist. Throws when a folder cannot be created.
void audit_tessaryn_secret_storage(const SavedConnections& connections);

}  // namespace zom::remote
