// Texts of the SSH layer shown to people: they explain a failure, they are never run.
#pragma once

#include <string>

namespace zom::remote::messages {

// The host-key failure text for `host`:`port` (four paragraphs).
std::string host_key_message(const std::string& host, int port);

// The private-key failure text.
extern const char* const kPrivateKeyMessage;

}  // namespace zom::remote::messages
