// /api/firebase: whether the Firebase command-line tool is installed and signed in and a folder is a
// Firebase project (GET /check), deploys of Firestore rules, indexes or Hosting run by the tool in the
// project folder (POST /deploy, jobs of the registry table "firebase"), their progress and history.
#include <fstream>
#include <regex>

#include "auth/instance_mode.h"
#include "base/config.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/job_flow.h"
#include "services/feature_module.h"
#include "services/jobs/registry.h"
#include "services/projects/allowed_roots.h"
#include "services/projects/local_tool.h"

namespace zom::firebase {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kTable = "firebase";
// Each of the two tool calls in check() gets this limit, so one request may wait about 60 s. The
// messages there spell out "30 s" by hand and must change with it.
constexpr auto kCheckLimit = 30s;
constexpr long kDefaultDeployLimitSeconds = 1800;
const char* const kIndexesNote =
    "NOTE: Skipping firestore:indexes — Firebase CLI crashes for array-style firestore in firebase.json "
    "(firebase-tools issue #8114). Security rules still deploy. Add composite indexes in the Firebase console, "
    "or retry after a firebase-tools release that includes the fix.";
const char* const kNoTargets =
    "No deploy targets remain. For this project, firestore:indexes cannot run via CLI until Firebase tools fix "
    "#8114; use firestore:rules or the Firebase console.";

auto& logger() { return log::named<"zom.firebase">(); }

// Handlers and add_routes() get the table only through here, so each define() call carries the
// same settings. A job's record holds one of the two active statuses until run_job() writes an
// outcome; a new unfinished status must be listed here as well.
jobs::Table& table(Services& s) {
  return s.jobs.define({.name = kTable, .active_statuses = {"starting", "running"}, .keep_finished = 500});
}

// Expands the home folder, makes the path absolute and resolves links and ".." in the part that
// exists, so the folder rule judges the real location. If that fails, only the text is normalised:
// /a/b/../c becomes /a/c.
fs::path resolve(const std::string& text, const fs::path& home) {
  fs::path p = fs::absolute(app_paths::expand_user(str::trim(text), home));
  std::error_code ec;
  fs::path r = fs::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : r;
}

// A file that cannot be opened gives a discarded value, which is no object, so callers need only
// test is_object() before looking up keys.
json read_json(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return json(json::value_t::discarded);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return json_reader::parse_or_discarded<json>(text);
}

// projectId, else project_id, else appId of firebase-applet-config.json.
std::optional<std::string> applet_project_id(const fs::path& folder) {
  json c = read_json(folder / "firebase-applet-config.json");
  if (!c.is_object()) return std::nullopt;
  // The order is the precedence. An empty or non-string value is passed over: with projectId ""
  // and appId "x" the result is "x".
  for (const char* key : {"projectId", "project_id", "appId"})
    if (c.contains(key) && c[key].is_string() && !c[key].get<std::string>().empty()) return c[key].get<std::string>();
  return std::nullopt;
}

process::SpawnSpec tool(std::vector<std::string> argv, const fs::path& cwd) {
  return projects::local_tool(std::move(argv), cwd);
}

// Throws 403 with the refusal's text. Callers pass the resolved folder and call this before they
// read any file in it or start the tool there.
void check_folder_rule(Services& s, http::Request& req, const fs::path& folder) {
  // The routes admit administrators only (self-host).
  if (auto why = projects::path_refusal(s, folder.string(), deploy::current_tenant(s, req),
                                        {.what = "Project folder", .project_folder = true, .administrator = true}))
    throw http::HttpError(403, *why);
}

// Fills the answer step by step, and each early return leaves the later fields at their defaults.
// Trouble with the tool is reported inside the answer, while a refused folder is thrown as an HTTP
// error.
http::Response check(Services& s, http::Request& req) {
  json q = req.valid_query();
  fs::path folder = resolve(q["folder"].get<std::string>(), s.paths.home);
  check_folder_rule(s, req, folder);
  std::error_code ec;
  std::optional<std::string> project_id = applet_project_id(folder);
  json answer{{"cli_installed", false},
              {"cli_version", nullptr},
              {"authenticated", false},
              {"firebase_json_found", fs::is_regular_file(folder / "firebase.json", ec)},
              {"firebase_applet_config_found", fs::is_regular_file(folder / "firebase-applet-config.json", ec)},
              {"project_id", project_id ? json(*project_id) : json(nullptr)},
              {"error", nullptr}};
  // A missing folder cannot be a working directory; the home folder stands in so that installation
  // and sign-in can still be tested.
  fs::path cwd = fs::is_directory(folder, ec) ? folder : s.paths.home;
  process::RunResult v = s.launcher.run_to_completion(tool({"firebase", "--version"}, cwd), kCheckLimit);
  if (!v.started) return http::Response::json_body(answer);  // not installed: no error
  if (v.timed_out) {
    answer["error"] = "General failure: firebase --version timed out after 30 s";
    return http::Response::json_body(answer);
  }
  // An absent exit status also compares unequal to 0, so a tool ended by a signal is reported as
  // not installed, like one that fails.
  if (v.exit_status != 0) return http::Response::json_body(answer);
  answer["cli_installed"] = true;
  answer["cli_version"] = utf8::repaired(str::trim(v.output));
  // Listing projects needs a signed-in account, so the exit status alone answers the question; the
  // list itself is not read.
  process::RunResult p = s.launcher.run_to_completion(tool({"firebase", "projects:list", "--json"}, cwd), kCheckLimit);
  if (!p.started) {
    answer["error"] = "Auth check failed: " + p.start_error;
  } else if (p.timed_out) {
    answer["error"] = "Auth check failed: timed out after 30 s";
  } else if (p.exit_status == 0) {
    answer["authenticated"] = true;
  } else {
    // Lower case makes the search independent of the tool's spelling. A text with "login" or
    // "unauthenticated" is the ordinary signed-out state and leaves error null; any other text is
    // shown, masked.
    std::string err = str::lower(p.error_output);
    if (err.find("login") == std::string::npos && err.find("unauthenticated") == std::string::npos)
      answer["error"] = redact::mask_sensitive_str(utf8::repaired(str::trim(p.error_output)));
  }
  return http::Response::json_body(answer);
}

// Project ids and targets become command-line arguments, so the first character must be a letter
// or digit: "--force" is refused and cannot be read as an option. Commas are refused too, since
// deploy() joins targets with them; "hosting:site" passes.
const std::regex& word_re() {
  static const std::regex re("^[A-Za-z0-9][A-Za-z0-9:._-]*$");
  return re;
}

// firebase.deploy_timeout_seconds of the configuration, else 30 minutes.
long deploy_limit_seconds(const json& config) {
  // deploy() calls this after the job record exists. An unusable setting therefore falls back to
  // the default, as an exception here would leave a record at "starting" with no work behind it.
  try {
    return static_cast<long>(
        config::positive_count(config, "firebase.deploy_timeout_seconds", kDefaultDeployLimitSeconds));
  } catch (const std::invalid_argument&) {
    return kDefaultDeployLimitSeconds;
  }
}

// Reads the tool's output line by line into the job record, then records the outcome.
void run_job(const ProcessLauncher& launcher, jobs::Job& job, std::vector<std::string> argv, fs::path folder,
             long limit_seconds) {
  job.set("status", "running");
  // Matches the progress that deploy() wrote into the record, so the first step up goes from 5 to
  // 35.
  int progress = 5;
  // The tool's lines go into the log as they are, without the registry's time stamps.
  json log = job.table().get(job.id()).value_or(json::object()).value("log", json::array());
  // The whole array is written back for each line. It must therefore begin with the entries
  // already stored by deploy(), or the first tool line would wipe out the command and folder.
  auto add_line = [&](const std::string& line) {
    log.push_back(line);
    job.replace_log(log);
  };
  process::RunResult r =
      launcher.run_by_lines(tool(argv, folder), std::chrono::seconds(limit_seconds), [&](const std::string& raw) {
        // Bytes are repaired first because the JSON library throws when it serialises invalid
        // UTF-8.
        std::string line = str::trim(utf8::repaired(raw));
        if (line.empty()) return;
        // Masking comes before any use of the line, so the log and deployment_url both receive the
        // masked text.
        line = redact::mask_sensitive_str(line);
        add_line(line);
        if (line.find("Rules deployed successfully") != std::string::npos ||
            line.find("Indexes deployed successfully") != std::string::npos) {
          // A run that reports both rules and indexes moves 5, 35, 65; 100 is written only after
          // exit status 0.
          progress += 30;
          job.set("progress", progress);
        }
        size_t at = line.find("Hosting URL");
        if (at != std::string::npos) {
          size_t colon = line.find(": ", at);
          if (colon != std::string::npos) {
            size_t next = line.find(": ", colon + 2);
            job.set("deployment_url", str::trim(line.substr(colon + 2, next == std::string::npos ? std::string::npos
                                                                                                 : next - colon - 2)));
          }
        }
      });
  auto failed = [&](const std::string& text) {
    job.merge({{"status", "error"}, {"error", text}});
    add_line("Internal Error: " + text);
  };
  // The order matters: a tool that never started has no exit status, and one stopped at the limit
  // must be reported as a timeout, not by the code it ended with.
  if (!r.started) {
    logger()->warn("Firebase deploy could not start: {}", r.start_error);
    return failed("Could not start firebase: " + r.start_error);
  }
  if (r.timed_out) {
    std::string text = "Firebase command timed out after " + std::to_string(limit_seconds) + " s";
    return job.merge({{"status", "error"}, {"error", text}});
  }
  if (r.exit_status == 0) return job.merge({{"status", "completed"}, {"progress", 100}});
  // Follows the shell convention for signals: signal 9 gives 137. With neither an exit status nor
  // a signal the code is -1.
  int code = r.exit_status.value_or(r.term_signal ? 128 + *r.term_signal : -1);
  job.merge({{"status", "error"}, {"error", "Firebase command failed with exit code " + std::to_string(code)}});
}

// All checks that can refuse the request come before the record is created, so a refused deploy
// leaves no job in the history. The reply does not wait for the tool; the caller follows the job
// by its id through /progress.
http::Response deploy(Services& s, http::Request& req) {
  json body = req.valid_body();
  fs::path folder = resolve(body["project_folder"].get<std::string>(), s.paths.home);
  check_folder_rule(s, req, folder);
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) throw http::HttpError(400, "Project folder not found: " + folder.string());

