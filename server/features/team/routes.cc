// The /api/team routes: team pairing tokens (generate, list, revoke), the server's identity, and bare
// repositories with working copies on this server for paired instances.
#include <netdb.h>
#include <unistd.h>

#include <cstring>

#include <regex>

#include "auth/accounts.h"
#include "auth/api_keys.h"
#include "auth/current_user.h"
#include "auth/team_tokens.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/version.h"
#include "db/adapter.h"
#include "db/tables.h"
#include "http/cors.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "services/deploy/job_flow.h"
#include "services/feature_module.h"
#include "services/git/git.h"
#include "services/git/repo_name.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/registry.h"

namespace zom::team {

namespace fs = std::filesystem;
using http::HttpError;
using json = nlohmann::ordered_json;

namespace {

// Handlers behind two kinds of door. Making, listing and revoking tokens goes through
// require_manager, while the identity, setup and git reading routes go through admin_or_pairing,
// which returns a Caller carrying the tenant whose projects may be reached. Folders named by a
// caller pass team_folder, and for reading also tenant_folder, before git runs in them. Token rows
// live in the api_keys table and are told apart by role; the key itself is stored only as a hash.
// add_routes binds the handlers to their paths and schemas, and module hands that function to the
// server.
auto& logger() { return log::named<"zom.team">(); }

// Asked for by the token management routes only; the pairing routes test is_administrator instead,
// so the two groups can admit different people.
constexpr const char* kManagePermission = "can_manage_users";
// The routes of an administrator or a pairing client check the bearer token themselves: a pairing token
// is no sign-in, so the frame's guard would refuse it. The API document shows their bearer scheme.
constexpr const char* kPairedOrSignedIn = "Missing authentication credentials";

// Stored "YYYY-MM-DD HH:MM:SS[.ffffff]" (UTC) → "YYYY-MM-DDTHH:MM:SS[.ffffff]Z"; null stays null.
json utc_text(const json& stored) {
  // Missing and empty values both become null, so a bare "Z" is not sent out as a time.
  if (!stored.is_string() || stored.get<std::string>().empty()) return nullptr;
  std::string s = stored.get<std::string>();
  // Index 10 is the place right after "YYYY-MM-DD": "2030-01-02 03:04:05" becomes
  // "2030-01-02T03:04:05Z". A value that already has a 'T' there only gains the suffix. No time
  // zone conversion happens, so the stored time must be UTC.
  if (s.size() > 10 && s[10] == ' ') s[10] = 'T';
  return s + "Z";
}

// The token handlers call this before their try blocks, so a missing database answers 503 and is
// not reported as a failed query with 500.
std::shared_ptr<db::Adapter> adapter_or_503(Services& s) {
  auto a = s.database.get();
  if (!a) throw HttpError(503, "Database not available");
  return a;
}

// Token management: a signed-in caller holding can_manage_users (listed or by role).
auth::CurrentUser require_manager(Services& s, http::Request& req) {
  try {
    return s.auth.require_permission(req, kManagePermission);
  } catch (const HttpError& e) {
    // Only the 403 gets this route group's own wording; other refusals, such as 401, pass on
    // unchanged.
    if (e.status() == 403) throw HttpError(403, "Only administrators can manage team pairing tokens.");
    throw;
  }
}

// Who calls a pairing route, and whose projects it reaches: a pairing token works in the organisation
// it was made in, an administrator in its own.
struct Caller {
  // True for a token caller, whose username then stays empty; team_info picks the name it reports
  // by this flag.
  bool pairing = false;
  std::string username;
  tenant::Tenant tenant;
};

// A valid pairing token, else a signed-in administrator; anyone else 403 `refusal`.
Caller admin_or_pairing(Services& s, http::Request& req, const char* refusal) {
  // This branch returns or throws, so a call taken here does not fall through to the sign-in check
  // below.
  if (http::is_foreign_pairing_call(req)) {
    auth::PairingToken t = auth::require_team_token(s.database, req);
    return {true, "", s.auth.tenant_of_owner(t.row)};
  }
  // A bearer value that is no pairing token is not refused here, since it may belong to a
  // signed-in administrator; get_current_user decides on it next.
  if (auto token = auth::bearer_value(req); token && !token->empty())
    if (auto row = auth::verify_pairing_token(s.database, *token)) return {true, "", s.auth.tenant_of_owner(*row)};
  auth::CurrentUser u = s.auth.get_current_user(req);
  if (!auth::is_administrator(u)) throw HttpError(403, refusal);
  // An administrator's tenant comes from the request, a token's from its stored row, so a token
  // keeps the reach of the organisation that made it whoever holds it.
  return {false, u.username, s.auth.tenant(req)};
}

// A pairing token's api_keys row as the caller's tenant sees it: tokens are made in an organisation
// and only that organisation lists or revokes them.
bool token_visible(const tenant::Tenant& t, const json& row) { return t.sees(auth::accounts::text(row, "org_id")); }

// Checks the caller and the lifetime, stores a row holding the hash, and answers with the raw
// token. The raw value is not written to the row, so this answer is the one place to read it.
http::Response generate_token(Services& s, http::Request& req) {
  auth::CurrentUser u = require_manager(s, req);
  // The token belongs to its maker's organisation (a caller without one makes none: 401).
  std::optional<std::string> org = s.auth.tenant(req).owner();
  auto adapter = adapter_or_503(s);
  json body = req.valid_body();
  long long days = body.value("expires_days", 365LL);
  // The schema gives only the default of 365, so the range is enforced here: 1 and 3650 pass, 0
  // and 3651 answer 400.
  if (days < 1 || days > 3650) throw HttpError(400, "expires_days must be between 1 and 3650.");
  std::string name = body.value("name", std::string("Team pairing token"));
  std::string token = auth::generate_api_key();
  auto now = local_time::now_utc();
  // A day counts as exactly 24 hours, so 30 days is 720 hours after now. The bound checked above
  // also keeps this product small.
  auto expires = now + std::chrono::hours(24) * days;
  // Writes the stored form, with a space in place of the 'T' at index 10. utc_text turns it back
  // for answers, so the two must change together.
  auto db_time = [](local_time::sys_us t) {
    std::string v = local_time::iso(t);
    v[10] = ' ';
    return v;
  };
  std::string created = db_time(now);
  // The first non-empty of user id and username owns the row, with "system" when both are empty.
  std::string owner = !u.user_id.empty() ? u.user_id : !u.username.empty() ? u.username : "system";
  // The role is what list_tokens and revoke_token select by, and org_id is what token_visible
  // compares. A row without either would drop out of this feature's management routes.
  json row = {{"key_hash", auth::hash_api_key(token)},
              {"name", name},
              {"user_id", owner},
              {"org_id", org ? json(*org) : json(nullptr)},
              {"role", auth::kTeamClientRole},
              {"permissions", json::array({auth::kTeamPairPermission})},
              {"is_active", true},
              {"expires_at", db_time(expires)},
              {"created_at", created},
              {"updated_at", created}};
  try {
    auto session = adapter->get_session();
    // The returned row replaces the one built above because the answer needs its id, which was not
    // set here.
    row = db::insert_row(*session, db::dialect_of(adapter->type()), "api_keys", row);
    session->commit();
  } catch (const std::exception& e) {
    // Database messages can carry sensitive text, so the masked copy is what reaches both the log
    // and the client.
    std::string why = redact::mask_sensitive_str(e.what());
    logger()->error("Failed to create token: {}", why);
    throw HttpError(500, "Failed to create token: " + why);
  }
  return http::Response::json_body(json{{"token_id", row["id"]},
                                        {"name", name},
                                        {"token", token},
                                        {"expires_at", utc_text(row["expires_at"])},
                                        {"created_at", utc_text(row["created_at"])}});
}

// SQL narrows the rows to the team role and sorts them newest first; activity and organisation are
// then tested row by row.
http::Response list_tokens(Services& s, http::Request& req) {
  require_manager(s, req);
  tenant::Tenant t = s.auth.tenant(req);
  auto adapter = adapter_or_503(s);
  json out = json::array();
  try {
    auto session = adapter->get_read_session();
    json rows = session->query(
        "SELECT id, name, is_active, expires_at, last_used, created_at, org_id FROM api_keys WHERE role = :r "
        "ORDER BY created_at DESC",
        {{"r", auth::kTeamClientRole}});
    for (const auto& row : rows) {
      // A row lacking is_active counts as inactive. Expiry is not tested here, so an expired token
      // that was not revoked is still listed with its expires_at.
      if (!auth::accounts::truthy(row.value("is_active", json(false))) || !token_visible(t, row)) continue;
      json created = utc_text(row.value("created_at", json()));
      // Unknown expires_at and last_used go out as null, but an unknown created_at goes out as an
      // empty string, so that field is text in each entry.
      out.push_back(json{{"token_id", row["id"]},
                         {"name", row["name"]},
                         {"expires_at", utc_text(row.value("expires_at", json()))},
                         {"last_used", utc_text(row.value("last_used", json()))},
                         {"created_at", created.is_null() ? json("") : created}});
    }
  } catch (const std::exception& e) {
    std::string why = redact::mask_sensitive_str(e.what());
    logger()->error("Failed to list tokens: {}", why);
    throw HttpError(500, "Failed to list tokens: " + why);
  }
  return http::Response::json_body(out);
}

http::Response revoke_token(Services& s, http::Request& req) {
  // Called for its refusal alone; the returned user is not needed.
  require_manager(s, req);
  tenant::Tenant t = s.auth.tenant(req);
  auto adapter = adapter_or_503(s);
  const std::string& id = req.param("token_id");
  try {
    auto session = adapter->get_session();
    // The role condition keeps other kinds of API key out of this route: their ids find no row and
    // answer 404.
    json rows = session->query("SELECT id, org_id FROM api_keys WHERE id = :id AND role = :r",
                               {{"id", id}, {"r", auth::kTeamClientRole}});
    // Another organisation's token is an unknown token.
    if (rows.empty() || !token_visible(t, rows[0])) throw HttpError(404, "Token not found.");
    // Revoking keeps the row and switches it off. The select above does not look at is_active, so
    // revoking the same token twice answers ok both times.
    session->execute("UPDATE api_keys SET is_active = :off, updated_at = :t WHERE id = :id",
                     {{"off", false}, {"t", auth::utc_now_db()}, {"id", id}});
    session->commit();
  } catch (const HttpError&) {
    // Must stand ahead of the broader clause, so that the 404 thrown above leaves as it is and is
    // not logged as a database failure.
    throw;
  } catch (const std::exception& e) {
    std::string why = redact::mask_sensitive_str(e.what());
    logger()->error("Failed to revoke token: {}", why);
    throw HttpError(500, "Failed to revoke token: " + why);
  }
  return http::Response::json_body(json{{"ok", true}, {"token_id", id}});
}

// Empty settings fall back to fixed texts, so instance_name, version and mode are not sent out
// empty.
http::Response team_info(Services& s, http::Request& req) {
  Caller c = admin_or_pairing(s, req, "Not authorised to query team info.");
  std::string version = s.product.version();
  std::string mode = s.env.mode.empty() ? "self-host" : s.env.mode;
  std::string name = s.env.instance_name.empty() ? "Tessaryn Server" : s.env.instance_name;
  return http::Response::json_body(json{{"instance_name", name},
                                        {"version", version.empty() ? "unknown" : version},
                                        {"mode", mode},
                                        {"token_name", c.pairing ? "pairing-token" : c.username}});
}

// One text for each folder refusal: a caller cannot tell from it whether a folder is outside the
// roots, blank or owned by another organisation.
constexpr const char* kNotShared = "Folder is not a shared project working copy";

// A folder a team caller names: canonical, inside the allowed project roots and clear of the backend's
// own folders; else 403.
fs::path team_folder(Services& s, const std::string& folder) {
  fs::path p = git::resolve_path(folder, s.paths.home);
  // The blank test comes first, so blank input is refused whatever path it resolved to.
  if (str::trim(folder).empty() || !projects::is_allowed_project_folder(s.env, s.paths, p))
    throw HttpError(403, kNotShared);
  return p;
}

// Whether the tenant reaches the folder: the whole instance every allowed folder; an organisation the
// folders of its registered projects and the working copies set up for it (and what lies inside them);
// nobody none.
bool tenant_reaches(Services& s, const tenant::Tenant& t, const fs::path& folder) {
  // The order matters: the whole instance passes without a registry lookup, and a tenant that is
  // neither the instance nor an organisation is refused before it.
  if (t.whole_instance()) return true;
  if (!t.is_organisation()) return false;
  for (const fs::path& root : projects::project_folders(s.projects, t).own)
    if (app_paths::lies_within(folder, root)) return true;
  return false;
}

// A project working copy of the tenant: team_folder, then a folder of one of its projects; another
// organisation's folder answers as one that is not shared at all (403).
fs::path tenant_folder(Services& s, const tenant::Tenant& t, const std::string& folder) {
  fs::path p = team_folder(s, folder);
  if (!tenant_reaches(s, t, p)) throw HttpError(403, kNotShared);
  return p;
}

// Names the working copy's folder: "Shop Front!" with repo "shop" gives "Shop-Front". An empty
// slug, or one that cleaning leaves empty, falls back to the repository name.
std::string slug_of(const std::string& project_slug, const std::string& repo_name) {
  std::string out = git::clean_name(str::trim(project_slug.empty() ? repo_name : project_slug));
  return out.empty() ? repo_name : out;
}

// `git config --global --add safe.directory <path>` unless the path is listed already.
void trust_directory(const git::Runner& git, const fs::path& path) {
  // Git prints one value per line. With no entry yet the command yields no lines, the loop finds
  // nothing and the path is added, so its exit status need not be checked.
  git::GitResult listed = git::run_git(git, path, {"config", "--global", "--get-all", "safe.directory"});
  for (const auto& line : str::split(listed.out, '\n'))
    if (str::trim(line) == path.string()) return;
  // The comparison above is against the whole line, so "/srv/git/a.git" does not stand in for
  // "/srv/git/a". Without that test, each repeated setup would append another entry.
  git::run_git(git, path, {"config", "--global", "--add", "safe.directory", path.string()});
}

// The host members reach this server's Git by: TESSARYN_PUBLIC_HOST, else the machine's fully
// qualified name, else its host name, else "server".
std::string host_name(const Services& s) {
  if (!s.env.public_host.empty()) return s.env.public_host;
  char buf[256] = {0};
  // The buffer is zeroed and one byte is held back, so the name stays terminated even if it is cut
  // short.
  if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0]) return "server";
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Asks the resolver to fill ai_canonname, which it does on the first entry of the result; that
  // is why only that entry is read below.
  hints.ai_flags = AI_CANONNAME;
  addrinfo* found = nullptr;
  std::string name = buf;
  if (::getaddrinfo(buf, nullptr, &hints, &found) == 0 && found) {
    // Only a name with a dot counts as fully qualified; otherwise the plain host name stays. The
    // text is copied into name before the list is freed.
    if (found->ai_canonname && std::strchr(found->ai_canonname, '.')) name = found->ai_canonname;
    ::freeaddrinfo(found);
  }
  return name;
}

