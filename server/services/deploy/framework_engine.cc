#include "services/deploy/framework_engine.h"

#include <algorithm>
#include <fstream>
#include <sstream>

#include "base/file_text.h"
#include "base/strings.h"
#include "platform/app_paths.h"
#include "services/agent_config/agent_config.h"
#include "services/archive/folder_archive.h"
#include "services/deploy/code_install.h"
#include "services/deploy/engine_run.h"
#include "services/deploy/frontend_build.h"
#include "services/deploy/health_poll.h"
#include "services/deploy/migrations.h"
#include "services/deploy_kit/app_files.h"
#include "services/deploy_kit/site.h"
#include "services/deploy_kit/steps.h"
#include "services/deploy_kit/validators.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using deploy_kit::DeployOptions;
using deploy_kit::StepLog;
using json = nlohmann::ordered_json;

namespace {

const char* flag(bool b) { return b ? "True" : "False"; }

std::string read_text(const fs::path& p) {
  auto text = file_text::read(p);
  if (!text) throw std::runtime_error("cannot read " + p.string());
  return *text;
}

// Packs `dist` when there is one.
void pack_dist(const fs::path& project, const fs::path& temp, std::optional<LocalTempDir>& tmp, LocalArchives& archives,
               StepLog& log) {
  fs::path dist = project / "dist";
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    log.step("No frontend dist found; skipping frontend deploy.");
    return;
  }
  tmp.emplace(temp, "front_deploy_");
  fs::path out = tmp->path() / "frontend_dist.tar.gz";
  archive::FolderArchiveOptions o;
  o.top_name = "dist";
  archive::write_folder_archive(dist, out, o);
  log.step("Packaging frontend dist: " + out.string());
  archives.frontend = out;
}

// The frontend built on the server itself (remote-build mode), as the login user, then as git.
std::optional<std::string> remote_npm_build(remote::Session& ssh, StepLog& log, const std::string& project,
                                            const std::map<std::string, std::string>& vars) {
  log.step("Remote build: running npm ci and npm run build on host...");
  std::string command = "cd " + q(project) + " && npm ci 2>&1 && env";
  for (const auto& [name, value] : vars) command += " " + name + "=" + q(value);
  command += " npm run build 2>&1";
  remote::CommandResult r = ssh.run(command);
  if (r.exit_code == 0) {
    log.step("Remote build: frontend build complete.");
    return std::nullopt;
  }
  log.step("npm build failed as current user (exit " + std::to_string(r.exit_code) + "), retrying as git user...");
  r = ssh.run("sudo -u git -H bash -c " + q(command) + " </dev/null", {.sudo = true});
  if (r.exit_code == 0) {
    log.step("Remote build: frontend build complete.");
    return std::nullopt;
  }
  std::string text = str::trim(r.err).empty() ? r.out : r.err;
  for (const auto& line : last_lines(text, 20)) log.step("  build> " + line);
  return "Remote npm build failed (exit " + std::to_string(r.exit_code) + ").";
}

// After a failed health check with auto_rollback: what the deploy changed is put back (each step
// checked), and the deploy ends with what the rollback really did.
std::string auto_rollback(EngineRun& run) {
  run.log.step("Auto-rollback enabled: Reverting to pre-deploy state due to health check failure...");
  FullRestore r = restore_full_backup(run);
  if (!r.ok()) {
    run.log.step("Auto-rollback FAILED: " + r.summary() + ".");
    return "Post-deploy health check failed. Auto-rollback " + r.summary() + ".";
  }
  run.log.step("Auto-rollback completed: " + r.summary() + "; the restored service passed its health check.");
  return "Post-deploy health check failed. Auto-rollback " + r.summary() +
         "; the restored service passed its health check.";
}

// ---- The deploy, step by step -------------------------------------------------------------------

// One framework deploy: the named steps in the order they run, and what they hand on to each other.
// A step answers the deploy's error (already logged) or nothing.
class FrameworkDeploy {
 public:
  FrameworkDeploy(JobSession& remote, const DeployOptions& options, jobs::Job* job, const EngineParams& params)
      : remote_(remote),
        o_(options),
        job_(job),
        params_(params),
        log_(job, {kFrameworkDeploySteps, engine_secrets(options, remote.credentials())}) {}

