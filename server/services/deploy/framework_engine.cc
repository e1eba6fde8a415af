#include "services/deploy/framework_engine.h"

#include <fstream>
#include <sstream>

#include "base/strings.h"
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

json FrameworkDeployResult::to_json() const {
  json out = {{"status", status}, {"log", log}};
  if (status == "ok") {
    out["health_check_failed"] = health_check_failed;
  } else {
    out["error"] = error.value_or("");
  }
  return out;
}

namespace {

const char* flag(bool b) { return b ? "True" : "False"; }

fs::path expand_tilde(const std::string& folder) {
  if (folder == "~" || str::starts_with(folder, "~/")) {
    const char* home = std::getenv("HOME");
    if (home) return fs::path(home) / folder.substr(folder.size() > 1 ? 2 : 1);
  }
  return folder;
}

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Packs `dist` when there is one (phase 8).
void pack_dist(const fs::path& project, std::optional<LocalTempDir>& tmp, LocalArchives& archives, StepLog& log) {
  fs::path dist = project / "dist";
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    log.step("No frontend dist found; skipping frontend deploy.");
    return;
  }
  tmp.emplace("front_deploy_");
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

// After a failed health check with auto_rollback: the database and the code back, the service restarted.
std::string auto_rollback(EngineRun& run) {
  const auto& l = run.layout;
  run.log.step("Auto-rollback enabled: Reverting to pre-deploy state due to health check failure...");
  if (run.migrations_ran) {
    run.log.step("Restoring database backup: " + run.sqlite_backup.value_or("(no backup: the database did not exist)"));
    if (run.sqlite_backup && run.local.database_engine == "sqlite") {
      run.ssh.run(restore_database_command(*run.sqlite_backup, l), {.sudo = true});
    }
  }
  if (run.full_backup) {
    run.log.step("Restoring code backup: " + *run.full_backup);
    remote::CommandResult r = run.ssh.run(
        "if ( " + deploy_kit::check_archive_command(*run.full_backup, "/", {l.zom_dir, l.data}, true).render() +
            " ); then rm -rf " + q(l.zom_dir) + "; tar -xzf " + q(*run.full_backup) + " -C / 2>/dev/null || true; fi",
        {.sudo = true});
    for (const auto& line : last_lines(r.out, 5)) {
      if (line.find("Archive check failed") != std::string::npos) run.log.step(line);
    }
  }
  run.log.step("Restarting service " + l.service + " with previous state...");
  run.ssh.run("systemctl restart " + q(l.service), {.sudo = true});
  run.log.step("Auto-rollback completed. The previous application state has been restored.");
  return "Post-deploy health check failed. Auto-rollback was triggered and the previous application state has been "
         "restored.";
}

}  // namespace

