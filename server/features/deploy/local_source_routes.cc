/*
 * Stores archives of project folders on this instance and hands them out again. The files come
 * from a folder on disk, from a single browser upload, or from an upload session filled over
 * several calls; all three ways end in publish_tree, which stores the archive and then latest.json
 * in the project's folder. Readers pass the project visibility check first and then
 * checked_latest, which compares the token kept in latest.json. Session state lives on disk, so a
 * session must be started before parts or slices are added, and finishing it both publishes and
 * removes it.
 */
#include "features/deploy/local_source_routes.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <fstream>
#include <random>
#include <variant>

#include "auth/current_user.h"
#include "auth/instance_mode.h"
#include "auth/team_tokens.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/positive_number.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/deploy/work_folder.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "lockwyn/lockwyn.h"
#include "platform/app_paths.h"
#include "platform/state_file.h"
#include "services/archive/snapshot_tar.h"
#include "services/deploy/job_flow.h"
#include "services/deploy/team_source.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.deploy.local_source">(); }

fs::path store(const Services& s) { return s.paths.deploy_data / "local-source"; }

// An id that names one entry of its folder: not empty, no leading "." (".upload-session" is the
// store's own), no "/", "\" or NUL.
std::string checked_id(const std::string& raw, const char* what) {
  // Trimming comes first, so " .x" is refused like ".x", and callers must go on with the returned
  // id and not the raw text. The leading-dot rule also covers "..".
  std::string id = str::trim(raw);
  // The explicit length 3 is needed because the set contains a NUL; built from the bare literal,
  // the string would end before it.
  if (id.empty() || id.front() == '.' || id.find_first_of(std::string("/\\\0", 3)) != std::string::npos)
    throw HttpError(400, std::string("Invalid ") + what);
  return id;
}

// The id is a UTC time to the second, a dash and ten random hex digits, as in
// 20260101T000000Z-3fa90b12cd. Names sort by publish time, and the random tail separates snapshots
// made within the same second.
std::string new_snapshot_id() {
  std::random_device rd;
  std::string hex;
  static const char* digits = "0123456789abcdef";
  for (int i = 0; i < 10; ++i) hex += digits[rd() % 16];
  return utc_stamp("%Y%m%dT%H%M%SZ") + "-" + hex;
}

// Compares without an early exit, so the time taken does not show where the first difference is.
// The index into b wraps, which would make "abab" match "ab"; the length test prevents this by
// starting diff at 1, and |= never clears it. For an empty b the divisor becomes 1 and b[0] is the
// terminating NUL, so nothing is read out of range.
bool same_text(const std::string& a, const std::string& b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i % std::max<size_t>(1, b.size())]);
  return diff == 0;
}

// ---- Whose snapshots ------------------------------------------------------------------------------
// Local mode: every project id. Self-host: a snapshot belongs to the registry project of its id, and
// only that project's organisation publishes or reads it (another organisation's project answers as an
// unknown one).

bool self_host(const Services& s) { return s.instance_mode.self_host(); }

// Self-host: 404 "Project not found: <id>" unless the id names one of the caller's projects.
void check_caller_project(Services& s, http::Request& req, const std::string& project) {
  // In local mode the condition ends at its first operand, so neither the tenant nor the registry
  // is looked up.
  if (self_host(s) && !projects::find_project(s.projects, s.auth.tenant(req), project))
    throw HttpError(404, "Project not found: " + project);
}

// Self-host: whether the reader of a snapshot, a signed-in caller or else a team pairing token (401/403
// without a valid one), sees the project: the caller's tenant, or the token's organisation.
bool reader_sees_project(Services& s, http::Request& req, const std::string& project) {
  if (!self_host(s)) return true;
  // A signed-in caller takes precedence: the pairing token is only asked for when no user can be
  // resolved, and a signed-in user who does not see the project gets no second try with a token.
  if (s.auth.get_optional_current_user(req))
    return projects::find_project(s.projects, s.auth.tenant(req), project).has_value();
  auth::PairingToken pairing = auth::require_team_token(s.database, req);
  return projects::find_project(s.projects, s.auth.tenant_of_owner(pairing.row), project).has_value();
}