  DeployResult run() {
    log_.step(std::string("Submitted deploy scope: frontend=") + flag(o_.deploy_frontend) +
              ", rebuild_frontend=" + flag(o_.rebuild_frontend) + ", backend=" + flag(o_.deploy_backend) +
              ", migrations=" + flag(o_.run_migrations));
    std::optional<DeployResult> failed = run_engine_steps<FrameworkDeploy>(
        *this, log_,
        {&FrameworkDeploy::refuse_locally, &FrameworkDeploy::read_local_config, &FrameworkDeploy::check_target,
         &FrameworkDeploy::pack_backend, &FrameworkDeploy::prepare_frontend, &FrameworkDeploy::install,
         &FrameworkDeploy::write_app_files, &FrameworkDeploy::start_service, &FrameworkDeploy::check_health,
         &FrameworkDeploy::clean_up});
    if (failed) return *failed;
    return finish();
  }

 private:
  // Logs the text and answers it as the deploy's error.
  std::optional<std::string> refuse(const std::string& logged, const std::string& error) {
    log_.step(logged);
    return error;
  }

  bool web_root_is_backend_root(const std::string& root, const std::string& web) const {
    return deploy_kit::normalize_remote_path(root) == deploy_kit::normalize_remote_path(web);
  }

  // The checks of the options that need no server: nothing on the target changes when one refuses.
  std::optional<std::string> refuse_locally() {
    if (o_.run_migrations && !o_.deploy_backend) {
      std::string error = "Database migrations require backend deployment; refusing to silently skip migrations.";
      return refuse(error, error);
    }
    prefix_ = deploy_kit::effective_route_prefix(o_.route_prefix, o_.service_name);
    if (o_.env_vars) {
      for (const auto& [key, value] : *o_.env_vars) {
        std::string k = str::trim(key);
        if (!k.empty()) remote::format_env_assignment(k, "");  // throws "Invalid environment variable name: K"
      }
    }
    if (web_root_is_backend_root(o_.remote_app_root, o_.web_root)) {
      return refuse("Web root matches the backend root; refusing to proceed.",
                    "Web root must differ from the backend root to avoid wiping server/zom.");
    }
    if (auto refusal = deploy_kit::validate_deploy_options(o_)) {
      return refuse("Refusing to deploy: " + log_.redact(*refusal), *refusal);
    }
    return std::nullopt;
  }

  // The project's server/zom/config.yaml (defaults when it is missing or unreadable), and the layout.
  std::optional<std::string> read_local_config() {
    project_ = fs::path(app_paths::expand_user(o_.project_folder, params_.folders.home));
    std::error_code ec;
    fs::path local_config = project_ / "server" / "zom" / "config.yaml";
    if (!o_.project_folder.empty() && fs::exists(local_config, ec)) {
      try {
        local_ = deploy_kit::parse_local_config(read_text(local_config));
      } catch (const std::exception& e) {
        log_.step("Warning: Config scan failed (" + log_.redact(e.what()) + "); defaults will be used.");
        local_ = deploy_kit::LocalConfig{};
      }
    }
    layout_ = deploy_kit::make_layout(o_, local_.db_filename);
    return std::nullopt;
  }

  // The first step on the server: disk, read-only probe, and where the project folder lives.
  std::optional<std::string> check_target() {
    run_.emplace(remote_.get(), log_, o_, layout_, params_, prefix_, local_);
    run_->project = o_.project_folder;
    if (auto err = deploy_kit::check_disk(ssh(), log_)) return err;
    if (auto err = deploy_kit::probe_target(ssh(), log_, layout_)) return err;
    std::error_code ec;
    run_->remote_build = !o_.project_folder.empty() && !fs::exists(project_, ec);
    if (!run_->remote_build) return std::nullopt;
    log_.step("Remote build mode: project folder lives on the host machine, not inside this container.");
    std::string wanted = o_.deploy_backend ? o_.project_folder + "/server/zom" : o_.project_folder;
    if (ssh().run("test -d " + q(wanted)).exit_code == 0) return std::nullopt;
    std::string error = "project_folder: " + o_.project_folder + " exists neither on this machine nor on the server (" +
                        wanted + " is missing).";
    return refuse("Refusing to deploy: " + error, error);
  }

  // A port another unit listens on refuses; a check that cannot run lets the deploy go on.
  std::optional<std::string> check_port() {
    try {
      if (auto conflict = deploy_kit::check_port_conflict(ssh(), o_, log_)) return refuse(*conflict, *conflict);
    } catch (const std::exception& e) {
      log_.step("Port check failed (" + log_.redact(e.what()) + "); continuing without validation.");
    }
    return std::nullopt;
  }