  std::optional<std::string> project_id;
  // An id in the request wins; null or empty falls back to the folder's applet configuration. Both
  // sources pass the same pattern, as either may end up on the command line. With neither,
  // --project is left out and the tool chooses the project itself.
  if (body["firebase_project_id"].is_string() && !body["firebase_project_id"].get<std::string>().empty()) {
    project_id = body["firebase_project_id"].get<std::string>();
    if (!std::regex_match(*project_id, word_re()))
      throw http::HttpError(
          400, "Invalid firebase_project_id: letters, digits and \":._-\", not starting with one of these");
  } else if ((project_id = applet_project_id(folder)) && !std::regex_match(*project_id, word_re())) {
    throw http::HttpError(400, "Invalid project id in firebase-applet-config.json");
  }
  std::vector<std::string> targets;
  json given = body["targets"].is_array() ? body["targets"] : json::array({"firestore:rules"});
  for (const json& t : given) {
    // A non-string entry becomes "", which the pattern refuses, so the caller gets the 400 below
    // instead of a JSON type error.
    std::string target = t.is_string() ? t.get<std::string>() : "";
    if (!std::regex_match(target, word_re()))
      throw http::HttpError(400,
                            "Invalid targets: each is letters, digits and \":._-\", not starting with one of these");
    targets.push_back(target);
  }
  json log = json::array();
  // A missing firebase.json fails the is_object() test, so the targets then stay as given.
  json config = read_json(folder / "firebase.json");
  if (config.is_object() && config.contains("firestore") && config["firestore"].is_array()) {
    auto at = std::find(targets.begin(), targets.end(), "firestore:indexes");
    if (at != targets.end()) {
      // Removes every occurrence, not just the one found: rules, indexes, indexes leaves rules
      // alone. The note is logged only when something was removed.
      targets.erase(std::remove(targets.begin(), targets.end(), "firestore:indexes"), targets.end());
      log.push_back(kIndexesNote);
    }
  }
  if (targets.empty()) throw http::HttpError(400, kNoTargets);

