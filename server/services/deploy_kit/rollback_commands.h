// Commands of a project rollback: the code snapshots a framework deploy leaves in
// {root}/.tessaryn-rollbacks, their check, and putting one back in place of {web} and {zom_dir}.
// Pure builders (tested as text); every one runs with sudo.
#pragma once

#include <optional>
#include <string>

#include "services/deploy_kit/layout.h"
#include "services/remote/command.h"

namespace zom::deploy_kit {

// {root}/.tessaryn-rollbacks (root without trailing "/").
std::string snapshot_folder(const std::string& root);

// The path a deploy's snapshot is claimed at, without ".tar.gz": {folder}/tessaryn-code-{stamp}, or
// {folder}/tessaryn-code-v{version}-{stamp} when the server named the version it runs (a version that is
// no is_version_text is left out). `stamp` is YYYYmmddTHHMMSSZ.
std::string snapshot_stem(const std::string& root, const std::string& stamp, const std::optional<std::string>& version);

// The version a snapshot's name says it holds (tessaryn-code-v{version}-{stamp}[-N].tar.gz); none for
// the older tessaryn-code-{stamp}.tar.gz and every other name.
std::optional<std::string> snapshot_held_version(const std::string& name);

// A name a rollback may take: "tessaryn-code-" ... ".tar.gz", no "/" and no control character. Any
// other name is answered as not found before a command runs.
bool is_snapshot_name(const std::string& name);

// The lines "<size> <mtime> <name>" of every snapshot of the application (remote::commands::list_code_archives
// of snapshot_folder); always succeeds, so a failure of the call is a failure of SSH or sudo.
remote::Command list_snapshots_command(const std::string& root);

// test -f {snapshot}
remote::Command snapshot_exists_command(const std::string& snapshot);

// The check of check_archive_command for a snapshot, destination "/": a readable gzip tar whose
// members all land in {web} or {zom_dir}, by whole components, with no link on the way.
remote::Command check_snapshot_command(const std::string& snapshot, const RemoteLayout& layout);

// Empties {web} and {zom_dir} (the folders themselves stay) and unpacks the snapshot's paths in place;
// the first failure ends it with a non-zero exit (nothing ignored).
remote::Command restore_snapshot_command(const std::string& snapshot, const RemoteLayout& layout);

// systemctl cat '{service}' >/dev/null 2>&1: succeeds when the unit is installed.
remote::Command unit_installed_command(const std::string& service);
// systemctl is-active --quiet '{service}'
remote::Command service_active_command(const std::string& service);
// The first line of {web}/VERSION (the version a snapshot's web root names), or nothing.
remote::Command snapshot_version_command(const RemoteLayout& layout);
// printf '%s\n' '{version}' > '{root}/VERSION'
remote::Command write_version_command(const std::string& root, const std::string& version);
// A version a rollback may write: 1-64 of letters, digits, '.', '-', '+', '_'.
bool is_version_text(const std::string& version);

// systemctl stop|start {service} 2>/dev/null || true. Throws std::invalid_argument for a verb that is
// not one plain word.
remote::Command service_command(const std::string& verb, const std::string& service);

}  // namespace zom::deploy_kit
