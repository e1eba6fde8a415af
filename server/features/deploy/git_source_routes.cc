/*
 * Serves the /source routes that bring code into a Git working copy on a remote server. A handler
 * checks the body, resolves it to a Target (SSH credentials and the texts to hide), runs a
 * generated script over SSH and answers with its masked output or error. Two routes set up and
 * pull a checkout. Two others pack a snapshot, either of a local folder or of what another
 * instance publishes, and meet in apply_over_ssh, which uploads and applies it. The bridge route
 * first fetches metadata, then downloads, unpacks under limits and packs again.
 */
#include "features/deploy/git_source_routes.h"

#include <optional>

#include "auth/instance_mode.h"
#include "auth/team_tokens.h"
#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy/work_folder.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "services/archive/safe_extract.h"
#include "services/archive/snapshot_tar.h"
#include "services/deploy/credentials.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/git_source.h"
#include "services/deploy/team_source.h"
#include "services/deploy_kit/steps.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/git/repo_name.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/projects/allowed_roots.h"
#include "services/remote/commands/git_source.h"

namespace zom::deploy {

namespace fs = std::filesystem;
namespace ja = json_access;
namespace cmd = remote::commands;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.deploy.git_source">(); }

constexpr const char* kBasesRequired = "source_base_url and project_id are required";
constexpr const char* kBaseRefused = "source_base_url must be https (http only to a loopback address)";

// ---- Request values -------------------------------------------------------------------------------

std::string repo_name_of(const std::string& raw) {
  // The suffix goes before the cleaning because bootstrap_git adds ".git" itself: " shop.git " and
  // "shop" both lead to a bare repository shop.git. Just one suffix is taken off, so "a.git.git"
  // still ends in ".git" when it is cleaned.
  std::string name = str::trim(raw);
  if (str::ends_with(name, ".git")) name.resize(name.size() - 4);
  return git::clean_name(name);
}

// `saved`: whose saved connection the body's connection_id may name; none: the body names none.
CredentialFields credential_fields(const json& body, const std::optional<tenant::Tenant>& saved) {
  CredentialFields f;
  f.host = str::trim(ja::text(body, "host").value_or(""));
  // A port that is missing, null or not an integer leaves the default of CredentialFields in
  // place. The range is not checked here; the request schema holds it to 0-65535.
  if (auto it = body.find("port"); it != body.end() && it->is_number_integer()) f.port = it->get<int>();
  f.username = str::trim(ja::text(body, "username").value_or(""));
  // Unlike host and user name, the secrets are not trimmed, since blanks may be part of a
  // password.
  f.password = ja::text(body, "password");
  f.private_key = ja::text(body, "private_key");
  // Without a tenant a connection_id in the body is ignored, so the credentials have to stand in
  // the request itself.
  if (saved) f.connection_id = ja::text(body, "connection_id");
  f.tenant = saved;
  return f;
}

// Throws instead of returning an answer, so a handler can use the result at once. The handlers
// call it before they open a session, which keeps an invalid name from ever reaching a server
// script.
std::string checked_branch(const git::Runner& git, const json& body) {
  std::string branch = ja::trimmed_text(body, "branch").value_or("main");
  if (!git::is_valid_branch(git, branch)) throw HttpError(400, "branch is not a valid branch name");
  return branch;
}

// ---- Answers --------------------------------------------------------------------------------------

// The SSH target of one route and the texts its answers must never show.
struct Target {
  remote::SSHCredentials creds;
  // Has to be complete before a session opens, because an error from the connection itself is
  // masked with it too. bootstrap_git adds the sudo password for that reason.
  std::vector<std::string> secrets;
};

// The credentials are resolved first because the list of secrets is drawn from them as well as
// from the request's fields.
Target target_of(const remote::SavedConnections& connections, const json& body,
                 const std::optional<tenant::Tenant>& saved) {
  CredentialFields fields = credential_fields(body, saved);
  Target t;
  t.creds = ssh_credentials_from_request(connections, fields);
  t.secrets = secrets_from_ssh(connections, t.creds, fields);
  return t;
}

// Masks script output and SSH errors on their way into an answer. The exact secrets of this
// request go first, while the text still holds them whole; then come the general patterns and the
// user part of addresses. Trimming comes last, so a text of blanks ends up empty and callers can
// test for that.
std::string shown(const Target& t, const std::string& text) {
  return str::trim(outbound::without_user_info(redact::mask_sensitive_str(sanitize_output_text(text, t.secrets))));
}

// The error text of a failed script: standard error, else the output, else `fallback`.
std::string failure_text(const Target& t, const remote::CommandResult& r, const std::string& fallback) {
  // Emptiness is judged after masking and trimming: standard error of a single newline counts as
  // none, and the output is used instead.
  std::string err = shown(t, r.err);
  if (!err.empty()) return err;
  std::string out = shown(t, r.out);
  return out.empty() ? fallback : out;
}

// Sends the text as it is given, so callers pass it through shown or failure_text first. With
// with_detail the same text appears a second time under "detail".
http::Response script_failure(const std::string& text, bool with_detail) {
  return http::status_error(500, text, with_detail ? json{{"detail", text}} : json::object());
}

// The last line of the output that is not blank: the short id of HEAD the scripts print last.
json last_line(const std::string& out) {
  // Blank lines at the end are skipped: "done\n1a2b3c4\n\n" gives "1a2b3c4". Output with nothing
  // but blanks gives JSON null, not an empty string. A script that printed anything after the id
  // would change the commit reported to the client.
  std::optional<std::string> last;
  for (const auto& line : str::split(out, '\n'))
    if (!str::trim(line).empty()) last = str::trim(line);
  return last ? json(*last) : json(nullptr);
}

// ---- /source/bootstrap-git, /source/sync-git -------------------------------------------------------

// The sudo password of the request, else of the saved connection it names; none: sudo gets the login
// password, or runs without one (sudo -n).
std::optional<std::string> sudo_password_of(const remote::SavedConnections& connections, const json& body,
                                            const tenant::Tenant& tenant) {
  // Works on a copy, so secrets of the saved connection do not get into the body that the handler
  // goes on using.
  json filled = body;
  std::string id = str::trim(ja::text(body, "connection_id").value_or(""));
  if (!id.empty()) {
    // The lookup takes the tenant along with the id. When it finds no record the copy stays as it
    // was, and the result depends on the request alone.
    if (auto record = connections.record(id, tenant)) connections.fill_missing_secrets(filled, *record);
  }
  std::optional<std::string> v = ja::text(filled, "sudo_password");
  // An empty password counts as none, so sudo is not handed an empty string as if it were a real
  // password.
  if (!v || v->empty()) return std::nullopt;
  return v;
}

// Works in two steps on one session: first the folders, with root's rights where needed, then the
// repository as the login user. Either step failing ends in a 500 that carries the script's own
// words.
http::Response bootstrap_git(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.valid_body();
  std::string repo = repo_name_of(ja::text(body, "repo_name").value_or(""));
  if (repo.empty()) return http::status_error(400, "repo_name is required");
  std::string slug = git::clean_name(str::trim(ja::text(body, "project_slug").value_or("")));
  // Without a usable slug the working copy takes the repository's name.
  if (slug.empty()) slug = repo;
  Target t = target_of(s.connections, body, tenant);
  std::optional<std::string> sudo_password = sudo_password_of(s.connections, body, tenant);
  if (sudo_password) t.secrets.push_back(*sudo_password);
  cmd::GitSourceLayout layout;
  // The schema's default covers a missing field. The field may also be null, and the fallback here
  // covers that, so the two defaults have to be changed together.
  layout.git_root = ja::trimmed_text(body, "git_root").value_or("/srv/git");
  layout.deploy_root = ja::trimmed_text(body, "deploy_root").value_or("/opt/projects");
  // With the default roots, repository "shop" and no slug, this gives /srv/git/shop.git for the
  // bare repository and /opt/projects/shop for the working copy.
  layout.bare = layout.git_root + "/" + repo + ".git";
  layout.work = layout.deploy_root + "/" + slug;
  const bool as_root = t.creds.username == "root";
  // Declared outside the try block because the answer is built after the session has closed.
  remote::CommandResult r;
  std::string output;
  try {
    // The one call that records a server's unknown host key: a Git source is set up once, by hand.
    remote::Session session = s.remote.open(t.creds, remote::SessionOptions{.trust_host = true});
    // The folders as root (sudo for another user); a user that may not use sudo may still own the roots.
    remote::CommandResult folders = session.run(cmd::provision_git_folders(layout, t.creds.username),
                                                {.sudo = !as_root, .sudo_password = sudo_password});
    if (folders.exit_code != 0) {
      // Root has no second way to try, so its own failure is reused and leads straight to the
      // error below. Another user gets a second attempt without sudo, which can work when the
      // roots already belong to that user.
      remote::CommandResult own = as_root ? folders : session.run(cmd::provision_own_git_folders(layout));
      if (own.exit_code != 0) {
        // For a user other than root both attempts are named, since either one could be the one to
        // put right: the sudo rights, or the ownership of the roots.
        std::string why = failure_text(t, folders, "the folder step failed");
        if (!as_root) {
          why = "as root through sudo: " + why + "; as " + t.creds.username + ": " +
                failure_text(t, own, "the folder step failed");
        }
        return script_failure("Could not create the Git folders on the server (" + why + ")", true);
      }
    }
    output = folders.out;
    // Runs without sudo, unlike the folder step, so what it creates belongs to the login user, who
    // was also named to the folder step.
    r = session.run(cmd::bootstrap_git_source(layout));
  } catch (const std::exception& e) {
    std::string text = shown(t, e.what());
    // Masking and trimming can leave nothing of an exception's text, and the fixed sentence then
    // keeps the answer from being empty.
    return script_failure(text.empty() ? "Git source bootstrap failed" : text, true);
  }
  if (r.exit_code != 0) return script_failure(failure_text(t, r, "Git source bootstrap failed"), true);
  output += r.out;
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Git source-of-truth initialized on server"},
                                        {"repo_name", repo},
                                        {"project_slug", slug},
                                        {"bare_repo_path", layout.bare},
                                        {"server_project_folder", layout.work},
                                        {"clone_url_ssh", "git@" + t.creds.host + ":" + layout.bare},
                                        {"stdout", shown(t, output)}});
}