// Publishes the snapshot of `folder` as the project's latest: the archive under a new snapshot id, then
// latest.json (the token sealed). Answers the publish fields.
json publish_tree(Services& s, const fs::path& folder, const std::string& project, const std::string& token) {
  // The project id becomes a path component here without a further check, so callers must have
  // passed it through checked_id.
  fs::path dir = store(s) / project;
  fs::create_directories(dir);
  std::string id = new_snapshot_id();
  fs::path tgz = archive::build_snapshot_tar(folder, s.paths, dir);
  std::error_code ec;
  // The archive gets its final name only once it is complete, so a download cannot find a
  // half-written file under <id>.tgz. The error code overload lets the temporary archive be
  // removed before the failure is thrown.
  fs::rename(tgz, dir / (id + ".tgz"), ec);
  if (ec) {
    fs::remove(tgz, ec);
    throw std::runtime_error("Could not store the snapshot");
  }
  json latest = {{"latest_snapshot_id", id},
                 {"latest_snapshot_file", id + ".tgz"},
                 {"updated_at", utc_stamp("%Y-%m-%dT%H:%M:%S")},
                 {"token", token.empty() ? json("") : s.keyring.encrypt_secret(token)}};
  // Written last: if an earlier step throws, latest.json still names the previous snapshot, whose
  // archive is untouched. Publishing deletes no earlier archive, so those remain available under
  // their own ids.
  state_file::write(dir / "latest.json", latest, {.secret = true});
  return json{{"status", "ok"},
              {"project_id", project},
              {"snapshot_id", id},
              {"download_url", "/api/deploy/local-source/download/" + project + "/" + id}};
}

http::Response publish_snapshot(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string folder_text = body.value("project_folder", std::string());
  fs::path folder = git::resolve_path(folder_text, s.paths.home);
  std::error_code ec;
  // The caller's folders first: whether a folder elsewhere exists is none of its business.
  auto caller = s.auth.get_optional_current_user(req);
  // An empty folder text skips the permission check because the next test refuses it anyway. For
  // any other text the order matters: 403 has to come before the answer that says whether the
  // folder exists.
  if (!str::trim(folder_text).empty())
    if (auto why = projects::path_refusal(s, folder.string(), s.auth.tenant(req),
                                          {.what = "Project folder",
                                           .project_folder = true,
                                           .administrator = caller && s.auth.is_administrator(*caller)}))
      throw HttpError(403, *why);
  if (str::trim(folder_text).empty() || !fs::is_directory(folder, ec))
    return http::status_error(400, "Local folder not found: " + folder.string());
  // Tested before checked_id so that a blank id gets its own message and not "Invalid project_id".
  if (str::trim(body.value("project_id", std::string())).empty())
    return http::status_error(400, "project_id is required");
  std::string project = checked_id(body.value("project_id", std::string()), "project_id");
  check_caller_project(s, req, project);
  // The schema lets token be null, and value() with a string default would throw on a null.
  // Anything but a string counts as no token.
  std::string token = body.contains("token") && body["token"].is_string() ? body["token"].get<std::string>() : "";
  return http::Response::json_body(publish_tree(s, folder, project, token));
}

// The project's latest.json after the token check; an error answer otherwise.
std::variant<json, http::Response> checked_latest(Services& s, http::Request& req, const std::string& project) {
  // A project that never published is a 404, while a file that is there but cannot be read as an
  // object is a 500, so damaged metadata is not mistaken for an absent snapshot.
  auto read = state_file::read_checked(store(s) / project / "latest.json");
  if (read.status == state_file::ReadStatus::kMissing) return http::status_error(404, "No snapshot metadata found");
  if (!read.ok() || !read.value.is_object()) return http::status_error(500, "Invalid snapshot metadata");
  std::string stored;
  try {
    stored = s.keyring.decrypt_secret(read.value.value("token", json("")));
  } catch (const std::exception& e) {
    // A token that cannot be opened (another secrets key) guards as strictly as one that does not match.
    logger()->warn("Stored snapshot token of {} cannot be opened: {}", project, redact::mask_sensitive_str(e.what()));
    return http::status_error(403, "Unauthorized snapshot token");
  }
  // A snapshot stored without a token skips the comparison. Otherwise a request that leaves the
  // token out is compared as empty text, which fails on length.
  if (!stored.empty() && !same_text(req.query_value("token").value_or(""), stored))
    return http::status_error(403, "Unauthorized snapshot token");
  return read.value;
}

