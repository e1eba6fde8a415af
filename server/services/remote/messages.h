// Texts of the SSH layer shown to people: they explain a failure, they are never run.
#pragma once

#include <string>

namespace zom::remote::messages {

// The host-key failure text for `host`:`port` (four paragraphs).
std::string host_key_message(const std::string& host, int port);

// The private-key failure text.
extern const char* const kPrivateKeyMessage;

// A sudo that asked for its password again after the one it was given.
std::string sudo_password_refused(const std::string& user, const std::string& host);

// The target refused the login: names the target and where its credentials are fixed.
std::string login_refused(const std::string& user, const std::string& host, int port);

}  // namespace zom::remote::messages
