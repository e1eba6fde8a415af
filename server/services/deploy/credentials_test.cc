// SSH credentials of a deploy request and the secrets to redact, against saved connections.
#include "services/deploy/credentials.h"

#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>

#include <algorithm>

#include "base/tenant_testing.h"
#include "http/http_error.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

const tenant::Tenant kOrgA = tenant::TenantTesting::organisation("org-a");

// Each test gets its own temporary directory and store, holding one connection for each of two
// organisations. Only conn_a has a username; conn_b is there to be asked for by the wrong
// organisation.
class DeployCredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    connections_.save_from_api(
        json{{"conn_a", {{"host", "10.0.0.1"}, {"username", "saved"}, {"password", "saved-pass"}}}},
        tenant::TenantTesting::organisation("org-a"));
    connections_.save_from_api(json{{"conn_b", {{"host", "10.0.0.2"}, {"password", "b-pass"}}}},
                               tenant::TenantTesting::organisation("org-b"));
  }
  testing_support::TempDir tmp_;
  // Must stay below tmp_: members are initialised in declaration order and destroyed in reverse,
  // so the directory exists before the store is built on it and outlives it.
  const remote::SavedConnections connections_{
      tmp_ / "deploy_data", lockwyn::Keyring::with_key("q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc=")};
};

// Runs each request through the credential builder and compares port and password. For example, "
// conn_a " is trimmed to conn_a, the request has no password, and so saved-pass is expected with
// port 22.
TEST_F(DeployCredentialsTest, PortsConnectionIdsAndWhichPasswordWins) {
  // In the rows, the inner braces fill the inherited request fields and the value after them is
  // the tenant. Rows that leave it out have no tenant, which works only because their connection
  // id is absent or blank.
  struct Case {
    const char* what;
    CredentialFields fields;
    int port;
    std::optional<std::string> password;
  } cases[] = {
      {"no port", {{.host = "h", .username = "u"}}, 22, std::nullopt},
      {"port 0", {{.host = "h", .port = 0, .username = "u"}}, 22, std::nullopt},
      {"port kept", {{.host = "h", .port = 2200, .username = "u"}}, 2200, std::nullopt},
      {"saved password", {{.host = "h", .connection_id = "  conn_a "}, kOrgA}, 22, "saved-pass"},
      {"empty connection id is none", {{.host = "h", .password = "p1", .connection_id = "   "}}, 22, "p1"},
      {"request password wins", {{.host = "h", .password = " given ", .connection_id = "conn_a"}, kOrgA}, 22, "given"},
      {"blank password falls back",
       {{.host = "h", .password = "  ", .connection_id = "conn_a"}, kOrgA},
       22,
       "saved-pass"},
      {"the whole instance", {{.host = "h", .connection_id = "conn_a"}, tenant::Tenant::local()}, 22, "saved-pass"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    remote::SSHCredentials creds = ssh_credentials_from_request(connections_, c.fields);
    EXPECT_EQ(creds.port, c.port);
    EXPECT_EQ(creds.password, c.password);
    EXPECT_EQ(creds.host, "h") << "the request names the target";
  }
}

// The expected detail holds the trimmed id, so " nope " is reported as nope. An existing
// connection of another organisation has to read just like one that does not exist.
TEST_F(DeployCredentialsTest, UnknownOrForeignConnectionIs400WithItsId) {
  struct Case {
    std::string id;
    std::optional<tenant::Tenant> tenant;
    std::string detail;
  } cases[] = {
      {"nope", tenant::Tenant::local(), "Connection not found: nope"},
      {" nope ", kOrgA, "Connection not found: nope"},
      {"conn_b", kOrgA, "Connection not found: conn_b"},
      {"conn_a", tenant::TenantTesting::nobody(), "Connection not found: conn_a"},
      {"conn_a", std::nullopt, "Connection not found: conn_a"},  // no tenant names no saved connection
  };
  for (const auto& c : cases) {
    try {
      ssh_credentials_from_request(connections_, {{.host = "h", .connection_id = c.id}, c.tenant});
      // Reached only if the call returns. An exception other than HttpError is not caught here and
      // fails the test by itself.
      ADD_FAILURE() << c.id << " was accepted";
    } catch (const http::HttpError& e) {
      EXPECT_EQ(e.status(), 400);
      EXPECT_EQ(e.detail(), c.detail);
    }
  }
}

// Follows the order a deploy uses: build the credentials, collect the secrets, then redact the
// output with them.
TEST_F(DeployCredentialsTest, SecretsCoverTheSavedPasswordAndAreRedacted) {
  CredentialFields f{{.host = "h", .connection_id = "conn_a"}, kOrgA};
  auto creds = ssh_credentials_from_request(connections_, f);
  auto secrets = secrets_from_ssh(connections_, creds, f, json{{"API_TOKEN", "tok-123456"}});
  // The saved password can arrive by two routes, from the decrypted record or from creds, which
  // already carries it.
  EXPECT_NE(std::find(secrets.begin(), secrets.end(), "saved-pass"), secrets.end());
  std::string out = sanitize_output_text("login saved-pass ok, tok-123456", secrets);
  EXPECT_EQ(out.find("saved-pass"), std::string::npos) << out;
  EXPECT_EQ(out.find("tok-123456"), std::string::npos) << out;
  // Absent output becomes an empty string, even with secrets to look for.
  EXPECT_EQ(sanitize_output_text(std::nullopt, secrets), "");
  // Another organisation's connection adds nothing: only the given values count.
  CredentialFields foreign{{.host = "h", .connection_id = "conn_b"}, kOrgA};
  // Has no password of its own, so b-pass could reach the list only through the saved record,
  // which belongs to org-b while the request is made for org-a.
  remote::SSHCredentials bare{.host = "h"};
  auto none = secrets_from_ssh(connections_, bare, foreign);
  EXPECT_EQ(std::find(none.begin(), none.end(), "b-pass"), none.end());
}

}  // namespace
}  // namespace zom::deploy