http::Response download(Services& s, http::Request& req) {
  std::string project = checked_id(req.param("project_id"), "project_id");
  std::string id = checked_id(req.param("snapshot_id"), "snapshot_id");
  // The text is the one checked_latest gives for a project without snapshots, so a reader from
  // another organisation cannot tell a hidden project from an unpublished one.
  if (!reader_sees_project(s, req, project)) return http::status_error(404, "No snapshot metadata found");
  // The token always comes from latest.json, whichever snapshot id is asked for. Publishing again
  // with a new token therefore also changes the token that older snapshots need.
  auto latest = checked_latest(s, req, project);
  if (auto* r = std::get_if<http::Response>(&latest)) return std::move(*r);
  fs::path file = store(s) / project / (id + ".tgz");
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return http::status_error(404, "Snapshot not found");
  return http::Response::download(file, id + ".tgz", "application/gzip");
}

http::Response latest(Services& s, http::Request& req) {
  std::string project = checked_id(req.param("project_id"), "project_id");
  if (!reader_sees_project(s, req, project)) return http::status_error(404, "No snapshot metadata found");
  auto latest = checked_latest(s, req, project);
  if (auto* r = std::get_if<http::Response>(&latest)) return std::move(*r);
  const json& l = std::get<json>(latest);
  // Built from chosen fields and not by passing latest.json on, because that object also holds the
  // sealed token. A field missing from the file is answered as null.
  return http::Response::json_body(json{{"status", "ok"},
                                        {"project_id", project},
                                        {"snapshot_id", l.value("latest_snapshot_id", json(nullptr))},
                                        {"updated_at", l.value("updated_at", json(nullptr))}});
}

// Shares its name with the registry's namespace. A name in front of :: is looked up only among
// namespaces and types, so projects::read_projects still resolves inside this function.
http::Response projects(Services& s, http::Request& req) {
  json out = json::array();
  try {
    json list = projects::read_projects(s.projects, s.auth.tenant(req));
    if (list.is_array())
      for (const auto& p : list) {
        // An entry without a usable id is left out, since nothing could be published or read under
        // it.
        if (!p.is_object() || !p.contains("id") || !p["id"].is_string() ||
            str::trim(p["id"].get<std::string>()).empty())
          continue;
        // Absent fields and fields of another type become empty text, so one odd registry entry
        // does not fail the whole list.
        auto text = [&](const char* k) {
          return p.contains(k) && p[k].is_string() ? str::trim(p[k].get<std::string>()) : std::string();
        };
        out.push_back(json{{"id", text("id")},
                           {"name", text("name")},
                           {"slug", text("slug")},
                           {"project_folder", text("projectFolder")}});
      }
  } catch (const std::exception& e) {
    return http::status_error(500, std::string("Could not read local projects: ") + e.what());
  }
  return http::Response::json_body(json{{"status", "ok"}, {"projects", out}});
}

// ---- Browser uploads ------------------------------------------------------------------------------

constexpr const char* kSessionFolder = ".upload-session";
constexpr auto kSessionLifetime = std::chrono::seconds(21600);

fs::path sessions(const Services& s) { return store(s) / kSessionFolder; }

http::Response refused(const std::string& text, int status = 400) { return http::status_error(status, text); }

// Where an uploaded file named `name` (its path relative to the project root) goes under `root`; none
// for a name that is empty, names a folder, climbs out, or reaches into a .git folder.
std::optional<fs::path> resolve_upload_destination(const fs::path& root, std::string name) {
  // Backslashes count as separators, so "a\..\b" becomes "a/../b" and is caught by the part check
  // below.
  std::replace(name.begin(), name.end(), '\\', '/');
  // Leading slashes are dropped, turning "/src/a.txt" into "src/a.txt". Left in place, they would
  // make the name absolute, and root / name would then discard root.
  size_t start = name.find_first_not_of('/');
  name = start == std::string::npos ? "" : name.substr(start);
  if (name.empty() || name.back() == '/' || name.find('\0') != std::string::npos) return std::nullopt;
  // Whole parts are compared, so ".gitignore" is accepted while "lib/.git/config" is not.
  for (const auto& part : str::split(name, '/'))
    if (part == ".." || part == ".git") return std::nullopt;
  fs::path dest = root / name;
  std::error_code ec;
  // Resolves symbolic links already in the tree, so a name that runs through a link leading out of
  // root is refused although its text looks harmless. The equality test catches names such as "."
  // that resolve to root itself.
  fs::path real_root = fs::weakly_canonical(root, ec);
  fs::path real_dest = fs::weakly_canonical(dest, ec);
  if (ec || real_dest == real_root || !app_paths::lies_within(real_dest, real_root)) return std::nullopt;
  // Returns the unresolved path, whose last component may still be a link to somewhere inside
  // root. Callers have to deal with that link before they write.
  return dest;
}

