// SSH credentials of a deploy route's request, and the secrets to redact from what the server prints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/tenant.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// What a route took from its request: the SSH login (a port of 0 counting as 22, a blank connection id
// as none) with either credentials or a saved connection.
struct CredentialFields : remote::connections::CredentialsRequest {
  // Whose saved connection `connection_id` names (base/tenant.h); none: no saved connection may be named.
  std::optional<tenant::Tenant> tenant;
};

// Credentials for the target; a password or key given in the request wins over the saved
// connection's. An unknown connection, or one of another organisation, is a 400 "Connection not found: <id>".
remote::SSHCredentials ssh_credentials_from_request(const remote::SavedConnections& connections,
                                                    const CredentialFields& fields);

// A job that names a saved connection its caller's organisation does not have starts nothing: 400
// "Connection not found: <id>" before the start (the job would fail on it), for another organisation's
// connection exactly as for an unknown one, so neither takes a target lock or makes a job. The whole
// instance keeps its answer (its job reports the unknown connection); none or blank: nothing.
void refuse_unseen_connection(const remote::SavedConnections& connections,
                              const std::optional<std::string>& connection_id, const tenant::Tenant& tenant);

// The texts to redact from command output of this target: the given password (else the saved
// connection's, else the credentials'), the private key likewise, the deploy's environment values
// and the sign-in secret it sets.
std::vector<std::string> secrets_from_ssh(const remote::SavedConnections& connections,
                                          const remote::SSHCredentials& creds, const CredentialFields& fields,
                                          const json& env_vars = json::object(),
                                          const std::optional<std::string>& set_auth_secret = std::nullopt);

// Command output made safe to show: generic redaction plus the known secrets.
std::string sanitize_output_text(const std::optional<std::string>& text, const std::vector<std::string>& known_secrets);

}  // namespace zom::deploy
