/*
 * Deploys a Node.js app over SSH as a systemd service behind Caddy or Nginx. The options are
 * turned into a NodeLayout of paths and names, which the checks, the file texts and the remote
 * commands all use. NodeDeploy then runs its steps in a fixed order, sharing the session, the
 * layout, the log and the upload path; the first error ends the run. The code folder is deleted
 * and refilled on each backend deploy, while the data lives under /var/lib and is linked back in.
 * The service is stopped before the swap and started only after the migrations, so a failure
 * between the two leaves it down.
 */
#include "services/deploy/nodejs_engine.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <thread>

#include "base/json_reader.h"
#include "base/strings.h"
#include "platform/app_paths.h"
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

const remote::ExecOptions kSudo{.sudo = true};
const remote::ExecOptions kPlain{};

// Works byte by byte: "my-app.v2" becomes "my_app_v2", and a character of several bytes becomes
// several underscores. Different inputs can therefore end up as the same name.
std::string word_chars(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) c = '_';
  }
  return out;
}

// Blank entries are dropped, since each remaining route becomes a block of its own in the site
// config. The order is kept.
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
  // The folder is entered before runuser switches the user, and npm inherits it; it is what npm
  // takes as the project. If cd fails, npm does not run in some other folder.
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
  // The same three values the unit sets, so a build or migration finds the port and data folder
  // the service will use. Plain dependency installs go without them.
  if (app_env) {
    run.add({Word("PORT=" + std::to_string(l.port)), Word("NODE_ENV=production"), Word("DATA_DIR=" + l.data)});
  }
  run.add("npm");
  for (const auto& a : npm_args) run.add(Word(a));
  run.add("2>&1");
  return remote::chain({env, run});
}

// The required-command shape with a fallback text of its own.
std::optional<std::string> run_checked(remote::Session& ssh, StepLog& log, const Command& command,
                                       const std::string& failure_prefix, const std::string& fallback_stem) {
  remote::CommandResult r = ssh.run(command, kSudo);
  if (r.exit_code == 0) return std::nullopt;
  // Redacted once, before both uses, so the log and the returned error show the same masked text.
  // With the stem "Extraction failed" and exit code 2 the fallback reads "Extraction failed (exit
  // 2)."
  std::string error =
      log.redact(deploy_kit::command_error_text(r, fallback_stem + " (exit " + std::to_string(r.exit_code) + ")."));
  log.step(failure_prefix + error);
  return error;
}

}  // namespace

// ---- Layout and checks --------------------------------------------------------------------------

NodeLayout make_node_layout(const DeployOptions& o) {
  // Derives names without checking them; validate_nodejs_options does that on the result.
  // "/opt/shop/" gives root /opt/shop, slug shop, service node-shop, data /var/lib/shop/data and
  // environment file /etc/shop/node.env, unless the options name a service. Two apps whose folders
  // have the same last part would share the persistent and environment paths.
  NodeLayout l;
  std::string root = str::trim(o.remote_app_root);
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  l.root = root;
  // Differs from root only for "/", which the loop above keeps. Here it becomes empty, and the
  // slug takes its fallback name.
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
  // The slug may hold hyphens or dots; the upstream name is reduced to word characters.
  l.upstream = word_chars(l.slug);
  return l;
}

// Answers the first refusal, or nothing when all values pass. It works on the options alone,
// without a session, so it can run before the target is contacted.
std::optional<std::string> validate_nodejs_options(const DeployOptions& o) {
  using namespace deploy_kit;
  // The raw path is checked first because the slug, and with it the persistent and /etc paths, is
  // cut out of it.
  if (auto e = check_remote_path_safety(o.remote_app_root, "remote_app_root")) return e;
  NodeLayout l = make_node_layout(o);
  if (auto e = check_slug(l.slug)) return e;
  std::string root = normalize_remote_path(o.remote_app_root);
  // swap_code deletes the application folder recursively, so the persistent folder must not be
  // reachable through it. For example, /var/lib/shop has the slug shop and would be its own
  // persistent folder.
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
  // Looks at the merged host list, so an alias counts as well as the main domain.
  if (build_site_hosts(o.domain, o.domain_aliases).empty()) {
    return std::string("domain is required: the site needs at least one host name (domain or domain_aliases)");
  }
  if (auto e = check_site_lists(o)) return e;
  if (o.env_vars) {
    for (const auto& [key, value] : *o.env_vars) {
      std::string name = str::trim(key);
      // Blank names are passed over here because nodejs_env_file_text leaves them out too; the two
      // must agree on what gets written.
      if (name.empty()) continue;
      if (auto e = check_no_control_chars(key, "env_vars")) return e;
      // Each variable takes one line of the environment file, so a line break in a value must not
      // get through. The message names the variable and leaves out its value.
      if (auto e = check_no_control_chars(value, "env_vars." + word_chars(name))) return e;
    }
  }
  return std::nullopt;
}