// Pulls an existing checkout. Preparation and script share one try block, so a folder refused by
// the preparation is answered as a 500 with its masked reason, whereas apply_over_ssh lets the
// same exception out.
http::Response sync_git(Services& s, http::Request& req) {
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.valid_body();
  std::string branch = checked_branch(s.git, body);
  Target t = target_of(s.connections, body, tenant);
  std::string folder = str::trim(ja::text(body, "project_folder").value_or(""));
  remote::CommandResult r;
  try {
    remote::Session session = s.remote.open(t.creds);
    // The folder returned by the preparation replaces the one in the request; both the script and
    // the message in the answer use it.
    folder = prepare_remote_git_checkout(session, folder);
    r = session.run(cmd::sync_git_source(folder, branch));
  } catch (const std::exception& e) {
    return script_failure(shown(t, e.what()), true);
  }
  if (r.exit_code != 0) return script_failure(failure_text(t, r, "Git sync failed"), true);
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Synced " + folder + " to " + branch},
                                        {"branch", branch},
                                        {"commit", last_line(r.out)},
                                        {"stdout", shown(t, r.out)}});
}

// ---- The snapshot apply family over SSH ------------------------------------------------------------

// Prepares the working copy, uploads `archive` into a job folder and runs the family member there.
// A refused or failed preparation throws (the routes answer the internal error); the job folder goes
// whatever happens.
remote::CommandResult apply_over_ssh(Services& s, const Target& t, cmd::SnapshotApply kind, const fs::path& archive,
                                     const std::string& server_folder, const std::string& branch,
                                     const std::string& message) {
  remote::Session session = s.remote.open(t.creds);
  // Comes before the job folder is made, so a refused checkout leaves nothing behind on the server
  // and no archive is uploaded in vain.
  std::string folder = prepare_remote_git_checkout(session, server_folder);
  deploy_kit::RemoteJobFolder job(session);
  session.put_file(archive.string(), job.file("snapshot.tgz"));
  cmd::SnapshotApplyParams p;
  p.archive = job.file("snapshot.tgz");
  // A path inside the job folder, so the unpacked tree goes away together with the archive.
  p.scratch = job.file("tree");
  p.folder = folder;
  p.branch = branch;
  p.message = message;
  p.bot_email = git::bot_email(s.config);
  // The last part of the prepared path: /opt/projects/shop gives "shop".
  p.repo_name = fs::path(folder).filename().string();
  p.rsync_excludes = archive::snapshot_rsync_excludes();
  p.add_exclusions = snapshot_pathspec_exclusions();
  // The exit code is left to the caller, because each route has its own fallback text for a failed
  // script.
  remote::CommandResult r = session.run(cmd::apply_snapshot(kind, p));
  // Removed here on the normal path while the session is still open. The job is declared after the
  // session and so is destroyed before it, which keeps the connection usable for the cleanup after
  // an exception too.
  job.remove();
  return r;
}

