/*
 * Moves project snapshots between instances: an uploaded archive is unpacked and committed into a
 * working copy, a working copy is packed for download, and a pull fetches such a download from
 * another server and copies it over a local folder. A receive that succeeds leaves a push event in
 * the deploy data folder, which the status and mark handlers look up by the same resolved path.
 * Each handler decides whether the caller may reach the folder before it touches it, and archives
 * are unpacked in a scratch folder first, so a bad one never reaches a project.
 */
#include "features/deploy/source_routes.h"

#include <ctime>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "auth/team_tokens.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy/work_folder.h"
#include "http/cors.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/archive/safe_extract.h"
#include "services/archive/snapshot_tar.h"
#include "services/deploy/job_flow.h"
#include "services/deploy/push_events.h"
#include "services/deploy/team_source.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/projects/allowed_roots.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.deploy.source">(); }

// One text for a blank name, a folder out of reach and a folder without .git, so the refusal does
// not tell a caller which of them it met.
constexpr const char* kNotShared = "Folder is not a shared project working copy";

// Who calls a source route and which folders it reaches: a signed-in caller's tenant (an administrator
// also reaches its organisation's share of the allowed roots), or a team pairing token's organisation,
// which reaches only the folders of that organisation's projects.
struct SourceCaller {
  tenant::Tenant tenant;
  bool administrator = false;
  // Set only by pairing_caller; receive_and_commit uses it to find a pusher name when the form
  // gives none.
  std::optional<std::string> token;  // the pairing token, when the caller came with one
};

SourceCaller signed_in_caller(Services& s, http::Request& req) {
  auto user = s.auth.get_optional_current_user(req);
  // Outside self-host everyone counts as administrator, even with no user, because the first test
  // settles it. On self-host a missing user gives false, not an error.
  bool admin = !s.instance_mode.self_host() || (user && s.auth.is_administrator(*user));
  return SourceCaller{s.auth.tenant(req), admin, std::nullopt};
}

SourceCaller pairing_caller(Services& s, http::Request& req) {
  auth::PairingToken pairing = auth::require_team_token(s.database, req);
  // The tenant comes from the owner of the token's row, not from the request. Administrator is
  // fixed to false, so a token made by an administrator does not inherit the wider reach.
  return SourceCaller{s.auth.tenant_of_owner(pairing.row), false, pairing.token};
}

// Whether the folder passes the project-folder rule for the caller: the allowed roots first, then the
// caller's organisation (projects::project_folder_refusal). Nothing about the folder is looked at before.
bool folder_allowed(Services& s, const SourceCaller& caller, const fs::path& folder) {
  if (!projects::is_allowed_project_folder(s.env, s.paths, folder)) return false;
  // A result that tests true is a refusal, hence the negation.
  return !projects::project_folder_refusal(s, folder.string(), caller.tenant, caller.administrator);
}

// A working copy a team caller names: resolved, allowed to the caller (folder_allowed), and holding
// .git; else 403.
fs::path shared_working_copy(Services& s, const SourceCaller& caller, const std::string& folder) {
  if (str::trim(folder).empty()) throw HttpError(403, kNotShared);
  fs::path p = git::resolve_path(folder, s.paths.home);
  std::error_code ec;
  // The order matters: for a refused folder the || stops before .git is looked up. With ec a
  // filesystem error counts as "not there" instead of throwing.
  if (!folder_allowed(s, caller, p) || !fs::exists(p / ".git", ec)) throw HttpError(403, kNotShared);
  return p;
}

// The fallback stands in only for an absent field. A branch field sent empty yields "", not
// "main", and goes on to the branch check like that.
std::string form(const http::Request& req, const char* name, const std::string& fallback = "") {
  auto it = req.form_values.find(name);
  return it == req.form_values.end() ? fallback : it->second;
}

