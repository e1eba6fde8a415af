// The /api/git routes: the Git state of a project folder on this machine and the Git actions on it
// (status with a fetch, pull, commit and push, version push, local set-up, a bare repository on one of
// the user's servers, a clone from it).
#include <regex>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/agent_config/agent_config.h"
#include "services/deploy/job_flow.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/outbound/secret_rule.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"
#include "services/remote/command.h"
#include "services/remote/connections.h"
#include "services/remote/secret_hygiene.h"
#include "services/remote/ssh_executor.h"
#include "services/server_edition/access.h"

namespace zom::git_api {

namespace ja = json_access;

using http::HttpError;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

// Whether the caller administers the instance (the routes admit administrators only in self-host mode).
bool administrator(Services& s, http::Request& req) {
  // Outside self-host mode each caller counts as administrator. In self-host mode a request
  // without a signed-in user gives false, not an error.
  if (!s.instance_mode.self_host()) return true;
  auto u = s.auth.get_optional_current_user(req);
  return u && s.auth.is_administrator(*u);
}

// A folder taken from the request: in self-host mode under the project-folder rule of the caller's
// organisation (its projects' folders, or the allowed roots for its administrators; never another
// organisation's project folder). A refusal is the 403 every route answers.
void check_folder(Services& s, http::Request& req, const std::string& folder) {
  // path_refusal returns the reason or nothing. The folder is judged as one to be written to even
  // for the read routes info and branches, so a folder is either usable for all of these routes or
  // for none.
  if (auto why = projects::path_refusal(
          s, folder, s.auth.tenant(req),
          {.what = "Project folder", .project_folder = true, .writes = true, .administrator = administrator(s, req)}))
    throw HttpError(403, *why);
}

// A folder named by the body, checked with check_folder.
std::string folder_or_400(Services& s, http::Request& req, const json& body, const char* key, const char* missing) {
  // A missing folder is a 400 with the caller's text; only then comes the 403 check. The trimmed
  // path is returned, so handlers should use this value and not read the body again.
  auto folder = ja::trimmed_text(body, key);
  if (!folder) throw HttpError(400, missing);
  check_folder(s, req, *folder);
  return *folder;
}

// A body branch that reaches git: empty (the current one) or a valid branch name.
std::string branch_or_400(const git::Runner& git, const json& body) {
  // An absent or blank branch becomes empty and skips the check, because empty means the current
  // branch. Another name is checked before it goes to git, where a word such as "--force" could be
  // taken for an option.
  std::string branch = str::trim(ja::text(body, "branch").value_or(""));
  if (!branch.empty() && !git::is_valid_branch(git, branch)) throw HttpError(400, "branch is not a valid branch name");
  return branch;
}

// User information with a password ("u:p@"), and any user information of http(s) addresses, goes.
std::string without_url_secrets(const std::string& text) {
  static const std::regex kHttpUser(R"(((?:https?)://)[^/\s@]+@)", std::regex::icase);
  static const std::regex kPasswordUser(R"(([A-Za-z][A-Za-z0-9+.-]*://)[^/\s@:]*:[^/\s@]*@)");
  std::string out = std::regex_replace(text, kHttpUser, "$1");
  return std::regex_replace(out, kPasswordUser, "$1");
}

// What one request uses to reach a remote, with the secret texts that must not appear in its
// answers. sanitize removes those known texts first, then user information in addresses, which
// also covers a password stored in the remote's address and unknown to this request. A default
// GitSsh has no secrets but still strips addresses.
struct GitSsh {
  git::GitCredentials credentials;
  std::vector<std::string> secrets;
  std::string sanitize(const std::string& text) const {
    return without_url_secrets(remote::redact_deploy_output(text, secrets));
  }
};

// The body's password and key, completed from the caller's saved connection when one is named, and
// the known_hosts file of the context's SSH sessions.
GitSsh resolve_git_ssh(Services& s, http::Request& req, const json& body) {
  // Fields of the body win: a saved password or key fills only a gap, so a user can try a new
  // password against a saved connection.
  GitSsh g;
  g.credentials.known_hosts = s.remote.settings().known_hosts_for_writing();
  g.credentials.password = ja::trimmed_text(body, "password");
  g.credentials.private_key = ja::trimmed_text(body, "private_key");
  if (auto id = ja::trimmed_text(body, "connection_id")) {
    // The record is looked up within the caller's tenant. An id that is not found there is passed
    // over without an error, and the request goes on with what the body holds.
    if (auto record = s.connections.record(*id, s.auth.tenant(req))) {
      json opened = s.connections.decrypt_secrets(*record);
      if (!g.credentials.password && opened.contains("password")) g.credentials.password = opened["password"];
      if (!g.credentials.private_key && opened.contains("privateKey")) g.credentials.private_key = opened["privateKey"];
    }
  }
  // Collected after the saved connection has filled the gaps, so that its password and key are
  // redacted from messages too, not just those of the body.
  remote::DeploySecretSources src;
  src.ssh_password = g.credentials.password;
  src.ssh_private_key = g.credentials.private_key;
  g.secrets = remote::collect_deploy_secrets(src);
  return g;
}

// Works on its own copy. The two fields that can carry secrets are cleaned when they are strings:
// repoUrl loses user information, and fetchError, which is text from git, also loses the known
// secrets. Other fields pass unchanged, so a new field with git output needs its own step here.
json sanitized_record(json record, const GitSsh& g) {
  if (record.contains("repoUrl") && record["repoUrl"].is_string())
    record["repoUrl"] = without_url_secrets(record["repoUrl"].get<std::string>());
  if (record.contains("fetchError") && record["fetchError"].is_string())
    record["fetchError"] = g.sanitize(record["fetchError"].get<std::string>());
  return record;
}

// Builds the success answer in three layers: status, then fields, then record. A later layer
// overwrites an equal key, so a "message" in the record replaces the one in fields; pull sets both
// for that reason.
json ok_with(json fields, const json& record) {
  json out = {{"status", "ok"}};
  for (auto& [k, v] : fields.items()) out[k] = v;
  for (auto& [k, v] : record.items()) out[k] = v;
  return out;
}

// For the GET routes, the counterpart of folder_or_400. A value of spaces only becomes empty after
// trimming and is answered with 400.
std::string query_folder(Services& s, http::Request& req) {
  std::string folder = str::trim(req.valid_query().value("folder", std::string()));
  if (folder.empty()) throw HttpError(400, "folder is required");
  check_folder(s, req, folder);
  return folder;
}

// The folder is checked outside the try block, so its 400 or 403 keeps its status. Inside, a
// failure becomes an internal error that carries gitEnabled false for the screen. No credentials
// are involved, hence the empty GitSsh.
http::Response info(Services& s, http::Request& req) {
  std::string folder = query_folder(s, req);
  try {
    return http::Response::json_body(ok_with(json::object(), sanitized_record(git::get_git_info(s.git, folder), {})));
  } catch (const std::exception& e) {
    throw HttpError::internal(without_url_secrets(e.what())).with({{"gitEnabled", false}});
  }
}

// Built like info; on failure the answer carries an empty branches list, so the field is there in
// both cases.
http::Response branches(Services& s, http::Request& req) {
  std::string folder = query_folder(s, req);
  try {
    return http::Response::json_body(json{{"status", "ok"}, {"branches", git::list_branches(s.git, folder)}});
  } catch (const std::exception& e) {
    throw HttpError::internal(without_url_secrets(e.what())).with({{"branches", json::array()}});
  }
}

// The state after a finished pull or push. It passes the branch but no credentials and does not
// ask for a fetch, unlike the status route, since the remote has just been contacted.
json sync_status(Services& s, const std::string& folder, const std::string& branch, const GitSsh& g) {
  git::SyncOptions o;
  o.branch = branch;
  return sanitized_record(git::get_sync_status(s.git, folder, o), g);
}

// Folder, branch and credentials are settled before the try block, so a refusal there is not
// turned into an internal error. After that, every exception text goes through sanitize, because
// git may quote the address or a secret.
http::Response status(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder = folder_or_400(s, req, body, "folder", "folder is required");
  std::string branch = branch_or_400(s.git, body);
  GitSsh g = resolve_git_ssh(s, req, body);
  try {
    git::SyncOptions o;
    o.branch = branch;
    o.credentials = g.credentials;
    // Without the fetch, the comparison would be with the upstream as last seen by this folder,
    // not as it is now. The credentials above are for this step.
    o.fetch = true;
    return http::Response::json_body(
        ok_with(json::object(), sanitized_record(git::get_sync_status(s.git, folder, o), g)));
  } catch (const std::exception& e) {
    throw HttpError::internal(g.sanitize(e.what())).with({{"gitEnabled", false}});
  }
}

// Pulls first and reads the state afterwards, so the answer describes the folder as the pull left
// it. A refused pull names the files in its way in blocking_files, which lets the screen offer a
// second try with force.
http::Response pull(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder = folder_or_400(s, req, body, "folder", "folder is required");
  std::string branch = branch_or_400(s.git, body);
  GitSsh g = resolve_git_ssh(s, req, body);
  git::PullOutcome r =
      git::pull_branch(s.git, folder, branch, g.credentials,
                       body.contains("force") && body["force"].is_boolean() && body["force"].get<bool>());
  if (!r.ok) throw HttpError::internal(g.sanitize(r.message)).with({{"blocking_files", r.blocking}});
  std::string message = g.sanitize(r.message);
  json record = sync_status(s, folder, branch, g);
  // Set in the record as well as in the fields, because ok_with lets the record win and a message
  // from the sync state would otherwise replace the pull's own.
  record["message"] = message;
  return http::Response::json_body(ok_with(json{{"message", message}}, record));
}

// Validates the request, commits and pushes, then reads the sync state again for the answer. A
// failure ends before that last step and returns the cleaned git message.
http::Response commit_push(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder = folder_or_400(s, req, body, "folder", "folder is required");
  std::string branch = branch_or_400(s.git, body);
  GitSsh g = resolve_git_ssh(s, req, body);
  auto u = s.auth.get_optional_current_user(req);
  // On a shared server the commit is Tessaryn's, naming who pushed it; locally it is the machine's user's.
  std::optional<git::Pusher> pusher;
  // Stays empty outside self-host mode even for a signed-in user. pushed_by in the answer still
  // names that user, and is null when nobody is signed in.
  if (u && s.instance_mode.self_host()) pusher = git::Pusher{u->username, git::bot_email(s.config)};
  auto [ok, message] = git::commit_and_push(s.git, folder, ja::text(body, "message").value_or(""), branch,
                                            g.credentials, {}, pusher, git::bot_email(s.config));
  if (!ok) throw HttpError::internal(g.sanitize(message));
  return http::Response::json_body(
      ok_with(json{{"message", g.sanitize(message)}, {"pushed_by", u ? json(u->username) : json(nullptr)}},
              sync_status(s, folder, branch, g)));
}

// Like commit_push, but the commit is made by commit_version_and_push, from the version and an
// optional note.
http::Response version_push(Services& s, http::Request& req) {
  json body = req.valid_body();
  auto folder = ja::trimmed_text(body, "folder");
  auto version = ja::trimmed_text(body, "version");
  // Both fields are tested together, so a request lacking either gets the same message. The call
  // below then repeats the folder test for the sake of its 403 rule; its result is not needed, as
  // folder already holds the same trimmed text.
  if (!folder || !version) throw HttpError(400, "folder and version are required");
  folder_or_400(s, req, body, "folder", "folder and version are required");
  // A malformed version is refused with the reason from clean_version before git runs. The one
  // outcome let through here is "Version is required"; commit_version_and_push deals with the text
  // itself.
  if (auto [v, problem] = git::clean_version(*version); !v && problem != "Version is required")
    throw HttpError(400, problem);
  std::string branch = branch_or_400(s.git, body);
  GitSsh g = resolve_git_ssh(s, req, body);
  auto [ok, message] = git::commit_version_and_push(s.git, *folder, ja::text(body, "version").value_or(""),
                                                    ja::text(body, "note").value_or(""), branch, g.credentials, {}, "",
                                                    git::bot_email(s.config));
  if (!ok) throw HttpError::internal(g.sanitize(message));
  return http::Response::json_body(ok_with(json{{"message", g.sanitize(message)}}, sync_status(s, *folder, branch, g)));
}

// Takes neither branch nor credentials. The Git state is read after the set-up, so the answer
// already shows the new repository.
http::Response init_local(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder = folder_or_400(s, req, body, "folder", "folder is required");
  auto [ok, message] = git::init_local_repo(s.git, folder, git::bot_email(s.config));
  if (!ok) throw HttpError::internal(message);
  return http::Response::json_body(
      ok_with(json{{"message", message}}, sanitized_record(git::get_git_info(s.git, folder), {})));
}

// The server half of setup-remote and clone-git: the checked target and its ssh:// address.
struct RemoteTarget {
  // The credentials as built from the body and the saved connection, no longer just what the body
  // said.
  remote::SSHCredentials creds;
  // Holds user, host, port and folder but no password or key; those travel separately through
  // git_credentials.
  std::string url;
  std::string local_folder;
  // Absolute, without "." or ".." parts and without control characters once remote_target has
  // returned.
  std::string remote_folder;
  std::vector<std::string> secrets;
};

// Gathers and checks everything before a server or git is contacted. The checks on user, host and
// port run on the built credentials, not on the body, because those are the values that end up in
// the address and the SSH session.
RemoteTarget remote_target(Services& s, http::Request& req, const json& body) {
  RemoteTarget t;
  t.local_folder = folder_or_400(s, req, body, "local_project_folder", "local_project_folder is required");
  auto remote_folder = ja::trimmed_text(body, "remote_folder");
  if (!remote_folder) throw HttpError(400, "remote_folder is required");
  t.remote_folder = *remote_folder;
  std::string username = str::trim(ja::text(body, "username").value_or(""));
  std::string host = str::trim(ja::text(body, "host").value_or(""));
  // The first character may not be a dash, so the name cannot be read as an option: "deploy-1"
  // passes, "-deploy" does not. Characters such as "@", ":" and "/" are excluded, as they would
  // change how the address is split.
  static const std::regex kUser("^[A-Za-z0-9._][A-Za-z0-9._-]*$");
  // Dot-separated labels of 1 to 63 characters: one at the start, up to 61 in the middle, one at
  // the end. A hyphen can stand only in the middle. Dotted IPv4 numbers match this pattern as
  // well.
  static const std::regex kHost(
      R"(^([A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)(\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$)");
  // Checks only which characters occur, with or without square brackets, so both ::1 and [::1]
  // pass.
  static const std::regex kIpv6(R"(^\[?[0-9A-Fa-f:.]+\]?$)");
  long long port = body.value("port", 22LL);
  std::optional<std::string> conn = ja::trimmed_text(body, "connection_id");
  remote::connections::CredentialsRequest cr;
  cr.host = host;
  cr.port = static_cast<int>(port);
  cr.username = username;
  cr.password = ja::trimmed_text(body, "password");
  cr.private_key = ja::trimmed_text(body, "private_key");
  cr.connection_id = conn;
  try {
    // The connection is looked up under the caller's tenant. An invalid_argument is the request's
    // mistake and becomes a 400 with its text; other exceptions are not caught here.
    t.creds = s.connections.build_ssh_credentials(cr, s.auth.tenant(req));
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
  if (!std::regex_match(t.creds.username, kUser)) throw HttpError(400, "username is not valid");
  if (!std::regex_match(t.creds.host, kHost) && !std::regex_match(t.creds.host, kIpv6))
    throw HttpError(400, "host is not valid");
  if (t.creds.port < 1 || t.creds.port > 65535) throw HttpError(400, "port is not valid");
  // The lambda takes unsigned char on purpose: where char is signed, the bytes of a non-ASCII
  // UTF-8 name would be negative, count as below 0x20 and be refused.
  bool control = std::any_of(t.remote_folder.begin(), t.remote_folder.end(),
                             [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  bool dots = false;
  // Compares whole path parts: "/srv/../etc" splits into an empty part, "srv", ".." and "etc" and
  // is refused, while "/srv/a..b" is fine.
  for (const auto& part : str::split(t.remote_folder, '/'))
    if (part == "." || part == "..") dots = true;
  // The path must be absolute also because it is appended straight after the port below; without
  // the slash it would run into the number.
  if (t.remote_folder.front() != '/' || control || dots) throw HttpError(400, "remote_folder is not valid");
  // A bare IPv6 host needs brackets, or its colons could not be told from the one before the port:
  // ::1 with port 22 gives [::1]:22. A host that already has brackets is left alone.
  std::string host_part = t.creds.host.find(':') != std::string::npos && t.creds.host.front() != '['
                              ? "[" + t.creds.host + "]"
                              : t.creds.host;
  t.url = "ssh://" + t.creds.username + "@" + host_part + ":" + std::to_string(t.creds.port) + t.remote_folder;
  // Taken from the built credentials, so a password or key from the saved connection is redacted
  // later as well.
  remote::DeploySecretSources src;
  src.ssh_password = t.creds.password;
  src.ssh_private_key = t.creds.private_key;
  t.secrets = remote::collect_deploy_secrets(src);
  return t;
}

// The values are given by position, key before password and then the known_hosts file, so they
// must follow the field order of GitCredentials.
git::GitCredentials git_credentials(const Services& s, const remote::SSHCredentials& c) {
  return {c.private_key, c.password, s.remote.settings().known_hosts_for_writing()};
}

// Three steps in a fixed order: create the repository on the server, point the local origin at it,
// push. A failure in the first two is an error; a failed push is a warning, because by then the
// repository and origin are in place and only the code is missing.
http::Response setup_remote(Services& s, http::Request& req) {
  json body = req.valid_body();
  RemoteTarget t = remote_target(s, req, body);
  // Passed on as a single path word, not pasted into a shell line.
  remote::Word folder = remote::Word::path(t.remote_folder);
  // Can be run again: mkdir -p accepts an existing folder, and git init leaves the contents of an
  // existing repository alone. A user can therefore repeat the request after a failed push.
  remote::Command init = remote::chain({remote::Command{"mkdir", "-p", folder}, remote::Command{"cd", folder},
                                        remote::Command{"git", "init", "--bare"}});
  remote::CommandResult r;
  // A failed connection throws, while a failed command returns an exit code. Turning the exception
  // into exit code 1 with its text as error output sends both through the same redacted message
  // below.
  try {
    auto session = s.remote.open(t.creds);
    r = session.run(init);
  } catch (const std::exception& e) {
    r.exit_code = 1;
    r.err = e.what();
  }
  if (r.exit_code != 0) {
    // Error output is preferred; when it is blank, the standard output is the only hint left.
    std::string text = str::trim(r.err).empty() ? r.out : r.err;
    throw HttpError::internal("Failed to initialize remote bare repo: " +
                              remote::redact_deploy_output(str::trim(text), t.secrets));
  }
  // Has to come before the push, which goes to origin.
  if (auto [ok, message] = git::set_remote_origin(s.git, t.local_folder, t.url); !ok)
    throw HttpError::internal(message);
  // Answered as a normal response with status "warning" and the address, so the screen can show
  // what was set up along with the reason the push failed.
  if (auto [ok, message] = git::push_initial_branch(s.git, t.local_folder, git_credentials(s, t.creds)); !ok) {
    std::string text = without_url_secrets(remote::redact_deploy_output(message, t.secrets));
    return http::Response::json_body(json{{"status", "warning"},
                                          {"message", "Remote configured but failed to push code. Error: " + text},
                                          {"repoUrl", without_url_secrets(t.url)}});
  }
  return http::Response::json_body(ok_with(json{{"message", "Remote configured and code pushed!"}},
                                           sanitized_record(git::get_git_info(s.git, t.local_folder), {})));
}

// The clone moved the agent files of a registered project aside: the registry's records of this folder
// get them again, merged into what the clone brought.
void rewrite_agent_files(Services& s, http::Request& req, const std::string& folder) {
  // The cloned folder and each registered one go through resolve_path with the same home folder,
  // so they are compared in one form and not as typed.
  const fs::path cloned = git::resolve_path(folder, s.paths.home);
  json records = json::array();
  // Only the projects of the caller's tenant are read; another tenant's record is not touched even
  // if it names the same folder.
  for (const auto& p : projects::read_projects(s.projects, s.auth.tenant(req))) {
    // The folder may stand under either spelling. The first one with usable text decides, and the
    // break keeps a record that has both from being added twice; a missing, non-string or blank
    // value moves on to the second spelling.
    for (const char* key : {"projectFolder", "project_folder"}) {
      const auto it = p.find(key);
      if (it == p.end() || !it->is_string() || str::trim(it->get<std::string>()).empty()) continue;
      if (git::resolve_path(it->get<std::string>(), s.paths.home) == cloned) records.push_back(p);
      break;
    }
  }
  // A clone into a folder that no project is registered for needs no agent files, so nothing is
  // written.
  if (records.empty()) return;
  agent_config::backfill_all_projects(s.mcp_proxy, s.env, s.paths, records,
                                      agent_config::mcp_url_of(req, s.listen_port));
}

// Needs a key or a password, clones, restores the agent files and then reads the Git state, which
// so reflects the folder as the user will find it. The rewrite must follow the clone, because it
// merges into the files the clone brought.
http::Response clone_git(Services& s, http::Request& req) {
  json body = req.valid_body();
  RemoteTarget t = remote_target(s, req, body);
  // A key of only white space counts as none, so it does not get past the test below.
  bool key = t.creds.private_key && !str::trim(*t.creds.private_key).empty();
  // Tested before git starts, so the user learns what to save in the connection instead of getting
  // an SSH error from git.
  if (!key && !t.creds.password)
    throw HttpError(400,
                    "SSH credentials are required to clone from the server. Edit the selected server connection and "
                    "save an SSH password or private key first.");
  auto [ok, message] = git::clone_repository(s.git, t.local_folder, t.url, git_credentials(s, t.creds));
  if (!ok) throw HttpError::internal(without_url_secrets(remote::redact_deploy_output(message, t.secrets)));
  rewrite_agent_files(s, req, t.local_folder);
  return http::Response::json_body(ok_with(json{{"message", "Successfully cloned project from server!"}},
                                           sanitized_record(git::get_git_info(s.git, t.local_folder), {})));
}

// Text fields: paths and names up to 4096 characters, secrets up to 64 KiB.
const http::SchemaPtr& folder_schema() {
  // Used by both /status and /pull; only pull reads force. The schema is built at the first call
  // and lives until the program ends, so returning a reference is fine. The other schemas follow
  // the same pattern.
  static const http::SchemaPtr s = http::make_schema(
      "GitFolderRequest",
      {http::str_field("folder").required().max_len(4096), http::str_field("branch").nullable().max_len(255),
       http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars),
       http::str_field("password").nullable().max_len(4096), http::str_field("connection_id").nullable().max_len(255),
       http::bool_field("force").def(false)});
  return s;
}

// Unlike the other text fields beside folder, message is required here.
const http::SchemaPtr& commit_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "GitCommitPushRequest",
      {http::str_field("folder").required().max_len(4096),
       http::str_field("message").required().max_len(http::kMaxFreeTextChars),
       http::str_field("branch").nullable().max_len(255),
       http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars),
       http::str_field("password").nullable().max_len(4096), http::str_field("connection_id").nullable().max_len(255)});
  return s;
}

