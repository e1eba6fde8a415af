// POST /choose-folder, /browse-folders, /scaffold-zom, the /zom-sync routes and /zom-sync-preview,
// /zom-sync-execute.
#include "features/project_tools/core_sync_routes.h"

#include <sys/stat.h>

#include <algorithm>
#include <regex>

#include "base/encoding.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "features/project_tools/golden_core.h"
#include "features/project_tools/project_folder.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/deploy_kit/app_files.h"
#include "services/feature_module.h"
#include "services/projects/local_tool.h"
#include "services/user_files/user_files.h"

namespace zom::project_tools {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

auto& logger() { return log::named<"zom.deploy.project_tools">(); }

// The entry files a scaffold copies when the project lacks them; migrations.ini is the revision
// runner's configuration.
const char* const kEntryFiles[] = {"main.py", "run_server.py", "requirements.txt", "ZOM_VERSION.json",
                                   "migrations.ini"};

http::Response ok(json body) { return http::Response::json_body(body); }

process::SpawnSpec child(std::vector<std::string> argv) { return projects::local_tool(std::move(argv)); }

// ---- Folder chooser and browser -----------------------------------------------------------------

std::optional<fs::path> starting_folder(const std::string& initial, const fs::path& home) {
  std::string t = str::trim(initial);
  // Blank input means no preferred folder; choose_folder then opens in the home folder.
  if (t.empty()) return std::nullopt;
  std::error_code ec;
  // "~" is expanded first, because absolute() would take it as a plain name below the working
  // directory of the process.
  fs::path p = fs::absolute(app_paths::expand_user(t, home), ec);
  // A path that does not exist is no error to the user: it counts as no starting folder.
  if (ec || !fs::exists(p, ec)) return std::nullopt;
  fs::path r = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  // Links are already resolved here, so a file gives the real folder that holds it:
  // /home/u/app/main.py starts the chooser in /home/u/app.
  if (fs::is_directory(r, ec)) return r;
  return r.parent_path();
}

// Lists one level of folders in two passes: all entries are gathered and sorted first, then hidden
// names, non-folders and folders that cannot be resolved are dropped. The path is checked before
// the disk is asked whether it is a folder.
http::Response browse_folders(Services& s, http::Request& req) {
  json body = req.valid_body();
  fs::path base = resolve_folder(body["path"].get<std::string>(), s.paths.home);
  check_project_folder(s, req, base, false);
  std::error_code ec;
  if (!fs::is_directory(base, ec)) throw http::HttpError(400, "Not a directory: " + base.string());
  std::vector<fs::path> entries;
  // Opening with an error code lets a folder the backend may not read answer 403, while other
  // failures answer 500 with the system's message.
  fs::directory_iterator it(base, ec);
  if (ec == std::errc::permission_denied) throw http::HttpError(403, "Permission denied");
  if (ec) return http::status_error(500, ec.message());
  // A read error midway ends the loop, and the answer then holds the entries gathered so far.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(it->path());
  }
  // Directory order is unspecified, so the sort keeps the list the same between calls. It compares
  // bytes, which puts "Zeta" before "alpha".
  std::sort(entries.begin(), entries.end(),
            [](const fs::path& a, const fs::path& b) { return a.string() < b.string(); });
  json dirs = json::array();
  for (const fs::path& e : entries) {
    std::string name = e.filename().string();
    if (name.empty() || name[0] == '.') continue;
    std::error_code e2;
    // This test follows links, so a link to a folder is listed under the link's own name, but with
    // the resolved folder as its path. A dangling link fails here and is left out.
    if (!fs::is_directory(e, e2)) continue;
    fs::path resolved = fs::canonical(e, e2);
    if (e2) continue;
    dirs.push_back({{"name", name}, {"path", resolved.string()}});
  }
  // The parent of "/" is "/" again, so the root answers null to tell a client that there is
  // nothing above.
  json parent = base == base.root_path() ? json(nullptr) : json(base.parent_path().string());
  return ok({{"status", "ok"}, {"path", base.string()}, {"parent", parent}, {"dirs", dirs}});
}