http::Response snapshot_commit_sync(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string local_text = ja::text(body, "local_project_folder").value_or("");
  // Resolved once, before the access check, so that the folder that is checked is the same one
  // that is packed later.
  fs::path local = git::resolve_path(local_text, s.paths.home);
  std::error_code ec;
  // The caller's folders first: whether a folder elsewhere exists is none of its business.
  auto caller = s.auth.get_optional_current_user(req);
  // A blank path skips this check and gets the 400 below. A request without a signed-in user
  // counts as not being an administrator.
  if (!str::trim(local_text).empty() && projects::project_folder_refusal(s, local.string(), s.auth.tenant(req),
                                                                         caller && s.auth.is_administrator(*caller)))
    throw HttpError(403, "Project folder is outside the allowed project roots");
  // The error_code overload does not throw: a folder that cannot be examined is answered like a
  // missing one.
  if (str::trim(local_text).empty() || !fs::is_directory(local, ec))
    return http::status_error(400, "Local folder not found: " + local.string());
  std::string branch = checked_branch(s.git, body);
  std::string message =
      ja::trimmed_text(body, "commit_message").value_or("Tessaryn sync " + utc_stamp("%Y-%m-%dT%H:%M:%S"));
  // No tenant is passed, so saved connections play no part here; the schema of this route leaves
  // connection_id out as well.
  Target t = target_of(s.connections, body, std::nullopt);
  std::string server_folder = str::trim(ja::text(body, "server_project_folder").value_or(""));

  // Holds the packed archive, so it has to live until apply_over_ssh has uploaded it. It is made
  // after the checks above, and a refused request therefore writes nothing to the temporary
  // folder.
  WorkFolder work(s.paths.temp, "tessaryn-snapshot-");
  fs::path tgz = archive::build_snapshot_tar(local, s.paths, work.path());
  remote::CommandResult r = apply_over_ssh(s, t, cmd::SnapshotApply::kCommit, tgz, server_folder, branch, message);
  if (r.exit_code != 0) return script_failure(failure_text(t, r, "Snapshot sync failed"), true);
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Snapshot uploaded, committed, pushed, and synced"},
                                        {"branch", branch},
                                        {"commit", last_line(r.out)},
                                        {"server_project_folder", server_folder},
                                        {"stdout", shown(t, r.out)}});
}