// Settles the caller, checks folder and branch, unpacks into scratch space, commits from there and
// records the push last. A request from another origin, or one without a signed-in user, has to
// bring a pairing token.
http::Response receive_and_commit(Services& s, http::Request& req) {
  // A page of another origin comes with its pairing token only.
  SourceCaller caller = http::is_foreign_pairing_call(req) || !s.auth.get_optional_current_user(req)
                            ? pairing_caller(s, req)
                            : signed_in_caller(s, req);
  const std::optional<std::string>& token = caller.token;
  // The parts are checked once the caller is known (the frame would answer 422 before any access check).
  if (!req.form_values.count("project_folder") || !req.files.count("archive")) throw HttpError(422, "Field required");
  // Kept as sent besides the resolved path: the blank test needs the raw text, and
  // shared_working_copy resolves it again itself.
  std::string folder_text = form(req, "project_folder");
  fs::path folder = git::resolve_path(folder_text, s.paths.home);
  // The caller's folders first: whether a folder elsewhere holds .git is none of its business.
  if (str::trim(folder_text).empty() || !folder_allowed(s, caller, folder)) throw HttpError(403, kNotShared);
  std::error_code ec;
  // This answer may name the path and say what is missing, because the caller has already passed
  // folder_allowed.
  if (!fs::exists(folder / ".git", ec))
    return http::status_error(400, "Server project folder not found or not a git repo: " + folder.string());
  folder = shared_working_copy(s, caller, folder_text);
  std::string branch = form(req, "branch", "main");
  if (!git::is_valid_branch(s.git, branch)) throw HttpError(400, "branch is not a valid branch name");
  std::string pusher = str::trim(form(req, "pusher_name"));
  // The name is taken from the form, then from the token, then falls back to "Remote instance"
  // when the event is written. A token named member-laptop and no pusher_name gives
  // "member-laptop".
  if (pusher.empty() && token) pusher = auth::resolve_token_name(s.database, *token);
  std::string message = str::trim(form(req, "commit_message"));
  if (message.empty()) message = "Tessaryn sync " + utc_stamp("%Y-%m-%dT%H:%M:%SZ");
  auto upload = req.files.find("archive");
  if (upload == req.files.end()) throw HttpError(422, "Field required");
  // Chosen by the uploaded file's name, not its content. A name that gives no format is unpacked
  // as a gzipped tar.
  auto format = archive::format_of_name(upload->second.filename);

  // Declared outside the try block because the commit after it still reads the tree inside this
  // folder.
  WorkFolder work(s.paths.temp, "tessaryn-recv-");
  fs::path tree = work.path() / "tree";
  try {
    archive::ExtractLimits limits;
    limits.snapshot = true;
    // The route's body cap bounds only the compressed upload, so the unpacked size needs its own
    // bound, four times that cap.
    limits.max_bytes = kMaxSnapshotBytes * 4;
    archive::ExtractStats st =
        archive::safe_extract(upload->second.path, format.value_or(archive::ArchiveFormat::kTarGz), tree, limits);
    for (const auto& l : st.skipped_links) logger()->warn("Received snapshot: link skipped: {}", l);
  } catch (const std::exception& e) {
    return http::status_error(400, std::string("Invalid archive: ") + e.what());
  }
  // The snapshot is mirrored, not merged: a tracked file it lacks, such as src/old.ts, is deleted
  // in the commit. Files that snapshots leave out, such as .env or node_modules, stay in the
  // working copy.
  ReceiveResult r = commit_received_snapshot(s.git, folder, tree, branch, message, git::bot_email(s.config),
                                             s.remote.settings().known_hosts_for_writing());
  if (!r.ok) {
    // The error text goes back to the caller, so secrets are masked first and user info is then
    // stripped from it.
    std::string text = redact::mask_sensitive_str(r.error.empty() ? "receive-and-commit failed" : r.error);
    text = outbound::without_user_info(text);
    return http::status_error(500, text, {{"detail", text}});
  }
  // Reached only after a successful commit. The event is stored under the resolved folder path, so
  // push_status and mark_deployed must resolve their input the same way to find it.
  write_push_event(s.paths.deploy_data,
                   PushEvent{folder.string(), r.commit, branch, message, pusher.empty() ? "Remote instance" : pusher});
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Changes received, committed, and pushed to bare repo"},
                                        {"branch", branch},
                                        {"commit", r.commit},
                                        {"server_project_folder", folder.string()}});
}

