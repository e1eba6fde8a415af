// Commands of a self-hosted Git source on a server: provisioning the bare repository and its working
// copy, pulling the working copy, and putting an uploaded snapshot into it (commit, push).
#pragma once

#include <string>
#include <vector>

#include "services/remote/command.h"

namespace zom::remote::commands {

// The user name of snapshot commits in a repository without an identity of its own.
inline constexpr const char* kSnapshotBotName = "Tessaryn Bot";

// Lists `folder` once in the user's global safe.directory (nothing when it is listed already).
Command trust_git_folder(const std::string& folder);

struct GitSourceLayout {
  std::string git_root;     // parent of the bare repositories ("/srv/git")
  std::string deploy_root;  // parent of the working copies ("/opt/projects")
  std::string bare;         // "<git_root>/<repo>.git"
  std::string work;         // "<deploy_root>/<slug>"
};

// Provisioning a Git source takes two steps: the folders (as root: through sudo for any other login
// user), then the repositories as the login user, whose own git must accept them.
//
// The folders, as root, stopping at the first failure that is not tolerated: the user "git" when missing
// (tolerated), both roots with their parents, the git root given to git and its group, mode 755 (both
// tolerated); when missing, the bare repository shared with that group (core.sharedRepository group,
// group-writable set-group-id folders) and given to git; `login_user` (unless root) added to the group,
// so its pushes may write there from its next session on; the working copy folder made and given to
// `login_user` when missing. Without the user "git" the bare repository is given to `login_user`.
Command provision_git_folders(const GitSourceLayout& layout, const std::string& login_user);
// The folders as the login user itself, for one that may not use sudo but may write the roots: both
// roots with their parents, and the bare repository as its own when missing.
Command provision_own_git_folders(const GitSourceLayout& layout);
// The repositories, as the login user: the bare repository listed as safe (its exact path), the working
// copy cloned when it has no .git and listed as safe, its origin set to the bare repository; prints
// "TESSARYN_BOOTSTRAP_OK".
Command bootstrap_git_source(const GitSourceLayout& layout);

// Fetches all remotes (pruned), checks out `branch`, pulls it fast-forward only and prints the short id
// of HEAD; fails with "Folder is not a git repository or permission denied: <folder>" without .git.
// `branch` must have passed git::is_valid_branch.
Command sync_git_source(const std::string& folder, const std::string& branch);

// Which member of the snapshot apply family runs.
enum class SnapshotApply {
  kCommit,  // a snapshot of a local folder: a missing .git is made (clone of a known bare repository, else
            // init); the branch switch hides its errors; origin only when there is one
  kBridge,  // a snapshot fetched from another instance: .git must exist; pull, push, then fetch and
            // fast-forward
};

struct SnapshotApplyParams {
  std::string archive;  // the uploaded .tgz, already checked
  std::string scratch;  // a folder to extract into (inside the job folder)
  std::string folder;   // the working copy
  std::string branch;   // passed git::is_valid_branch
  std::string message;
  std::string bot_email;
  std::string repo_name;                    // kCommit: the bare repository looked for without .git
  std::vector<std::string> rsync_excludes;  // rsync patterns of the snapshot rules: neither copied nor deleted
  std::vector<std::string> add_exclusions;  // the same as pathspecs: never staged
  std::vector<std::string> bare_parents = {"/srv/git", "/var/lib/git", "/home/git"};
};

// Extracts the archive (owners not kept) and mirrors it into the working copy (rsync with deletion, .git
// and the excluded paths untouched; without rsync a plain copy over it), sets the bot identity where the
// repository has none, commits when something is staged, pulls (rebase, only when origin has the branch)
// and pushes the branch; prints the short id of HEAD last. What the snapshot rules leave out is never
// staged, even where the working copy has no ignore line for it.
Command apply_snapshot(SnapshotApply kind, const SnapshotApplyParams& p);

}  // namespace zom::remote::commands