// The note is optional and may be long free text, while the version is held to 255 characters.
const http::SchemaPtr& version_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "GitVersionPushRequest",
      {http::str_field("folder").required().max_len(4096), http::str_field("version").required().max_len(255),
       http::str_field("note").nullable().max_len(http::kMaxFreeTextChars),
       http::str_field("branch").nullable().max_len(255),
       http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars),
       http::str_field("password").nullable().max_len(4096), http::str_field("connection_id").nullable().max_len(255)});
  return s;
}

const http::SchemaPtr& init_schema() {
  static const http::SchemaPtr s =
      http::make_schema("InitLocalRequest", {http::str_field("folder").required().max_len(4096)});
  return s;
}

// Used by /setup-remote and /clone-git. Host and user name are required even with a connection_id.
// The range of the port is not limited here; remote_target does that after the credentials are
// built.
const http::SchemaPtr& remote_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "SetupRemoteRequest",
      {http::str_field("host").required().max_len(255), http::int_field("port").def(22),
       http::str_field("username").required().max_len(255), http::str_field("password").nullable().max_len(4096),
       http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars),
       http::str_field("connection_id").nullable().max_len(255),
       http::str_field("remote_folder").required().max_len(4096),
       http::str_field("local_project_folder").required().max_len(4096)});
  return s;
}