// Validates names and folders, refuses what belongs to another organisation, then creates only the
// parts that do not exist yet. A repeated call with the same body therefore ends in the same state
// and gives the same paths.
http::Response setup_repo(Services& s, http::Request& req) {
  Caller c = admin_or_pairing(s, req, "Not authorised.");
  json body = req.valid_body();
  std::string repo_name = str::trim(body.value("repo_name", std::string()));
  static const std::regex kRepoName("^[a-zA-Z0-9._-]+$");
  // The pattern shuts out slashes and blanks but lets "." and ".." through. As slug_of can fall
  // back to this name, ".." could make the working copy the parent of deploy_root, hence the two
  // extra tests.
  if (!std::regex_match(repo_name, kRepoName) || repo_name == "." || repo_name == "..")
    throw HttpError(400, "repo_name must be alphanumeric (hyphens/dots allowed).");
  std::string slug = slug_of(body.value("project_slug", std::string()), repo_name);
  std::string git_root_text = str::trim(body.value("git_root", std::string()));
  std::string deploy_root_text = str::trim(body.value("deploy_root", std::string()));
  // Both roots are checked before either directory is created, so a refused deploy_root leaves no
  // new git_root behind.
  fs::path git_root = team_folder(s, git_root_text.empty() ? "/srv/git" : git_root_text);
  fs::path deploy_root = team_folder(s, deploy_root_text.empty() ? "/opt/projects" : deploy_root_text);
  fs::create_directories(git_root);
  fs::create_directories(deploy_root);
  // With repo "shop", slug "Shop-Front" and the default roots these are /srv/git/shop.git and
  // /opt/projects/Shop-Front.
  fs::path bare = git_root / (repo_name + ".git");
  fs::path work = deploy_root / slug;
  // Passing an error code makes the existence tests below return false on failure where the other
  // overload would throw.
  std::error_code ec;
  // A working copy that is already there must be a project of the caller's organisation, and a bare
  // repository that is already there the origin of that working copy: setting up never reaches into
  // another organisation's repository.
  if (!c.tenant.whole_instance()) {
    if (projects::foreign_folder_refusal(s, work, c.tenant)) throw HttpError(403, kNotShared);
    bool work_there = fs::exists(work, ec);
    // A folder that does not exist yet has no owner to compare, so only an existing one must
    // already be within the tenant's reach.
    if (work_there && !tenant_reaches(s, c.tenant, git::resolve_path(work.string(), s.paths.home)))
      throw HttpError(403, kNotShared);
    if (fs::exists(bare, ec)) {
      // The empty result is a placeholder: with no working copy the next condition is already true
      // and does not look at it.
      git::GitResult origin =
          work_there ? git::run_git(s.git, work, {"remote", "get-url", "origin"}) : git::GitResult{};
      if (!work_there || !origin.ok() ||
          git::resolve_path(str::trim(origin.out), s.paths.home) != git::resolve_path(bare.string(), s.paths.home))
        throw HttpError(403, kNotShared);
    }
  }
  // From here on an existing repository is reused, not initialised again.
  if (!fs::exists(bare, ec)) {
    // The "--" ends git's options, so the path cannot be read as one. The same holds for the clone
    // below.
    git::GitResult r =
        git::run_git(s.git, git_root, {"init", "--bare", "--", bare.string()}, std::chrono::seconds(120));
    if (!r.ok()) throw HttpError(500, "git init --bare failed: " + r.err);
  }
  trust_directory(s.git, bare);
  // Looks for .git, not for the folder itself. An empty folder is cloned into, while git refuses
  // one that has other content, which ends in the 500 below.
  if (!fs::exists(work / ".git", ec)) {
    git::GitResult r =
        git::run_git(s.git, deploy_root, {"clone", "--", bare.string(), work.string()}, std::chrono::seconds(120));
    if (!r.ok()) throw HttpError(500, "git clone failed: " + r.err);
  }
  trust_directory(s.git, work);
  // After a fresh clone this changes nothing; it matters for a working copy that was already
  // there, whose origin is pointed at this bare repository.
  git::run_git(s.git, work, {"remote", "set-url", "--", "origin", bare.string()});
  // Comes after the steps that can throw on a git failure, so a failed init or clone records no
  // working copy.
  projects::record_team_working_copy(s.projects, c.tenant, git::resolve_path(work.string(), s.paths.home));
  // Failures leave as HttpError, so "error" is null in this answer. The clone address has the
  // scp-like form git@host:/path/shop.git.
  return http::Response::json_body(
      json{{"status", "ok"},
           {"bare_repo_path", bare.string()},
           {"server_project_folder", work.string()},
           {"clone_url_ssh", "git@" + host_name(s) + ":" + bare.string()},
           {"message", "Repo ready: " + bare.string() + " \u2192 working copy " + work.string()},
           {"error", nullptr}});
}

