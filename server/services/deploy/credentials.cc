/*
 * Resolves the SSH login of a deploy request and gathers the secret texts to strip from the
 * command output it produces. The connection id, and the password and key collected for redaction,
 * are trimmed first, with a blank one counting as absent. Credentials are built first, and the
 * result is then passed to the secret collection as the last source for a password or key. The
 * collected list is what the output redaction takes. Nothing is kept between calls: saved
 * connections are read through the object the caller passes in.
 */
#include "services/deploy/credentials.h"

#include <stdexcept>

#include "base/strings.h"
#include "http/http_error.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy {

namespace {

std::optional<std::string> given(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = str::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

std::optional<std::string> connection_of(const CredentialFields& f) { return given(f.connection_id); }

}  // namespace

remote::SSHCredentials ssh_credentials_from_request(const remote::SavedConnections& connections,
                                                    const CredentialFields& fields) {
  // This copies only the base part of the fields, so the tenant is left behind and has to be
  // passed separately below.
  remote::connections::CredentialsRequest request = fields;
  if (request.port == 0) request.port = 22;
  request.connection_id = connection_of(fields);
  try {
    // Thrown inside the try so that a missing tenant gets the same 400 as an invalid argument from
    // the lookup.
    if (request.connection_id && !fields.tenant) throw std::invalid_argument("no tenant");
    // Without a connection id no saved connection is read, so the tenant is not consulted.
    return connections.build_ssh_credentials(request, fields.tenant ? *fields.tenant : tenant::Tenant::local());
  } catch (const std::invalid_argument&) {
    throw http::HttpError(400, "Connection not found: " + request.connection_id.value_or(""));
  }
}

void refuse_unseen_connection(const remote::SavedConnections& connections,
                              const std::optional<std::string>& connection_id, const tenant::Tenant& tenant) {
  if (tenant.whole_instance()) return;
  std::optional<std::string> id = given(connection_id);
  if (id && !connections.record(*id, tenant)) throw http::HttpError(400, "Connection not found: " + *id);
}

std::vector<std::string> secrets_from_ssh(const remote::SavedConnections& connections,
                                          const remote::SSHCredentials& creds, const CredentialFields& fields,
                                          const json& env_vars, const std::optional<std::string>& set_auth_secret) {
  std::optional<std::string> password = given(fields.password);
  std::optional<std::string> key = given(fields.private_key);
  // With both password and key in the request, the saved record is neither read nor decrypted.
  // With only one of them, the record fills just the other.
  if (auto id = connection_of(fields); id && fields.tenant && (!password || !key)) {
    // An unknown connection adds nothing: the credentials' own values still apply below.
    try {
      if (auto record = connections.record(*id, *fields.tenant); record && !record->empty()) {
        json saved = connections.decrypt_secrets(*record);
        if (!password && saved.contains("password") && saved["password"].is_string())
          password = given(saved["password"].get<std::string>());
        if (!key && saved.contains("privateKey") && saved["privateKey"].is_string())
          key = given(saved["privateKey"].get<std::string>());
      }
    } catch (const std::exception&) {
    }
  }
  // Reached with no value when neither the request nor the saved record had one. The credentials'
  // values are taken as they are, without trimming.
  if (!password) password = creds.password;
  if (!key) key = creds.private_key;
  remote::DeploySecretSources sources;
  // Null, an array or a scalar becomes an empty object, so the collector always receives an
  // object.
  sources.env_vars = env_vars.is_object() ? env_vars : json::object();
  sources.set_auth_secret = set_auth_secret;
  sources.ssh_password = password;
  sources.ssh_private_key = key;
  return remote::collect_deploy_secrets(sources);
}

std::string sanitize_output_text(const std::optional<std::string>& text,
                                 const std::vector<std::string>& known_secrets) {
  return remote::redact_deploy_output(text.value_or(""), known_secrets);
}

}  // namespace zom::deploy