// ---- The snapshot bridge ---------------------------------------------------------------------------

http::Response bridge_token(Services&, http::Request&) {
  // Nothing is stored here. The caller keeps the token and sends it back as "token" in the bridge
  // requests.
  return http::Response::json_body(json{{"status", "ok"}, {"token", auth::token_urlsafe(24)}});
}

// The other instance's address and the project there; an answer when either is missing or the address
// may not carry a token.
struct Bridge {
  std::string base;
  std::string project;
  std::string token;
  // Without a token there is no query at all, rather than an empty "?token=".
  std::string query() const { return token.empty() ? "" : "?token=" + auth::percent_encode(token); }
  // Project and token are encoded separately, so a slash or an ampersand in one of them does not
  // become a new path segment or a second parameter. Project "my app" with token "t1" ends in
  // /latest/my%20app?token=t1.
  std::string latest_url() const {
    return base + "/api/deploy/local-source/latest/" + auth::percent_encode(project) + query();
  }
  std::string download_url(const std::string& snapshot) const {
    return base + "/api/deploy/local-source/download/" + auth::percent_encode(project) + "/" +
           auth::percent_encode(snapshot) + query();
  }
};

// Fills b and returns nothing when the request may go on; otherwise it returns the finished 400,
// which the handler passes on. b is filled either way, so it may be used only when no answer came
// back. Slashes at the end of the base are cut because the URL builders add their own.
std::optional<http::Response> bridge_of(const json& body, Bridge& b) {
  b.base = str::trim(ja::text(body, "source_base_url").value_or(""));
  while (!b.base.empty() && b.base.back() == '/') b.base.pop_back();
  b.project = str::trim(ja::text(body, "project_id").value_or(""));
  b.token = ja::text(body, "token").value_or("");
  if (b.base.empty() || b.project.empty()) return http::status_error(400, kBasesRequired);
  // The token travels in the query string, so the base address has to be one that may carry a
  // secret, even when this request has no token.
  if (!outbound::may_carry_secret(b.base)) return http::status_error(400, kBaseRefused);
  return std::nullopt;
}

