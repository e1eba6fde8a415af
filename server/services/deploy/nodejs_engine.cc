#include "services/deploy/nodejs_engine.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "services/deploy/engine_run.h"
#include "services/deploy_kit/layout.h"
#include "services/deploy_kit/site.h"
#include "services/deploy_kit/step_log.h"
#include "services/deploy_kit/steps.h"
#include "services/deploy_kit/validators.h"
#include "services/remote/command.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using deploy_kit::DeployOptions;
using deploy_kit::StepLog;
using json = nlohmann::ordered_json;
using remote::Command;
using remote::Word;

namespace {

constexpr int kNodeSteps = 20;
const remote::ExecOptions kSudo{.sudo = true};
const remote::ExecOptions kPlain{};

std::string word_chars(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

fs::path expand_tilde(const std::string& folder) {
  if (folder == "~" || str::starts_with(folder, "~/")) {
    if (const char* home = std::getenv("HOME")) return fs::path(home) / folder.substr(folder.size() > 1 ? 2 : 1);
  }
  return folder;
}

std::vector<std::string> trimmed_routes(const std::optional<std::vector<std::string>>& routes) {
  std::vector<std::string> out;
  if (!routes) return out;
  for (const auto& r : *routes) {
    std::string t = str::trim(r);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// The Nginx location of a custom route: trailing "*" then trailing "/" removed, one "/" appended.
std::string nginx_location(std::string route) {
  while (!route.empty() && route.back() == '*') route.pop_back();
  while (!route.empty() && route.back() == '/') route.pop_back();
  return route + "/";
}

// An npm command run in the application folder as the service user, with HOME and the npm cache in
// the persistent root (the service user's own home may not be writable), error output merged.
Command npm_as_user(const NodeLayout& l, const std::vector<std::string>& npm_args, bool app_env) {
  Command env{"cd", Word::path(l.root)};
  Command run{"runuser",
              "-u",
              Word(l.user),
              "--",
              "env",
              Word("HOME=" + l.persist),
              Word("npm_config_cache=" + l.persist + "/.npm"),
              Word("npm_config_update_notifier=false"),
              Word("npm_config_audit=false"),
              Word("npm_config_fund=false")};
  if (app_env) {
    run.add({Word("PORT=" + std::to_string(l.port)), Word("NODE_ENV=production"), Word("DATA_DIR=" + l.data)});
  }
  run.add("npm");
  for (const auto& a : npm_args) run.add(Word(a));
  return Command::script(remote::chain({env, run}).render() + " 2>&1");
}

// The required-command shape with a fallback text of its own.
std::optional<std::string> run_checked(remote::Session& ssh, StepLog& log, const Command& command,
                                       const std::string& failure_prefix, const std::string& fallback_stem) {
  remote::CommandResult r = ssh.run(command, kSudo);
  if (r.exit_code == 0) return std::nullopt;
  std::string error =
      log.redact(deploy_kit::command_error_text(r, fallback_stem + " (exit " + std::to_string(r.exit_code) + ")."));
  log.step(failure_prefix + error);
  return error;
}

}  // namespace

// ---- Layout and checks --------------------------------------------------------------------------

NodeLayout make_node_layout(const DeployOptions& o) {
  NodeLayout l;
  std::string root = str::trim(o.remote_app_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  l.root = root;
  std::string stripped = root;
  while (!stripped.empty() && stripped.back() == '/') stripped.pop_back();
  auto slash = stripped.rfind('/');
  l.slug = slash == std::string::npos ? stripped : stripped.substr(slash + 1);
  if (l.slug.empty()) l.slug = "nodejs_app";
  std::string service = str::trim(o.service_name);
  l.service = service.empty() ? "node-" + l.slug : service;
  std::string user = str::trim(o.service_user);
  l.user = user.empty() ? "www-data" : user;
  l.port = o.zom_port;
  l.persist = "/var/lib/" + l.slug;
  l.data = l.persist + "/data";
  l.env_file = "/etc/" + l.slug + "/node.env";
  l.upstream = word_chars(l.slug);
  return l;
}

std::optional<std::string> validate_nodejs_options(const DeployOptions& o) {
  using namespace deploy_kit;
  if (auto e = check_remote_path_safety(o.remote_app_root, "remote_app_root")) return e;
  NodeLayout l = make_node_layout(o);
  if (auto e = check_slug(l.slug)) return e;
  std::string root = normalize_remote_path(o.remote_app_root);
  if (paths_overlap(root, l.persist)) {
    return "remote_app_root must not be, lie inside or contain the persistent folder " + l.persist + ": " + root;
  }
  if (auto e = check_service_name(l.service)) return e;
  if (auto e = check_service_user(l.user)) return e;
  if (o.zom_port < 1 || o.zom_port > 65535) return std::string("zom_port must lie in 1-65535");
  if (auto e = check_domain(o.domain)) return e;
  if (o.domain_aliases) {
    for (const auto& alias : *o.domain_aliases) {
      if (auto e = check_domain(alias, "domain_aliases")) return e;
    }
  }
  if (build_site_hosts(o.domain, o.domain_aliases).empty()) {
    return std::string("domain is required: the site needs at least one host name (domain or domain_aliases)");
  }
  if (auto e = check_site_lists(o)) return e;
  if (o.env_vars) {
    for (const auto& [key, value] : *o.env_vars) {
      std::string name = str::trim(key);
      if (name.empty()) continue;
      if (auto e = check_no_control_chars(key, "env_vars")) return e;
      if (auto e = check_no_control_chars(value, "env_vars." + word_chars(name))) return e;
    }
  }
  return std::nullopt;
}

archive::Exclusions nodejs_archive_exclusions() {
  archive::Exclusions e;
  e.paths = {".git", ".venv", ".DS_Store", "__pycache__", "node_modules"};
  e.suffixes = {".db", ".db-shm", ".db-wal", ".db-journal"};
  e.custom = [](const std::string& relative, bool) { return relative.find("__pycache__") != std::string::npos; };
  return e;
}

// ---- File texts ---------------------------------------------------------------------------------

std::string nodejs_env_file_text(const std::map<std::string, std::string>& env_vars) {
  std::string out;
  for (const auto& [key, value] : env_vars) {
    std::string name = str::trim(key);
    if (name.empty()) continue;
    std::string escaped;
    for (char c : value) {
      if (c == '\\' || c == '"') escaped += '\\';
      escaped += c;
    }
    out += word_chars(name) + "=\"" + escaped + "\"\n";
  }
  return out;
}

std::string nodejs_unit_text(const NodeLayout& l, bool with_env_file) {
  std::vector<std::string> lines = {
      "[Unit]",
      "Description=Node.js App — " + l.service,
      "After=network.target",
      "",
      "[Service]",
      "Type=simple",
      "User=" + l.user,
      "Group=" + l.user,
      "WorkingDirectory=" + l.root,
      "Environment=\"PORT=" + std::to_string(l.port) + "\"",
      "Environment=\"NODE_ENV=production\"",
      "Environment=\"DATA_DIR=" + l.data + "\"",
  };
  if (with_env_file) lines.push_back("EnvironmentFile=" + l.env_file);
  for (const char* line :
       {"", "ExecStart=/usr/bin/npm run start", "Restart=always", "RestartSec=5", "KillSignal=SIGINT",
        "TimeoutStopSec=20", "StandardOutput=journal", "StandardError=journal"}) {
    lines.emplace_back(line);
  }
  lines.push_back("SyslogIdentifier=" + l.service);
  for (const char* line : {"", "# systemd sandboxing", "NoNewPrivileges=yes", "PrivateTmp=yes", "PrivateDevices=yes",
                           "ProtectSystem=strict", "ProtectHome=read-only"}) {
    lines.emplace_back(line);
  }
  lines.push_back("ReadWritePaths=" + l.root + " " + l.persist);
  for (const char* line : {"ProtectKernelTunables=yes", "", "[Install]", "WantedBy=multi-user.target"}) {
    lines.emplace_back(line);
  }
  return str::join(lines, "\n") + "\n";
}

std::optional<std::string> resolve_firebase_auth_domain(const DeployOptions& o) {
  std::string domain = str::trim(o.firebase_auth_domain.value_or(""));
  if (domain.empty() && !o.project_folder.empty()) {
    fs::path file = expand_tilde(o.project_folder) / "firebase-applet-config.json";
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      json doc = json::parse(text.str(), nullptr, false);
      if (doc.is_object() && doc.contains("authDomain") && doc["authDomain"].is_string()) {
        domain = str::trim(doc["authDomain"].get<std::string>());
      }
    }
  }
  if (domain.empty()) return std::nullopt;
  // A value that is no plain host name would break the site: the block is left out.
  if (deploy_kit::check_domain(domain, "firebase_auth_domain") || domain.find(':') != std::string::npos ||
      str::starts_with(domain, "*.")) {
    return std::nullopt;
  }
  return domain;
}

std::string nodejs_caddy_site(const DeployOptions& o, const NodeLayout& l, const std::optional<std::string>& firebase) {
  auto hosts = deploy_kit::build_site_hosts(o.domain, o.domain_aliases);
  std::string port = std::to_string(l.port);
  std::vector<std::string> lines = {deploy_kit::caddy_site_label(o.domain, hosts) + " {"};
  for (auto& line : deploy_kit::caddy_security_header_lines(deploy_kit::site_security(o))) lines.push_back(line);
  if (firebase) {
    lines.push_back("\t# --- Firebase Auth handler proxy (fixes sessionStorage partitioning) ---");
    for (const char* path : {"/__/auth/*", "/__/firebase/*"}) {
      lines.push_back(std::string("\thandle ") + path + " {");
      lines.push_back("\t\treverse_proxy https://" + *firebase + " {");
      lines.push_back("\t\t\theader_up Host " + *firebase);
      lines.push_back("\t\t}");
      lines.push_back("\t}");
    }
    lines.push_back("");
  }
  lines.push_back("\t# --- Node.js app (full reverse proxy) ---");
  auto proxy = [&](const std::string& opener) {
    lines.push_back(opener);
    lines.push_back("\t\treverse_proxy 127.0.0.1:" + port + " {");
    lines.push_back("\t\t\tflush_interval -1");
    lines.push_back("\t\t}");
    lines.push_back("\t}");
  };
  for (const auto& route : trimmed_routes(o.custom_routes)) {
    proxy("\thandle " + route + " {");
    lines.push_back("");
  }
  proxy("\thandle {");
  lines.push_back("}");
  return str::join(lines, "\n") + "\n";
}

std::string nodejs_nginx_site(const DeployOptions& o, const NodeLayout& l) {
  auto hosts = deploy_kit::build_site_hosts(o.domain, o.domain_aliases);
  std::string names = hosts.empty() ? o.domain : str::join(hosts, " ");
  const std::string up = l.upstream;
  const std::string forward =
      "\t\tproxy_set_header Host $host;\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n";
  std::string s;
  s += "upstream " + up + " {\n\tserver 127.0.0.1:" + std::to_string(l.port) + ";\n}\n\n";
  s += "server {\n\tlisten 80;\n\tserver_name " + names + ";\n\n";
  s += deploy_kit::nginx_security_header_block(deploy_kit::site_security(o));
  for (const auto& route : trimmed_routes(o.custom_routes)) {
    s += "\t# Custom route: " + route + "\n";
    s += "\tlocation ^~ " + nginx_location(route) + " {\n";
    s += "\t\tproxy_pass http://" + up + ";\n" + forward + "\t}\n\n";
  }
  s += "\t# Forward all traffic to Node.js\n";
  s += "\tlocation / {\n";
  s += "\t\tproxy_pass http://" + up + ";\n";
  s += "\t\tproxy_http_version 1.1;\n";
  s += "\t\tproxy_set_header Upgrade $http_upgrade;\n";
  s += "\t\tproxy_set_header Connection 'upgrade';\n";
  s += forward;
  s += "\t\tproxy_cache_bypass $http_upgrade;\n";
  s += "\t}\n}\n";
  return s;
}

// ---- The deploy ---------------------------------------------------------------------------------

namespace {

// The unit (and the environment file before it), step 11.
std::optional<std::string> write_unit(remote::Session& ssh, StepLog& log, const NodeLayout& l, const DeployOptions& o,
                                      const std::string& job_dir) {
  log.step("Writing systemd unit: /etc/systemd/system/" + l.service + ".service");
  std::string env_text = o.env_vars ? nodejs_env_file_text(*o.env_vars) : "";
  bool with_env = !env_text.empty();
  if (with_env) {
    std::string etc = "/etc/" + l.slug;
    std::string tmp = job_dir + "/node.env";
    // Private from the start: 0600 in the job's 0700 folder, installed as root 0600.
    ssh.put_text(env_text, tmp, remote::PutOptions{.mode = 0600});
    Command install = remote::chain({Command{"mkdir", "-p", Word::path(etc)},
                                     deploy_kit::site_commands::install_file(tmp, l.env_file, 0600, "root:root")});
    if (auto e = deploy_kit::run_required(ssh, log, "Environment file install", install.render())) return e;
  }
  return deploy_kit::install_systemd_unit(ssh, log, l.service, nodejs_unit_text(l, with_env), job_dir);
}

// The site, step 13.
std::optional<std::string> write_site(remote::Session& ssh, StepLog& log, const NodeLayout& l, const DeployOptions& o,
                                      const std::string& job_dir) {
  deploy_kit::WebServer server = deploy_kit::choose_web_server(ssh, log, o.web_server);
  std::string conf_name = l.slug + ".conf";
  if (server == deploy_kit::WebServer::kCaddy) {
    std::optional<std::string> firebase = resolve_firebase_auth_domain(o);
    if (firebase) log.step("Firebase app detected — proxying /__/auth/* to " + *firebase);
    deploy_kit::CaddyInstall install;
    install.conf_name = conf_name;
    install.content = nodejs_caddy_site(o, l, firebase);
    install.hosts = deploy_kit::build_site_hosts(o.domain, o.domain_aliases);
    install.job_dir = job_dir;
    install.upload_name = l.slug + "_caddy.conf";
    install.validate_failure_suffix = "";
    if (auto e = deploy_kit::install_caddy_site(ssh, log, install)) return e;
    if (auto e = deploy_kit::reload_caddy(ssh, log)) return e;
    log.step("Caddy reloaded — config live at /etc/caddy/conf.d/" + conf_name);
    return std::nullopt;
  }
  log.step("Writing Nginx site config...");
  if (auto e = deploy_kit::install_nginx_site(ssh, log, conf_name, nodejs_nginx_site(o, l), job_dir)) return e;
  log.step("Reloading Nginx...");
  return deploy_kit::run_required(ssh, log, "Nginx reload", "systemctl reload nginx");
}

// Migrations, step 14.
std::optional<std::string> run_migrations(remote::Session& ssh, StepLog& log, const NodeLayout& l) {
  log.step("Backing up persistent data before running migrations...");
  std::string backup = "/var/backups/" + l.slug + "_premigrate_" + local_stamp() + ".tgz";
  // Private from creation (umask), and only when there is data to keep.
  Command pack = Command::script("mkdir -p /var/backups && if [ -d " + q(l.data) + " ] && [ -n \"$(ls -A " + q(l.data) +
                                 " 2>/dev/null)\" ]; then umask 077 && tar -czf " + q(backup) + " -C " + q(l.persist) +
                                 " data; fi");
  ssh.run(pack, kSudo);

  log.step("Running migrations (npm run migrate)...");
  Command has_script = remote::chain(
      {Command{"cd", Word::path(l.root)},
       Command{
           "node", "-e",
           Word(std::string("const p=require('./package.json');process.exit(p&&p.scripts&&p.scripts.migrate?0:1)"))}});
  if (ssh.run(has_script, kSudo).exit_code != 0) {
    log.step("No migrate script found; skipping migrations.");
    return std::nullopt;
  }
  remote::CommandResult r = ssh.run(npm_as_user(l, {"run", "migrate"}, true), kSudo);
  if (r.exit_code != 0) {
    std::string error =
        log.redact(deploy_kit::command_error_text(r, "Migration failed (exit " + std::to_string(r.exit_code) + ")."));
    log.step("Migration failed: " + error.substr(0, 400));
    log.step("Pre-migration backup preserved at " + backup +
             " for manual recovery. Service was not (re)started, so it is stopped rather than running new code "
             "against an unmigrated schema.");
    return error;
  }
  log.step("Migrations complete.");
  return std::nullopt;
}

// The health check, step 16: true when it failed.
bool health_check(remote::Session& ssh, StepLog& log, const NodeLayout& l, const NodeEngineParams& params) {
  log.step("Waiting for service to start (5s)...");
  std::this_thread::sleep_for(params.health_wait);
  log.step("Running post-deploy health check...");
  Command probe{"curl", "-sf", Word("http://127.0.0.1:" + std::to_string(l.port) + "/")};
  remote::CommandResult first = ssh.run(probe, kPlain);
  if (first.exit_code == 0) {
    log.step("Health check PASSED: " + str::trim(first.out).substr(0, 120));
    return false;
  }
  log.step("Health check failed on first attempt, retrying in 5s...");
  std::this_thread::sleep_for(params.health_wait);
  remote::CommandResult second = ssh.run(probe, kPlain);
  if (second.exit_code == 0) {
    log.step("Health check PASSED on retry: " + str::trim(second.out).substr(0, 120));
    return false;
  }
  std::string error = str::trim(second.err).empty() ? str::trim(first.err) : str::trim(second.err);
  log.step("WARNING: Health check FAILED — service may not be ready. Error: " + log.redact(error));
  remote::CommandResult status = ssh.run(Command{"systemctl", "status", Word(l.service), "--no-pager", "-l"}, kSudo);
  for (const auto& line : last_lines(status.out, 8)) log.step("  systemctl> " + line);
  return true;
}

}  // namespace

DeployResult perform_nodejs_deploy(const remote::SSHCredentials& creds, const DeployOptions& options, jobs::Job* job,
                                   const NodeEngineParams& params) {
  remote::DeploySecretSources sources;
  if (options.env_vars) {
    for (const auto& [key, value] : *options.env_vars) sources.env_vars[key] = value;
  }
  sources.ssh_password = creds.password;
  sources.ssh_private_key = creds.private_key;
  StepLog log(job, {.scale = kNodeSteps, .secrets = remote::collect_deploy_secrets(sources)});
  auto fail = [&](const std::string& error) { return DeployResult{"error", log.lines(), log.redact(error), false}; };

  // Every value is checked before the first remote command: a refusal leaves the target untouched.
  if (auto refusal = validate_nodejs_options(options)) {
    log.step("Refusing to deploy: " + log.redact(*refusal));
    return fail(*refusal);
  }
  NodeLayout l = make_node_layout(options);
  fs::path project = expand_tilde(options.project_folder);
  std::error_code ec;
  if (options.deploy_backend && !fs::is_directory(project, ec)) {
    std::string error = "project_folder: " + options.project_folder + " is not a folder on this machine.";
    log.step("Refusing to deploy: " + error);
    return fail(error);
  }

  remote::Session ssh(creds, params.session);

  // 1. Disk.
  if (auto err = deploy_kit::check_disk(ssh, log, {.critical_tail = " — aborting.", .report_failed_command = false})) {
    return fail(*err);
  }

  // 2. User and folders.
  log.step("Ensuring service user and remote directories...");
  if (auto err = deploy_kit::run_required(ssh, log, "Service user setup",
                                          deploy_kit::ensure_user_command(l.user, l.root).render())) {
    return fail(*err);
  }
  if (auto err = run_checked(ssh, log, Command{"mkdir", "-p", Word::path(l.root), Word::path(l.data)},
                             "Directory creation failed: ", "Failed to create directories")) {
    return fail(*err);
  }
  if (auto err = deploy_kit::run_required(
          ssh, log, "Persistent directory ownership",
          Command{"chown", "-R", Word(l.user + ":" + l.user), Word::path(l.persist)}.render())) {
    return fail(*err);
  }

  bool health_failed = false;
  if (options.deploy_backend) {
    deploy_kit::RemoteJobFolder job_folder(ssh);

    // 3. Archive and upload.
    log.step("Creating project archive (source files only)...");
    std::optional<LocalTempDir> local_tmp;
    local_tmp.emplace("nodejs_deploy_");
    fs::path bundle = local_tmp->path() / "nodejs_bundle.tar.gz";
    archive::FolderArchiveOptions pack;
    pack.top_name = "app";
    pack.exclude = nodejs_archive_exclusions();
    archive::write_folder_archive(fs::canonical(project), bundle, pack);
    log.step("Archive created: " + bundle.string());
    std::string upload = job_folder.file("nodejs_bundle.tar.gz");
    log.step("Uploading archive to " + creds.host + ":" + upload + " ...");
    ssh.put_file(bundle.string(), upload, remote::PutOptions{.mode = 0600});

    // 4. Stop.
    log.step("Stopping " + l.service + " before code swap...");
    ssh.run(Command{"systemctl", "stop", Word(l.service)}, kSudo);
    log.step("NOTICE: " + l.service +
             " is now stopped. This engine has no automatic rollback -- if any step below fails, this deploy will "
             "halt WITHOUT restarting the service. " +
             l.service + " will stay down until you manually run `systemctl start " + l.service + "` or redeploy.");

    // 5. Keep existing data: a real data folder fills the persistent one once, while that is empty.
    log.step("Preserving any existing data directory before code swap...");
    std::string old_data = l.root + "/data";
    Command preserve = Command::script("if [ -d " + q(old_data) + " ] && [ ! -L " + q(old_data) + " ]; then mkdir -p " +
                                       q(l.data) + " && if [ -z \"$(ls -A " + q(l.data) + ")\" ]; then cp -a " +
                                       q(old_data + "/.") + " " + q(l.data + "/") + " 2>/dev/null || true; fi; fi");
    if (auto err = run_checked(ssh, log, preserve, "Data preservation failed: ", "Data preservation failed")) {
      return fail(*err);
    }

    // 6. Replace the code: the upload is root's before it is checked, and checked before anything goes.
    log.step("Extracting archive to " + l.root + " ...");
    Command swap = remote::chain({
        deploy_kit::take_upload_command(upload),
        deploy_kit::check_archive_command(upload, l.root, {l.root}, true),
        Command{"rm", "-rf", "--", Word::path(l.root)},
        Command{"mkdir", "-p", Word::path(l.root)},
        Command{"tar", "-xzf", Word::path(upload), "-C", Word::path(l.root), "--strip-components=1", "--no-same-owner"},
    });
    if (auto err = run_checked(ssh, log, swap, "Extraction failed: ", "Extraction failed")) return fail(*err);

    // 7. Link the data.
    log.step("Linking persistent data directory...");
    std::string owner = l.user + ":" + l.user;
    Command link = remote::chain({
        Command{"rm", "-rf", "--", Word::path(old_data)},
        Command{"ln", "-sfn", Word::path(l.data), Word::path(old_data)},
        Command{"chown", "-h", Word(owner), Word::path(old_data)},
        Command{"chown", "-R", Word(owner), Word::path(l.data)},
    });
    if (auto err = deploy_kit::run_required(ssh, log, "Persistent data link", link.render())) return fail(*err);

    // The service user installs and builds: its folder first (dependency scripts never run as root).
    Command own_root{"chown", "-R", Word(owner), Word::path(l.root)};
    if (auto err = deploy_kit::run_required(ssh, log, "Application ownership", own_root.render())) return fail(*err);

    // 8. Dependencies.
    log.step("Installing npm dependencies (npm ci)...");
    remote::CommandResult ci = ssh.run(npm_as_user(l, {"ci", "--omit=dev"}, false), kSudo);
    if (ci.exit_code != 0) {
      log.step("npm ci failed; retrying with npm install...");
      if (auto err = run_checked(ssh, log, npm_as_user(l, {"install", "--omit=dev"}, false),
                                 "npm install failed: ", "npm install failed")) {
        return fail(*err);
      }
    }

    // 9. Build.
    if (options.deploy_frontend && options.rebuild_frontend) {
      log.step("Building frontend (npm run build)...");
      if (auto err = run_checked(ssh, log, npm_as_user(l, {"run", "build"}, true),
                                 "Frontend build failed: ", "npm run build failed")) {
        return fail(*err);
      }
      log.step("Frontend build complete.");
    }

    // 10. Ownership.
    if (auto err = deploy_kit::run_required(ssh, log, "Application ownership", own_root.render())) return fail(*err);

    // 11. Unit.
    if (auto err = write_unit(ssh, log, l, options, job_folder.path())) return fail(*err);

    // 12. Clean up.
    ssh.run(Command{"rm", "-f", "--", Word::path(upload)}, kSudo);
    local_tmp.reset();

    // 13. Site.
    if (auto err = write_site(ssh, log, l, options, job_folder.path())) return fail(*err);

    // 14. Migrations.
    if (options.run_migrations) {
      if (auto err = run_migrations(ssh, log, l)) return fail(*err);
    }

    // 15. Start.
    log.step("Enabling and starting " + l.service + "...");
    if (auto err = deploy_kit::run_required(ssh, log, "Service enable",
                                            Command{"systemctl", "enable", "--now", Word(l.service)}.render())) {
      return fail(*err);
    }
    if (auto err = deploy_kit::run_required(ssh, log, "Service restart",
                                            Command{"systemctl", "restart", Word(l.service)}.render())) {
      return fail(*err);
    }
    job_folder.remove();

    // 16. Health.
    health_failed = health_check(ssh, log, l, params);
  }

  // 17. Finish.
  log.step("Node.js deployment complete.", 100);
  if (job) {
    json fields = {
        {"status", "completed"}, {"progress", 100}, {"completed", log.count()}, {"current", "Deployment complete"}};
    fields["health_check_failed"] = health_failed;
    job->merge(fields);
  }
  return DeployResult{"ok", log.lines(), std::nullopt, health_failed};
}

}  // namespace zom::deploy
