// Saved server connections: one 0600 state file, secrets sealed with lockwyn, seen through the caller's
// tenant (base/tenant.h), through the context's SavedConnections (Services::connections): its
// deploy-data folder and its keyring.
//
// Connection ids are per organisation: two organisations may each have a connection "c_bob", and an id
// another organisation holds answers exactly like a free one. The file stays the map it always was
// (file key -> record, the record's `org_id` its owner); a record whose id another organisation's
// record already holds as its file key is stored under a fresh internal key and names its id in
// "__connection_id" (never answered: the API view drops "__" members). Files written before that
// load unchanged: a record without "__connection_id" has its file key as its id.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/tenant.h"
#include "http/schema.h"
#include "lockwyn/lockwyn.h"
#include "services/remote/ssh_executor.h"

namespace zom::remote {

namespace connections {

using json = nlohmann::ordered_json;

// Longest connection name a save accepts.
inline constexpr size_t kMaxConnectionNameLength = 255;

// The body of a save: connection id -> connection record with the record's member types (text
// fields, a port from 1 to 65535, secrets as text, number, envelope or null, a name of at most 255
// characters). Members it does not name are kept as sent; no member is required, since a save
// merges each record into the stored one.
http::SchemaPtr connections_body_schema();

// The record without any secret field or "__" member, plus hasPassword and hasPrivateKey.
json sanitize_connection_for_api(const json& record);

struct CredentialsRequest {
  std::string host;
  int port = 22;
  std::string username;
  std::optional<std::string> password;
  std::optional<std::string> private_key;
  std::optional<std::string> connection_id;  // a connection of the tenant build_ssh_credentials is given
};

}  // namespace connections

// The saved connections of one context: the file in its deploy-data folder and the keyring that seals
// and opens their secrets (a read seals what is still plain in the file). The context holds one
// (Services::connections, made from its Host's folders and keyring); code without a context is handed
// its caller's. A small value: copies name the same file and share the key.
class SavedConnections {
 public:
  using json = nlohmann::ordered_json;

  // The connections in <deploy_data>/profiles/deploy-connections.json, sealed with `keyring`.
  SavedConnections(std::filesystem::path deploy_data, lockwyn::Keyring keyring);

  // The deploy-data folder, <deploy-data>/profiles and <deploy-data>/profiles/deploy-connections.json.
  const std::filesystem::path& deploy_data() const { return deploy_data_; }
  std::filesystem::path profiles_dir() const;
  std::filesystem::path file() const;
  // The key source the secrets are sealed and opened with.
  const lockwyn::Keyring& keyring() const { return keyring_; }

  // Writes the whole map (indent 2, mode 0600).
  void save_raw(const json& connections) const;

  // Merges an incoming record into a stored one and seals every secret field; older field
  // names (private_key, sudo_password) are folded into privateKey and sudoPassword.
  json encrypt_record(const json& incoming, const json& existing) const;
  // Seals whatever is still plain in the file; true when it rewrote the file.
  bool migrate_file() const;

  // id -> API view of the connections the tenant sees.
  json load_for_api(const tenant::Tenant& tenant) const;
  // The incoming map is the tenant's complete set: its connections the map leaves out are removed,
  // every other organisation's stay as they are. A record under the empty key is a new connection whose
  // id the client left to the server: it is stored under a new random id ("conn_" and 32 hexadecimal
  // digits), which is returned. Records are stamped with the tenant's owner; a tenant without an
  // organisation changes nothing (401, base/tenant.h).
  std::optional<std::string> save_from_api(const json& incoming, const tenant::Tenant& tenant) const;
  // The stored record (secrets sealed) of the tenant's connection with that id; none when it has none
  // (whether or not another organisation has one).
  std::optional<json> record(const std::string& connection_id, const tenant::Tenant& tenant) const;

  // The opened password, privateKey and sudoPassword, each only when not empty. Never throws:
  // a secret that cannot be opened is left out. For internal use only; no route answers it.
  json decrypt_secrets(const json& record) const;
  // Fills the request's password, private_key and sudo_password that are absent or blank with the
  // record's opened secrets (password, privateKey, sudoPassword).
  void fill_missing_secrets(json& request, const json& record) const;
  // SSHCredentials of a stored record: host, port (a number or numeric text; missing, 0 or unusable:
  // 22), username, and the opened password and private key when it has them.
  SSHCredentials credentials_of(const json& record) const;
  // SSHCredentials for a target; a password or key not given is taken from the tenant's saved
  // connection. Throws std::invalid_argument "Connection not found: <id>" (an id of another
  // organisation alike).
  SSHCredentials build_ssh_credentials(const connections::CredentialsRequest& request,
                                       const tenant::Tenant& tenant) const;

 private:
  std::filesystem::path deploy_data_;
  lockwyn::Keyring keyring_;
};

}  // namespace zom::remote