// Bytes of the regular files under `root`.
std::uint64_t tree_bytes(const fs::path& root) {
  // A root that does not exist yet counts as zero bytes: opening the iterator sets ec and the loop
  // never starts.
  std::uint64_t total = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) total += it->file_size(ec);
  return total;
}

// Symbolic links are not counted here, even when they point to a regular file.
std::size_t regular_files(const fs::path& root) {
  std::size_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) ++n;
  return n;
}

// Writes each part at its destination under `root` (a part without one is skipped), replacing what is
// there. The tree may hold at most `cap` bytes: 413 before anything is written past it.
std::size_t write_upload_parts(const fs::path& root, const std::vector<http::UploadedFile>& parts, std::uint64_t cap) {
  std::uint64_t incoming = 0;
  for (const auto& p : parts) incoming += p.size;
  // Checked once for the whole batch, before the first write. Files about to be replaced count
  // along with their replacements: with a cap of 100, a tree of 60 and 50 incoming bytes is
  // refused, even if those 50 would overwrite 50 already there.
  if (tree_bytes(root) + incoming > cap) throw HttpError(413, "Upload larger than the limit");
  std::size_t written = 0;
  for (const auto& part : parts) {
    // Resolved part by part, because earlier parts of the same batch may have changed the tree. If
    // two parts have the same name, the later one wins.
    auto dest = resolve_upload_destination(root, part.filename);
    if (!dest) continue;
    std::error_code ec, none;
    fs::create_directories(dest->parent_path(), ec);
    // An existing link is removed first, as copying onto it would write to the file it points to.
    // The link lookup has its own error code, so a destination that does not exist yet is not
    // taken for a failure.
    if (!ec && fs::is_symlink(fs::symlink_status(*dest, none))) fs::remove(*dest, ec);
    if (!ec) fs::copy_file(part.path, *dest, fs::copy_options::overwrite_existing, ec);
    // A part that fails is logged and left out of the returned count, and the remaining parts are
    // still tried. Callers see a failure only as a lower number.
    if (ec) {
      logger()->warn("Upload part {} not written: {}", dest->lexically_relative(root).string(), ec.message());
      continue;
    }
    ++written;
  }
  return written;
}

// Publishes an uploaded tree; `files_uploaded` counts its regular files.
http::Response finalize_upload(Services& s, const fs::path& root, const std::string& project,
                               const std::string& token) {
  // Counts what is in the tree and not what was sent, so a file uploaded twice counts once and a
  // session's files count across all its calls.
  std::size_t files = regular_files(root);
  if (files == 0) return refused("No valid files in upload");
  json answer = publish_tree(s, root, project, token);
  answer["files_uploaded"] = files;
  // Rebuilt to place files_uploaded before download_url; a key added to the existing object would
  // come last.
  json ordered = {{"status", "ok"},
                  {"project_id", answer["project_id"]},
                  {"snapshot_id", answer["snapshot_id"]},
                  {"files_uploaded", files},
                  {"download_url", answer["download_url"]}};
  return http::Response::json_body(ordered);
}

// A missing field and a blank one both come back as empty text, so handlers need a single test for
// the two.
std::string form_text(const http::Request& req, const char* name) { return str::trim(req.form(name).value_or("")); }

http::Response publish_upload(Services& s, http::Request& req, std::uint64_t cap) {
  std::string raw_project = form_text(req, "project_id");
  if (raw_project.empty()) return refused("project_id is required");
  std::string project = checked_id(raw_project, "project_id");
  check_caller_project(s, req, project);
  const auto& parts = req.files_named("files");
  if (parts.empty()) return refused("No files uploaded");
  // The tree is assembled in a work folder under the temp path and not in the store. The object
  // has to stay in scope until finalize_upload has read the files.
  WorkFolder work(s.paths.temp, "tessaryn-upload-root-");
  fs::path root = work.path() / "root";
  fs::create_directories(root);
  if (write_upload_parts(root, parts, cap) == 0) return refused("No valid files in upload");
  // The token is taken untrimmed, unlike the ids, because readers must later send exactly the same
  // text.
  return finalize_upload(s, root, project, req.form("token").value_or(""));
}

