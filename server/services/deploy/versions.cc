/*
 * Finds the version a deploy ships and writes it to the server afterwards. Lower bounds come from
 * the local history, the server's history and VERSION files; a source that cannot be read gives no
 * bound instead of stopping the deploy. Git Source mode is stricter: the VERSION of the server's
 * checkout is the authority, and only its absence falls back to the histories. That authoritative
 * version is an input of the effective one, so it has to be resolved first. The remote steps work
 * through a session the caller passes in, except for the one reader that opens its own.
 */
#include "services/deploy/versions.h"

#include <time.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/file_text.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/paths.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/deploy/credentials.h"
#include "services/deploy/git_source.h"
#include "services/deploy/history.h"
#include "services/deploy/version_numbers.h"
#include "services/release_notes/page.h"
#include "services/release_notes/release_notes.h"
#include "services/remote/command.h"
#include "services/remote/commands/deploy_history.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.deploy.versions">(); }

// Exception texts can quote connection details, so the log lines here take them through this mask.
std::string masked(const std::exception& e) { return redact::mask_sensitive_str(e.what()); }

bool blank(const std::optional<std::string>& v) { return !v || str::trim(*v).empty(); }

// "--" keeps a path that starts with a dash from being read as an option. With cat's complaint
// discarded, callers recognise a missing file by the exit code.
remote::Command read_quietly(const std::string& path) {
  return remote::Command{"cat", "--", remote::Word::path(path), "2>/dev/null"};
}

// The first trim drops leading blank lines, the second a carriage return before the line break:
// "\n1.2.3\r\nnotes" gives "1.2.3".
std::string first_line(const std::string& text) {
  std::string t = str::trim(text);
  auto nl = t.find('\n');
  return str::trim(nl == std::string::npos ? t : t.substr(0, nl));
}

}  // namespace

// "/srv/app//" gives "/srv/app". "/" gives an empty text, which still names a file at the top once
// "/VERSION" is appended.
std::string root_without_slash(const std::string& root) {
  std::string r = str::trim(root);
  while (!r.empty() && r.back() == '/') r.pop_back();
  return r;
}

// Lines for a blank user or note are left out. The entry ends with a rule and an empty line, so
// older content can follow directly.
std::string changelog_entry(const std::string& version, const std::optional<std::string>& user,
                            const std::optional<std::string>& note, const std::string& utc_date) {
  std::string entry = "## v" + version + " \xE2\x80\x94 " + utc_date + "\n";
  if (!blank(user)) entry += "Deployed by: " + *user + "\n";
  if (!blank(note)) entry += str::trim(*note) + "\n";
  entry += "\n---\n\n";
  return entry;
}

// The new entry goes on top, and older text without a final line break gets one. Empty old content
// adds nothing, so a first changelog is just the entry.
std::string prepend_changelog_entry(const std::string& entry, const std::string& old_content) {
  if (old_content.empty() || old_content.back() == '\n') return entry + old_content;
  return entry + old_content + "\n";
}

std::string utc_date_today() { return local_time::format(local_time::now_utc(), "%Y-%m-%d"); }

