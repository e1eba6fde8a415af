// Saved server connections: one 0600 state file, secrets sealed with lockwyn, scoped by organisation.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "http/schema.h"
#include "services/remote/ssh_executor.h"

namespace zom::remote::connections {

using json = nlohmann::ordered_json;
using OrgId = std::optional<std::string>;  // none: unscoped (local mode)

// A scoped save that names another organisation's connection: told as a taken id, nothing more.
class PermissionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// <deploy-data>/profiles and <deploy-data>/profiles/deploy-connections.json.
std::filesystem::path profiles_dir();
std::filesystem::path connections_file();

// Longest connection name a save accepts.
inline constexpr size_t kMaxConnectionNameLength = 255;

// The body of a save: connection id -> connection record with the record's member types (text
// fields, a port from 1 to 65535, secrets as text, number, envelope or null, a name of at most 255
// characters). Members it does not name are kept as sent; no member is required, since a save
// merges each record into the stored one.
http::SchemaPtr connections_body_schema();

// Writes the whole map (indent 2, mode 0600).
void save_connections_raw(const json& connections);

// Merges an incoming record into a stored one and seals every secret field; older field
// names (private_key, sudo_password) are folded into privateKey and sudoPassword.
json encrypt_connection_record(const json& incoming, const json& existing);
// Seals whatever is still plain in the file; true when it rewrote the file.
bool migrate_connections_file();

// The record without any secret field or "__" member, plus hasPassword and hasPrivateKey.
json sanitize_connection_for_api(const json& record);

// id -> API view; scoped to the organisation when one is given.
json load_connections_for_api(const OrgId& org_id = std::nullopt);
// The incoming map is the caller's complete set. A record under the empty key is a new connection
// whose id the client left to the server: it is stored under a new random id ("conn_" and 32
// hexadecimal digits), which is returned. Throws PermissionError "Connection id <id> is already
// taken." (nothing written).
std::optional<std::string> save_connections_from_api(const json& incoming, const OrgId& org_id = std::nullopt);
// The stored record (secrets sealed); none when missing or owned by another organisation.
std::optional<json> get_connection_record(const std::string& connection_id, const OrgId& org_id = std::nullopt);

// The opened password, privateKey and sudoPassword, each only when not empty. Never throws:
// a secret that cannot be opened is left out. For internal use only; no route answers it.
json decrypt_connection_secrets(const json& record);

// Fills the request's password, private_key and sudo_password that are absent or blank with the
// record's opened secrets (password, privateKey, sudoPassword).
void fill_missing_secrets(json& request, const json& record);

// SSHCredentials of a stored record: host, port (a number or numeric text; missing, 0 or unusable: 22),
// username, and the opened password and private key when it has them.
SSHCredentials credentials_of_record(const json& record);

struct CredentialsRequest {
  std::string host;
  int port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> connection_id;
  OrgId org_id;
};

// SSHCredentials for a target; a password or key not given is taken from the saved connection.
// Throws std::invalid_argument "Connection not found: <id>".
SSHCredentials build_ssh_credentials(const CredentialsRequest& request);

}  // namespace zom::remote::connections
