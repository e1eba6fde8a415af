// The team source flow's file work: a received snapshot mirrored into a working copy and committed,
// and a server's snapshot copied over a local folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "services/git/git.h"

namespace zom::deploy {

struct TreeCopyOptions {
  // Remove what the source lacks (a mirror); .git and every path the snapshot rules leave out are
  // neither copied nor removed.
  bool remove_missing = false;
};

struct TreeCopyStats {
  std::size_t files = 0;
  std::size_t removed = 0;
  std::vector<std::string> skipped;  // relative paths left alone (a link of the destination in the way)
};

// Copies `src` (an extracted snapshot) over `dst` with modes and times; links are made as links. Nothing
// is ever written through a link of `dst`: in a mirror such a link is replaced, else its subtree is
// skipped. Throws std::runtime_error when a file cannot be written.
TreeCopyStats copy_tree(const std::filesystem::path& src, const std::filesystem::path& dst,
                        const TreeCopyOptions& options = {});

// The current UTC time in a strftime format ("%Y%m%dT%H%M%SZ").
std::string utc_stamp(const char* format);

// Git pathspecs (":(exclude,…)…") for every path the snapshot rules leave out.
std::vector<std::string> snapshot_pathspec_exclusions();

struct ReceiveResult {
  bool ok = false;
  std::string commit;  // short id of HEAD after the push
  std::string error;   // git's text of the failing step
};

// In the working copy `folder`: check out `branch` (made when missing), mirror `snapshot_root` into it,
// commit every change as Tessaryn where the repository has no identity (nothing staged: no commit),
// push HEAD to origin (ssh with the `known_hosts` file of the context's SSH settings) and read the
// short id of HEAD; all within `budget`.
ReceiveResult commit_received_snapshot(const git::Runner& git, const std::filesystem::path& folder,
                                       const std::filesystem::path& snapshot_root, const std::string& branch,
                                       const std::string& message, const std::string& bot_email,
                                       const std::filesystem::path& known_hosts,
                                       std::chrono::milliseconds budget = std::chrono::seconds(120));

}  // namespace zom::deploy