  // The backend archive: the prepared one, none in remote-build mode, else server/zom packed here.
  std::optional<std::string> pack_backend() {
    if (!o_.deploy_backend) return std::nullopt;
    if (o_.archive_path) {
      log_.step("Using provided backend archive: " + *o_.archive_path);
      archives_.backend = fs::path(*o_.archive_path);
      return std::nullopt;
    }
    if (run_->remote_build) {
      log_.step("Remote build: backend will be deployed by copying files directly on the host.");
      return check_port();
    }
    log_.step("Creating archive of embedded ZOM...");
    fs::path zom = project_ / "server" / "zom";
    std::error_code ec;
    if (!fs::is_directory(zom, ec)) throw std::runtime_error("ZOM directory not found at " + zom.string());
    backend_tmp_.emplace(params_.folders.temp, "zom_deploy_");
    fs::path out = backend_tmp_->path() / "zom_bundle.tar.gz";
    archive::FolderArchiveOptions pack;
    pack.top_name = "zom";
    pack.exclude =
        archive::Exclusions{.paths = {".venv", "storage", "logs"}, .names = {"__pycache__"}, .suffixes = {".db"}};
    archive::write_folder_archive(zom, out, pack);
    log_.step("Archive created: " + out.string());
    archives_.backend = out;
    return check_port();
  }

  // The frontend: built here and packed, built on the server (remote-build mode), or a dist as it is.
  std::optional<std::string> prepare_frontend() {
    if (!o_.deploy_frontend) return std::nullopt;
    if (!o_.archive_path && !o_.project_folder.empty()) {
      // The bundle calls the API at the address of the site this deploy writes: decide that site first.
      choose_site();
      std::map<std::string, std::string> vars = frontend_build_variables(
          o_, prefix_, deploy_kit::planned_site_scheme(*server_, o_, tls_template_.value_or("")));
      if (run_->remote_build) return remote_npm_build(ssh(), log_, o_.project_folder, vars);
      if (auto err = build_frontend(*params_.launcher, project_, o_.rebuild_frontend, vars, log_, params_.npm_limit))
        return err;
      pack_dist(project_, params_.folders.temp, frontend_tmp_, archives_, log_);
    } else if (!run_->remote_build) {
      if (o_.project_folder.empty()) {
        log_.step("No frontend dist found; skipping frontend deploy.");
      } else {
        pack_dist(project_, params_.folders.temp, frontend_tmp_, archives_, log_);
      }
    }
    return std::nullopt;
  }

  // From here on the target changes: the job's own folder (gone whatever happens), the service user
  // and folders, then the code, the rollback snapshot and the web root.
  std::optional<std::string> install() {
    if (web_root_is_backend_root(layout_.root, layout_.web)) {
      return refuse("Web root matches the backend root; refusing to proceed.",
                    "Web root must differ from the backend root to avoid wiping server/zom.");
    }
    job_folder_.emplace(ssh());
    run_->job = &*job_folder_;
    if (auto err = deploy_kit::ensure_service_user_and_folders(ssh(), log_, layout_)) return err;
    return install_code(*run_, archives_);
  }

  // The environment, configuration and unit of a new backend, then its migrations.
  std::optional<std::string> write_app_files() {
    templates_ = params_.templates.value_or(deploy_kit::templates_dir(params_.env, params_.folders.backend_root));
    if (run_->backend_upload || run_->backend_copied) {
      app_ = deploy_kit::write_app_files(
          ssh(), log_, deploy_kit::AppFilesJob{o_, layout_, prefix_, local_, job_folder_->path(), templates_});
      if (app_.error) return app_.error;
    }
    if (o_.deploy_backend && o_.run_migrations) return run_post_env_migrations(*run_);
    return std::nullopt;
  }

  // The site, the service enabled and restarted (and found active), Nginx reloaded.
  // The web server and, for Nginx, the TLS template: decided once per deploy.
  void choose_site() {
    if (server_) return;
    server_ = deploy_kit::choose_web_server(ssh(), log_, o_.web_server);
    if (*server_ == deploy_kit::WebServer::kNginx) tls_template_ = deploy_kit::resolve_tls_template(ssh(), o_, log_);
  }