// The lambda gives each route the same access rule, refusal texts, error envelope and tag. A new
// route should go through it too, or it would lack the administrator rule that check_folder and
// the handlers build on.
void add_routes(http::Router& r, Services& s) {
  // A failed git operation (500, 409 for a push behind its upstream) answers in the status envelope, with
  // what the screen shows beside it; a refused request in the frame's.
  auto guard = [](http::Route& route) -> http::Route& {
    return route.guarded(http::Scope::SelfHostAdmin)
        .refusals("Sign in required.", "Administrator access required")
        .errors_as(http::Envelope::Status, {errors::Code::Internal, errors::Code::Conflict})
        .tag("git");
  };
  // The GET routes declare the folder as a query field, because query_folder reads it from the
  // validated query.
  guard(r.get("/info", with(s, info)).query({http::str_field("folder").required().max_len(4096)}))
      .describe("The Git state of a project folder");
  guard(r.get("/branches", with(s, branches)).query({http::str_field("folder").required().max_len(4096)}))
      .describe("Local and origin branches of a project folder");
  // The POST routes are marked sensitive: except for /init-local, their bodies can carry a
  // password or a private key.
  guard(r.post("/status", with(s, status)).body(folder_schema()).sensitive())
      .describe("Fetch, then the sync state against the upstream");
  guard(r.post("/pull", with(s, pull)).body(folder_schema()).sensitive())
      .describe("Fast-forward pull (machine configuration edits discarded, others stashed with force)");
  guard(r.post("/commit-push", with(s, commit_push)).body(commit_schema()).sensitive())
      .describe("Commit every change and push");
  guard(r.post("/version-push", with(s, version_push)).body(version_schema()).sensitive())
      .describe("Write VERSION and a CHANGELOG.md entry, commit and push");
  guard(r.post("/init-local", with(s, init_local)).body(init_schema()).sensitive())
      .describe("Start a local repository");
  guard(r.post("/setup-remote", with(s, setup_remote)).body(remote_schema()).sensitive())
      .describe("Create a bare repository on a server, point origin at it and push");
  guard(r.post("/clone-git", with(s, clone_git)).body(remote_schema()).sensitive())
      .describe("Clone a project from a bare repository on a server");
}

}  // namespace

// The paths above are relative to this prefix, so "/info" is served as /api/git/info.
FeatureModule module() {
  return {.name = "git_api", .prefix = "/api/git", .order = router_order::git, .add_routes = add_routes};
}

}  // namespace zom::git_api