http::Response choose_folder_route(Services& s, http::Request& req) {
  // The body is optional: an empty one reads as {}, and an initial_path that is missing or not a
  // string counts as no starting folder.
  json body = str::trim(req.body).empty() ? json::object() : req.json_body();
  std::string initial = body.is_object() && body.contains("initial_path") && body["initial_path"].is_string()
                            ? body["initial_path"].get<std::string>()
                            : "";
  return choose_folder(s.launcher, initial, s.paths.home, 120s);
}

// ---- Scaffold -----------------------------------------------------------------------------------

// One file a scaffold adds: `from` in the golden core, `to` in the project; `keep_time` keeps the golden
// file's modification time (the entry files).
struct ScaffoldCopy {
  fs::path from;
  fs::path to;
  bool keep_time = false;
};

// The files of a golden tree that `to` lacks (a file there, or anything else under that name, is never
// replaced); with `make_dirs` the folders are made on the way (0755). Links in the source are skipped.
void plan_tree(const fs::path& from, const fs::path& to, bool make_dirs, std::vector<ScaffoldCopy>& out) {
  // Without make_dirs this function only reads, which the dry run relies on. With it, a golden
  // folder that holds no files is still made in the project.
  if (make_dirs) user_files::create_public_folders(to);
  // Iterating without an error code throws on an unreadable folder; in a real scaffold the handler
  // there turns that into a 500.
  std::vector<fs::directory_entry> entries{fs::directory_iterator(from), fs::directory_iterator()};
  // Sorted so that the plan, and with it the lists the client gets, comes in the same order on
  // each run.
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.path() < b.path(); });
  for (const auto& entry : entries) {
    // The entry's own status, links not followed: a link is then neither folder nor regular file
    // and matches neither branch below, so the walk cannot leave the golden tree through one.
    fs::file_status st = entry.symlink_status();
    fs::path dst = to / entry.path().filename();
    std::error_code ec;
    if (fs::is_directory(st)) {
      plan_tree(entry.path(), dst, make_dirs, out);
    } else if (fs::is_regular_file(st) && !fs::exists(fs::symlink_status(dst, ec))) {
      out.push_back({entry.path(), dst, false});
    }
  }
}

// What a scaffold of `golden` into `target` copies: the files of core/, admin-ui/ and scripts/ and the
// entry files that the project lacks. Nothing the project holds is replaced.
std::vector<ScaffoldCopy> scaffold_plan(const fs::path& golden, const fs::path& target, bool make_dirs) {
  std::vector<ScaffoldCopy> out;
  std::error_code ec;
  // A folder the golden core does not have is skipped without an error.
  for (const char* sub : {"core", "admin-ui", "scripts"})
    if (fs::is_directory(golden / sub, ec)) plan_tree(golden / sub, target / sub, make_dirs, out);
  // Both ends are tested without following links: a golden entry that is a link is not copied, and
  // a dangling link in the project still counts as a name taken.
  auto entry = [&](const fs::path& from, const fs::path& to) {
    if (fs::is_regular_file(fs::symlink_status(from, ec)) && !fs::exists(fs::symlink_status(to, ec)))
      out.push_back({from, to, true});
  };
  for (const char* name : kEntryFiles) entry(golden / name, target / name);
  // The one file of plugins/ that is copied; other files in the golden plugins folder stay behind.
  entry(golden / "plugins" / "app_workspace_models.py", target / "plugins" / "app_workspace_models.py");
  return out;
}

// Copies one planned file: 0755 when the source is executable, else 0644.
void copy_planned(const ScaffoldCopy& c) {
  // plan_tree makes folders only for the trees it walks. The file in plugins/ comes before
  // scaffold makes that folder, so its parent has to be made here.
  user_files::create_public_folders(c.to.parent_path());
  // Without an overwrite option copy_file throws when the destination exists, so a file that
  // appeared after the plan was made is kept and the scaffold ends with an error.
  fs::copy_file(c.from, c.to);
  // Only the owner's execute bit of the source counts: 0744 becomes 0755, and 0600 becomes 0644.
  bool exec = (fs::status(c.from).permissions() & fs::perms::owner_exec) != fs::perms::none;
  ::chmod(c.to.c_str(), exec ? 0755 : 0644);
  // Done after the copy, which stamps the new file with the current time.
  if (c.keep_time) fs::last_write_time(c.to, fs::last_write_time(c.from));
}