  std::optional<std::string> start_service() {
    choose_site();
    deploy_kit::SiteJob site_job{o_, layout_, prefix_, job_folder_->path(), templates_, tls_template_};
    if (!o_.deploy_backend) {
      if (!o_.deploy_frontend) return std::nullopt;
      log_.step("Frontend-only deploy: writing reverse proxy for static SPA...");
      site_ = deploy_kit::write_frontend_only_site(ssh(), log_, site_job, *server_);
      return site_.error;
    }
    site_ = deploy_kit::write_backend_site(ssh(), log_, site_job, *server_);
    if (site_.error) return site_.error;
    log_.step("Enabling and restarting services...");
    const std::string& service = layout_.service;
    if (auto err = deploy_kit::run_required(ssh(), log_, "Service enable", "systemctl enable --now " + q(service))) {
      return err;
    }
    if (auto err = deploy_kit::run_required(ssh(), log_, "Service restart", "systemctl restart " + q(service))) {
      return err;
    }
    if (ssh().run("systemctl is-active --quiet " + q(service)).exit_code != 0) {
      remote::CommandResult status = ssh().run(service_status_command(service), {.sudo = true});
      remote::CommandResult journal = ssh().run(service_journal_command(service), {.sudo = true});
      for (const auto& line :
           last_lines(status.out + "\n" + status.err + "\n" + journal.out + "\n" + journal.err, 30)) {
        log_.step("service> " + line);
      }
      return refuse("SERVICE PREFLIGHT FAILED: Service " + service + " is not active after restart.",
                    "Service " + service + " is not active after restart.");
    }
    log_.step("Service " + service + " is active after restart.");
    if (*server_ == deploy_kit::WebServer::kCaddy) {
      log_.step("Caddy handles reverse proxy — no reload needed.");
      return std::nullopt;
    }
    log_.step("Reloading Nginx...");
    return deploy_kit::run_required(ssh(), log_, "Nginx reload", "systemctl reload nginx");
  }

  // The local /health poll, the public one for a plain domain, the open database files; with
  // auto_rollback a failure puts the previous state back and ends the deploy.
  std::optional<std::string> check_health() {
    if (!o_.deploy_backend) {
      check_front_page();
      return std::nullopt;
    }
    log_.step("Waiting for service to start (" + std::to_string(params_.health_initial_delay.count() / 1000) + "s)...");
    std::optional<std::string> answer = poll_remote_health(*run_, local_health_command(layout_.port));
    if (answer) {
      log_.step("Health check PASSED: " + str::trim(*answer).substr(0, 120));
      check_public_health();
    } else {
      health_failed_ = true;
    }
    const bool backend_failed = health_failed_;
    check_front_page();
    if (local_.database_engine == "sqlite") {
      check_open_sqlite_files(*run_, deploy_kit::sqlite_uri_path(app_.database_uri));
    }
    if (o_.auto_rollback && health_failed_) {
      // A front page the web server refuses is the web root's fault: rolled back only by a restore of it.
      if (backend_failed || run_->backup_has_web) return auto_rollback(*run_);
      log_.step("Auto-rollback skipped: only the front page check failed, and the backup does not hold the web root.");
    }
    return std::nullopt;
  }

  void check_public_health() {
    std::string domain = str::trim(o_.domain);
    std::string lower = str::lower(domain);
    if (domain.empty() || str::starts_with(lower, "http://") || str::starts_with(lower, "https://")) return;
    remote::CommandResult r = ssh().run(deploy_kit::public_health_check(domain, site_));
    if (r.exit_code == 0) {
      log_.step("Public health check PASSED: " + str::trim(r.out).substr(0, 120));
      return;
    }
    health_failed_ = true;
    log_.step("Public health check FAILED: " +
              deploy_kit::command_error_text(
                  r, site_.scheme + "://" + domain + "/health failed (exit " + std::to_string(r.exit_code) + ")."));
  }

