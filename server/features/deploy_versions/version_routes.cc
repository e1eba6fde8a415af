/*
 * Reads and writes the version of an application on a saved server over SSH, and reads that of a
 * project folder on this machine, answering in JSON. Requests for a server first look up its
 * credentials for the caller's tenant, then run a time-limited read or open a session to write.
 * Local reads resolve the folder to a canonical path and, on a self-hosted instance, compare it
 * with the registered project roots. Failure details go to the log masked, while the client gets a
 * fixed text, except for a host-key refusal, which is answered with 409 and its own text.
 */
#include "features/deploy_versions/version_routes.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>

#include "auth/instance_mode.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/deploy/deploy_request.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/versions.h"
#include "services/feature_module.h"
#include "services/projects/registry.h"
#include "services/remote/bounded_call.h"
#include "services/remote/command.h"
#include "services/remote/connections.h"
#include "services/remote/ssh_executor.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

namespace {

constexpr auto kRemoteReadLimit = std::chrono::seconds(8);

auto& logger() { return log::named<"zom.deploy.versions">(); }

// Credentials of a saved connection of the caller's organisation; none when there is no such connection.
std::optional<remote::SSHCredentials> connection_credentials(const remote::SavedConnections& connections,
                                                             const std::string& conn_id, const tenant::Tenant& tenant) {
  auto record = connections.record(conn_id, tenant);
  if (!record || !record->is_object()) return std::nullopt;
  return connections.credentials_of(*record);
}

http::Response connection_missing(const std::string& conn_id) {
  return http::status_error(404, "Connection '" + conn_id + "' not found");
}

http::Field app_root_field() {
  // Shared by the GET query and the POST body, so both run check_server_path on the root before it
  // becomes part of a remote file path.
  return http::str_field("remote_app_root")
      .required()
      .max_len(4096)
      .example("/srv/apps/shop")
      .check([](json& v) -> std::optional<std::string> {
        return v.is_string() ? check_server_path(v.get<std::string>()) : std::nullopt;
      });
}

// Carries the outcome of the remote read back as one value. While failure is unset, a null version
// or changelog means that file was missing, unreadable or blank.
struct VersionFiles {
  json version;
  json changelog;
  std::optional<std::string> failure;  // why the read failed, for the log only
  bool host_key_refused = false;       // the failure is the host-key refusal (answered with its text)
};

http::Response read_remote_version(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json q = req.valid_query();
  std::string conn_id = str::trim(q["conn_id"].get<std::string>());
  std::string root = root_without_slash(q["remote_app_root"].get<std::string>());
  std::optional<remote::SSHCredentials> creds = connection_credentials(s.connections, conn_id, tenant);
  if (!creds) return connection_missing(conn_id);

  // The read owns copies of what it needs: it may outlive this request.
  std::function<VersionFiles()> read = [ssh = s.remote, creds = *creds, root]() {
    VersionFiles files;
    // Exceptions are turned into a failure value inside the callable, so the code after
    // call_within has one place to log and answer them.
    try {
      // One remote run prints VERSION, the marker and CHANGELOG.md in that order, so a single
      // output holds both files. The error text of cat is discarded, and a missing file shows up
      // as an empty part beside the marker.
      remote::Command both = remote::sequence({
          remote::Command{"cat", "--", remote::Word::path(root + "/VERSION"), "2>/dev/null"},
          remote::Command{"echo", remote::Word::bare(kVersionSplitMarker)},
          remote::Command{"cat", "--", remote::Word::path(root + "/CHANGELOG.md"), "2>/dev/null"},
      });
      // With no retries, the single attempt has the whole of kRemoteReadLimit to itself.
      remote::CommandResult r = ssh.run(creds, both.render(), remote::RunOptions{.retries = 0});
      std::string marker_line = std::string(kVersionSplitMarker) + "\n";
      size_t at = r.out.find(marker_line);
      // The marker tells a run that worked from one that did not: without it even two missing
      // files cannot be assumed, so the result is a failure rather than two nulls.
      if (at == std::string::npos) {
        files.failure = r.err.empty() ? "no answer from the server" : r.err;
        files.host_key_refused = r.host_key_refused;
        return files;
      }
      // For output "1.4.0\n", marker line, "# Changes\n", the marker is found at 6, the version
      // becomes "1.4.0" and the changelog "# Changes\n". A VERSION without a final newline also
      // works, because the search does not expect the marker to start a line.
      std::string version = str::trim(r.out.substr(0, at));
      std::string changelog = r.out.substr(at + marker_line.size());
      files.version = version.empty() ? json(nullptr) : json(version);
      // Trimming only decides whether the changelog counts as blank; the text itself is returned
      // with its whitespace intact.
      files.changelog = str::trim(changelog).empty() ? json(nullptr) : json(changelog);
    } catch (const std::exception& e) {
      files.failure = e.what();
    }
    return files;
  };
  // An empty optional means the time ran out, which is kept apart from a read that finished with a
  // failure: the first gives 504, the second 409 or 500.
  std::optional<VersionFiles> files = remote::call_within(s.clock, kRemoteReadLimit, read);
  if (!files) return http::status_error(504, "Timed out reading version files from the server.");
  if (files->failure) {
    logger()->warn("[deploy] Reading version files failed: {}", redact::mask_sensitive_str(*files->failure));
    if (files->host_key_refused) return http::status_error(409, *files->failure);
    return http::status_error(500, "Could not read version files from the server.");
  }
  return http::Response::json_body(
      json{{"status", "ok"}, {"version", files->version}, {"changelog", files->changelog}});
}

http::Response write_remote_version(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.route->body_schema->validate(req.json_body());
  std::string version = str::trim(body["version"].get<std::string>());
  // Strips every leading lower-case v, so "v1.2.0" is stored as "1.2.0". For "vvv" nothing else is
  // found, the count is capped at the size 3, and the emptied text is refused below.
  version.erase(0, std::min(version.find_first_not_of('v'), version.size()));
  if (version.empty()) return http::status_error(400, "Version cannot be empty");
  std::string conn_id = str::trim(body["conn_id"].get<std::string>());
  std::string root = root_without_slash(body["remote_app_root"].get<std::string>());
  std::optional<remote::SSHCredentials> creds = connection_credentials(s.connections, conn_id, tenant);
  if (!creds) return connection_missing(conn_id);
  try {
    remote::Session session = s.remote.open(*creds);
    session.put_text(version + "\n", root + "/VERSION");
    // An absent or null changelog leaves the server's file alone. An empty string does not: it
    // becomes "\n" and replaces the file.
    if (auto it = body.find("changelog"); it != body.end() && it->is_string()) {
      std::string text = it->get<std::string>();
      if (text.empty() || text.back() != '\n') text += "\n";
      session.put_text(text, root + "/CHANGELOG.md");
    }
  } catch (const std::exception& e) {
    logger()->warn("[deploy] Writing version files failed: {}", redact::mask_sensitive_str(e.what()));
    // The handler takes any std::exception, so the cast picks out the SSH errors that can report a
    // host-key refusal; other errors fall through to 500.
    const auto* ssh = dynamic_cast<const remote::SshError*>(&e);
    if (ssh && ssh->host_key_refused()) return http::status_error(409, e.what());
    return http::status_error(500, "Could not write version files to the server.");
  }
  return http::Response::json_body(json{{"status", "ok"}, {"version", version}});
}

fs::path expand_home(const std::string& text, const fs::path& home) {
  return app_paths::expand_user(str::trim(text), home);
}

// Follows links in the part of the path that exists and normalises the rest, so a folder that does
// not exist yet still resolves. Errors are thrown, and read_local_version turns them into a 500.
fs::path resolved(const std::string& text, const fs::path& home) {
  return fs::weakly_canonical(fs::absolute(expand_home(text, home)));
}

// The folders a self-hosted instance lets /local-version read: the folder and server working copy of
// each registered project the tenant sees (another organisation's answer as an unknown folder), read as
// stored (folders need no secret opened); items that are not records are passed over, and a registry
// that cannot be read admits nothing.
std::vector<fs::path> registered_project_roots(projects::Registry& registry, const tenant::Tenant& tenant) {
  std::vector<fs::path> roots;
  json projects = projects::read_projects(registry, tenant);
  // Returns whether the key held a non-blank string, not whether a root was added. A projectFolder
  // that fails to canonicalise therefore still returns true, and project_folder is not tried in
  // its place.
  auto add = [&](const json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string() || str::trim(it->get<std::string>()).empty()) return false;
    std::error_code ec;
    fs::path p = fs::weakly_canonical(fs::absolute(expand_home(it->get<std::string>(), registry.home())), ec);
    if (!ec) roots.push_back(p);
    return true;
  };
  for (const auto& project : projects) {
    if (!project.is_object()) continue;
    if (!add(project, "projectFolder")) add(project, "project_folder");
    if (auto dc = project.find("deployConfig"); dc != project.end() && dc->is_object())
      add(*dc, "gitSourceServerFolder");
  }
  return roots;
}