// The one way out to a bridge. Without a file the answer is kept in memory and held to a small
// limit, which suits metadata; with a file it is written there and may grow to the size of a
// snapshot.
outbound::HttpResult get(const std::string& url, std::chrono::milliseconds limit, const fs::path& into = {},
                         bool refuse_local = false) {
  outbound::HttpRequest r;
  r.url = url;
  r.refuse_local_addresses = refuse_local;
  r.timeout = limit;
  // A redirect is not followed, so the token stays with the address that was checked. The callers
  // see the 3xx status and treat it like any other status they do not expect.
  r.max_redirects = 0;
  r.max_answer_bytes = into.empty() ? outbound::kErrorBodyBytes * 16 : kMaxSnapshotBytes;
  r.answer_file = into;
  outbound::HttpResult got = outbound::send(r);
  // curl's text names the address, and with it the token: only the failure's kind is logged.
  if (!got.ok()) logger()->warn("Bridge request failed: {}", outbound::failure_name(got.failure));
  return got;
}

http::Response test_bridge(Services& s, http::Request& req) {
  json body = req.valid_body();
  Bridge b;
  if (auto refused = bridge_of(body, b)) return std::move(*refused);
  // On a server the probe must not tell its callers which of the server's own ports answer.
  bool server = s.instance_mode.self_host();
  // Local addresses are refused in self-host mode alone; elsewhere a loopback address may be the
  // very instance to be tested.
  outbound::HttpResult got = get(b.latest_url(), std::chrono::seconds(15), {}, server);
  // Keeps the answers in one shape: "reachable" says whether the other side replied as a bridge,
  // "bridge_ready" whether a snapshot is waiting, and key picks "message" or "error" for the text.
  auto answer = [](int status, const char* state, bool reachable, bool ready, const char* key, std::string text) {
    return http::Response::json_body(
        json{{"status", state}, {"reachable", reachable}, {"bridge_ready", ready}, {key, std::move(text)}}, status);
  };
  // Tested before the general failure, so that a refusal is named as one and not reported as an
  // unreachable bridge.
  if (got.local_address_refused)
    return answer(400, "error", false, false, "error",
                  "Bridge address refused: source_base_url must not name a loopback or link-local address of this "
                  "server");
  if (!got.ok())
    return answer(500, "error", false, false, "error",
                  std::string("Bridge unreachable: ") + outbound::failure_name(got.failure));
  if (got.status == 200)
    return answer(200, "ok", true, true, "message", "Bridge reachable and snapshot metadata available.");
  // A 404 counts as success: the other side answered, it just has no snapshot for this project.
  // That is why the status is "ok" while bridge_ready stays false.
  if (got.status == 404)
    return answer(200, "ok", true, false, "message", "Bridge reachable. No snapshot published yet.");
  if (got.status == 403) return answer(400, "error", true, false, "error", "Bridge reachable but token is invalid.");
  // Takes in every remaining status, redirects included. They do not show that a bridge is
  // answering, so reachable is false although something replied.
  return answer(500, "error", false, false, "error", "Bridge HTTP " + std::to_string(got.status));
}

// Like script_failure without the "detail" copy. Texts of the remote script have to be masked
// before they come here.
http::Response fetch_failure(const std::string& text) { return http::status_error(500, text); }

