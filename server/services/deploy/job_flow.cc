#include "services/deploy/job_flow.h"

#include <ctime>

#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"
#include "db/tables.h"
#include "http/error_bodies.h"
#include "http/http_error.h"
#include "http/schema.h"
#include "platform/app_paths.h"
#include "services/agent_config/agent_config.h"
#include "services/deploy/app_types.h"
#include "services/deploy/credentials.h"
#include "services/deploy/deploy_outcome.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy/engine.h"
#include "services/deploy/git_source.h"
#include "services/deploy/history.h"
#include "services/deploy/job_record.h"
#include "services/deploy/job_session.h"
#include "services/deploy/project_settings.h"
#include "services/deploy/push_events.h"
#include "services/deploy/target_lock.h"
#include "services/deploy/versions.h"
#include "services/git/git.h"
#include "services/jobs/deploy_progress.h"
#include "services/projects/allowed_roots.h"
#include "services/remote/commands/probe.h"
#include "services/remote/connections.h"
#include "services/remote/secret_hygiene.h"
#include "services/services.h"
#include "services/vek/gate.h"

namespace zom::deploy {

namespace ja = json_access;

namespace fs = std::filesystem;

namespace {

// What detection found: an id and a display name, or nothing.
struct Detection {
  std::optional<std::string> id;
  std::optional<std::string> name;
};

Detection detect_locally(const AppTypeRegistry& types, const std::filesystem::path& folder,
                         const std::filesystem::path& home) {
  std::optional<DetectedApp> app = types.detect(folder.string(), home);
  if (!app) return {};
  return {app->id, app->name};
}

auto& logger() { return log::named<"zom.deploy">(); }

// The three ways a deploy job starts; the steps differ as the job flow lays down.
enum class Path { kRoute, kInProcess, kMapping };

struct JobContext {
  Services& s;
  Path path;
  DeployRequest req;
  ProjectSettings project;  // read when the deploy started
  std::string job_id;
  tenant::Tenant tenant;  // whose job it is: the record's owner, the saved connection's, the history's
  std::optional<std::string> initiator;
  std::string trigger;  // the mapping path's "webhook" or "github_poll"
};

std::string busy_text(const DeployRequest& req) {
  return "A deployment is already in progress for " + req.remote_app_root + " on " + req.host +
         ". Wait for it to finish before starting another.";
}

std::optional<std::string> non_blank(const std::optional<std::string>& v) {
  if (!v) return std::nullopt;
  std::string t = str::trim(*v);
  if (t.empty()) return std::nullopt;
  return t;
}

json text_or_null(const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); }

// "Deploy snapshot — 2025-03-01 14:05 UTC"
std::string snapshot_message() {
  return "Deploy snapshot — " + local_time::format(local_time::now_utc(), "%Y-%m-%d %H:%M") + " UTC";
}

// The text of an error raised inside a job: an HTTP error as "<status>: <detail>", masked.
std::string error_text(const std::exception& e) {
  if (const auto* h = dynamic_cast<const http::HttpError*>(&e))
    return redact::mask_sensitive_str(std::to_string(h->status()) + ": " + h->what());
  return redact::mask_sensitive_str(e.what());
}

// Git metadata of the project folder: commit_hash, commit_message, branch, repo_url (those known);
// empty when the folder is no repository or anything fails.
json git_metadata(const git::Runner& git, const std::string& folder) {
  try {
    json info = git::get_git_info(git, folder);
    if (!info.value("gitEnabled", false)) return json::object();
    json meta = json::object();
    for (auto [from, to] : {std::pair{"lastCommit", "commit_hash"}, std::pair{"commitMessage", "commit_message"},
                            std::pair{"branch", "branch"}, std::pair{"repoUrl", "repo_url"}})
      if (info[from].is_string()) meta[to] = info[from];
    return meta;
  } catch (const std::exception&) {
    return json::object();
  }
}

// The job record of a start, before its job runs.
DeployJobRecord starting_record(const DeployRequest& req, const json& attribution,
                                const std::optional<std::string>& initiator) {
  DeployJobRecord record;
  record.current = "Initializing...";
  record.started_at = jobs::utc_now_iso();
  record.namespace_ = req.namespace_;
  record.app_project_id = project_scope_of(req.app_project_id)["app_project_id"];
  record.deploy_frontend = req.deploy_frontend;
  record.deploy_backend = req.deploy_backend;
  record.rebuild_frontend = req.rebuild_frontend;
  record.run_migrations = req.run_migrations;
  record.attribution = attribution;
  record.triggered_by_user = initiator;
  return record;
}

// The attribution of a role id, a role label and a source (each as attribution_of keeps it).
json attribution_from(const std::optional<std::string>& role_id, const std::optional<std::string>& role_label,
                      const std::optional<std::string>& source) {
  json body = json::object();
  if (role_id) body["initiated_by_role_id"] = *role_id;
  if (role_label) body["initiated_by_role_label"] = *role_label;
  if (source) body["initiated_by_source"] = *source;
  return attribution_of(body);
}

json attribution_of_request(const DeployRequest& req) {
  return attribution_from(req.initiated_by_role_id, req.initiated_by_role_label, req.initiated_by_source);
}

// ---- The job --------------------------------------------------------------------------------------------

// What the job found on its way, for its history entry.
struct JobFacts {
  json git = json::object();
  std::optional<std::string> snapshot_commit;
  std::optional<std::string> version;
  std::optional<remote::SSHCredentials> creds;
  std::string effective_domain;
};

class DeployJob {
 public:
  DeployJob(JobContext ctx, jobs::Job& job) : c_(std::move(ctx)), job_(job), req_(c_.req) {}

