// The server Git working copy of a git-source project: checking its path, making it usable by the
// deployment user, and committing a new version into it.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "services/git/git.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

// A working-copy path that is refused before anything runs on the server.
class CheckoutPathError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The working-copy path trimmed and without trailing "/". Throws CheckoutPathError for a path that is
// not absolute, has an empty, "." or ".." segment, names a shared parent (/srv, /opt/projects, ...) or
// lies in a system folder (/etc, /usr, /bin, /sbin, /lib*, /boot, /dev, /proc, /sys, /run, /root).
std::string normalize_checkout_path(const std::string& folder);

// Makes the working copy usable by the login user: it must be a real folder (not a symbolic link, and
// not resolving into a system folder); when another uid owns it, the tree is given to the login user
// with sudo (only a folder holding .git); the path is listed once in the user's global safe.directory.
// Answers the normalised path. Throws CheckoutPathError for a refused path, std::runtime_error for the rest.
std::string prepare_remote_git_checkout(remote::Session& session, const std::string& folder);

// Prepares the working copy, writes VERSION and a CHANGELOG.md entry there, commits both as "Tessaryn"
// with "Bump application version" and pushes. Throws std::runtime_error
// "Could not commit/push Git Source version <version>: <git's output>".
void commit_git_source_version(remote::Session& session, const std::string& folder, const std::string& version,
                               const std::optional<std::string>& user, const std::optional<std::string>& note,
                               const std::string& bot_email = git::kDefaultBotEmail);

}  // namespace zom::deploy