// A folder the caller may not reach has no push event for it (the answer of a folder without one).
bool caller_reaches(Services& s, http::Request& req, const std::string& folder) {
  // Outside self-host the folder rule is skipped. A refusal is returned as false rather than
  // thrown, so that both callers can give their ordinary answer.
  if (!s.instance_mode.self_host()) return true;
  return folder_allowed(s, signed_in_caller(s, req), folder);
}

http::Response push_status(Services& s, http::Request& req) {
  std::string folder =
      git::resolve_path(req.valid_query().value("project_folder", std::string()), s.paths.home).string();
  // Must stay identical to the answer for a missing event below; a difference would reveal that
  // the folder has one.
  if (!caller_reaches(s, req, folder)) return http::Response::json_body(json{{"status", "ok"}, {"has_push", false}});
  auto event = read_push_event(s.paths.deploy_data, folder);
  if (!event) return http::Response::json_body(json{{"status", "ok"}, {"has_push", false}});
  json out = {{"status", "ok"}, {"has_push", true}};
  // Copied last, so an event key named status or has_push would replace the value set above.
  for (auto& [k, v] : event->items()) out[k] = v;
  return http::Response::json_body(out);
}

http::Response mark_deployed(Services& s, http::Request& req) {
  // A missing field and one holding only spaces both come out blank here, and both get 422.
  if (str::trim(form(req, "project_folder")).empty()) throw HttpError(422, "Field required");
  std::string folder = git::resolve_path(form(req, "project_folder"), s.paths.home).string();
  // Another organisation's folder is left as it is, with the answer of a folder without a push event.
  if (caller_reaches(s, req, folder)) mark_push_event_deployed(s.paths.deploy_data, folder);
  return http::Response::json_body(json{{"status", "ok"}});
}

http::Response download_snapshot(Services& s, http::Request& req) {
  // A paired instance sends its pairing token; this instance's own page packs a folder under the deploy
  // routes' rule (local mode: open; self-host: a signed-in caller).
  SourceCaller caller = s.instance_mode.self_host() && !s.auth.get_optional_current_user(req)
                            ? pairing_caller(s, req)
                            : signed_in_caller(s, req);
  // Throws 403 before anything is packed. An allowed folder without .git is refused too.
  fs::path folder = shared_working_copy(s, caller, req.valid_query().value("project_folder", std::string()));
  fs::path tgz;
  try {
    tgz = archive::build_snapshot_tar(folder, s.paths);
  } catch (const std::exception& e) {
    logger()->error("Failed to build snapshot: {}", redact::mask_sensitive_str(e.what()));
    return http::status_error(500, std::string("Failed to build snapshot: ") + e.what());
  }
  // The cleanup captures the path by value, since it can run after this function's own variable is
  // gone. For a folder named app the download is called app-snapshot.tgz.
  return http::Response::download(tgz, folder.filename().string() + "-snapshot.tgz", "application/gzip", [tgz] {
    std::error_code ec;
    fs::remove(tgz, ec);
  });
}