// node_modules is left out because npm fills it on the target. The suffixes cover SQLite databases
// with their side files, so local databases do not travel with the code.
archive::Exclusions nodejs_archive_exclusions() {
  archive::Exclusions e;
  e.paths = {".git", ".venv", ".DS_Store", "__pycache__", "node_modules"};
  e.suffixes = {".db", ".db-shm", ".db-wal", ".db-journal"};
  // A plain substring test on the whole relative path, so it also catches nested folders and any
  // name that merely contains the text.
  e.custom = [](const std::string& relative, bool) { return relative.find("__pycache__") != std::string::npos; };
  return e;
}

// ---- File texts ---------------------------------------------------------------------------------

std::string nodejs_env_file_text(const std::map<std::string, std::string>& env_vars) {
  // Lines follow the sorted order of the raw keys. A key such as "MY-KEY" is written as MY_KEY; if
  // two keys end up alike, both lines are written and systemd uses the later one.
  std::string out;
  for (const auto& [key, value] : env_vars) {
    std::string name = str::trim(key);
    if (name.empty()) continue;
    out += remote::format_env_assignment(word_chars(name), value) + "\n";
  }
  return out;
}

// with_env_file must be true only when the file is really installed: without a leading "-" on the
// path, systemd refuses to start a unit whose EnvironmentFile is missing.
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
  // Values from this file override the Environment lines above, so a PORT among the env_vars wins
  // over the one set there.
  if (with_env_file) lines.push_back("EnvironmentFile=" + l.env_file);
  // npm run start relies on WorkingDirectory to find package.json. On stop the process gets SIGINT
  // and 20 seconds to finish before systemd kills it.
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
  // ProtectSystem=strict makes the file system read-only for the service, so every folder it
  // writes to must be listed. The persistent root is needed besides the code folder because data
  // is a link that leads there.
  lines.push_back("ReadWritePaths=" + l.root + " " + l.persist);
  for (const char* line : {"ProtectKernelTunables=yes", "", "[Install]", "WantedBy=multi-user.target"}) {
    lines.emplace_back(line);
  }
  return str::join(lines, "\n") + "\n";
}