// The working copy of a git-log or git-head query, or none (answered inside a 200).
std::optional<fs::path> query_repo(Services& s, const tenant::Tenant& t, const std::string& folder) {
  // A folder out of reach throws 403 here; only a reachable folder without .git gives the empty
  // result.
  fs::path p = tenant_folder(s, t, folder);
  std::error_code ec;
  if (!fs::exists(p / ".git", ec)) return std::nullopt;
  return p;
}

// Refuses text such as "--output=/tmp/x" with 400 before it can become a git argument. A missing
// branch means main.
std::string checked_branch(const git::Runner& git, const json& q) {
  std::string branch = q.value("branch", std::string("main"));
  if (!git::is_valid_branch(git, branch)) throw HttpError(400, "branch is not a valid branch name");
  return branch;
}

http::Response git_log(Services& s, http::Request& req) {
  Caller c = admin_or_pairing(s, req, "Not authorised.");
  json q = req.valid_query();
  std::string folder = q.value("project_folder", std::string());
  std::string branch = checked_branch(s.git, q);
  // Out-of-range limits are pulled in, not refused: 500 becomes 50 and 0 becomes 1.
  long long limit = std::clamp(q.value("limit", 10LL), 1LL, 50LL);
  auto root = query_repo(s, c.tenant, folder);
  if (!root)
    return http::Response::json_body(
        json{{"status", "error"},
             {"commits", json::array()},
             {"branch", branch},
             {"error", "Not a git repo: " + git::resolve_path(folder, s.paths.home).string()}});
  // Fields are parted by the unit separator character, so a subject holding "|" stays whole.
  // "--end-of-options" keeps the branch from being read as an option, and the final "--" from
  // being taken for a path.
  git::GitResult r = git::run_git(s.git, *root,
                                  {"log", "-" + std::to_string(limit), "--pretty=format:%H%x1f%h%x1f%s%x1f%an%x1f%ai",
                                   "--end-of-options", branch, "--"});
  // Covers a branch without commits too, where git log fails; git_head answers that same case with
  // status ok and nulls.
  if (!r.ok())
    return http::Response::json_body(json{{"status", "error"},
                                          {"commits", json::array()},
                                          {"branch", branch},
                                          {"error", r.err.empty() ? "git log failed" : r.err}});
  json commits = json::array();
  for (const auto& line : str::split(r.out, '\n')) {
    auto parts = str::split(line, '\x1f');
    // The format yields five fields per commit. Blank lines, or a line holding extra separators,
    // are skipped so that fields are not shifted into the wrong keys.
    if (parts.size() != 5) continue;
    commits.push_back(json{
        {"sha", parts[0]}, {"short_sha", parts[1]}, {"message", parts[2]}, {"author", parts[3]}, {"date", parts[4]}});
  }
  return http::Response::json_body(
      json{{"status", "ok"}, {"commits", commits}, {"branch", branch}, {"error", nullptr}});
}