  void run() {
    // The known secrets include the project's variables: one that no longer opens (the secrets key
    // changed) ends the job on its error path, with its history entry and lifecycle event.
    remote::SSHCredentials login;
    login.password = req_.password;
    login.private_key = req_.private_key;
    try {
      secrets_ = engine_secrets(options_for(req_, c_.project, c_.s.paths.home), login);
    } catch (const std::exception& e) {
      deploy_kit::DeployOptions own;  // the request's own values, which did open
      own.env_vars = req_.env_vars;
      own.set_auth_secret = req_.set_auth_secret;
      secrets_ = engine_secrets(own, login);
      facts_.effective_domain = req_.domain;
      crash(e);
      publish();
      return;
    }
    if (c_.path == Path::kMapping) run_mapping();
    else run_start();
  }

 private:
  // Every line and error of the job masks its known secrets (the deploy environment values included), whole.
  void line(const std::string& text) { job_.append_line(remote::redact_deploy_log_line(text, secrets_)); }

  // Ends the job as "error" with the text; the caller returns at once.
  void fail(const std::string& text) {
    job_.merge({{"status", "error"}, {"error", remote::redact_deploy_output(text, secrets_)}});
  }

  // A cancel asked for before the engine starts ends the job there.
  bool cancelled_before(const std::string& step) {
    if (!job_.cancelled()) return false;
    line("Cancelled before " + step + ".");
    end_cancelled();
    return true;
  }

  // Ends a cancelled job "cancelled", whatever its last step made of the command the cancel ended
  // (the job's SSH session follows its cancel flag: the running command was ended and the connection
  // closed). The history keeps it on this machine only: the server is not reached again.
  void end_cancelled() {
    job_.merge({{"status", "cancelled"}, {"finished_at", jobs::utc_now_iso()}, {"error", "Cancelled by user."}});
    line("[cancelled] Stopped by user (SSH session closed).");
    record_history(history_entry("failed", "Cancelled by user.", std::nullopt, false), true);
  }

  std::string folder() const { return req_.project_folder; }