std::optional<std::string> local_history_floor(const History& history,
                                               const std::optional<std::string>& app_project_id) {
  // An unreadable history means no bound from this source; the error stops here and is not logged.
  try {
    return history_max_version(history.all(), app_project_id);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<std::string> remote_history_floor(remote::Session& session, const std::string& root,
                                                const std::optional<std::string>& app_project_id) {
  try {
    std::string file = remote::commands::deploy_history_path(root);
    remote::CommandResult r = session.run(remote::commands::print_file_or_marker(file));
    std::string out = str::trim(r.out);
    // The command prints a marker when the file is absent, so a missing history is told apart from
    // real records. The trimmed copy serves only these checks; the parser gets the raw output.
    if (r.exit_code != 0 || out.empty() || out == remote::commands::kNoHistoryFileMarker) return std::nullopt;
    json records = parse_remote_history_lines(r.out);
    return history_max_version(records, app_project_id);
  } catch (const std::exception& e) {
    logger()->warn("[deploy] remote history version floor failed: {}", masked(e));
    return std::nullopt;
  }
}

std::optional<std::string> read_server_version(remote::Session& session, const std::string& root) {
  try {
    remote::CommandResult r = session.run(read_quietly(root_without_slash(root) + "/VERSION"));
    std::string v = str::trim(r.out);
    // A missing file (non-zero exit) and an empty one both count as no version.
    if (r.exit_code != 0 || v.empty()) return std::nullopt;
    return v;
  } catch (const std::exception& e) {
    logger()->warn("[deploy] read remote version failed: {}", masked(e));
    return std::nullopt;
  }
}

std::optional<std::string> read_remote_version_string(const remote::SavedConnections& connections,
                                                      const remote::Executor& ssh, const std::string& host, int port,
                                                      const std::string& username, const std::string& remote_app_root,
                                                      const std::optional<std::string>& password,
                                                      const std::optional<std::string>& private_key,
                                                      const std::optional<std::string>& connection_id) {
  // Covers credential lookup and connecting as well, so a caller cannot tell an unreachable server
  // from one without a VERSION file.
  try {
    CredentialFields fields{{host, port, username, password, private_key, connection_id}, std::nullopt};
    remote::SSHCredentials creds = ssh_credentials_from_request(connections, fields);
    remote::Session session = ssh.open(creds);
    return read_server_version(session, remote_app_root);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// A blank folder gives none before any path is built; otherwise it would turn into "/VERSION" or a
// relative path.
std::optional<std::string> local_source_version(const std::string& project_folder, const std::filesystem::path& home) {
  std::string folder = str::trim(project_folder);
  if (folder.empty()) return std::nullopt;
  return read_version_file(std::filesystem::path(app_paths::expand_user(folder, home)) / "VERSION");
}

std::optional<std::string> read_version_file(const std::filesystem::path& file) {
  std::optional<std::string> text = file_text::read(file);
  if (!text) return std::nullopt;
  std::string v = first_line(*text);
  if (v.empty()) return std::nullopt;
  return v;
}

namespace {

std::optional<std::string> history_floor(const VersionRequest& request) {
  // The history is optional in a request; without one there is no local bound.
  if (!request.history) return std::nullopt;
  return local_history_floor(*request.history, request.app_project_id);
}

}  // namespace

std::optional<std::string> resolve_authoritative_source_version(const VersionRequest& request,
                                                                remote::Session* session) {
  if (request.source_mode != "git_source") return local_source_version(request.project_folder, request.home);
  std::string folder = str::trim(request.git_source_server_folder);
  if (folder.empty())
    throw std::runtime_error("Git Source mode requires the server Git working-copy path before deployment.");
  // Needed only in this mode; the local branch above returns without touching the session.
  if (!session) throw std::runtime_error("Git Source mode needs a connection to the server.");
  // Kept outside the try block, so a failed checkout reaches the caller and is never taken for a
  // missing VERSION.
  std::string root = prepare_remote_git_checkout(*session, folder);
  try {
    // Unlike read_quietly this keeps cat's error output, which supplies the detail of the message
    // and decides below whether the fallback applies.
    remote::CommandResult r = session->run(remote::Command{"cat", "--", remote::Word::path(root + "/VERSION")});
    if (r.exit_code != 0 || str::trim(r.out).empty()) {
      std::string detail = str::trim(r.err);
      // An empty VERSION with exit code 0 usually has no error output and gets this text, which
      // the handler below recognises; it is therefore treated like a missing file.
      if (detail.empty()) detail = "VERSION file is missing or unreadable.";
      throw std::runtime_error("Could not read the authoritative Git Source VERSION at " + root + ": " + detail);
    }
    std::string value = first_line(r.out);
    if (!parse_semver(value))
      throw std::runtime_error("Git Source VERSION at " + root + " is not a valid semantic version: '" + value + "'");
    return value;
  } catch (const std::runtime_error& e) {
    // The cause is told by wording: cat's "no such file" or the default detail set above. Changing
    // that text would turn the fallback off. Other errors, such as denied access or a VERSION
    // without a digit, are thrown on.
    std::string text = str::lower(e.what());
    if (text.find("no such file") == std::string::npos && text.find("missing or unreadable") == std::string::npos)
      throw;
    // Takes the higher of the local and server histories, the latter looked up under the checkout
    // folder. Both may be empty, and then the result is none.
    std::optional<std::string> floor =
        max_semver(history_floor(request), remote_history_floor(*session, root, request.app_project_id));
    logger()->warn("[deploy] Git Source VERSION is missing at {}; using scoped deploy history{}.", root,
                   floor ? " floor " + *floor : std::string());
    return floor;
  }
}

std::optional<std::string> effective_deploy_app_version(const VersionRequest& request, remote::Session* session,
                                                        const std::optional<std::string>& authoritative) {
  // Without a requested version the answer is none whatever the floor, so the remote reads are
  // saved.
  if (!requested_version(request.app_version)) return std::nullopt;
  // The source's own version is part of the floor: with 1.4.0 as the authoritative version and
  // nothing higher known, a request for 1.4.0 and a patch bump ships 1.4.1.
  std::vector<std::optional<std::string>> known = {history_floor(request), authoritative};
  std::string root = root_without_slash(request.remote_app_root);
  // Without a session or a root the floor rests on the two local values alone.
  if (session && !root.empty()) {
    known.push_back(remote_history_floor(*session, root, request.app_project_id));
    if (request.source_mode != "git_source") known.push_back(read_server_version(*session, root));
  }
  return effective_version(request.app_version, known, request.version_bump);
}

void write_version_files(projects::Registry& registry, remote::Session& session, const std::string& remote_app_root,
                         const std::string& version, const std::optional<std::string>& note,
                         const std::optional<std::string>& user, const std::optional<std::string>& web_root,
                         const std::optional<std::string>& app_project_id,
                         const std::optional<std::string>& app_project_name) {
  std::string root = root_without_slash(remote_app_root);
  // VERSION and CHANGELOG.md share one try block: if VERSION cannot be written, the changelog gets
  // no entry for it. The failure is only logged, and the web-root steps still run.
  try {
    session.put_text(version + "\n", root + "/VERSION");
    remote::CommandResult old = session.run(read_quietly(root + "/CHANGELOG.md"));
    // A changelog that is missing or blank counts as empty, so a new file starts with this entry.
    std::string old_text = old.exit_code == 0 && !str::trim(old.out).empty() ? old.out : "";
    session.put_text(prepend_changelog_entry(changelog_entry(version, user, note, utc_date_today()), old_text),
                     root + "/CHANGELOG.md");
  } catch (const std::exception& e) {
    logger()->warn("[deploy] Version file write failed: {}", masked(e));
  }
  if (blank(web_root)) return;
  // Has its own try block, so a failure here does not keep the release notes from being handled.
  try {
    session.put_text(version + "\n", root_without_slash(*web_root) + "/VERSION");
  } catch (const std::exception& e) {
    logger()->warn("[deploy] Web-root VERSION write failed: {}", masked(e));
  }
  // Not wrapped like the file writes above: an exception from the release notes reaches the
  // caller.
  if (!blank(app_project_id)) {
    release_notes::ProjectNotes notes = release_notes::get_release_notes_for_project(registry, *app_project_id);
    // The name falls back from the notes to the name passed in, then to the project id, so the
    // page has a title even for an unnamed project.
    std::string name = !notes.name.empty() ? notes.name : app_project_name.value_or(*app_project_id);
    release_notes::publish_or_unpublish_release_notes(session, *web_root, notes.is_public, name, notes.entries);
  }
}

}  // namespace zom::deploy
