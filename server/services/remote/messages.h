// Texts of the SSH layer shown to people: they explain a failure, they are never run.
#pragma once

#include <string>

namespace zom::remote::messages {

// The host-key failure text for `host`:`port` (four paragraphs).
std::string host_key_message(const std::string& host, int port);
// Whether a failure text is (or holds) the host-key refusal above: routes answer it as the caller's
// to fix (409 with the text), not as a server fault.
bool is_host_key_refusal(const std::string& text);
// The status a route answers a failed remote read or write with: 409 for the host-key refusal, else
// `otherwise`.
int failure_status(const std::string& text, int otherwise);

// The private-key failure text.
extern const char* const kPrivateKeyMessage;

// A sudo that asked for its password again after the one it was given.
std::string sudo_password_refused(const std::string& user, const std::string& host);

// The target refused the login: names the target and where its credentials are fixed.
std::string login_refused(const std::string& user, const std::string& host, int port);

}  // namespace zom::remote::messages