  // The refusal of a project folder that is not on this machine ("~" expanded): what is wrong and where
  // to fix it; none when it is there.
  std::optional<std::string> missing_folder_text(const std::string& elsewhere) const {
    std::error_code ec;
    if (fs::is_directory(app_paths::expand_user(folder(), c_.s.paths.home), ec)) return std::nullopt;
    return "Project folder not found: " + folder() + " does not exist on this machine" + elsewhere +
           ". Set the project's folder to the app's folder (Deploy tab, Project Folder) and deploy again.";
  }
  std::string source_mode() const { return req_.source_mode.value_or(""); }

  void take_snapshot() {
    if (source_mode() == "git_source") return;
    std::error_code ec;
    if (!fs::exists(app_paths::expand_user(folder(), c_.s.paths.home), ec)) return;
    line("Saving local snapshot...");
    try {
      git::Snapshot snap =
          git::snapshot_local_commit(c_.s.git, folder(), snapshot_message(), git::bot_email(c_.s.config));
      if (snap.ok && snap.commit) {
        line("Snapshot saved (" + *snap.commit + ").");
        facts_.snapshot_commit = snap.commit;
      } else if (snap.ok) {
        line("No local changes since last snapshot.");
      } else {
        line("Snapshot skipped: " + redact::mask_sensitive_str(snap.message));
      }
    } catch (const std::exception& e) {
      line("Snapshot skipped: " + redact::mask_sensitive_str(e.what()));
    }
  }

  CredentialFields credential_fields() const { return {req_, c_.tenant}; }

  // POST /start probes the server when nothing was detected here. Answers the detection, or none
  // after failing the job.
  std::optional<Detection> remote_detection() {
    line("Local detect failed — project folder may be on the remote host. Trying remote detection via SSH...");
    try {
      remote::CommandResult r = job_session().get().run(remote::commands::detect_app_layout(folder()));
      if (r.out.find(remote::commands::kDetectDoneMarker) == std::string::npos) {
        std::string why = str::trim(r.err).empty() ? "exit " + std::to_string(r.exit_code) : str::trim(r.err);
        throw std::runtime_error(why);
      }
      bool zom = r.out.find("server_zom") != std::string::npos;
      bool package = r.out.find("package_json") != std::string::npos;
      Detection d;
      if (zom && package) d = {"zom", "ZOM Framework"};
      else if (package) d = {"nodejs", "Node.js"};
      if (!d.id) {
        fail(missing_folder_text(", and the server holds no app there")
                 .value_or("Could not detect application type locally or remotely for: " + req_.project_folder));
        return std::nullopt;
      }
      line("Remote detection succeeded: '" + *d.name + "' detected on host.");
      return d;
    } catch (const std::exception& e) {
      fail("Could not detect application type: " + error_text(e));
      return std::nullopt;
    }
  }

  // Settles the version (and, in git_source mode, commits it to the server's working copy).
  void settle_version() {
    std::string mode = source_mode().empty() ? "direct_deploy" : source_mode();
    VersionRequest vr{req_.app_version,    req_.version_bump,      source_mode(),
                      req_.project_folder, req_.remote_app_root,   req_.git_source_server_folder.value_or(""),
                      req_.app_project_id, &c_.s.deploy.history(), c_.s.paths.home};
    remote::Session* session = nullptr;
    bool git_source = source_mode() == "git_source";
    if (git_source) session = &job_session().get();
    std::optional<std::string> authoritative = resolve_authoritative_source_version(vr, session);
    if (authoritative) line("Version authority: " + mode + " (" + *authoritative + ")");
    else line("Version authority: " + mode + " (no VERSION file; using deploy history)");

    if (!session && non_blank(req_.app_version)) {
      // The server's floors; a server that cannot be reached now leaves them out (the engine reports it).
      try {
        session = &job_session().get();
      } catch (const std::exception& e) {
        logger()->warn("[deploy] Version floors of the server skipped: {}", redact::mask_sensitive_str(e.what()));
      }
    }
    facts_.version = effective_deploy_app_version(vr, session, authoritative);
    job_.set("effective_version", text_or_null(facts_.version));
    auto bare = [](std::string v) {
      v = str::trim(v);
      size_t i = 0;
      while (i < v.size() && (v[i] == 'v' || v[i] == 'V')) ++i;
      return v.substr(i);
    };
    if (non_blank(req_.app_version) && facts_.version && bare(*req_.app_version) != bare(*facts_.version))
      line("Adjusted deploy version from " + *req_.app_version + " to " + *facts_.version +
           " to avoid version regression.");
    if (git_source && facts_.version && !req_.git_version_precommitted) {
      std::string git_folder = req_.git_source_server_folder.value_or("");
      line("Updating authoritative Git Source VERSION in " + git_folder + "...");
      commit_git_source_version(*session, git_folder, *facts_.version, c_.initiator, req_.user_note,
                                git::bot_email(c_.s.config));
      line("Committed and pushed authoritative Git Source version.");
    }
  }

