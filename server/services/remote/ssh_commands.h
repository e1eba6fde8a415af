// Remote command texts and messages of the SSH layer: pure functions, run by the one executor.
#pragma once

#include <optional>
#include <string>

namespace zom::remote::ssh_commands {

// One shell word: the text in single quotes, each ' written as '\''.
std::string shell_quote(const std::string& value);

// Standard Base64 (with padding) of the bytes of `text`.
std::string base64_encode(const std::string& text);

// The line that runs `command` as root: the command travels Base64-encoded so that its text can
// never change the sudo call itself, and the (empty) prompt keeps the password exchange silent.
std::string sudo_command(const std::string& command);

// The connection probe.
std::string test_connection_command();

// Installs an uploaded temporary file at `dest` as root with `mode` (octal, e.g. 0644) and an
// optional owner ("user" or "user:group"), through a staging file beside `dest` renamed into
// place, so the destination never holds the content under a looser mode; the temporary file is
// removed whatever happens. Throws std::invalid_argument for an owner outside [A-Za-z0-9_.-:].
std::string install_uploaded_file_command(const std::string& tmp, const std::string& dest, unsigned mode,
                                          const std::optional<std::string>& owner,
                                          const std::string& staging_suffix);

// Removes a file (best-effort clean-up).
std::string remove_file_command(const std::string& path);

// The host-key failure text for `host`:`port` (four paragraphs).
std::string host_key_message(const std::string& host, int port);

// The host field of a known_hosts line: "host" for port 22, "[host]:port" otherwise.
std::string known_hosts_name(const std::string& host, int port);

// One unhashed known_hosts line, ended by a line feed.
std::string known_hosts_line(const std::string& host, int port, const std::string& key_type,
                             const std::string& key_base64);

// The private-key failure text.
extern const char* const kPrivateKeyMessage;

}  // namespace zom::remote::ssh_commands