// Session folders whose own time lies more than six hours back; single failures are skipped.
void purge_stale_upload_sessions(const Services& s) {
  std::error_code ec;
  // Read from the file system's own clock, since last_write_time values can only be subtracted
  // from times of that clock.
  auto now = fs::file_time_type::clock::now();
  for (fs::directory_iterator it(sessions(s), ec), end; !ec && it != end; it.increment(ec)) {
    // Each entry has its own error code. The loop ends when ec is set, so sharing it would let one
    // unreadable folder stop the whole purge.
    std::error_code one;
    // A folder's time changes when entries directly inside it are added or removed. Files written
    // below root do not renew it, so the age runs from the start of the session and not from the
    // last upload.
    auto when = fs::last_write_time(it->path(), one);
    if (!one && it->is_directory(one) && now - when > kSessionLifetime) fs::remove_all(it->path(), one);
  }
}

// Turns 16 random bytes into 32 hex digits, high half first, so byte 0xA7 becomes "a7". The loop
// variable is unsigned because a negative char would give a negative index. valid_session_id
// expects this length and lower case, so the two must change together.
std::string new_session_id() {
  std::string raw = auth::random_bytes(16);
  static const char* digits = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : raw) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

// Letting only lower-case hex through also keeps dots and separators out, so the id can be used as
// a folder name without checked_id.
bool valid_session_id(const std::string& id) {
  if (id.size() != 32) return false;
  return std::all_of(id.begin(), id.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

http::Response start_session(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string raw_project = str::trim(body.value("project_id", std::string()));
  if (raw_project.empty()) return refused("project_id is required");
  std::string project = checked_id(raw_project, "project_id");
  check_caller_project(s, req, project);
  // The id and project checks stay outside the try, so their 400 and 404 answers reach the caller.
  // Inside it they would be turned into the general 500 below.
  try {
    // Old sessions are cleared whenever a new one is started, so abandoned uploads do not pile up.
    purge_stale_upload_sessions(s);
    std::string id = new_session_id();
    fs::path folder = sessions(s) / id;
    fs::remove_all(folder);
    app_paths::create_private_dirs(folder / "root");
    // Written after the folders exist, because open_session treats a session without this file as
    // unknown.
    state_file::write(folder / "session-meta.json",
                      json{{"project_id", project}, {"started_at", utc_stamp("%Y-%m-%dT%H:%M:%S")}});
    return http::Response::json_body(json{{"status", "ok"}, {"session_id", id}});
  } catch (const std::exception& e) {
    // The details go to the log with secrets masked, and the caller gets a fixed text, as the
    // message may contain paths of this machine.
    logger()->error("upload-session start failed: {}", redact::mask_sensitive_str(e.what()));
    return refused("Could not create upload session", 500);
  }
}

// The session's folder after the checks every later call makes; an error answer otherwise.
std::variant<fs::path, http::Response> open_session(Services& s, const std::string& raw_id,
                                                    const std::string& project) {
  std::string id = str::trim(raw_id);
  if (!valid_session_id(id)) return refused("invalid session_id");
  fs::path folder = sessions(s) / id;
  auto meta = state_file::read_checked(folder / "session-meta.json");
  if (meta.status == state_file::ReadStatus::kMissing) return refused("Unknown or expired upload session");
  if (!meta.ok() || !meta.value.is_object()) return refused("Invalid upload session metadata");
  // Ties the session to the project it was started for: knowing a session id is not enough to add
  // files under another project id or publish them there.
  if (str::trim(meta.value.value("project_id", std::string())) != project)
    return refused("project_id does not match this session");
  std::error_code ec;
  // Puts root back if it has gone missing. A failure is ignored here and shows up when the caller
  // tries to write.
  fs::create_directories(folder / "root", ec);
  return folder;
}

http::Response session_part(Services& s, http::Request& req, std::uint64_t cap) {
  std::string project = form_text(req, "project_id");
  if (project.empty()) return refused("project_id is required");
  const auto& parts = req.files_named("files");
  if (form_text(req, "session_id").empty() || parts.empty()) return refused("session_id and files are required");
  auto session = open_session(s, form_text(req, "session_id"), project);
  if (auto* r = std::get_if<http::Response>(&session)) return std::move(*r);
  // The cap covers everything the session holds so far and not just this call, so splitting an
  // upload over many calls does not raise the limit.
  std::size_t added = write_upload_parts(std::get<fs::path>(session) / "root", parts, cap);
  return http::Response::json_body(json{{"status", "ok"}, {"files_added", added}});
}

http::Response session_file_slice(Services& s, http::Request& req, std::uint64_t cap) {
  std::string project = form_text(req, "project_id");
  if (project.empty()) return refused("project_id is required");
  auto session = open_session(s, form_text(req, "session_id"), project);
  if (auto* r = std::get_if<http::Response>(&session)) return std::move(*r);
  fs::path root = std::get<fs::path>(session) / "root";
  auto dest = resolve_upload_destination(root, req.form("relative_path").value_or(""));
  if (!dest) return refused("Invalid relative_path");
  std::string offset_text = form_text(req, "byte_offset");
  long long offset = -1;
  auto [end, ec] = std::from_chars(offset_text.data(), offset_text.data() + offset_text.size(), offset);
  // The whole text has to be a number: "12x" leaves end short of the end, an empty text and a
  // value too large for long long set ec, and "-1" parses but is negative.
  if (ec != std::errc() || end != offset_text.data() + offset_text.size() || offset < 0)
    return refused("Invalid byte_offset");
  const http::UploadedFile* chunk = req.file("chunk");
  if (!chunk) throw HttpError(422, "Field required");
  std::error_code fe;
  // A file that does not exist yet has size 0, so the first slice must come with byte_offset 0.
  std::uint64_t existing = fs::is_regular_file(*dest, fe) ? fs::file_size(*dest, fe) : 0;
  // Slices are only accepted at the current end of the file. After 1000 bytes the next slice must
  // say 1000; sending the first one again with 0 is refused, and "expected 1000" tells the client
  // where to resume. This keeps a repeated slice from being appended twice.
  if (existing != static_cast<std::uint64_t>(offset))
    return refused("Unexpected byte_offset: expected " + std::to_string(existing) + ", got " + std::to_string(offset));
  if (tree_bytes(root) + chunk->size > cap) throw HttpError(413, "Upload larger than the limit");
  fs::create_directories(dest->parent_path());
  // Opening for append would follow a link and write to its target. This refuses the link, whereas
  // write_upload_parts replaces it.
  if (fs::is_symlink(fs::symlink_status(*dest, fe))) return refused("Invalid relative_path");
  std::ifstream in(chunk->path, std::ios::binary);
  std::ofstream out(*dest, std::ios::binary | std::ios::app);
  out << in.rdbuf();
  // Pushes buffered bytes out before the state is tested, so that a write error such as a full
  // disk is noticed now and not lost when the stream closes.
  out.flush();
  if (!out) throw std::runtime_error("Could not write the slice");
  return http::Response::json_body(json{{"status", "ok"}, {"bytes_written", chunk->size}});
}

http::Response finish_session(Services& s, http::Request& req) {
  json body = req.valid_body();
  std::string id = str::trim(body.value("session_id", std::string()));
  std::string project = str::trim(body.value("project_id", std::string()));
  if (id.empty() || project.empty()) return refused("session_id and project_id are required");
  // The session folder already ties the id to a project, but the id also names the store folder in
  // publish_tree, so it is checked again here.
  project = checked_id(project, "project_id");
  check_caller_project(s, req, project);
  auto session = open_session(s, id, project);
  if (auto* r = std::get_if<http::Response>(&session)) return std::move(*r);
  fs::path folder = std::get<fs::path>(session);
  // Removes the session folder on every way out from here on, including a refusal for an empty
  // tree and an exception while publishing, so a failed finish means starting a new session. It is
  // declared after open_session succeeds, so a wrong project_id leaves the session in place. The
  // destructor uses an error code because it may run during an exception and must not throw.
  struct Removed {
    fs::path folder;
    ~Removed() {
      std::error_code ec;
      fs::remove_all(folder, ec);
    }
  } removed{folder};
  std::string token = body.contains("token") && body["token"].is_string() ? body["token"].get<std::string>() : "";
  return finalize_upload(s, folder / "root", project, token);
}

const http::SchemaPtr& publish_schema() {
  static const http::SchemaPtr s =
      http::make_schema("LocalSourcePublishRequest", {http::str_field("project_id").required().max_len(255),
                                                      http::str_field("project_folder").required().max_len(4096),
                                                      http::str_field("token").nullable().max_len(4096)});
  return s;
}

}  // namespace

void add_local_source_routes(http::Router& r, Services& s) {
  // Wraps every route here that publishes or takes uploads, so they share one scope and the same
  // refusal texts. A new writing route should go through it too; the reading routes further down
  // set their own rules.
  auto admins = [](http::Route& route) -> http::Route& {
    return route.tag("deploy")
        .guarded(http::Scope::SelfHostAdmin)
        .refusals("Sign in required.", "Administrator access required")
        .sensitive();
  };
  admins(r.post("/local-source/publish-snapshot", with(s, publish_snapshot))
             .body(publish_schema())
             .describe("Publish a snapshot of a project folder on this instance"));
  // Browser uploads: each file part names its path relative to the project root.
  const std::uint64_t cap = str::positive_number(s.env.max_import_bytes, "ZOM_MAX_IMPORT_BYTES", kMaxSnapshotBytes);
  // 4 << 20 adds 4 MiB to the file limit. With the body limit equal to cap, files of exactly cap
  // bytes would be refused because of the form data around them; the exact limit is enforced in
  // the handlers.
  const std::uint64_t body_cap = cap + (std::uint64_t{4} << 20);  // the parts' headers beside their bytes
  // The lambda copies cap, because it runs on later requests, when this function has long returned
  // and its locals are gone.
  admins(r.post("/local-source/publish-upload",
                with(s, [cap](Services& sv, http::Request& req) { return publish_upload(sv, req, cap); }))
             .multipart({http::text_part("project_id"), http::text_part("token"), http::file_part("files").repeated()})
             .max_body(body_cap)
             .describe("Publish a snapshot of files uploaded from a browser"));
  admins(r.post("/local-source/upload-session/start", with(s, start_session))
             .body(http::make_schema("LocalSourceUploadSessionStart",
                                     {http::str_field("project_id").required().max_len(255)}))
             .describe("Start a resumable browser upload"));
  admins(r.post("/local-source/upload-session/part",
                with(s, [cap](Services& sv, http::Request& req) { return session_part(sv, req, cap); }))
             .multipart(
                 {http::text_part("session_id"), http::text_part("project_id"), http::file_part("files").repeated()})
             .max_body(body_cap)
             .describe("Add files to an upload session"));
  admins(r.post("/local-source/upload-session/file-slice",
                with(s, [cap](Services& sv, http::Request& req) { return session_file_slice(sv, req, cap); }))
             .multipart({http::text_part("session_id"), http::text_part("project_id"), http::text_part("relative_path"),
                         http::text_part("byte_offset"), http::file_part("chunk")})
             .max_body(body_cap)
             .describe("Append a slice of one file to an upload session"));
  admins(r.post("/local-source/upload-session/finish", with(s, finish_session))
             .body(http::make_schema("LocalSourceUploadSessionFinish",
                                     {http::str_field("session_id").required().max_len(255),
                                      http::str_field("project_id").required().max_len(255),
                                      http::str_field("token").nullable().max_len(4096)}))
             .describe("Publish an upload session's files as a snapshot"));
  // Self-host: a signed-in member of the project's organisation, or a pairing token of it (checked in the
  // handlers, which also take the snapshot token when one was given).
  r.get("/local-source/download/{project_id}/{snapshot_id}", with(s, download))
      .describe("A published snapshot (the snapshot token when one was given)")
      .tag("deploy")
      .refusals("Missing or invalid Authorization header. Expected: Bearer <team-token>");
  r.get("/local-source/latest/{project_id}", with(s, latest))
      .describe("The latest published snapshot of a project")
      .tag("deploy")
      .refusals("Missing or invalid Authorization header. Expected: Bearer <team-token>");
  // Needs a signed-in member, as the list is built from the caller's own tenant and the handler
  // does not look at pairing tokens, unlike the two reading routes above.
  r.get("/local-source/projects", with(s, projects))
      .describe("The projects of this instance's registry")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
}

}  // namespace zom::deploy