  deploy_kit::DeployOptions engine_options() const {
    deploy_kit::DeployOptions o = options_for(req_, c_.project, c_.s.paths.home);
    o.mcp_url = agent_config::local_mcp_url(c_.s.listen_port);
    o.domain = facts_.effective_domain;
    return o;
  }

  // The history entry of this job: "completed", "failed" or "crash".
  json history_entry(const std::string& kind, const std::optional<std::string>& error,
                     const std::optional<std::string>& url, bool health_failed) {
    std::optional<json> record = job_.table().get(c_.job_id);
    json e = {{"job_id", c_.job_id},   {"status", kind == "completed" ? "completed" : "error"},
              {"host", req_.host},     {"remote_app_root", req_.remote_app_root},
              {"domain", req_.domain}, {"namespace", req_.namespace_}};
    if (kind != "crash") {
      e["service_name"] = req_.service_name;
      e["project_folder"] = req_.project_folder;
    }
    if (kind == "completed") {
      e["deploy_frontend"] = req_.deploy_frontend;
      e["deploy_backend"] = req_.deploy_backend;
      e["run_migrations"] = req_.run_migrations;
      if (c_.path == Path::kRoute) {
        e["rebuild_frontend"] = req_.rebuild_frontend;
        e["health_check_failed"] = health_failed;
      }
    }
    if (c_.path == Path::kMapping) e["trigger"] = c_.trigger;
    e["started_at"] = record ? record->value("started_at", "") : "";
    e["finished_at"] = jobs::utc_now_iso();
    if (kind == "completed" && url) e["deployment_url"] = *url;
    if (kind != "completed") e["error"] = error.value_or("");
    if (auto note = non_blank(req_.user_note)) e["user_note"] = *note;
    if (c_.initiator) e["triggered_by_user"] = *c_.initiator;
    if (kind == "completed" && facts_.version) e["version"] = *facts_.version;
    if (req_.source_mode) e["source_mode"] = *req_.source_mode;
    e["app_project_id"] = project_scope_of(req_.app_project_id)["app_project_id"];
    for (auto it = facts_.git.begin(); it != facts_.git.end(); ++it) e[it.key()] = it.value();
    bool keep_snapshot = !(kind == "crash" && c_.path == Path::kInProcess);
    if (facts_.snapshot_commit && keep_snapshot) e["local_snapshot_commit"] = *facts_.snapshot_commit;
    if (c_.path != Path::kMapping) {
      json attribution = attribution_of_request(req_);
      for (auto it = attribution.begin(); it != attribution.end(); ++it) e[it.key()] = it.value();
    }
    return e;
  }

  // The local entry, and the server's line through the job's session once the job has credentials.
  void record_history(const json& entry, bool local_only = false) {
    if (local_only || !facts_.creds) {
      record_deploy_history(c_.s.deploy.history(), entry, c_.s.remote, std::nullopt, std::nullopt, c_.tenant);
      return;
    }
    record_deploy_history(c_.s.deploy.history(), entry, job_session(), req_.remote_app_root, c_.tenant);
  }