http::Response pull_from_server(Services& s, http::Request& req) {
  // The route's guard is about membership; the administrator rule for self-host is enforced here.
  // Local mode asks for no account.
  if (s.instance_mode.self_host()) {
    auth::CurrentUser u = s.auth.get_current_user(req);
    if (!auth::is_administrator(u)) throw HttpError(403, "Administrator access required");
  }
  // Only presence is tested. branch and backup are not listed because they have defaults, and a
  // blank local folder gets its own 400 below.
  for (const char* name : {"local_project_folder", "server_base_url", "team_token", "server_project_folder"})
    if (!req.form_values.count(name)) throw HttpError(422, std::string("Field required: ") + name);
  std::string local_text = form(req, "local_project_folder");
  fs::path local = git::resolve_path(local_text, s.paths.home);
  std::error_code ec;
  // The caller's folders first: whether a folder elsewhere exists is none of its business.
  if (!str::trim(local_text).empty())
    if (auto why = projects::path_refusal(s, local.string(), s.auth.tenant(req),
                                          {.what = "Project folder",
                                           .project_folder = true,
                                           .administrator = signed_in_caller(s, req).administrator}))
      throw HttpError(403, *why);
  // A non-blank folder gets here only after path_refusal let it through, so this answer speaks
  // only of folders within the caller's reach.
  if (str::trim(local_text).empty() || !fs::is_directory(local, ec))
    return http::status_error(400, "Local folder not found: " + local.string());
  // Trailing slashes are dropped because the request path appended below starts with one; a base
  // ending in two loses both.
  std::string base = str::trim(form(req, "server_base_url"));
  while (!base.empty() && base.back() == '/') base.pop_back();
  // The team token travels in a header of this request, so the address is checked before the
  // request is built.
  if (!outbound::may_carry_secret(base))
    return http::status_error(400, "server_base_url must be https (http only to a loopback address)");
  std::string branch = form(req, "branch", "main");
  if (!git::is_valid_branch(s.git, branch)) throw HttpError(400, "branch is not a valid branch name");

  WorkFolder work(s.paths.temp, "tessaryn-pull-");
  outbound::HttpRequest get;
  // Both values are encoded because a folder name holding & or a space would otherwise break up
  // the query.
  get.url = base + "/api/deploy/source/download-snapshot?project_folder=" +
            auth::percent_encode(form(req, "server_project_folder")) + "&branch=" + auth::percent_encode(branch);
  get.headers = {{"Authorization", "Bearer " + str::trim(form(req, "team_token"))}};
  get.timeout = std::chrono::seconds(120);
  get.max_answer_bytes = kMaxSnapshotBytes;
  // The answer is directed to a file, which the extraction below reads.
  get.answer_file = work.path() / "snapshot.tgz";
  outbound::HttpResult got = outbound::send(get);
  // Tested ahead of the general failure branch, which would otherwise report it as a plain
  // download failure.
  if (got.failure == outbound::Failure::TooLarge) return http::status_error(502, "Snapshot larger than the limit");
  if (!got.ok()) {
    // The detailed error stays in the log, without user info; the caller gets only the kind of
    // failure.
    logger()->warn("Pull from server failed: {}", outbound::without_user_info(got.error));
    return http::status_error(502,
                              std::string("Failed to download from server: ") + outbound::failure_name(got.failure));
  }
  // in_file is required besides the status, since without it there is no archive to unpack. At
  // most 300 characters of the other server's answer are passed on.
  if (got.status != 200 || !got.in_file)
    return http::status_error(502, "Server returned " + std::to_string(got.status) + ": " + got.body.substr(0, 300));

  // Stays null in the response when the backup is switched off or fails, which is how the caller
  // learns there is none.
  json backup_path = nullptr;
  std::string backup_flag = str::lower(form(req, "backup", "true"));
  // Only "false" and "0" switch the backup off, in any letter case. "no" or an empty value still
  // makes one.
  if (backup_flag != "false" && backup_flag != "0") {
    try {
      // The parent folder is handed over because fs::rename below cannot move a file between
      // filesystems. Keeping the backup beside the project also keeps it out of later snapshots.
      fs::path tgz = archive::build_snapshot_tar(local, s.paths, local.parent_path());
      fs::path kept = local.parent_path() /
                      (".tessaryn-backup-" + local.filename().string() + "-" + utc_stamp("%Y%m%dT%H%M%SZ") + ".tgz");
      fs::rename(tgz, kept);
      backup_path = kept.string();
    } catch (const std::exception& e) {
      logger()->warn("Backup before pull failed (continuing): {}", e.what());
    }
  }
  try {
    archive::ExtractLimits limits;
    limits.snapshot = true;
    limits.max_bytes = kMaxSnapshotBytes * 4;
    fs::path tree = work.path() / "tree";
    // The format is fixed, not derived from a name, because download_snapshot serves a gzipped
    // tar.
    archive::ExtractStats st = archive::safe_extract(get.answer_file, archive::ArchiveFormat::kTarGz, tree, limits);
    for (const auto& l : st.skipped_links) logger()->warn("Pulled snapshot: link skipped: {}", l);
    fs::path root = tree;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(tree), end; it != end; ++it) entries.push_back(it->path());
    // symlink_status does not follow links, so a lone link to a folder is not taken as the root.
    if (entries.size() == 1 && fs::is_directory(fs::symlink_status(entries[0]))) root = entries[0];
    // Unlike a receive, this copies over the folder and deletes nothing: a file that exists only
    // locally stays.
    TreeCopyStats copied = copy_tree(root, local);
    for (const auto& p : copied.skipped) logger()->warn("Pulled snapshot: {} skipped (a link is in the way)", p);
  } catch (const std::exception& e) {
    return http::status_error(500, std::string("Failed to extract archive: ") + e.what());
  }
  return http::Response::json_body(json{{"status", "ok"},
                                        {"message", "Pulled latest from " + base + " into " + local.string()},
                                        {"local_project_folder", local.string()},
                                        {"backup_path", backup_path}});
}

}  // namespace