  std::vector<std::string> argv = {"firebase", "deploy"};
  if (project_id) argv.insert(argv.end(), {"--project", *project_id});
  argv.insert(argv.end(), {"--only", str::join(targets, ",")});
  // Both entries go in at the front, so they are inserted in reverse: the log reads command,
  // folder, then the note if there is one.
  log.insert(log.begin(), "CWD: " + folder.string());
  log.insert(log.begin(), "Command: " + str::join(argv, " "));

  json record{{"status", "starting"},
              {"progress", 5},
              {"current", "Initializing Firebase CLI..."},
              {"log", log},
              {"started_at", local_time::utc_iso_seconds(local_time::now_utc())},
              {"app_project_id", body["app_project_id"].is_string() ? body["app_project_id"] : json(nullptr)},
              {"targets", targets},
              {"project_id", project_id ? json(*project_id) : json(nullptr)}};
  jobs::Table& t = table(s);
  std::string id = t.create(record, deploy::current_tenant(s, req));
  long limit = deploy_limit_seconds(s.config);
  // The work can outlast this request, so the arguments, folder and limit are copied. The launcher
  // is held by reference and must outlive the job; nothing of the request may be captured.
  s.jobs.run(t, id, [&launcher = s.launcher, argv, folder, limit](jobs::Job& job) {
    run_job(launcher, job, argv, folder, limit);
  });
  return http::Response::json_body(json{{"status", "started"}, {"job_id", id}});
}