// Branch and credentials are settled before the first request goes out, so a bad body fails
// without any traffic. Two requests follow: the metadata names the latest snapshot, and the
// download asks for exactly that id.
http::Response fetch_local_snapshot_sync(Services& s, http::Request& req) {
  json body = req.valid_body();
  Bridge b;
  if (auto refused = bridge_of(body, b)) return std::move(*refused);
  std::string branch = checked_branch(s.git, body);
  std::string message =
      ja::trimmed_text(body, "commit_message").value_or("Tessaryn bridge sync " + utc_stamp("%Y-%m-%dT%H:%M:%S"));
  Target t = target_of(s.connections, body, std::nullopt);
  std::string server_folder = str::trim(ja::text(body, "server_project_folder").value_or(""));

  outbound::HttpResult meta = get(b.latest_url(), std::chrono::seconds(30));
  if (!meta.ok())
    return fetch_failure(std::string("Local source fetch failed: ") + outbound::failure_name(meta.failure));
  if (meta.status != 200) return fetch_failure("Local source metadata HTTP " + std::to_string(meta.status));
  // Invalid JSON comes back as a discarded value instead of an exception. It is not an object
  // either, so one check covers both broken text and JSON of another kind.
  json m = json_reader::parse_or_discarded<json>(meta.body);
  if (!m.is_object()) return fetch_failure("Local source fetch failed: the metadata is not a JSON object");
  // A 200 alone is not enough: the other instance can report an error in the body, and its text is
  // preferred when there is one.
  if (ja::text(m, "status").value_or("") != "ok")
    return fetch_failure(ja::filled_text(m, "error").value_or("Local source metadata error"));
  std::string snapshot = str::trim(ja::text(m, "snapshot_id").value_or(""));
  if (snapshot.empty()) return fetch_failure("No snapshot_id from local source");

  WorkFolder work(s.paths.temp, "tessaryn-bridge-");
  fs::path downloaded = work.path() / "download.tgz";
  outbound::HttpResult dl = get(b.download_url(snapshot), std::chrono::seconds(30), downloaded);
  // Tested before the general failure so that the answer names the size limit.
  if (dl.failure == outbound::Failure::TooLarge) return fetch_failure("Snapshot larger than the limit");
  if (!dl.ok()) return fetch_failure(std::string("Local source fetch failed: ") + outbound::failure_name(dl.failure));
  // Both conditions are needed: the status says that the other side sent a snapshot, in_file that
  // the body really went to the file that is unpacked next.
  if (dl.status != 200 || !dl.in_file) return fetch_failure("Snapshot download HTTP " + std::to_string(dl.status));

  // The archive comes from another machine: it is checked here, and what goes to the server is the
  // snapshot of the checked tree.
  fs::path tree = work.path() / "tree";
  try {
    archive::ExtractLimits limits;
    limits.snapshot = true;
    // Two limits work together: the download is held to kMaxSnapshotBytes, the unpacked tree to
    // four times that. A small archive that unpacks to a huge tree therefore ends here as an
    // invalid archive.
    limits.max_bytes = kMaxSnapshotBytes * 4;
    archive::ExtractStats st = archive::safe_extract(downloaded, archive::ArchiveFormat::kTarGz, tree, limits);
    // A skipped link does not fail the sync; the log is the one place that tells why it is absent
    // from the commit.
    for (const auto& l : st.skipped_links) logger()->warn("Bridge snapshot: link skipped: {}", l);
  } catch (const std::exception& e) {
    return fetch_failure(std::string("Invalid archive: ") + e.what());
  }
  fs::path checked = archive::build_snapshot_tar(tree, s.paths, work.path());
  remote::CommandResult r = apply_over_ssh(s, t, cmd::SnapshotApply::kBridge, checked, server_folder, branch, message);
  if (r.exit_code != 0) return fetch_failure(failure_text(t, r, "Bridge sync failed"));
  // Carries no script output, unlike the other sync answers; the commit id is all that is passed
  // on from it.
  return http::Response::json_body(
      json{{"status", "ok"}, {"message", "Bridge snapshot synced"}, {"branch", branch}, {"commit", last_line(r.out)}});
}

// ---- Request shapes -------------------------------------------------------------------------------

std::vector<http::Field> ssh_fields(bool with_connection) {
  // with_connection has to agree with what the handler passes to target_of: true where it passes a
  // tenant, false where it passes none. Host and user name are required in both cases, even when a
  // saved connection is named.
  std::vector<http::Field> f = {http::str_field("host").required().max_len(http::kMaxNameChars),
                                http::int_field("port").def(22).nullable().min(0).max(65535),
                                http::str_field("username").required().max_len(http::kMaxNameChars),
                                http::str_field("password").nullable().max_len(4096),
                                http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars)};
  if (with_connection) f.push_back(http::str_field("connection_id").nullable().max_len(http::kMaxNameChars));
  return f;
}