// The project slug: the name in lower case with only letters, digits and "_" kept.
std::string project_slug(const std::string& name) {
  // "My App-2" gives "myapp2", and "---" leaves nothing and gives "app".
  std::string out;
  for (char c : str::lower(name))
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') out += c;
  return out.empty() ? "app" : out;
}

// A check for the schema: answers the message for the client, or nothing when the value is
// acceptable.
std::optional<std::string> check_db_name(json& v) {
  // Null is allowed; scaffold then derives the name from the project name.
  if (v.is_null()) return std::nullopt;
  // One leading character plus up to 63 more makes the limit of 64. The first may not be "." or
  // "-".
  static const std::regex ok("^[A-Za-z0-9_][A-Za-z0-9_.-]{0,63}$");
  std::string name = v.get<std::string>();
  // The pattern alone would accept "a..b", so the double dot is looked for separately; "a.b"
  // passes.
  if (!std::regex_match(name, ok) || name.find("..") != std::string::npos)
    return "db_name may hold letters, digits, \"_\", \".\" and \"-\" (no \"..\"), at most 64 characters";
  return std::nullopt;
}

http::SchemaPtr scaffold_schema() {
  // Built on the first call and shared afterwards. Defaults and ranges are declared here, so
  // scaffold can read timezone, zom_port and dry_run without testing for them.
  static const http::SchemaPtr schema = std::make_shared<http::Schema>(
      "ScaffoldZomRequest",
      std::vector<http::Field>{http::str_field("project_folder").required(), http::str_field("project_name").required(),
                               http::str_field("db_name").nullable().check(check_db_name),
                               http::str_field("timezone").def("UTC"),
                               http::int_field("zom_port").def(8000).min(1).max(65535),
                               http::bool_field("dry_run").def(false).describe(
                                   "Only answer what would be added (would_add) and whether the folder already "
                                   "holds files; nothing is written")});
  return schema;
}

// Works on the text of the paths alone, so it also serves files that do not exist yet:
// /p/server/zom/core/a.py in project /p gives server/zom/core/a.py.
std::string relative_to(const fs::path& project, const fs::path& p) {
  return p.lexically_relative(project).generic_string();
}

// What the scaffold would add, and whether the folder already holds anything; nothing is written.
http::Response scaffold_dry_run(Services& s, const fs::path& golden, const fs::path& project, const fs::path& target) {
  check_stays_inside(s, project, target);
  std::error_code ec;
  json would_add = json::array();
  // Uses the same plan as the real run, with make_dirs off so that no folder is created.
  for (const ScaffoldCopy& c : scaffold_plan(golden, target, false)) would_add.push_back(relative_to(project, c.to));
  // These two files are written by scaffold itself rather than copied, so the plan does not hold
  // them. The existence test must match the one in scaffold, or the preview and the real run would
  // differ.
  for (const fs::path& p : {target / "plugins" / "__init__.py", target / "config.yaml"})
    if (!fs::exists(fs::symlink_status(p, ec))) would_add.push_back(relative_to(project, p));
  // An iterator that differs from the end iterator has at least one entry, hidden ones included. A
  // project folder that does not exist yet answers false.
  bool holds_files = fs::is_directory(project, ec) && fs::directory_iterator(project, ec) != fs::directory_iterator();
  return ok({{"status", "ok"},
             {"dry_run", true},
             {"target", target.string()},
             {"folder_has_files", holds_files},
             {"would_add", std::move(would_add)}});
}