// The option wins, and the project's config file is read only when the option is blank. A missing
// file, broken JSON or an authDomain that is not text counts as no domain, so the deploy goes on
// without the proxy block.
std::optional<std::string> resolve_firebase_auth_domain(const DeployOptions& o) {
  std::string domain = str::trim(o.firebase_auth_domain.value_or(""));
  if (domain.empty() && !o.project_folder.empty()) {
    fs::path file = fs::path(o.project_folder) / "firebase-applet-config.json";  // "~" expanded already
    std::ifstream in(file, std::ios::binary);
    if (in) {
      std::ostringstream text;
      text << in.rdbuf();
      json doc = json_reader::parse_or_discarded<json>(text.str());
      // The type is tested first because get<std::string>() throws on a value that is not a
      // string.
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

// Caddy runs just one of several sibling handle blocks for a request, so the Firebase paths and
// custom routes are taken out before the last handle, which has no path and catches the rest.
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
      // Sends the Firebase host name upstream in place of the visitor's.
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
    // A negative interval flushes each write at once, so streamed responses reach the browser
    // without buffering.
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
  // validate_nodejs_options refuses an empty host list, so the fallback matters only to a caller
  // that skips that check.
  std::string names = hosts.empty() ? o.domain : str::join(hosts, " ");
  const std::string up = l.upstream;
  // Repeated in each location on purpose: Nginx inherits proxy_set_header lines from an outer
  // level only when the location sets none of its own.
  const std::string forward =
      "\t\tproxy_set_header Host $host;\n"
      "\t\tproxy_set_header X-Real-IP $remote_addr;\n"
      "\t\tproxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
      "\t\tproxy_set_header X-Forwarded-Proto $scheme;\n";
  std::string s;
  // The upstream block has to stand outside the server block.
  s += "upstream " + up + " {\n\tserver 127.0.0.1:" + std::to_string(l.port) + ";\n}\n\n";
  s += "server {\n\tlisten 80;\n\tserver_name " + names + ";\n\n";
  s += deploy_kit::nginx_security_header_block(deploy_kit::site_security(o));
  for (const auto& route : trimmed_routes(o.custom_routes)) {
    s += "\t# Custom route: " + route + "\n";
    s += "\tlocation ^~ " + nginx_location(route) + " {\n";
    // With no path after the upstream name, Nginx forwards the request path unchanged, so the app
    // sees the route prefix too.
    s += "\t\tproxy_pass http://" + up + ";\n" + forward + "\t}\n\n";
  }
  s += "\t# Forward all traffic to Node.js\n";
  s += "\tlocation / {\n";
  s += "\t\tproxy_pass http://" + up + ";\n";
  // WebSocket upgrades need HTTP/1.1 and both headers below, because Nginx does not pass on
  // Upgrade and Connection by itself.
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

// The unit (and the environment file before it).
std::optional<std::string> write_unit(remote::Session& ssh, StepLog& log, const NodeLayout& l, const DeployOptions& o,
                                      const std::string& job_dir) {
  log.step("Writing systemd unit: /etc/systemd/system/" + l.service + ".service");
  // No variables, or only blank names, give an empty text. Then neither the file nor the unit's
  // EnvironmentFile line is written, and a file left by an earlier deploy is no longer read.
  std::string env_text = o.env_vars ? nodejs_env_file_text(*o.env_vars) : "";
  bool with_env = !env_text.empty();
  if (with_env) {
    std::string etc = "/etc/" + l.slug;
    std::string tmp = job_dir + "/node.env";
    // Private from the start: 0600 in the job's 0700 folder, installed as root 0600.
    ssh.put_text(env_text, tmp, remote::PutOptions{.mode = 0600});
    // The file can belong to root with mode 0600 because systemd reads it before it switches to
    // the service user.
    Command install = remote::chain({Command{"mkdir", "-p", Word::path(etc)},
                                     deploy_kit::site_commands::install_file(tmp, l.env_file, 0600, "root:root")});
    if (auto e = deploy_kit::run_required(ssh, log, "Environment file install", install.render())) return e;
  }
  // The unit comes after the environment file it refers to; a failed install above returns before
  // it is touched.
  return deploy_kit::install_systemd_unit(ssh, log, l.service, nodejs_unit_text(l, with_env), job_dir);
}

// The Caddy or Nginx site.
std::optional<std::string> write_site(remote::Session& ssh, StepLog& log, const NodeLayout& l, const DeployOptions& o,
                                      const std::string& job_dir) {
  // The choice decides which config is generated. The Firebase proxy exists only in the Caddy
  // variant.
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
    // The reload waits for a successful install, so a failed install returns with the running
    // Caddy not reloaded.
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

// The migrations, after a backup of the persistent data.
std::optional<std::string> run_migrations(remote::Session& ssh, StepLog& log, const NodeLayout& l) {
  log.step("Backing up persistent data before running migrations...");
  std::string backup = "/var/backups/" + l.slug + "_premigrate_" + local_stamp() + ".tgz";
  // Private from creation (umask), and only when there is data to keep.
  Command has_data =
      remote::chain({remote::bracket({"-d", Word(l.data)}),
                     remote::bracket({"-n", Word::output_of(Command{"ls", "-A", Word(l.data), "2>/dev/null"})})});
  // Packed relative to the persistent root, so the archive holds data/... and unpacks back into
  // that folder. umask acts on tar because both run in the same shell. A missing or empty data
  // folder produces no archive.
  Command pack = remote::chain(
      {Command{"mkdir", "-p", "/var/backups"},
       remote::if_then(has_data, remote::chain({Command{"umask", "077"}, Command{"tar", "-czf", Word(backup), "-C",
                                                                                 Word(l.persist), "data"}}))});
  ssh.run(pack, kSudo);

  log.step("Running migrations (npm run migrate)...");
  // Exits 0 only when package.json has a non-empty migrate script. A missing or unreadable
  // package.json makes require throw, which also ends non-zero, so that case too is treated as
  // having no migrations.
  Command has_script = remote::chain(
      {Command{"cd", Word::path(l.root)},
       Command{
           "node", "-e",
           Word(std::string("const p=require('./package.json');process.exit(p&&p.scripts&&p.scripts.migrate?0:1)"))}});
  if (ssh.run(has_script, kSudo).exit_code != 0) {
    log.step("No migrate script found; skipping migrations.");
    return std::nullopt;
  }
  // Runs as the service user, so files the migration creates in the data folder belong to the
  // account that will use them.
  remote::CommandResult r = ssh.run(npm_as_user(l, {"run", "migrate"}, true), kSudo);
  if (r.exit_code != 0) {
    std::string error =
        log.redact(deploy_kit::command_error_text(r, "Migration failed (exit " + std::to_string(r.exit_code) + ")."));
    // The log line is cut to 400 characters; the returned error keeps the full text.
    log.step("Migration failed: " + error.substr(0, 400));
    log.step("Pre-migration backup preserved at " + backup +
             " for manual recovery. Service was not (re)started, so it is stopped rather than running new code "
             "against an unmigrated schema.");
    return error;
  }
  log.step("Migrations complete.");
  return std::nullopt;
}

// The health check: true when it failed.
bool health_check(remote::Session& ssh, StepLog& log, const NodeLayout& l, const NodeEngineParams& params) {
  // The wait is spent before each of the two attempts, so a failing check takes at least twice
  // health_wait. A failure is reported to the caller and does not undo the deploy.
  log.step("Waiting for service to start (5s)...");
  std::this_thread::sleep_for(params.health_wait);
  log.step("Running post-deploy health check...");
  // Asks the Node process directly on the loopback address, so a fault in the web server or DNS
  // does not show here. With -f a status of 400 or more fails; a redirect passes, as curl does not
  // follow it.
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
  // The second attempt's message is preferred because it is newer; the first fills in when the
  // second is blank.
  std::string error = str::trim(second.err).empty() ? str::trim(first.err) : str::trim(second.err);
  log.step("WARNING: Health check FAILED — service may not be ready. Error: " + log.redact(error));
  remote::CommandResult status = ssh.run(Command{"systemctl", "status", Word(l.service), "--no-pager", "-l"}, kSudo);
  for (const auto& line : last_lines(status.out, 8)) log.step("  systemctl> " + line);
  return true;
}

// One Node.js deploy: the named steps in the order they run. A step answers the deploy's error
// (already logged) or nothing.
class NodeDeploy {
 public:
  // Keeps references to the session, the options and the parameters, so the caller's objects must
  // outlive this one. No remote command is sent here.
  NodeDeploy(JobSession& remote, const DeployOptions& options, jobs::Job* job, const NodeEngineParams& params)
      : remote_(remote),
        o_(options),
        job_(job),
        params_(params),
        log_(job, {kNodeDeploySteps, engine_secrets(options, remote.credentials())}),
        l_(make_node_layout(options)),
        owner_(l_.user + ":" + l_.user) {}

  // Without deploy_backend just the local checks and the target preparation run, and finish still
  // reports success. The order of the list carries meaning: dependencies need the swapped code,
  // migrations need the dependencies, and the start comes after both.
  DeployResult run() {
    std::vector<EngineStep<NodeDeploy>> steps = {&NodeDeploy::refuse_locally, &NodeDeploy::prepare_target};
    if (o_.deploy_backend) {
      steps.insert(steps.end(), {&NodeDeploy::upload_code, &NodeDeploy::swap_code, &NodeDeploy::install_dependencies,
                                 &NodeDeploy::write_unit_and_site, &NodeDeploy::migrate, &NodeDeploy::start_service,
                                 &NodeDeploy::check_health});
    }
    if (std::optional<DeployResult> failed = run_engine_steps(*this, log_, steps)) return *failed;
    return finish();
  }

 private:
  // Every value is checked before the first remote command: a refusal leaves the target untouched.
  std::optional<std::string> refuse_locally() {
    if (auto refusal = validate_nodejs_options(o_)) {
      log_.step("Refusing to deploy: " + log_.redact(*refusal));
      return refusal;
    }
    project_ = fs::path(o_.project_folder);  // "~" expanded already (options_for)
    // With an error code is_directory does not throw; a path that cannot be read simply counts as
    // no folder and is refused.
    std::error_code ec;
    if (o_.deploy_backend && !fs::is_directory(project_, ec)) {
      std::string error = "project_folder: " + o_.project_folder + " is not a folder on this machine.";
      log_.step("Refusing to deploy: " + error);
      return error;
    }
    return std::nullopt;
  }

  // The disk, the service user and the folders.
  std::optional<std::string> prepare_target() {
    // Sets the session that ssh() hands out, so this step has to come before any other that talks
    // to the target.
    ssh_ = &remote_.get();
    if (auto err =
            deploy_kit::check_disk(ssh(), log_, {.critical_tail = " — aborting.", .report_failed_command = false})) {
      return err;
    }
    log_.step("Ensuring service user and remote directories...");
    // The user must exist before the chown at the end of this step can name it.
    if (auto err = deploy_kit::run_required(ssh(), log_, "Service user setup",
                                            deploy_kit::ensure_user_command(l_.user, l_.root).render())) {
      return err;
    }
    if (auto err = run_checked(ssh(), log_, Command{"mkdir", "-p", Word::path(l_.root), Word::path(l_.data)},
                               "Directory creation failed: ", "Failed to create directories")) {
      return err;
    }
    // The service user needs to write in the whole persistent root and not just in data: npm uses
    // it as HOME and keeps its cache there.
    return deploy_kit::run_required(ssh(), log_, "Persistent directory ownership",
                                    Command{"chown", "-R", Word(owner_), Word::path(l_.persist)}.render());
  }

  // The sources packed here and uploaded into the job's own folder.
  std::optional<std::string> upload_code() {
    // Kept as a member because later steps put the unit, environment and site files in the same
    // folder; start_service removes it.
    job_folder_.emplace(ssh());
    log_.step("Creating project archive (source files only)...");
    local_tmp_.emplace(params_.temp, "nodejs_deploy_");
    fs::path bundle = local_tmp_->path() / "nodejs_bundle.tar.gz";
    archive::FolderArchiveOptions pack;
    // Everything is packed under one top folder, which the extraction strips again:
    // app/package.json lands as package.json in the application folder.
    pack.top_name = "app";
    pack.exclude = nodejs_archive_exclusions();
    // canonical resolves links in the project path and throws if the folder has vanished since the
    // check.
    archive::write_folder_archive(fs::canonical(project_), bundle, pack);
    log_.step("Archive created: " + bundle.string());
    upload_ = job_folder_->file("nodejs_bundle.tar.gz");
    log_.step("Uploading archive to " + remote_.credentials().host + ":" + upload_ + " ...");
    ssh().put_file(bundle.string(), upload_, remote::PutOptions{.mode = 0600});
    return std::nullopt;
  }

  // The service stopped, its data kept, the code replaced and the data linked back in.
  std::optional<std::string> swap_code() {
    log_.step("Stopping " + l_.service + " before code swap...");
    // The result is ignored because on a first deploy there is no such service to stop. Stopping
    // comes before the data copy, so the app is not writing meanwhile.
    ssh().run(Command{"systemctl", "stop", Word(l_.service)}, kSudo);
    log_.step("NOTICE: " + l_.service +
              " is now stopped. This engine has no automatic rollback -- if any step below fails, this deploy will "
              "halt WITHOUT restarting the service. " +
              l_.service + " will stay down until you manually run `systemctl start " + l_.service + "` or redeploy.");

    // A real data folder fills the persistent one once, while that is empty.
    log_.step("Preserving any existing data directory before code swap...");
    std::string old_data = l_.root + "/data";
    // After a first deploy data is a link into the persistent folder, so this test fails and
    // nothing is copied. It holds only for an app that still keeps its data inside the code
    // folder.
    Command is_real_folder =
        remote::chain({remote::bracket({"-d", Word(old_data)}), remote::bracket({"!", "-L", Word(old_data)})});
    // Anything already in the persistent folder blocks the copy, so stale files cannot overwrite
    // live data. The "/." takes hidden files along.
    Command fill_once = remote::if_then(
        remote::bracket({"-z", Word::output_of(Command{"ls", "-A", Word(l_.data)})}),
        remote::or_true(Command{"cp", "-a", Word(old_data + "/."), Word(l_.data + "/"), "2>/dev/null"}));
    Command preserve =
        remote::if_then(is_real_folder, remote::chain({Command{"mkdir", "-p", Word(l_.data)}, fill_once}));
    if (auto err = run_checked(ssh(), log_, preserve, "Data preservation failed: ", "Data preservation failed")) {
      return err;
    }

    // The upload is root's before it is checked, and checked before anything goes.
    log_.step("Extracting archive to " + l_.root + " ...");
    // The commands are chained, so a refused archive stops before rm and the old code stays in
    // place. --no-same-owner keeps root's tar from applying the user ids of the packing machine.
    Command swap = remote::chain({
        deploy_kit::take_upload_command(upload_),
        deploy_kit::check_archive_command(upload_, l_.root, {l_.root}, true),
        Command{"rm", "-rf", "--", Word::path(l_.root)},
        Command{"mkdir", "-p", Word::path(l_.root)},
        Command{"tar", "-xzf", Word::path(upload_), "-C", Word::path(l_.root), "--strip-components=1",
                "--no-same-owner"},
    });
    if (auto err = run_checked(ssh(), log_, swap, "Extraction failed: ", "Extraction failed")) return err;

    log_.step("Linking persistent data directory...");
    // Whatever data folder the archive brought is removed first; with a real folder in the way, ln
    // would put the link inside it. chown -h changes the link itself, and the last command changes
    // the files behind it.
    Command link = remote::chain({
        Command{"rm", "-rf", "--", Word::path(old_data)},
        Command{"ln", "-sfn", Word::path(l_.data), Word::path(old_data)},
        Command{"chown", "-h", Word(owner_), Word::path(old_data)},
        Command{"chown", "-R", Word(owner_), Word::path(l_.data)},
    });
    return deploy_kit::run_required(ssh(), log_, "Persistent data link", link.render());
  }

  // Extraction ran as root, so npm could not write node_modules before this. The recursive chown
  // does not walk through the data link; swap_code has already handled the files behind it.
  std::optional<std::string> own_application() {
    Command own_root{"chown", "-R", Word(owner_), Word::path(l_.root)};
    return deploy_kit::run_required(ssh(), log_, "Application ownership", own_root.render());
  }

  // npm ci (else npm install) and the build, as the service user in its own folder: dependency
  // scripts never run as root.
  std::optional<std::string> install_dependencies() {
    if (auto err = own_application()) return err;
    log_.step("Installing npm dependencies (npm ci)...");
    // npm ci needs a lock file that matches package.json and fails otherwise; npm install works
    // without one. The error from npm ci is not kept, so a deploy error shows only the second
    // attempt.
    remote::CommandResult ci = ssh().run(npm_as_user(l_, {"ci", "--omit=dev"}, false), kSudo);
    if (ci.exit_code != 0) {
      log_.step("npm ci failed; retrying with npm install...");
      if (auto err = run_checked(ssh(), log_, npm_as_user(l_, {"install", "--omit=dev"}, false),
                                 "npm install failed: ", "npm install failed")) {
        return err;
      }
    }
    // Both options are required. Both install variants leave out dev dependencies, so whatever the
    // build script calls has to be a regular dependency.
    if (o_.deploy_frontend && o_.rebuild_frontend) {
      log_.step("Building frontend (npm run build)...");
      if (auto err = run_checked(ssh(), log_, npm_as_user(l_, {"run", "build"}, true),
                                 "Frontend build failed: ", "npm run build failed")) {
        return err;
      }
      log_.step("Frontend build complete.");
    }
    // Repeated so that everything the install and the build left behind ends up with the service
    // user.
    return own_application();
  }

  // The environment file and unit, the upload gone, then the Caddy or Nginx site.
  std::optional<std::string> write_unit_and_site() {
    // The job folder itself has to stay for now: the unit and the site config still go through it.
    // Only the archive is dropped early.
    if (auto err = write_unit(ssh(), log_, l_, o_, job_folder_->path())) return err;
    ssh().run(Command{"rm", "-f", "--", Word::path(upload_)}, kSudo);
    // Deletes the local folder with its copy of the archive; the destructor does the same when a
    // step fails earlier.
    local_tmp_.reset();
    return write_site(ssh(), log_, l_, o_, job_folder_->path());
  }

  // Placed between the swap and the start, so the new schema is in place before new code serves
  // requests, and no old process is using the data.
  std::optional<std::string> migrate() {
    if (!o_.run_migrations) return std::nullopt;
    return run_migrations(ssh(), log_, l_);
  }

  // enable --now makes the service start at boot and starts it, but leaves an already active one
  // running. The restart makes sure the process uses the new code and unit.
  std::optional<std::string> start_service() {
    log_.step("Enabling and starting " + l_.service + "...");
    if (auto err = deploy_kit::run_required(ssh(), log_, "Service enable",
                                            Command{"systemctl", "enable", "--now", Word(l_.service)}.render())) {
      return err;
    }
    if (auto err = deploy_kit::run_required(ssh(), log_, "Service restart",
                                            Command{"systemctl", "restart", Word(l_.service)}.render())) {
      return err;
    }
    // No later step needs the job folder.
    job_folder_->remove();
    return std::nullopt;
  }

  // Answers no error even when the check fails; the result travels in health_failed_ instead.
  std::optional<std::string> check_health() {
    health_failed_ = health_check(ssh(), log_, l_, params_);
    return std::nullopt;
  }

  // Reached only when no step returned an error.
  DeployResult finish() {
    log_.step("Node.js deployment complete.", 100);
    // A deploy can run without a job record; then the returned result is the only report.
    if (job_) {
      // The status is the caller's to set, with the fields only it knows (the site's address): a
      // record read between two writes must never be "completed" without them.
      json fields = {{"progress", 100}, {"completed", log_.count()}, {"current", "Deployment complete"}};
      fields["health_check_failed"] = health_failed_;
      job_->merge(fields);
    }
    // The status is "ok" even after a failed health check, so callers must look at the flag as
    // well.
    return DeployResult{"ok", log_.lines(), std::nullopt, health_failed_};
  }

  // Valid from prepare_target on; before that the pointer is null.
  remote::Session& ssh() { return *ssh_; }

  JobSession& remote_;
  const DeployOptions& o_;
  jobs::Job* job_;
  const NodeEngineParams& params_;
  StepLog log_;
  // Declared before owner_, which is built from it; members are initialised in declaration order,
  // so swapping the two would read an unbuilt layout.
  NodeLayout l_;
  std::string owner_;  // user:group of the service user
  fs::path project_;
  remote::Session* ssh_ = nullptr;  // from prepare_target on
  // Optional because it needs an open session, which does not exist yet at construction.
  std::optional<deploy_kit::RemoteJobFolder> job_folder_;
  std::optional<LocalTempDir> local_tmp_;
  std::string upload_;  // the archive in the job folder
  bool health_failed_ = false;
};

}  // namespace

// The caller keeps the session and can go on using it for further work on the same target.
DeployResult perform_nodejs_deploy(JobSession& remote, const DeployOptions& options, jobs::Job* job,
                                   const NodeEngineParams& params) {
  return NodeDeploy(remote, options, job, params).run();
}

// Makes a session of its own that lives for this one deploy.
DeployResult perform_nodejs_deploy(const remote::SSHCredentials& creds, const DeployOptions& options, jobs::Job* job,
                                   const NodeEngineParams& params) {
  JobSession remote(creds, params.ssh, params.session);
  return perform_nodejs_deploy(remote, options, job, params);
}

}  // namespace zom::deploy