void add_source_routes(http::Router& r, Services& s) {
  // No guarded scope here: receive_and_commit settles access itself, as a caller may hold just a
  // pairing token.
  r.post("/source/receive-and-commit", with(s, receive_and_commit))
      .multipart({http::text_part("project_folder"), http::text_part("branch"), http::text_part("commit_message"),
                  http::text_part("pusher_name"), http::file_part("archive")})
      .max_body(kMaxSnapshotBytes)
      .describe("Mirror a snapshot into a working copy on this server, commit and push it")
      .tag("deploy")
      .refusals("Missing or invalid Authorization header. Expected: Bearer <team-token>")
      .pairing_token();
  // The length limit and the required mark are enforced on the query, which the handler reads
  // through valid_query.
  r.get("/source/push-status", with(s, push_status))
      .query({http::str_field("project_folder").required().max_len(4096)})
      .describe("The last push event of a working copy")
      .tag("deploy")
      .guarded(http::Scope::SignedIn);
  r.post("/source/mark-deployed", with(s, mark_deployed))
      .multipart({http::text_part("project_folder")})
      .describe("Mark the push event of a working copy deployed")
      .tag("deploy")
      .guarded(http::Scope::SignedIn);
  // Also without a guard, because a paired instance has no sign-in; download_snapshot picks
  // between token and user.
  r.get("/source/download-snapshot", with(s, download_snapshot))
      .query({http::str_field("project_folder").required().max_len(4096),
              http::str_field("branch").def("main").max_len(255)})
      .describe("A snapshot of a working copy on this server, for a paired instance")
      .tag("deploy")
      .refusals("Missing or invalid Authorization header. Expected: Bearer <team-token>");
  // The field list does not make fields mandatory; pull_from_server checks for the four it needs.
  r.post("/source/pull-from-server", with(s, pull_from_server))
      .multipart({http::text_part("local_project_folder"), http::text_part("server_base_url"),
                  http::text_part("team_token"), http::text_part("server_project_folder"), http::text_part("branch"),
                  http::text_part("backup")})
      .describe("Copy a team server's snapshot over a local folder")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember)
      .sensitive();
}

}  // namespace zom::deploy