// The app's database made by its own init script; the reason it could not be, or null.
json init_database(const ProcessLauncher& launcher, const fs::path& target) {
  process::SpawnSpec init = child({"python3", (target / "scripts" / "init_db.py").string()});
  init.cwd = target;
  // The script learns its target and config through the environment. The last variable keeps
  // Python from leaving __pycache__ folders in the new project.
  init.extra_env = {{"ZOM_SCAFFOLD_TARGET", target.string()},
                    {"ZOM_SCAFFOLD_CONFIG", (target / "config.yaml").string()},
                    {"PYTHONDONTWRITEBYTECODE", "1"}};
  process::RunResult r = launcher.run_to_completion(init, 30s);
  // Failures come back as text instead of being thrown, since the files are in place by then and
  // the scaffold still counts as done.
  if (!r.started) return r.start_error;
  if (r.timed_out) return "Database init timed out";
  // A run that ended without an exit code also differs from 0 and counts as failed. The reason is
  // the error output, else the normal output, else a fixed text.
  if (r.exit_status != 0)
    return !str::trim(r.error_output).empty() ? str::trim(r.error_output)
           : !str::trim(r.output).empty()     ? str::trim(r.output)
                                              : "Unknown error";
  return nullptr;
}

// Fills <project>/server/zom with what is missing, then runs the database script. Nothing is
// rolled back when a step fails; since existing files are kept, a repeated run adds only what is
// still absent. The database script runs on each real scaffold that gets that far, even when no
// file was added.
http::Response scaffold(Services& s, http::Request& req) {
  json body = req.valid_body();
  fs::path project = resolve_folder(body["project_folder"].get<std::string>(), s.paths.home);
  check_project_folder(s, req, project);
  fs::path golden = s.paths.golden_core;
  std::error_code ec;
  if (!fs::is_directory(golden, ec)) throw http::HttpError(400, "Golden core not found at " + golden.string());
  fs::path target = project / "server" / "zom";
  const fs::path config = target / "config.yaml";
  auto relative = [&](const fs::path& p) { return relative_to(project, p); };
  // Must stay ahead of the first write below, as a dry run promises to leave the disk alone.
  if (body["dry_run"].get<bool>()) return scaffold_dry_run(s, golden, project, target);
  bool config_created = false;
  json added = json::array();
  try {
    user_files::create_public_folders(project);
    // Runs before anything is made below the project folder, so a refusal leaves no server/zom
    // behind.
    check_stays_inside(s, project, target);
    user_files::create_public_folders(target);
    for (const ScaffoldCopy& c : scaffold_plan(golden, target, true)) {
      copy_planned(c);
      added.push_back(relative(c.to));
    }
    // Each folder gets a check of its own, because an existing project may already hold something
    // else under one of these names.
    for (const char* sub : {"plugins", "data", "logs", "storage"}) {
      check_stays_inside(s, project, target / sub);
      user_files::create_public_folders(target / sub);
    }
    // An empty __init__.py makes plugins a regular Python package; one the project already has
    // keeps its content.
    if (!fs::exists(fs::symlink_status(target / "plugins" / "__init__.py", ec))) {
      user_files::write_user_file(target, fs::path("plugins") / "__init__.py", "", 0644);
      added.push_back(relative(target / "plugins" / "__init__.py"));
    }
    std::string name = body["project_name"].get<std::string>();
    // With no db_name in the request the slug is used: "My App" becomes "myapp".
    std::string db_name = body["db_name"].is_string() ? body["db_name"].get<std::string>() : project_slug(name);
    // An existing config keeps its secret key, and the name, timezone, database name and port of
    // this request then have no effect. Replacing the key would invalidate whatever the app signed
    // with it.
    if (!fs::exists(fs::symlink_status(config, ec))) {
      added.push_back(relative(config));
      // The secret is 32 random bytes, written as 64 hexadecimal characters.
      deploy_kit::ScaffoldConfig c{.project_name = name,
                                   .timezone = body["timezone"].get<std::string>(),
                                   .db_name = db_name,
                                   .secret_key = auth::hex_encode(auth::random_bytes(32)),
                                   .port = body["zom_port"].get<int>()};
      // It holds the app's signing secret: readable by its owner only.
      user_files::write_user_file(target, config.filename(), deploy_kit::scaffold_config_yaml_text(c), 0600);
    }
    // Tests for presence, so it is also true for a config that was there before this run.
    config_created = fs::exists(config, ec);
  } catch (const http::HttpError&) {
    // Passed on unchanged, so that a refusal by one of the checks keeps its own status instead of
    // turning into the 500 below.
    throw;
  } catch (const std::exception& e) {
    logger()->warn("Scaffold into {} failed: {}", target.string(), redact::mask_sensitive_str(e.what()));
    return http::status_error(500, e.what());
  }

  // Outside the try block: a database that could not be made leaves the scaffold in place, and the
  // answer is still "ok", with database_initialized false and the reason beside it.
  json db_error = init_database(s.launcher, target);
  return ok({{"status", "ok"},
             {"message", "ZOM scaffolded into " + target.string()},
             {"target", target.string()},
             {"config_created", config_created},
             {"added", std::move(added)},
             {"database_initialized", db_error.is_null()},
             {"database_init_error", db_error}});
}