  // A shipped frontend is only live when the web server serves its front page: an answer of 400 or
  // more (a web root it may not read answers 403) marks the health check failed.
  void check_front_page() {
    bool shipped = run_ && (run_->frontend_upload || (run_->remote_build && o_.deploy_frontend));
    std::string domain = str::trim(o_.domain);
    std::string lower = str::lower(domain);
    if (!shipped || site_.error || domain.empty() || str::starts_with(lower, "http://") ||
        str::starts_with(lower, "https://"))
      return;
    remote::CommandResult r = ssh().run(deploy_kit::front_page_check(domain, site_));
    std::string code = str::trim(r.out);
    std::string page = site_.scheme + "://" + domain + "/";
    bool three_digits =
        code.size() == 3 && std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; });
    int status = three_digits ? std::stoi(code) : 0;
    if (r.exit_code == 0 && status >= 100 && status < 400) {
      log_.step("Front page check PASSED: " + page + " answered " + code + ".");
      return;
    }
    health_failed_ = true;
    log_.step("Front page check FAILED: " +
              (r.exit_code == 0
                   ? page + " answered " + code + "."
                   : deploy_kit::command_error_text(r, page + " failed (exit " + std::to_string(r.exit_code) + ").")));
  }

  std::optional<std::string> clean_up() {
    if (run_->backend_upload || run_->frontend_upload) log_.step("Cleaning up remote temporary files...");
    job_folder_->remove();
    log_.step("Cleaning up local temporary files...");
    backend_tmp_.reset();
    frontend_tmp_.reset();
    return std::nullopt;
  }

  // The coding agents' configuration files in the project folder point at this backend.
  void point_agents_here() {
    if (o_.project_folder.empty()) return;
    try {
      agent_config::ProjectMeta meta;
      if (params_.projects)
        meta = agent_config::lookup_project_meta(projects::read_projects(*params_.projects), o_.project_folder,
                                                 params_.folders.home);
      agent_config::InjectOptions inject;
      inject.project_slug = meta.slug;
      inject.project_name = meta.name;
      inject.project_domain = meta.domain;
      mcp_proxy::LaunchCommand for_this_deploy(*params_.launcher);
      mcp_proxy::LaunchCommand& launch = params_.mcp_proxy ? *params_.mcp_proxy : for_this_deploy;
      json written = agent_config::inject_agent_configs(launch, params_.env, params_.folders, o_.project_folder,
                                                        o_.mcp_url, inject);
      if (auto all = written.find("errors"); all != written.end() && all->is_object() && all->contains("_all"))
        throw std::runtime_error((*all)["_all"].get<std::string>());
    } catch (const std::exception& e) {
      log_.step("Note: agent config injection skipped (" + log_.redact(e.what()) + ")");
    }
  }

  DeployResult finish() {
    log_.step("Deployment complete.", 100);
    point_agents_here();
    if (job_) {
      // The status is the caller's to set, with the fields only it knows (the site's address): a
      // record read between two writes must never be "completed" without them.
      json fields = {{"progress", 100}, {"completed", log_.count()}, {"current", "Deployment complete"}};
      if (health_failed_) fields["health_check_failed"] = true;
      job_->merge(fields);
    }
    DeployResult result{"ok", log_.lines(), std::nullopt, health_failed_};
    if (!site_.error && (o_.deploy_backend || o_.deploy_frontend)) result.site_scheme = site_.scheme;
    return result;
  }

  remote::Session& ssh() { return run_->ssh; }

  JobSession& remote_;
  const DeployOptions& o_;
  jobs::Job* job_;
  const EngineParams& params_;
  StepLog log_;
  std::string prefix_;
  fs::path project_;
  deploy_kit::LocalConfig local_;
  deploy_kit::RemoteLayout layout_;
  std::optional<EngineRun> run_;  // from check_target on
  LocalArchives archives_;
  std::optional<LocalTempDir> backend_tmp_;
  std::optional<LocalTempDir> frontend_tmp_;
  std::optional<deploy_kit::RemoteJobFolder> job_folder_;  // from install on
  fs::path templates_;
  deploy_kit::AppFilesResult app_;
  std::optional<deploy_kit::WebServer> server_;  // choose_site's
  std::optional<std::string> tls_template_;      // Nginx only
  deploy_kit::SiteOutcome site_;
  bool health_failed_ = false;
};

}  // namespace

DeployResult perform_deploy(JobSession& remote, const DeployOptions& options, jobs::Job* job,
                            const EngineParams& params) {
  return FrameworkDeploy(remote, options, job, params).run();
}

DeployResult perform_deploy(const remote::SSHCredentials& creds, const DeployOptions& options, jobs::Job* job,
                            const EngineParams& params) {
  JobSession remote(creds, params.ssh, params.session);
  return perform_deploy(remote, options, job, params);
}

}  // namespace zom::deploy