FrameworkDeployResult perform_deploy(const remote::SSHCredentials& creds, const DeployOptions& options, jobs::Job* job,
                                     const EngineParams& params) {
  // Phase 1: the known secrets, the scope.
  remote::DeploySecretSources sources;
  if (options.env_vars) {
    for (const auto& [key, value] : *options.env_vars) sources.env_vars[key] = value;
  }
  sources.set_auth_secret = options.set_auth_secret;
  sources.ssh_password = creds.password;
  sources.ssh_private_key = creds.private_key;
  StepLog log(job, {.scale = 32, .secrets = remote::collect_deploy_secrets(sources)});
  auto fail = [&](const std::string& error) {
    return FrameworkDeployResult{"error", log.lines(), log.redact(error), false};
  };
  log.step(std::string("Submitted deploy scope: frontend=") + flag(options.deploy_frontend) +
           ", rebuild_frontend=" + flag(options.rebuild_frontend) + ", backend=" + flag(options.deploy_backend) +
           ", migrations=" + flag(options.run_migrations));

  // Phase 2.
  if (options.run_migrations && !options.deploy_backend) {
    std::string error = "Database migrations require backend deployment; refusing to silently skip migrations.";
    log.step(error);
    return fail(error);
  }

  // Phase 3: the route prefix.
  std::string prefix = deploy_kit::effective_route_prefix(options.route_prefix, options.service_name);

  // Local refusals, before any connection: nothing on the target changes.
  if (options.env_vars) {
    for (const auto& [key, value] : *options.env_vars) {
      std::string k = str::trim(key);
      if (!k.empty()) remote::format_env_assignment(k, "");  // throws "Invalid environment variable name: K"
    }
  }
  if (deploy_kit::normalize_remote_path(options.remote_app_root) ==
      deploy_kit::normalize_remote_path(options.web_root)) {
    log.step("Web root matches the backend root; refusing to proceed.");
    return fail("Web root must differ from the backend root to avoid wiping server/zom.");
  }
  if (auto refusal = deploy_kit::validate_deploy_options(options)) {
    log.step("Refusing to deploy: " + log.redact(*refusal));
    return fail(*refusal);
  }

  // Phase 4: the project's local configuration.
  fs::path project = expand_tilde(options.project_folder);
  deploy_kit::LocalConfig local;
  std::error_code ec;
  fs::path local_config = project / "server" / "zom" / "config.yaml";
  if (!options.project_folder.empty() && fs::exists(local_config, ec)) {
    try {
      local = deploy_kit::parse_local_config(read_text(local_config));
    } catch (const std::exception& e) {
      log.step("Warning: Config scan failed (" + log.redact(e.what()) + "); defaults will be used.");
      local = deploy_kit::LocalConfig{};
    }
  }
  deploy_kit::RemoteLayout layout = deploy_kit::make_layout(options, local.db_filename);

  remote::Session ssh(creds, params.session);
  EngineRun run{ssh, log, options, layout, params, prefix, local};
  run.project = options.project_folder;

  // Phase 5 and the read-only probe.
  if (auto err = deploy_kit::check_disk(ssh, log)) return fail(*err);
  if (auto err = deploy_kit::probe_target(ssh, log, layout)) return fail(*err);

  // Phase 6: remote-build mode (the project folder lives on the server).
  run.remote_build = !options.project_folder.empty() && !fs::exists(project, ec);
  if (run.remote_build) {
    log.step("Remote build mode: project folder lives on the host machine, not inside this container.");
    std::string wanted = options.deploy_backend ? options.project_folder + "/server/zom" : options.project_folder;
    if (ssh.run("test -d " + q(wanted)).exit_code != 0) {
      std::string error = "project_folder: " + options.project_folder +
                          " exists neither on this machine nor on the server (" + wanted + " is missing).";
      log.step("Refusing to deploy: " + error);
      return fail(error);
    }
  }

  // Phase 7: the backend archive.
  LocalArchives archives;
  std::optional<LocalTempDir> backend_tmp;
  std::optional<LocalTempDir> frontend_tmp;
  auto port_check = [&]() -> std::optional<std::string> {
    try {
      if (auto conflict = deploy_kit::check_port_conflict(ssh, options, log)) {
        log.step(*conflict);
        return conflict;
      }
    } catch (const std::exception& e) {
      log.step("Port check failed (" + log.redact(e.what()) + "); continuing without validation.");
    }
    return std::nullopt;
  };
  if (options.deploy_backend) {
    if (options.archive_path) {
      log.step("Using provided backend archive: " + *options.archive_path);
      archives.backend = fs::path(*options.archive_path);
    } else if (run.remote_build) {
      log.step("Remote build: backend will be deployed by copying files directly on the host.");
      if (auto conflict = port_check()) return fail(*conflict);
    } else {
      log.step("Creating archive of embedded ZOM...");
      fs::path zom = project / "server" / "zom";
      if (!fs::is_directory(zom, ec)) throw std::runtime_error("ZOM directory not found at " + zom.string());
      backend_tmp.emplace("zom_deploy_");
      fs::path out = backend_tmp->path() / "zom_bundle.tar.gz";
      archive::FolderArchiveOptions o;
      o.top_name = "zom";
      o.exclude =
          archive::Exclusions{.paths = {".venv", "storage", "logs"}, .names = {"__pycache__"}, .suffixes = {".db"}};
      archive::write_folder_archive(zom, out, o);
      log.step("Archive created: " + out.string());
      archives.backend = out;
      if (auto conflict = port_check()) return fail(*conflict);
    }
  }

  // Phase 8: the frontend.
  if (options.deploy_frontend) {
    if (!options.archive_path && !options.project_folder.empty()) {
      std::map<std::string, std::string> vars = frontend_build_variables(options, prefix);
      if (run.remote_build) {
        if (auto err = remote_npm_build(ssh, log, options.project_folder, vars)) {
          return fail(*err);
        }
      } else {
        if (auto err = build_frontend(project, options.rebuild_frontend, vars, log, params.npm_limit)) {
          return fail(*err);
        }
        pack_dist(project, frontend_tmp, archives, log);
      }
    } else if (!run.remote_build) {
      if (options.project_folder.empty()) {
        log.step("No frontend dist found; skipping frontend deploy.");
      } else {
        pack_dist(project, frontend_tmp, archives, log);
      }
    }
  }

  // Phase 9: the layout is known; the web root must not be the root (checked above as well).
  if (deploy_kit::normalize_remote_path(layout.root) == deploy_kit::normalize_remote_path(layout.web)) {
    log.step("Web root matches the backend root; refusing to proceed.");
    return fail("Web root must differ from the backend root to avoid wiping server/zom.");
  }

  // From here on the target changes. The job's own folder goes whatever happens.
  deploy_kit::RemoteJobFolder job_folder(ssh);
  run.job = &job_folder;

  // Phase 10.
  if (auto err = deploy_kit::ensure_service_user_and_folders(ssh, log, layout)) return fail(*err);

  // Phase 11.
  if (auto err = install_code(run, archives)) return fail(*err);

  // Phase 12.
  fs::path templates = params.templates.value_or(deploy_kit::templates_dir());
  deploy_kit::AppFilesResult app;
  if (run.backend_upload || run.backend_copied) {
    app = deploy_kit::write_app_files(
        ssh, log, deploy_kit::AppFilesJob{options, layout, prefix, local, job_folder.path(), templates});
    if (app.error) return fail(*app.error);
  }

  // Phase 13.
  if (options.deploy_backend && options.run_migrations) {
    if (auto err = run_post_env_migrations(run)) return fail(*err);
  }

  // Phase 14.
  deploy_kit::WebServer server = deploy_kit::choose_web_server(ssh, log, options.web_server);

  // Phase 15.
  deploy_kit::SiteJob site_job{options, layout, prefix, job_folder.path(), templates};
  deploy_kit::SiteOutcome site;
  if (options.deploy_backend) {
    site = deploy_kit::write_backend_site(ssh, log, site_job, server);
    if (site.error) return fail(*site.error);
    log.step("Enabling and restarting services...");
    if (auto err =
            deploy_kit::run_required(ssh, log, "Service enable", "systemctl enable --now " + q(layout.service))) {
      return fail(*err);
    }
    if (auto err = deploy_kit::run_required(ssh, log, "Service restart", "systemctl restart " + q(layout.service))) {
      return fail(*err);
    }
    if (ssh.run("systemctl is-active --quiet " + q(layout.service)).exit_code != 0) {
      remote::CommandResult status = ssh.run(service_status_command(layout.service), {.sudo = true});
      remote::CommandResult journal = ssh.run(service_journal_command(layout.service), {.sudo = true});
      for (const auto& line :
           last_lines(status.out + "\n" + status.err + "\n" + journal.out + "\n" + journal.err, 30)) {
        log.step("service> " + line);
      }
      log.step("SERVICE PREFLIGHT FAILED: Service " + layout.service + " is not active after restart.");
      return fail("Service " + layout.service + " is not active after restart.");
    }
    log.step("Service " + layout.service + " is active after restart.");
  } else if (options.deploy_frontend) {
    log.step("Frontend-only deploy: writing reverse proxy for static SPA...");
    site = deploy_kit::write_frontend_only_site(ssh, log, site_job, server);
    if (site.error) return fail(*site.error);
  }

  // Phase 16.
  if (options.deploy_backend) {
    if (server == deploy_kit::WebServer::kCaddy) {
      log.step("Caddy handles reverse proxy — no reload needed.");
    } else {
      log.step("Reloading Nginx...");
      if (auto err = deploy_kit::run_required(ssh, log, "Nginx reload", "systemctl reload nginx")) return fail(*err);
    }
  }

  // Phase 17.
  bool health_failed = false;
  if (options.deploy_backend) {
    log.step("Waiting for service to start (" + std::to_string(params.health_initial_delay.count() / 1000) + "s)...");
    std::optional<std::string> answer = poll_remote_health(run, local_health_command(layout.port));
    if (answer) {
      log.step("Health check PASSED: " + str::trim(*answer).substr(0, 120));
      std::string domain = str::trim(options.domain);
      std::string lower = str::lower(domain);
      if (!domain.empty() && !str::starts_with(lower, "http://") && !str::starts_with(lower, "https://")) {
        remote::CommandResult r = ssh.run(deploy_kit::public_health_check(domain, site));
        if (r.exit_code == 0) {
          log.step("Public health check PASSED: " + str::trim(r.out).substr(0, 120));
        } else {
          health_failed = true;
          log.step("Public health check FAILED: " +
                   deploy_kit::command_error_text(
                       r, site.scheme + "://" + domain + "/health failed (exit " + std::to_string(r.exit_code) + ")."));
        }
      }
    } else {
      health_failed = true;
    }
    if (local.database_engine == "sqlite") check_open_sqlite_files(run, deploy_kit::sqlite_uri_path(app.database_uri));
    if (options.auto_rollback && health_failed) return fail(auto_rollback(run));
  }

  // Phase 18.
  if (run.backend_upload || run.frontend_upload) log.step("Cleaning up remote temporary files...");
  job_folder.remove();
  log.step("Cleaning up local temporary files...");
  backend_tmp.reset();
  frontend_tmp.reset();

  // Phase 19.
  log.step("Deployment complete.", 100);

  // Phase 20: the coding agents' configuration files in the project folder point at this backend.
  if (!options.project_folder.empty()) {
    try {
      agent_config::ProjectMeta meta = agent_config::lookup_project_meta(options.project_folder);
      agent_config::InjectOptions inject;
      inject.project_slug = meta.slug;
      inject.project_name = meta.name;
      inject.project_domain = meta.domain;
      json written = agent_config::inject_agent_configs(options.project_folder, options.mcp_url, inject);
      if (auto all = written.find("errors"); all != written.end() && all->is_object() && all->contains("_all"))
        throw std::runtime_error((*all)["_all"].get<std::string>());
    } catch (const std::exception& e) {
      log.step("Note: agent config injection skipped (" + log.redact(e.what()) + ")");
    }
  }

  // Phase 21.
  if (job) {
    json fields = {
        {"status", "completed"}, {"progress", 100}, {"completed", log.count()}, {"current", "Deployment complete"}};
    if (health_failed) fields["health_check_failed"] = true;
    job->merge(fields);
  }
  return FrameworkDeployResult{"ok", log.lines(), std::nullopt, health_failed};
}

}  // namespace zom::deploy