// ---- Sync ---------------------------------------------------------------------------------------

http::SchemaPtr sync_schema() {
  static const http::SchemaPtr schema = std::make_shared<http::Schema>(
      "ZomSyncRequest", std::vector<http::Field>{http::str_field("project_folder").required()});
  return schema;
}

// The project's server/zom of a sync request, checked.
fs::path sync_target(Services& s, http::Request& req) {
  fs::path project = resolve_folder(req.valid_body()["project_folder"].get<std::string>(), s.paths.home);
  check_project_folder(s, req, project);
  fs::path target = project / "server" / "zom";
  std::error_code ec;
  // A missing target is no error here. Each caller deals with it: the version route answers null,
  // the compatibility check warns of a fresh install, and run_sync refuses with 400.
  if (fs::exists(target, ec)) check_stays_inside(s, project, target);
  return target;
}

http::Response golden_version(Services& s, http::Request&) {
  // The version is null when ZOM_VERSION.json is missing, does not parse or holds no version
  // string.
  auto v = read_core_version(s.paths.golden_core);
  return ok({{"version", v ? json(*v) : json(nullptr)}});
}

http::Response project_version(Services& s, http::Request& req) {
  auto v = read_core_version(sync_target(s, req));
  return ok({{"version", v ? json(*v) : json(nullptr)}});
}

http::Response compat(Services& s, http::Request& req) {
  fs::path target = sync_target(s, req);
  try {
    return ok(compat_check(s.paths.golden_core, target));
  } catch (const std::invalid_argument& e) {
    // compare_versions throws this for a version with a part that is not a number, such as "1.x".
    // The new message names the step that failed.
    throw std::runtime_error(std::string("compatibility check: ") + e.what());
  }
}

// Shared by preview and execute, which differ only in the --dry-run argument, the time limit and
// how the exit code is judged. A script that ran and failed still gets a normal answer with its
// output; only one that could not start or ran out of time gives a 500.
http::Response run_sync(Services& s, http::Request& req, bool dry_run) {
  fs::path target = sync_target(s, req);
  fs::path golden = s.paths.golden_core;
  std::error_code ec;
  if (!fs::is_directory(golden, ec)) throw http::HttpError(400, "Golden core not found at " + golden.string());
  // Unlike the scaffold, a sync never creates its target; the project must already have one.
  if (!fs::is_directory(target, ec)) throw http::HttpError(400, "Target ZOM directory not found at " + target.string());
  fs::path script = golden / "scripts" / "sync_to_app.sh";
  if (!fs::is_regular_file(script, ec)) throw http::HttpError(400, "Sync script not found at " + script.string());
  std::vector<std::string> argv = {"bash", script.string(), target.string()};
  if (dry_run) argv.push_back("--dry-run");
  process::RunResult r = s.launcher.run_to_completion(child(argv), dry_run ? 30s : 120s);
  if (!r.started) return http::status_error(500, r.start_error);
  if (r.timed_out)
    return http::status_error(500, std::string("Sync script timed out after ") + (dry_run ? "30" : "120") + " s");
  // -1 stands for a run that ended without an exit code.
  int code = r.exit_status.value_or(-1);
  // A dry run reports "ok" whatever the exit code, so a client has to read exit_code to see how
  // the script ended.
  std::string status = dry_run || code == 0 ? "ok" : "error";
  // Error output follows all of the normal output, so the two are not in the order they were
  // written.
  return ok({{"status", status}, {"output", r.output + r.error_output}, {"exit_code", code}});
}