// Whose Firebase jobs the caller sees: its organisation's (administrators included), as base/tenant.h rules.
tenant::Tenant viewer(Services& s, http::Request& req) { return deploy::current_tenant(s, req); }

// Whatever view() withholds from the caller's tenant gets the same 404 as an unknown id.
http::Response progress(Services& s, http::Request& req) {
  auto record = table(s).view(req.param("job_id"), viewer(s, req));
  if (!record) throw http::HttpError(404, "Job not found");
  return http::Response::json_body(*record);
}

http::Response history(Services& s, http::Request& req) {
  json q = req.valid_query();
  // Without the parameter all listed jobs are returned. An empty string still counts as a filter
  // and matches only records stored with an empty id.
  std::optional<std::string> app = q.contains("app_project_id") && q["app_project_id"].is_string()
                                       ? std::optional<std::string>(q["app_project_id"].get<std::string>())
                                       : std::nullopt;
  std::vector<jobs::Entry> entries = table(s).list_newest_first(viewer(s, req));
  // UTC times in one ISO format sort as text in order of time. Starts within the same second keep
  // the order of the list, and records without a time go last.
  std::stable_sort(entries.begin(), entries.end(), [](const jobs::Entry& a, const jobs::Entry& b) {
    return a.record.value("started_at", "") > b.record.value("started_at", "");
  });
  json data = json::array();
  for (jobs::Entry& e : entries) {
    if (app && !(e.record.contains("app_project_id") && e.record["app_project_id"] == *app)) continue;
    json item = e.record;
    // The id is kept beside the record, not in it, so it is added for the client to use with
    // /progress.
    item["job_id"] = e.id;
    data.push_back(item);
  }
  return http::Response::json_body(json{{"success", true}, {"data", data}});
}

http::SchemaPtr deploy_schema() {
  static const http::SchemaPtr schema = std::make_shared<http::Schema>(
      "FirebaseDeployRequest",
      std::vector<http::Field>{http::str_field("project_folder").required().max_len(4096),
                               http::str_field("firebase_project_id").nullable().max_len(255),
                               http::arr_field("targets").def(json::array({"firestore:rules"})),
                               http::str_field("app_project_id").nullable().max_len(255),
                               http::str_field("initiated_by_role_id").nullable().max_len(255),
                               http::str_field("initiated_by_role_label").nullable().max_len(255),
                               http::str_field("initiated_by_source").nullable().max_len(255)});
  return schema;
}

// Defines the table before any request can reach a handler. The two routes that run the tool in a
// folder named by the caller need an administrator; the two that read records need a sign-in and
// narrow the result by tenant.
void add_routes(http::Router& r, Services& s) {
  table(s);
  r.get("/check", with(s, check))
      .query({http::str_field("folder").required()})
      .describe("Whether the Firebase tool is installed and signed in, and the folder a Firebase project")
      .tag("firebase")
      .guarded(http::Scope::SelfHostAdmin);
  r.post("/deploy", with(s, deploy))
      .body(deploy_schema())
      .describe("Deploy Firestore rules, indexes or Hosting with the Firebase tool, as a background job")
      .tag("firebase")
      .guarded(http::Scope::SelfHostAdmin);
  r.get("/progress/{job_id}", with(s, progress))
      .describe("A Firebase deploy job")
      .tag("firebase")
      .guarded(http::Scope::SelfHostSignedIn);
  r.get("/history", with(s, history))
      .query({http::str_field("app_project_id")})
      .describe("The Firebase deploy jobs of this run of the backend, newest first")
      .tag("firebase")
      .guarded(http::Scope::SelfHostSignedIn);
}

}  // namespace

FeatureModule module() {
  return {.name = "firebase", .prefix = "/api/firebase", .order = router_order::firebase, .add_routes = add_routes};
}

}  // namespace zom::firebase
