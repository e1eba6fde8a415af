// The sudo fallback for writing a file the login user may not write.
#pragma once

#include <optional>
#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// The content goes to a private temporary file (created 0600 by the login user over SFTP), which
// `install` puts in place as root; `clean_up` removes the temporary file when the install failed.
struct SudoInstall {
  std::string upload_path;  // /tmp/.zom_put_<upload token>
  Command install;          // run with sudo, once: it removes the temporary file whatever happens
  Command clean_up;         // run as the login user
};

// `mode` defaults to 0644; the staging file beside `dest` ends in ".zom_put_<staging token>".
// Throws std::invalid_argument for an invalid owner (see install_uploaded_file).
SudoInstall sudo_install(const std::string& dest, std::optional<unsigned> mode, const std::optional<std::string>& owner,
                         const std::string& upload_token, const std::string& staging_token);

// The same with fresh random tokens (32 hexadecimal digits each).
SudoInstall sudo_install(const std::string& dest, std::optional<unsigned> mode,
                         const std::optional<std::string>& owner);

}  // namespace zom::remote::commands