// Puts the route's own fields after the shared SSH ones. Both lists are taken by value, so their
// fields can be moved instead of copied.
http::SchemaPtr schema(const std::string& name, std::vector<http::Field> fields, std::vector<http::Field> more) {
  for (auto& f : more) fields.push_back(std::move(f));
  return http::make_schema(name, std::move(fields));
}

}  // namespace

// Ties each handler to its request schema and its guard. The handlers rely on the schema for
// required fields, lengths and the port range, so a field added to a handler belongs here too.
void add_git_source_routes(http::Router& r, Services& s) {
  // A route for members that carries the server's SSH credentials.
  auto members = [](http::Route& route) -> http::Route& {
    return route.tag("deploy").guarded(http::Scope::SelfHostMember).sensitive();
  };
  members(r.post("/source/bootstrap-git", with(s, bootstrap_git))
              .body(schema("BootstrapGitSourceRequest", ssh_fields(true),
                           {http::str_field("repo_name").required().max_len(255),
                            http::str_field("project_slug").nullable().max_len(255),
                            http::str_field("sudo_password").nullable().max_len(4096),
                            http::str_field("git_root").def("/srv/git").nullable().max_len(4096),
                            http::str_field("deploy_root").def("/opt/projects").nullable().max_len(4096)}))
              .describe("Set up a bare repository and its working copy on a server"));
  members(r.post("/source/sync-git", with(s, sync_git))
              .body(schema("SyncGitSourceRequest", ssh_fields(true),
                           {http::str_field("project_folder").required().max_len(4096),
                            http::str_field("branch").def("main").nullable().max_len(255)}))
              .describe("Pull a server working copy from its origin"));
  // Guarded for administrators, not members: the body names a folder on the machine this program
  // runs on, whose content is then committed elsewhere.
  r.post("/source/snapshot-commit-sync", with(s, snapshot_commit_sync))
      .body(schema("SnapshotCommitSyncRequest", ssh_fields(false),
                   {http::str_field("local_project_folder").required().max_len(4096),
                    http::str_field("server_project_folder").required().max_len(4096),
                    http::str_field("branch").def("main").nullable().max_len(255),
                    http::str_field("commit_message").nullable().max_len(http::kMaxFreeTextChars)}))
      .describe("Commit a snapshot of a local folder into a server working copy and push it")
      .tag("deploy")
      .guarded(http::Scope::SelfHostAdmin)
      .refusals("Sign in required.", "Administrator access required")
      .sensitive();
  // Not marked sensitive like the routes around it: it takes no body and so carries no
  // credentials.
  r.post("/source/bridge-token", with(s, bridge_token))
      .describe("A new snapshot bridge token")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  // For administrators, since it makes this program send a request to an address the caller
  // chooses. It uses no SSH fields, so its schema is built directly.
  r.post("/source/test-bridge", with(s, test_bridge))
      .body(http::make_schema("BridgeTestRequest", {http::str_field("source_base_url").required().max_len(2048),
                                                    http::str_field("project_id").required().max_len(255),
                                                    http::str_field("token").nullable().max_len(4096)}))
      .describe("Whether another instance serves a project's latest snapshot")
      .tag("deploy")
      .guarded(http::Scope::SelfHostAdmin)
      .sensitive();
  members(r.post("/source/fetch-local-snapshot-sync", with(s, fetch_local_snapshot_sync))
              .body(schema("FetchLocalSnapshotSyncRequest", ssh_fields(false),
                           {http::str_field("server_project_folder").required().max_len(4096),
                            http::str_field("branch").def("main").nullable().max_len(255),
                            http::str_field("source_base_url").required().max_len(2048),
                            http::str_field("project_id").required().max_len(255),
                            http::str_field("token").nullable().max_len(4096),
                            http::str_field("commit_message").nullable().max_len(http::kMaxFreeTextChars)}))
              .describe("Fetch another instance's latest snapshot and commit it into a server working copy"));
}

}  // namespace zom::deploy
