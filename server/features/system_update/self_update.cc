/*
 * Serves a snapshot of this installation's code to paired instances, and replaces the
 * installation's own code from such a snapshot or from an archive kept on disk. Both replacing
 * handlers find the tree of the running program, hold its lock until they return, put an archive
 * over the tree and then run the setup script. An update first downloads into a work folder and
 * then keeps the current code, so a failed download leaves the tree and the kept archives as they
 * were. A failing setup script only turns the answer into a warning, because the code is already
 * in place by then. Nothing restarts here; the answers ask the user to do it.
 */
#include "features/system_update/self_update.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>

#include "auth/instance_mode.h"
#include "auth/team_tokens.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/positive_number.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/system_update/code_tree.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "http/schema.h"
#include "platform/subprocess.h"
#include "services/feature_module.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/server_edition/source_tree.h"
#include "services/services.h"

namespace zom::system_update {

namespace {

using json = nlohmann::ordered_json;
using server_edition::SourceTree;

auto& logger() { return log::named<"zom.system_update">(); }

const char* const kNoRoot = "Cannot determine Tessaryn root directory.";
const char* const kSetupScript = "Setup Tessaryn.command";
// Served instead of the running program's own tree when the instance is self-hosted and this
// folder exists.
const char* const kHostSource = "/app/host_src";

// One self-update or rollback of a tree at a time: each replaces the same files.
std::unique_lock<std::mutex> claim_change(Services& s, const SourceTree& tree) {
  // With try_to_lock a second request gets its 409 at once instead of waiting behind a download
  // and a setup run that may take many minutes. The returned lock must stay alive in the caller
  // for as long as the tree is being changed.
  std::unique_lock<std::mutex> lock(s.file_locks.of(tree.root), std::try_to_lock);
  if (!lock.owns_lock()) throw http::HttpError(409, "Another update or rollback is running.");
  return lock;
}

// The tree that holds the running program (TESSARYN_REPO_ROOT does not move
// it), or 500.
SourceTree installation(const Services& s) {
  try {
    return server_edition::source_tree_at(server_edition::program_tree_root(s.paths.backend_root));
  } catch (const server_edition::SourceTreeError& e) {
    // The reason goes to the log only; the client gets the fixed text.
    logger()->warn("No installation source tree: {}", e.what());
    throw http::HttpError(500, kNoRoot);
  }
}

// "scheme://host[:port]" of an absolute address, lower case; empty for anything
// else.
std::string origin_of(const std::string& url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return "";
  auto host_end = url.find_first_of("/?#", scheme_end + 3);
  std::string authority =
      url.substr(scheme_end + 3, host_end == std::string::npos ? std::string::npos : host_end - scheme_end - 3);
  // The last '@' ends the user info, so a name or password that holds one itself is dropped whole.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  return str::lower(url.substr(0, scheme_end)) + "://" + str::lower(authority);
}

// The address a Location header leads to from `from`: absolute, or a path on
// the same origin.
std::string resolve_location(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  // "//host/path" names another host although it starts with a slash, so it does not count as a
  // path here. It gives "" like any other form, which the caller's https test then refuses.
  if (str::starts_with(location, "/") && !str::starts_with(location, "//")) return origin_of(from) + location;
  return "";
}

// Other 3xx answers, such as 304, are not followed and end in the caller's refusal of everything
// but 200.
bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The start of an answer for an error text, from memory or, when the body is empty, from the file
// it was written to. Cutting to gcount() makes a short or unreadable file give a short or empty
// string instead of one padded with zero bytes.
std::string first_chars(const fs::path& file, const std::string& body, size_t n) {
  if (!body.empty()) return body.substr(0, n);
  std::ifstream in(file, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Downloads the master's snapshot into `into`; throws HttpError 502 for every
// failure. Redirects are followed by hand (at most five, https only), and the
// token goes to the master's own origin only.
void download_snapshot(const std::string& master, const std::string& token, const fs::path& into,
                       const SelfUpdateSettings& settings) {
  std::string url = master + "/api/system/update/download-self-snapshot";
  // Fixed before the loop: every hop is compared with the master's own origin, not with that of
  // the hop before.
  const std::string origin = origin_of(url);
  logger()->info("Downloading Tessaryn update from {}", outbound::without_user_info(url));
  // One deadline for the whole chain, so redirects share download_limit instead of each starting
  // it anew.
  auto deadline = std::chrono::steady_clock::now() + settings.download_limit;
  for (int hop = 0;; ++hop) {
    outbound::HttpRequest request;
    request.url = url;
    // Decided again on each hop: a redirect to another origin goes out without the token, and a
    // later one back to the master carries it again.
    if (origin_of(url) == origin) request.headers = {{"Authorization", "Bearer " + token}};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // The time left may be zero or negative after a slow hop; the request still gets a positive
    // limit.
    request.timeout = std::max(left, std::chrono::milliseconds(1));
    request.max_answer_bytes = settings.max_download_bytes;
    request.answer_file = into;
    outbound::HttpResult r = outbound::send(request);
    if (!r.ok()) {
      std::string reason = r.failure == outbound::Failure::TooLarge
                               ? "the archive is larger than " + std::to_string(settings.max_download_bytes) + " bytes"
                           : r.failure == outbound::Failure::Timeout
                               ? "no complete answer within " + std::to_string(settings.download_limit.count()) + " s"
                           : r.failure == outbound::Failure::Refused ? "the Master Server refused the connection"
                                                                     : "the Master Server could not be reached";
      // The transport's own error text stays in the log, masked; the client sees only the reason
      // chosen above.
      logger()->error("Failed to download update: {} ({})", reason, redact::mask_sensitive_str(r.error));
      throw http::HttpError(502, "Failed to download update: " + reason);
    }
    if (is_redirect(r.status)) {
      std::string next = resolve_location(url, r.header("Location"));
      // hop starts at 0, so with a limit of five the redirects of hops 0 to 4 are followed and one
      // at hop 5 ends the download. The https test also holds for a master reached over plain http
      // on loopback, and it refuses the empty string of an unusable Location.
      if (hop >= outbound::kMaxRedirects || !str::starts_with(str::lower(next), "https://")) {
        logger()->error("Failed to download update: redirect to {} not followed", outbound::without_user_info(next));
        throw http::HttpError(502,
                              "Failed to download update: the Master Server "
                              "redirected to a place that is not followed");
      }
      url = next;
      continue;
    }
    // Passes on the first 300 characters of the answer, masked, so that the master's own reason,
    // such as a revoked token, reaches the user.
    if (r.status != 200)
      throw http::HttpError(502, "Master Server returned " + std::to_string(r.status) + ": " +
                                     redact::mask_sensitive_str(first_chars(into, r.body, 300)));
    return;
  }
}

// Runs the installation's setup script when it has one; false when it failed
// (logged).
bool run_setup_script(const ProcessLauncher& launcher, const SourceTree& tree, const SelfUpdateSettings& settings,
                      const char* failure_log) {
  const fs::path script = tree.root / kSetupScript;
  struct stat st {};
  // lstat does not follow links, so a link of this name is not run. Without a regular file there
  // is nothing to set up, which counts as success.
  if (::lstat(script.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  process::SpawnSpec program;
  // Started through bash, so the file needs no execute permission.
  program.argv = {"bash", script.string()};
  program.cwd = tree.root;
  program.extra_env = {{"TESSARYN_NONINTERACTIVE", "1"}};
  program.own_process_group = true;
  program.max_output = 1024 * 1024;
  // Fixes the modes whatever umask the backend runs under: a file the script creates with 0666
  // becomes 0644, a folder created with 0777 becomes 0755.
  program.umask = 022;
  process::RunResult r = launcher.run_to_completion(program, settings.setup_limit);
  if (!r.output.empty()) logger()->info("Setup output: {}", redact::mask_sensitive_str(r.output));
  // All three are needed: the exit status says something only about a script that started and
  // ended by itself.
  if (r.started && !r.timed_out && r.exit_status == 0) return true;
  std::string why = !r.started    ? "could not start bash: " + r.start_error
                    : r.timed_out ? "stopped after " + std::to_string(settings.setup_limit.count()) + " s"
                                  : r.error_output;
  logger()->warn("{}{}", failure_log, redact::mask_sensitive_str(why));
  return false;
}

// A "warning" goes out with HTTP 200 just like a "success", so clients must read the status field.
json message(const std::string& status, const std::string& text) { return {{"status", status}, {"message", text}}; }

// Checks the pairing token before anything else, so a caller without one neither causes an archive
// to be built nor learns where the tree lies.
http::Response download_self_snapshot(Services& s, http::Request& req) {
  auth::require_team_token(s.database, req);
  // Declared outside the try and set before each tree lookup, so that the 500 below can name the
  // folder. It stays empty when program_tree_root itself throws.
  fs::path looked;
  std::optional<SourceTree> tree;
  try {
    if (s.instance_mode.self_host() && fs::is_directory(kHostSource)) {
      looked = kHostSource;
      tree = server_edition::source_tree_at(looked);
    } else {
      looked = server_edition::program_tree_root(s.paths.backend_root);
      tree = server_edition::source_tree_at(looked);
    }
  } catch (const server_edition::SourceTreeError& e) {
    logger()->warn("Snapshot download: {}", e.what());
  }
  if (!tree)
    return http::status_error(500,
                              "Cannot identify Tessaryn root directory on the server. Looked in: " + looked.string());
  try {
    WorkFolder work(s.paths.temp, "tessaryn-snapshot-");
    const fs::path archive = work.path() / "tessaryn-snapshot.tgz";
    pack_snapshot(*tree, s.paths, archive);
    // The clean-up runs after this function has returned, so it holds its own copy of the path.
    // Only once the response exists does release() hand the folder over; if packing or this call
    // throws, the work folder is still the one to remove it.
    auto response =
        http::Response::download(archive, "tessaryn-snapshot.tgz", "application/gzip", [folder = work.path()] {
          std::error_code ec;
          fs::remove_all(folder, ec);
        });
    work.release();  // the download's clean-up removes it
    return response;
  } catch (const std::exception& e) {
    logger()->error("Failed to build snapshot: {}", redact::mask_sensitive_str(e.what()));
    return http::status_error(500, "Failed to build snapshot: " + redact::mask_sensitive_str(e.what()));
  }
}

// A step of an update or rollback that failed: logged as an error, answered 500 "<what>: <reason>".
[[noreturn]] void step_failed(const std::string& what, const std::exception& e) {
  logger()->error("{}: {}", what, e.what());
  throw http::HttpError(500, what + ": " + e.what());
}

// Updates in a fixed order: download, keep the current code, place the new code, run the setup
// script. Each step throws on failure, so a later one never runs after a failed one, except that a
// failed setup is answered as a warning.
http::Response self_update(Services& s, http::Request& req, const SelfUpdateSettings& settings) {
  json body = req.valid_body();
  SourceTree tree = installation(s);
  // Not read again, but it holds the lock until the function returns, setup script included.
  auto change = claim_change(s, tree);
  std::string master = str::trim(body.value("master_server_url", ""));
  while (str::ends_with(master, "/")) master.pop_back();
  const std::string token = str::trim(body.value("master_pairing_token", ""));
  // Has to come before the download, which sends the pairing token to this address.
  if (!outbound::may_carry_secret(master)) throw http::HttpError(400, "master_server_url must use https");

  WorkFolder work(s.paths.temp, "tessaryn-update-");
  const fs::path download = work.path() / "tessaryn-update.tgz";
  download_snapshot(master, token, download, settings);

  try {
    // Without an archive to go back to, the update stops here with the tree unchanged.
    fs::path kept = keep_current_code(tree, s.paths);
    logger()->info("Saved rollback snapshot {}", kept.filename().string());
  } catch (const std::exception& e) {
    logger()->warn("Failed to save rollback snapshot: {}", e.what());
    throw http::HttpError(500, std::string("Failed to save rollback snapshot: ") + e.what());
  }
  try {
    place_archive(tree, download, s.paths.temp);
  } catch (const std::exception& e) {
    step_failed("Extraction failed", e);
  }
  if (!run_setup_script(s.launcher, tree, settings, "Setup failed: "))
    return http::Response::json_body(message("warning",
                                             "Code downloaded and extracted, but dependency "
                                             "setup failed. Please run "
                                             "Setup Tessaryn.command manually, then restart."));
  return http::Response::json_body(
      message("success", "Update complete! Please restart Tessaryn to apply the changes."));
}

http::Response list_rollbacks(Services& s, http::Request&) {
  SourceTree tree = installation(s);
  // An explicit array, so that an installation without archives answers [] and not null.
  json list = json::array();
  for (const auto& k : kept_archives(tree))
    list.push_back({{"filename", k.filename}, {"size", k.size}, {"date", k.date}});
  return http::Response::json_body({{"rollbacks", list}});
}

// Places a kept archive over the tree and runs that archive's setup script, if it has one. It does
// not keep the code it replaces.
http::Response rollback(Services& s, http::Request& req, const SelfUpdateSettings& settings) {
  json body = req.valid_body();
  SourceTree tree = installation(s);
  auto change = claim_change(s, tree);
  const std::string name = body.value("filename", "");
  // Looked up with the lock already held, as an update running beside it could drop old archives.
  // Names with path parts, links and foreign files find nothing and give 404.
  auto archive = find_kept_archive(tree, name);
  if (!archive) throw http::HttpError(404, "Rollback file not found.");
  logger()->info("Extracting rollback {} over current Tessaryn directory...", name);
  // ArchiveProblem is a std::exception too, so its handler must come first for its own wording to
  // be used.
  try {
    place_archive(tree, *archive, s.paths.temp);
  } catch (const ArchiveProblem& e) {
    step_failed("Rollback extraction failed", e);
  } catch (const std::exception& e) {
    step_failed("Failed to extract rollback", e);
  }
  if (!run_setup_script(s.launcher, tree, settings, "Setup failed during rollback: "))
    return http::Response::json_body(message("warning",
                                             "Rollback extracted, but dependency setup failed. Please "
                                             "run Setup Tessaryn.command manually, then restart."));
  return http::Response::json_body(
      message("success", "Rollback complete! Please restart Tessaryn to apply the changes."));
}

http::SchemaPtr update_request() {
  // Built on the first call and shared by later ones.
  static auto s =
      http::make_schema("UpdateRequest", {http::str_field("master_server_url").required().max_len(2048),
                                          http::str_field("master_pairing_token").required().max_len(1024)});
  return s;
}

http::SchemaPtr rollback_request() {
  static auto s = http::make_schema("RollbackRequest", {http::str_field("filename").required().max_len(255)});
  return s;
}

// Adds the administrator guard with its 401 and 403 texts and returns the same route. A
// self-hosted instance asks for a signed-in administrator; one in local mode takes these calls
// without a sign-in.
http::Route& administrators(http::Route& route) {
  return route.guarded(http::Scope::SelfHostAdmin)
      .refusals("Missing authentication credentials", "Administrator access is required");
}

}  // namespace

SelfUpdateSettings SelfUpdateSettings::from(const Environment& env) {
  SelfUpdateSettings s;
  // The member's initial value is the fallback for an unset variable. download_limit has no
  // variable and stays as declared.
  s.max_download_bytes =
      str::positive_number(env.self_update_max_bytes, "TESSARYN_SELF_UPDATE_MAX_BYTES", s.max_download_bytes);
  // Passed as a plain count of seconds in both directions: the default of 30 minutes goes in as
  // 1800.
  s.setup_limit = std::chrono::seconds(str::positive_number(env.setup_script_timeout_seconds,
                                                            "TESSARYN_SETUP_SCRIPT_TIMEOUT_SECONDS",
                                                            static_cast<std::uint64_t>(s.setup_limit.count())));
  return s;
}

void add_self_update_routes(http::Router& r, Services& s, const SelfUpdateSettings& settings) {
  // Not wrapped in administrators(): the caller is another instance with a team token, which the
  // handler checks itself.
  r.get("/download-self-snapshot", with(s, download_self_snapshot))
      .describe("This instance's source tree for a paired instance (team pairing token)")
      .tag("system-update")
      .refusals("Missing or invalid Authorization header. Expected: Bearer <team-token>");
  // The handlers capture settings by value, because the caller's object is a local that is gone
  // before the first request arrives.
  administrators(
      r.post("/self", with(s, [settings](Services& s, http::Request& req) { return self_update(s, req, settings); }))
          .body(update_request())
          .describe("Update this installation's code from a Master Server")
          .tag("system-update")
          .sensitive());
  administrators(
      r.get("/rollbacks", with(s, list_rollbacks)).describe("Kept code archives, newest first").tag("system-update"));
  administrators(
      r.post("/rollback", with(s, [settings](Services& s, http::Request& req) { return rollback(s, req, settings); }))
          .body(rollback_request())
          .describe("Restore a kept code archive")
          .tag("system-update"));
}

}  // namespace zom::system_update
