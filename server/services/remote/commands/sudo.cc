/*
 * Builds the commands that let root install a file which the login user first uploads under a
 * random name in /tmp.
 */
#include "services/remote/commands/sudo.h"

#include "base/encoding.h"
#include "services/remote/commands/files.h"

namespace zom::remote::commands {

SudoInstall sudo_install(const std::string& dest, std::optional<unsigned> mode, const std::optional<std::string>& owner,
                         const std::string& upload_token, const std::string& staging_token) {
  std::string tmp = "/tmp/.zom_put_" + upload_token;
  return SudoInstall{tmp, install_uploaded_file(tmp, dest, mode.value_or(0644), owner, ".zom_put_" + staging_token),
                     remove_file(tmp)};
}

SudoInstall sudo_install(const std::string& dest, std::optional<unsigned> mode,
                         const std::optional<std::string>& owner) {
  // 16 random bytes give 32 hexadecimal digits. The two calls keep the tokens independent, so the
  // upload's name does not reveal the staging name.
  auto token = [] { return auth::hex_encode(auth::random_bytes(16)); };
  return sudo_install(dest, mode, owner, token(), token());
}

}  // namespace zom::remote::commands