http::Response preview(Services& s, http::Request& req) { return run_sync(s, req, true); }
http::Response execute(Services& s, http::Request& req) { return run_sync(s, req, false); }

}  // namespace

http::Response choose_folder(const ProcessLauncher& launcher, const std::string& initial_path, const fs::path& home,
                             std::chrono::milliseconds limit) {
  std::optional<fs::path> start = starting_folder(initial_path, home);
  // Both programs run in the starting folder, or in the home folder when there is none.
  fs::path cwd = start.value_or(home);
  std::vector<std::string> zenity = {"zenity", "--file-selection", "--directory", "--title=Select project folder"};
  // The trailing slash makes zenity open inside the folder rather than select it in its parent.
  if (start) zenity.push_back("--filename=" + start->string() + "/");
  std::vector<std::string> kdialog = {"kdialog", "--getexistingdirectory", cwd.string()};
  for (const auto& argv : {zenity, kdialog}) {
    process::SpawnSpec program = child(argv);
    program.cwd = cwd;
    process::RunResult r = launcher.run_to_completion(program, limit);
    if (!r.started) continue;  // not installed
    // A timeout ends the request at once; going on would open a second dialog and wait for the
    // limit again.
    if (r.timed_out) return http::status_error(500, "Folder picker timed out");
    // The programs print the path with a line end, which has to go before the path is used.
    std::string path = str::trim(r.output);
    if (r.exit_status == 0 && !path.empty()) return ok({{"status", "ok"}, {"path", path}});
  }
  return http::status_error(500, "No folder picker available (install zenity or kdialog)");
}

void add_core_sync_routes(http::Router& r, Services& s) {
  // Sets the tag and the admin scope in one place. A route that can read or change a project
  // folder belongs inside it.
  auto admin = [](http::Route& route) -> http::Route& {
    return route.tag("deploy").guarded(http::Scope::SelfHostAdmin);
  };
  // Declares no body schema, because the handler accepts an empty body.
  admin(r.post("/choose-folder", with(s, choose_folder_route))
            .describe("Ask the user for a project folder with the desktop's folder chooser (zenity or kdialog)"));
  admin(r.post("/browse-folders", with(s, browse_folders))
            .body(std::make_shared<http::Schema>("BrowseFoldersRequest",
                                                 std::vector<http::Field>{http::str_field("path").required()}))
            .describe("The visible sub-folders of a folder"));
  // scaffold reads its fields from the validated body without testing them, so a field it uses has
  // to be declared in the schema.
  admin(r.post("/scaffold-zom", with(s, scaffold))
            .body(scaffold_schema())
            .describe("Put the framework core, entry files, config.yaml and a database into <project>/server/zom"));
  // Open to members as well: it takes no path from the request and reads only the backend's own
  // golden core.
  r.get("/zom-sync/golden-version", with(s, golden_version))
      .describe("The version of the golden core the backend carries")
      .tag("deploy")
      .guarded(http::Scope::SelfHostMember);
  admin(r.post("/zom-sync/project-version", with(s, project_version))
            .body(sync_schema())
            .describe("The framework core version of a project"));
  admin(r.post("/zom-sync/compat-check", with(s, compat))
            .body(sync_schema())
            .describe("What a golden-core sync would change in a project, and how risky it is"));
  admin(r.post("/zom-sync-preview", with(s, preview)).body(sync_schema()).describe("Dry run of the golden-core sync"));
  admin(r.post("/zom-sync-execute", with(s, execute))
            .body(sync_schema())
            .describe("Bring a project's framework core in line with the golden core"));
}

}  // namespace zom::project_tools