  // Step 9 (and the mapping path's finish).
  void finish(const DeployResult& r) {
    if (r.status != "ok" && job_.cancelled()) return end_cancelled();
    bool mapping = c_.path == Path::kMapping;
    if (r.status == "ok") {
      std::string url = deployment_url(facts_.effective_domain, req_.deploy_frontend, req_.route_prefix, mapping);
      // A site written HTTP-only is linked as such, whatever its name suggests.
      if (r.site_scheme == "http" && str::starts_with(url, "https://")) url = "http://" + url.substr(8);
      json fields = {{"status", "completed"}, {"progress", 100}, {"deployment_url", url}};
      if (c_.path == Path::kRoute && r.health_check_failed) fields["health_check_failed"] = true;
      job_.merge(fields);
      if (c_.path == Path::kInProcess) {
        try {
          mark_push_event_deployed(c_.s.paths.deploy_data, req_.project_folder);
        } catch (const std::exception&) {
        }
      }
      record_history(history_entry("completed", std::nullopt, url, r.health_check_failed));
      if (!mapping && facts_.version) {
        try {
          write_version_files(c_.s.projects, job_session().get(), req_.remote_app_root, *facts_.version, req_.user_note,
                              c_.initiator, req_.web_root, req_.app_project_id, req_.namespace_);
        } catch (const std::exception& e) {
          logger()->warn("[deploy] Version files not written: {}", redact::mask_sensitive_str(e.what()));
        }
      }
      return;
    }
    std::string error = remote::redact_deploy_output(r.error.value_or("Unknown error"), secrets_);
    job_.merge({{"status", "error"}, {"error", error}});
    record_history(history_entry("failed", error, std::nullopt, false));
  }

  // Step 10.
  void crash(const std::exception& e) {
    if (job_.cancelled()) return end_cancelled();
    std::string text = remote::replace_known_secrets(error_text(e), secrets_);
    job_.merge({{"status", "error"}, {"error", text}});
    line("Error: " + text);
    record_history(history_entry("crash", text, std::nullopt, false), c_.path == Path::kMapping);
  }

  void publish() {
    publish_deploy_outcome(c_.s.events, job_.table(), c_.job_id, non_blank(req_.app_project_id), req_.namespace_,
                           req_.domain, c_.path == Path::kMapping ? std::nullopt : c_.initiator, org_of(c_.tenant));
  }

  // The deploy engine of application type `type` on the job's session; false when the type has none
  // (the job has then failed with `missing`).
  bool run_engine(const std::string& type, const std::string& missing) {
    DeployFunction engine = c_.s.app_types.get_deploy_function(type);
    if (!engine) {
      fail(missing);
      return false;
    }
    deploy_kit::DeployOptions options = engine_options();
    finish(
        engine({job_session(), options, &job_, c_.s.env, c_.s.paths, &c_.s.projects, &c_.s.mcp_proxy, &c_.s.launcher}));
    return true;
  }

  // POST /start and the in-process start: steps 1 to 11.
  void run_start() {
    bool direct = source_mode() == "direct_deploy";
    if (!direct) facts_.git = git_metadata(c_.s.git, folder());
    take_snapshot();
    facts_.effective_domain = req_.domain;
    try {
      std::string branch = str::trim(req_.deploy_branch.value_or(""));
      if (!branch.empty() && !direct) {
        if (req_.require_clean_tree && !git::is_working_tree_clean(c_.s.git, folder())) {
          line("Aborted: working tree dirty.");
          fail(
              "Working tree has uncommitted changes. Commit or stash before deploying, or disable 'Require clean "
              "tree'.");
          return;
        }
        line("Checking out branch: " + branch);
        auto [ok, error] = git::checkout_and_pull(c_.s.git, folder(), branch,
                                                  {.known_hosts = c_.s.remote.settings().known_hosts_for_writing()});
        if (!ok) {
          line("Git checkout/pull failed: " + redact::mask_sensitive_str(error));
          fail(error);
          return;
        }
        facts_.git = git_metadata(c_.s.git, folder());
        facts_.git["branch"] = branch;
        if (req_.deploy_preview) {
          facts_.effective_domain = preview_domain(branch, req_.domain);
          line("Preview deploy → " + facts_.effective_domain);
        }
      }

      if (cancelled_before("detection")) {
        publish();
        return;
      }
      line("Detecting app type for: " + req_.project_folder);
      Detection d = detect_locally(c_.s.app_types, folder(), c_.s.paths.home);
      if (!d.id) {
        if (c_.path != Path::kRoute) {
          fail(missing_folder_text("").value_or("Could not detect application type"));
          return;
        }
        std::optional<Detection> remote = remote_detection();
        if (!remote) return;
        d = *remote;
      }

      job_session();
      settle_version();
      if (cancelled_before("the deploy engine")) {
        publish();
        return;
      }

      if (!run_engine(*d.id, "Deployment for '" + d.name.value_or(*d.id) + "' not yet implemented")) return;
    } catch (const std::exception& e) {
      crash(e);
    }
    publish();
  }