http::Response read_local_version(Services& s, http::Request& req) {
  json q = req.valid_query();
  std::string folder = q["project_folder"].is_string() ? q["project_folder"].get<std::string>() : "";
  if (str::trim(folder).empty()) return http::status_error(400, "Project folder is required.");
  try {
    fs::path dir = resolved(folder, s.paths.home);
    // VERSION is resolved separately from its folder because it may itself be a link. With root
    // /srv/shop and VERSION linking to /data/v, the folder passes path_within but the file does
    // not, and the answer is 403.
    fs::path file = fs::weakly_canonical(dir / "VERSION");
    // Only a self-hosted instance limits the folder to registered roots. An empty list of roots
    // leaves allowed false, so the request is refused.
    if (s.instance_mode.self_host()) {
      bool allowed = false;
      for (const auto& root : registered_project_roots(s.projects, s.auth.tenant(req))) {
        if (path_within(dir, root) && path_within(file, root)) {
          allowed = true;
          break;
        }
      }
      if (!allowed) return http::status_error(403, "Folder is not a registered project folder.");
    }
    // No version from read_version_file is still a successful answer, with version set to null.
    std::optional<std::string> version = read_version_file(file);
    return http::Response::json_body(json{{"status", "ok"}, {"version", version ? json(*version) : json(nullptr)}});
  } catch (const std::exception& e) {
    logger()->warn("[deploy] Reading the local VERSION failed: {}", redact::mask_sensitive_str(e.what()));
    return http::status_error(500, "Could not read the project's VERSION file.");
  }
}

}  // namespace

// Compares names only and resolves neither links nor "..", so callers pass canonical paths. For
// root /srv/app, the path /srv/app/web matches, /srv/app2 fails at "app2" against "app", and /srv
// fails because it ends first.
bool path_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

void add_version_routes(http::Router& r, Services& s) {
  r.get("/remote-version", with(s, read_remote_version))
      .query({http::str_field("conn_id").required().max_len(http::kMaxNameChars), app_root_field()})
      .describe("VERSION and CHANGELOG.md of an application on a saved server")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  r.get("/local-version", with(s, read_local_version))
      .query({http::str_field("project_folder").def("").max_len(4096)})
      .describe("VERSION of a project folder on this machine")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  // The changelog is nullable here, which is why the handler tests for a string before writing it.
  // Its limit is 1024 * 1024 = 1048576.
  r.post("/remote-version", with(s, write_remote_version))
      .body(http::make_schema("RemoteVersionWriteRequest",
                              {http::str_field("conn_id").required().max_len(http::kMaxNameChars), app_root_field(),
                               http::str_field("version").required().max_len(http::kMaxNameChars),
                               http::str_field("changelog").nullable().max_len(1024 * 1024)}))
      .describe("Write VERSION (and replace CHANGELOG.md) of an application on a saved server")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
