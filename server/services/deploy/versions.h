// Version bookkeeping on deployed servers: reading VERSION files, the floors a deploy must not fall
// below, the version a deploy settles on, and the VERSION / CHANGELOG.md files written after it.
//
// Every server command here runs without sudo and is never repeated on its own; writes go through
// put_text, which installs with sudo where the login user may not write.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

#include "services/projects/registry.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

class History;

// The marker line between VERSION and CHANGELOG.md in the combined read of GET /remote-version.
inline constexpr const char* kVersionSplitMarker = "__TESSARYN_VERSION_SPLIT__";

// An application root as commands use it: the trailing "/" removed.
std::string root_without_slash(const std::string& root);

// One CHANGELOG.md entry: "## v<version> — <date>\n", "Deployed by: <user>\n" when a user is known,
// the trimmed note when it is not blank, then "\n---\n\n".
std::string changelog_entry(const std::string& version, const std::optional<std::string>& user,
                            const std::optional<std::string>& note, const std::string& utc_date);

// The entry in front of the old content (which gets a final newline when it has none).
std::string prepend_changelog_entry(const std::string& entry, const std::string& old_content);

// Today's date in UTC, YYYY-MM-DD.
std::string utc_date_today();

// The records of the local deploy history (history/deploy-history.json in the deploy-data folder);
// an empty list when the file is missing or unreadable.
nlohmann::ordered_json read_local_history_records();

// The highest version the local deploy history holds for a project (all records for a blank id).
std::optional<std::string> local_history_floor(const History& history,
                                               const std::optional<std::string>& app_project_id);

// The highest version among the lines of <root>/.tessaryn-deploy-history.jsonl on the server (lines that
// are not JSON objects skipped); none when the file is missing or anything fails (logged as a warning).
std::optional<std::string> remote_history_floor(remote::Session& session, const std::string& root,
                                                const std::optional<std::string>& app_project_id);

// The trimmed content of <root>/VERSION on the server; none when missing, blank or on any failure.
std::optional<std::string> read_server_version(remote::Session& session, const std::string& root);

// The same read for a target given by its parts or a saved connection (looked up without an
// organisation); the connection is opened through `ssh` with the SSH layer's usual retries. Never throws.
std::optional<std::string> read_remote_version_string(const remote::SavedConnections& connections,
                                                      const remote::Executor& ssh, const std::string& host, int port,
                                                      const std::string& username, const std::string& remote_app_root,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<std::string>& private_key,
                                                      const std::optional<std::string>& connection_id);

// The first line, trimmed, of <project folder>/VERSION on this machine ("~" expanded to `home`); none
// when the file is missing, unreadable or empty.
std::optional<std::string> local_source_version(const std::string& project_folder, const std::filesystem::path& home);
// The same for a VERSION file given by its path.
std::optional<std::string> read_version_file(const std::filesystem::path& file);

// What version settling takes from a deploy request.
struct VersionRequest {
  std::optional<std::string> app_version;
  std::string version_bump = "patch";
  std::string source_mode;
  std::string project_folder;
  std::string remote_app_root;
  std::string git_source_server_folder;
  std::optional<std::string> app_project_id;
  const History* history = nullptr;  // the local deploy history (s.deploy.history()); none: no floor from it
  std::filesystem::path home;        // the home folder "~" in project_folder stands for (s.paths.home)
};

// The version of the project's source: in "git_source" mode the VERSION of the server working copy
// (prepared first; a missing file falls back to the history floors with a warning, any other failure
// throws std::runtime_error with its text), else the local source VERSION of the project folder.
// `session` may be null outside "git_source" mode.
std::optional<std::string> resolve_authoritative_source_version(const VersionRequest& request,
                                                                remote::Session* session);

// The version a deploy ships: the requested one, raised above the floor (local and server history,
// the authoritative version and, outside "git_source" mode, the server's VERSION) when it is not above
// it. None when nothing was requested, or when the bump is "none" and the request did not clear the
// floor. `session` may be null (no server floors).
std::optional<std::string> effective_deploy_app_version(const VersionRequest& request, remote::Session* session,
                                                        const std::optional<std::string>& authoritative);

// After a successful deploy: VERSION and a new CHANGELOG.md entry at the application root, VERSION in
// the web root, and there (for a project of the registry) the release-notes page written or removed as
// the project's publication switch says (its record read from `registry`). Failures are logged as
// warnings; never throws.
void write_version_files(projects::Registry& registry, remote::Session& session, const std::string& remote_app_root,
                         const std::string& version, const std::optional<std::string>& note,
                         const std::optional<std::string>& user, const std::optional<std::string>& web_root,
                         const std::optional<std::string>& app_project_id,
                         const std::optional<std::string>& app_project_name);

}  // namespace zom::deploy