  // The Git trigger job: steps 1 to 8 of the mapping path.
  void run_mapping() {
    facts_.git = git_metadata(c_.s.git, folder());
    facts_.effective_domain = req_.domain;
    Detection d = detect_locally(c_.s.app_types, folder(), c_.s.paths.home);
    if (!d.id) {
      fail(missing_folder_text("").value_or("Could not detect application type"));
      publish();
      return;
    }
    try {
      take_snapshot();
      job_session();
      run_engine(*d.id, "Deploy for '" + *d.id + "' not yet implemented");
    } catch (const std::exception& e) {
      crash(e);
    }
    publish();
  }

  // The job's one SSH session (credentials resolved on the first call, which may throw): the remote
  // detection, version settling, the engine, the history line and the version files all run on it,
  // opened by the first of them that reaches the server.
  JobSession& job_session() {
    if (!session_) {
      if (!facts_.creds) facts_.creds = ssh_credentials_from_request(c_.s.connections, credential_fields());
      session_.emplace(*facts_.creds, [&s = c_.s](const remote::SSHCredentials& c) { return s.remote.open(c); });
    }
    return *session_;
  }

  JobContext c_;
  jobs::Job& job_;
  const DeployRequest& req_;
  JobFacts facts_;
  std::optional<JobSession> session_;
  std::vector<std::string> secrets_;
};

// Takes the lock with the record and hands the job to the runner; false when the target is busy.
bool launch(JobContext ctx, json record) {
  jobs::Table& table = ctx.s.jobs.table(jobs::kDeployProgress);
  std::string key = deploy_target_key(ctx.req.host, ctx.req.remote_app_root);
  Services& s = ctx.s;
  if (!s.deploy_targets.acquire(table, key, ctx.job_id, std::move(record), ctx.tenant)) return false;
  std::string job_id = ctx.job_id;
  s.jobs.run(
      table, job_id,
      [ctx = std::move(ctx)](jobs::Job& job) mutable {
        DeployJob deploy(std::move(ctx), job);
        deploy.run();
      },
      [&locks = s.deploy_targets, key, job_id] { locks.release(key, job_id); });
  return true;
}

// The gate, asked as the start paths ask it: a failure to ask lets the deploy go (logged at debug level).
json ask_gate(const vek::Node& node, const std::optional<std::string>& project_id,
              const std::optional<std::string>& commit, const std::string& environment) {
  try {
    json gate = vek::evaluate_deploy_gate(node, non_blank(project_id).value_or(""), commit, environment);
    if (gate.value("allowed", true) && gate.contains("warnings") && gate["warnings"].is_array() &&
        !gate["warnings"].empty()) {
      std::vector<std::string> warnings;
      for (const auto& w : gate["warnings"]) warnings.push_back(ja::as_text(w));
      logger()->info("VEK deploy policy warnings: {}", str::join(warnings, "; "));
    }
    return gate;
  } catch (const std::exception& e) {
    logger()->debug("VEK deploy gate skipped: {}", redact::mask_sensitive_str(e.what()));
    return json{{"allowed", true}};
  }
}

json blocked_answer(const json& gate) {
  std::string error = gate.value("error", "");
  if (error.empty()) error = "Blocked by VEK deployment policy";
  return json{{"status", "blocked"}, {"error", error}, {"vek_policy", gate}};
}

json started_answer(const std::string& job_id) { return json{{"status", "started"}, {"job_id", job_id}}; }
json busy_answer(const DeployRequest& req) { return http::status_error_body(busy_text(req)); }

void refuse_folder(Services& s, const std::string& folder, const tenant::Tenant& tenant, bool administrator) {
  if (auto why = projects::project_folder_refusal(s, folder, tenant, administrator)) throw http::HttpError(403, *why);
}

}  // namespace