http::Response git_head(Services& s, http::Request& req) {
  Caller c = admin_or_pairing(s, req, "Not authorised.");
  json q = req.valid_query();
  std::string folder = q.value("project_folder", std::string());
  std::string branch = checked_branch(s.git, q);
  // Starts as the answer for "no commit yet"; later steps only fill in what they find.
  json out = {{"status", "ok"},     {"commit", nullptr}, {"short_commit", nullptr}, {"branch", branch},
              {"message", nullptr}, {"author", nullptr}, {"error", nullptr}};
  auto root = query_repo(s, c.tenant, folder);
  if (!root) {
    out["status"] = "error";
    out["error"] = "Not a git repo: " + git::resolve_path(folder, s.paths.home).string();
    return http::Response::json_body(out);
  }
  git::GitResult r = git::run_git(
      s.git, *root, {"log", "-1", "--pretty=format:%H%x1f%h%x1f%s%x1f%an", "--end-of-options", branch, "--"});
  // A git failure and an empty output both return the null fields with status ok, so a fresh
  // repository is not an error to the paired instance.
  if (!r.ok() || r.out.empty()) return http::Response::json_body(out);
  auto parts = str::split(r.out, '\x1f');
  // Four fields here, as the format leaves out the date that git_log asks for.
  if (parts.size() == 4) {
    out["commit"] = parts[0];
    out["short_commit"] = parts[1];
    out["message"] = parts[2];
    out["author"] = parts[3];
  }
  return http::Response::json_body(out);
}