namespace {

Path path_of(StartPath p) { return p == StartPath::kRoute ? Path::kRoute : Path::kInProcess; }

json attribution_of_initiator(const Initiator& who) {
  return attribution_from(who.role_id, who.role_label, who.source);
}

// Takes the lock with the record and starts the job: the started answer, or the busy one.
StartOutcome launch_start(Services& s, const DeployRequest& request, const ProjectSettings& project, Path path,
                          const json& attribution, const std::optional<std::string>& user,
                          const tenant::Tenant& tenant) {
  JobContext ctx{s, path, request, project, db::new_uuid(), tenant, user, ""};
  DeployJobRecord record = starting_record(request, attribution, user);
  std::string job_id = ctx.job_id;
  if (!launch(std::move(ctx), record.to_json())) return {std::nullopt, busy_answer(request), 409};
  return {job_id, started_answer(job_id), 200};
}

}  // namespace

StartOutcome start_deploy(Services& s, const DeployRequest& request, StartPath path, const Initiator& initiator,
                          const tenant::Tenant& tenant, const std::optional<std::string>& commit,
                          const std::string& environment) {
  return start_deploy(s, request,
                      resolve_project_settings(s.projects, tenant, request.app_project_id, request.project_folder),
                      path, initiator, tenant, commit, environment);
}

StartOutcome start_deploy(Services& s, const DeployRequest& request, const ProjectSettings& project, StartPath path,
                          const Initiator& initiator, const tenant::Tenant& tenant,
                          const std::optional<std::string>& commit, const std::string& environment) {
  refuse_unseen_connection(s.connections, request.connection_id, tenant);
  refuse_folder(s, request.project_folder, tenant, initiator.administrator);
  json gate = ask_gate(s.vek, request.app_project_id, commit, environment);
  if (!gate.value("allowed", true)) return {std::nullopt, blocked_answer(gate), 409};
  return launch_start(s, request, project, path_of(path), attribution_of_initiator(initiator), initiator.user, tenant);
}

MappingStart start_mapping_deploy(Services& s, const DeployRequest& request, const std::string& trigger,
                                  const std::vector<std::string>& init_log, const tenant::Tenant& tenant,
                                  bool administrator) {
  return start_mapping_deploy(
      s, request, resolve_project_settings(s.projects, tenant, request.app_project_id, request.project_folder), trigger,
      init_log, tenant, administrator);
}

MappingStart start_mapping_deploy(Services& s, const DeployRequest& request, const ProjectSettings& project,
                                  const std::string& trigger, const std::vector<std::string>& init_log,
                                  const tenant::Tenant& tenant, bool administrator) {
  if (auto why = projects::project_folder_refusal(s, request.project_folder, tenant, administrator))
    return {std::nullopt, *why};
  DeployJobRecord record;
  record.current = "Triggered by " + trigger + "...";
  record.log = init_log;
  record.started_at = jobs::utc_now_iso();
  JobContext ctx{s, Path::kMapping, request, project, db::new_uuid(), tenant, std::nullopt, trigger};
  std::string job_id = ctx.job_id;
  if (!launch(std::move(ctx), record.to_json())) return {std::nullopt, busy_text(request)};
  return {job_id, std::nullopt};
}

}  // namespace zom::deploy