// Built on the first call and shared afterwards. The allowed range of expires_days is not part of
// it; generate_token checks that.
const http::SchemaPtr& generate_schema() {
  static const http::SchemaPtr s = http::make_schema(
      "GenerateTokenRequest",
      {http::str_field("name").def("Team pairing token").max_len(200), http::int_field("expires_days").def(365)});
  return s;
}

// The two default roots are repeated in setup_repo, which also falls back to them when the text is
// blank. Change both places together.
const http::SchemaPtr& setup_schema() {
  static const http::SchemaPtr s =
      http::make_schema("SetupRepoRequest", {http::str_field("repo_name").required().max_len(200),
                                             http::str_field("git_root").def("/srv/git").max_len(4096),
                                             http::str_field("deploy_root").def("/opt/projects").max_len(4096),
                                             http::str_field("project_slug").def("").max_len(200)});
  return s;
}

// The three token routes rely on the frame's SignedIn guard plus require_manager; the four others
// go through paired and do their own check.
void add_routes(http::Router& r, Services& s) {
  r.post("/generate-token", with(s, generate_token))
      .body(generate_schema())
      .describe("Generate a team pairing token (shown only in this answer)")
      .tag("team")
      .guarded(http::Scope::SignedIn);
  r.get("/tokens", with(s, list_tokens))
      .describe("List the active team pairing tokens")
      .tag("team")
      .guarded(http::Scope::SignedIn);
  r.del("/token/{token_id}", with(s, revoke_token))
      .describe("Revoke a team pairing token")
      .tag("team")
      .guarded(http::Scope::SignedIn);
  // The routes a paired instance calls with its pairing token (checked by the handlers themselves).
  auto paired = [](http::Route& route, const char* what) -> http::Route& {
    // Returns the route itself, so a body or query schema can still be chained on.
    return route.describe(what).tag("team").refusals(kPairedOrSignedIn).pairing_token();
  };
  // The working copy a git route reads: its folder and branch.
  auto working_copy = [](std::vector<http::Field> more = {}) {
    // The two fields both git routes share come first; git-log appends its limit through the
    // parameter.
    std::vector<http::Field> fields{http::str_field("project_folder").required().max_len(4096),
                                    http::str_field("branch").def("main").max_len(255)};
    for (auto& f : more) fields.push_back(std::move(f));
    return fields;
  };
  paired(r.get("/info", with(s, team_info)), "This server's identity, for a paired instance");
  paired(r.post("/setup-repo", with(s, setup_repo)), "Create a bare repository and its working copy on this server")
      .body(setup_schema());
  // The limit carries no range here because git_log clamps it.
  paired(r.get("/git-log", with(s, git_log)), "Recent commits of a working copy on this server")
      .query(working_copy({http::int_field("limit").def(10)}));
  paired(r.get("/git-head", with(s, git_head)), "The head commit of a working copy on this server")
      .query(working_copy());
}

}  // namespace

// Route paths above are relative to this prefix: "/tokens" is served as /api/team/tokens.
FeatureModule module() {
  return {.name = "team", .prefix = "/api/team", .order = router_order::team, .add_routes = add_routes};
}

}  // namespace zom::team
