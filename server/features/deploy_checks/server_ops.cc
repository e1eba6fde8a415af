/*
 * Handles the HTTP requests that test, inspect, command and prepare servers. The SSH handlers
 * start from ssh_request, which resolves the body into credentials plus the secrets to mask in
 * returned text; run_command does so only for remote contexts, and bootstrap builds its
 * credentials itself. Command output goes to parsers that take plain text, such as
 * parse_disk_report and parse_systemd_service. run_bootstrap is an ordered series of root steps
 * whose log is answered on success and on failure alike.
 */
#include "features/deploy_checks/server_ops.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

#include "auth/accounts.h"
#include "auth/instance_mode.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/loopback.h"
#include "base/redact.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "features/deploy_checks/port_check.h"
#include "http/http_error.h"
#include "platform/app_paths.h"
#include "platform/subprocess.h"
#include "services/deploy/credentials.h"
#include "services/deploy/deploy_scope.h"
#include "services/deploy_kit/site.h"
#include "services/deploy_kit/step_log.h"
#include "services/deploy_kit/steps.h"
#include "services/deploy_kit/validators.h"
#include "services/feature_module.h"
#include "services/projects/allowed_roots.h"
#include "services/remote/commands/probe.h"
#include "services/remote/commands/server_ops.h"
#include "services/remote/output_text.h"
#include "services/remote/ssh_stream.h"

namespace zom::deploy {

namespace ja = json_access;

namespace fs = std::filesystem;
namespace cmd = remote::commands;

namespace {

// The wait when a request names no timeout. It is not a kill limit: a command still running
// afterwards is left in the background, so a dev server can be started this way.
constexpr auto kLocalCommandLimit = std::chrono::seconds(6);
// Upper bound for a requested timeout, which keeps one request from being held longer than ten
// minutes.
constexpr int kMaxLocalCommandSeconds = 600;
constexpr auto kFreePortProbe = std::chrono::milliseconds(50);
constexpr const char* kMultilineRefusal =
    "Blocked: multi-line commands (heredocs, embedded newlines) are not supported in the terminal. Write the "
    "content to a file locally and use SCP to upload it instead.";
constexpr const char* kDestructiveRefusal =
    "Blocked: command matches a destructive pattern. Review and modify if intended.";

auto& logger() { return log::named<"zom.deploy.server_ops">(); }

http::Response answer(const json& body, int status = 200) { return http::Response::json_body(body, status); }

// Masks by general patterns only. Text that may hold this request's own password must pass
// sanitize_output_text with its secrets before it comes here.
http::Response failure(int status, const std::string& text) {
  return http::status_error(status, redact::mask_sensitive_str(text));
}

using remote::no_carriage_returns;

// ---- Request shapes -------------------------------------------------------------------------------

// Every route here reaches a server (or this machine) with what its body carries: for members, the
// body kept out of the logs.
http::Route& server_route(http::Route& route) {
  return route.tag("deploy").guarded(http::Scope::SelfHostMember).sensitive();
}

// Builds the shared target part of the request schemas. Host and user are optional only for the
// command route, whose local contexts have no server; run_remote_command then checks them itself.
std::vector<http::Field> target_fields(bool host_required, bool with_key) {
  std::vector<http::Field> f;
  auto host = http::str_field("host").max_len(http::kMaxNameChars);
  auto user = http::str_field("username").max_len(http::kMaxNameChars);
  if (host_required) {
    host.required();
    user.required();
  } else {
    host.nullable();
    user.nullable();
  }
  f.push_back(host);
  f.push_back(http::int_field("port").def(22).nullable().min(0).max(65535));
  f.push_back(user);
  f.push_back(http::str_field("password").nullable().max_len(4096));
  if (with_key) f.push_back(http::str_field("private_key").nullable().max_len(http::kMaxFreeTextChars));
  f.push_back(http::str_field("connection_id").nullable().max_len(http::kMaxNameChars));
  return f;
}

http::SchemaPtr schema(const std::string& name, std::vector<http::Field> fields, std::vector<http::Field> more = {}) {
  for (auto& f : more) fields.push_back(std::move(f));
  return http::make_schema(name, std::move(fields));
}

CredentialFields fields_of(const json& body, const tenant::Tenant& tenant, bool with_key) {
  CredentialFields f;
  // Host and user name are trimmed, but password and key are taken as sent, since blanks can
  // belong to them.
  f.host = str::trim(ja::text(body, "host").value_or(""));
  // A null port leaves the default of CredentialFields in place.
  if (auto it = body.find("port"); it != body.end() && it->is_number_integer()) f.port = it->get<int>();
  f.username = str::trim(ja::text(body, "username").value_or(""));
  f.password = ja::text(body, "password");
  if (with_key) f.private_key = ja::text(body, "private_key");
  f.connection_id = ja::text(body, "connection_id");
  f.tenant = tenant;
  return f;
}

// A request to one SSH target: its validated body, the fields it names, the credentials they resolve
// to and the secrets every answer masks.
struct SshRequest {
  // The handlers unpack this struct with `auto [body, fields, creds, secrets]`, which binds by
  // position. Reordering or inserting members changes what those names mean.
  json body;
  CredentialFields fields;
  remote::SSHCredentials creds;
  std::vector<std::string> secrets;
};

SshRequest ssh_request(Services& s, http::Request& req, bool with_key) {
  const tenant::Tenant tenant = current_tenant(s, req);
  SshRequest r;
  r.body = req.valid_body();
  // The order matters: the credentials are resolved from the fields, and the secrets are collected
  // from both.
  r.fields = fields_of(r.body, tenant, with_key);
  r.creds = ssh_credentials_from_request(s.connections, r.fields);
  r.secrets = secrets_from_ssh(s.connections, r.creds, r.fields);
  return r;
}

// ---- /test-ssh, /check-zom-port -------------------------------------------------------------------

http::Response test_ssh(Services& s, http::Request& req) {
  auto [body, fields, creds, secrets] = ssh_request(s, req, true);
  remote::ConnectionTest t = s.remote.test_connection(creds);
  // A failed login is a normal answer here: HTTP 200 with status "error" and the texts of the
  // attempt.
  return answer(json{{"status", t.ok ? "ok" : "error"},
                     {"stdout", sanitize_output_text(t.out, secrets)},
                     {"stderr", redact::mask_sensitive_str(sanitize_output_text(t.err, secrets))}});
}

http::Response check_port(Services& s, http::Request& req) {
  auto [body, fields, creds, secrets] = ssh_request(s, req, true);
  std::string service = body["service_name"].is_string() ? str::trim(body["service_name"].get<std::string>()) : "";
  // check_zom_port_remote has a different default name for a blank service. Filling it in here
  // means that one is not reached from this route.
  if (service.empty()) service = "zom-myapp";
  json result = check_zom_port_remote(s.remote, creds, body["zom_port"].get<int>(), service);
  if (result.value("status", "") == "error") {
    std::string error = result.value("error", "");
    // The error body goes out with HTTP status 200, as for a failed login test, so clients must
    // read the status field.
    return http::status_error(
        200, error.empty() ? "Port check failed" : redact::mask_sensitive_str(sanitize_output_text(error, secrets)));
  }
  return answer(result);
}

// A value turned into trimmed text; absent, null or blank becomes the default.
http::Field service_name_field(const char* fallback) {
  return http::any_field("service_name")
      .def(fallback)
      .describe("Systemd service name (text; blank means the default)")
      .check([fallback](json& v) -> std::optional<std::string> {
        // Numbers and booleans become their JSON text, so 42 is stored as "42" and true as "true".
        // Objects and arrays are refused just below.
        if (v.is_number() || v.is_boolean()) v = v.dump();
        if (!v.is_string()) return "Input should be a valid string";
        std::string t = str::trim(v.get<std::string>());
        // Measured after trimming and in bytes, so a name in a multi-byte script reaches the limit
        // with fewer characters.
        if (t.size() > http::kMaxNameChars) return "String should have at most 255 characters";
        v = t.empty() ? std::string(fallback) : t;
        return std::nullopt;
      });
}

}  // namespace

void add_server_check_routes(http::Router& r, Services& s) {
  server_route(r.post("/test-ssh", with(s, test_ssh))
                   .body(schema("TestSSHRequest", target_fields(true, true)))
                   .describe("Test an SSH login: uname -a && whoami on the server"));
  server_route(
      r.post("/check-zom-port", with(s, check_port))
          .body(schema("CheckZomPortRequest", target_fields(true, true),
                       {http::int_field("zom_port").def(8020), service_name_field("zom-myapp")}))
          .describe("Is the app port free on the server, held by this app, or taken (with the next free port)"));
}

// ---- The command terminal -------------------------------------------------------------------------

bool is_command_context(const std::string& context) {
  // The whole list of accepted contexts. A new one must also be placed in is_local_context if it
  // runs on this machine; otherwise run_command sends it over SSH.
  return context == "local-shell" || context == "local-app" || context == "remote-app" || context == "remote-custom" ||
         context == "remote-root";
}

bool is_local_context(const std::string& context) { return context == "local-shell" || context == "local-app"; }

bool is_multiline_command(const std::string& command) {
  // Catches heredocs written on one line, such as "cat <<EOF". As digits are word characters, a
  // shift like "1 << 2" matches as well and is refused.
  static const std::regex heredoc(R"(<<[-\s]*['"]?\w)");
  return command.find('\n') != std::string::npos || std::regex_search(command, heredoc);
}

bool is_dangerous_command(const std::string& command) {
  // These are text searches, not shell parsing, and match anywhere in the command. "ls && rm -rf
  // /tmp/x" is refused too, because the pattern ends at the first slash.
  static const std::regex patterns[] = {
      std::regex(R"(;\s*rm\s+-rf\s+/)"), std::regex(R"(;\s*rm\s+-rf\s+~/)"), std::regex(R"(&&\s*rm\s+-rf\s+/)"),
      std::regex(R"(\|\s*sh\b)"),        std::regex(R"(\|\s*bash\b)"),       std::regex(R"(>\s*/dev/sd)"),
      std::regex(R"(mkfs\.)"),           std::regex(R"(dd\s+if=.*of=/dev)"), std::regex(R"(:\(\)\{\s*:\|:&\s*\};:)"),
  };
  // A multi-line command counts as dangerous here as well. run_command tests for it beforehand so
  // that the user sees the more specific refusal.
  if (is_multiline_command(command)) return true;
  for (const auto& p : patterns)
    if (std::regex_search(command, p)) return true;
  return false;
}

namespace {

const std::regex& port_flag_pattern() {
  // Covers "--port=3000", "--port 3000" and "-p 3000". It is applied to the typed command and to
  // the package script behind it.
  static const std::regex re(R"(--port[=\s]\d+|-p\s+\d+)");
  return re;
}

// scripts.<name> of the folder's package.json, when it reads.
std::optional<std::string> package_script(const fs::path& folder, const std::string& name) {
  // A missing file, broken JSON, an absent script and a script that is not text all give the same
  // empty result, since `at` throws for missing keys and the catch absorbs it.
  try {
    std::ifstream in(folder / "package.json");
    if (!in) return std::nullopt;
    json pkg = json_reader::parse<json>(in);
    const json& script = pkg.at("scripts").at(name);
    if (script.is_string()) return script.get<std::string>();
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

fs::path resolve_folder(const std::string& text, const fs::path& home) {
  std::string t = app_paths::expand_user(str::trim(text), home);
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the part that exists and tolerates a missing rest.
  // run_command needs this resolved form for its check against the allowed folders.
  fs::path p = fs::weakly_canonical(fs::absolute(fs::path(t), ec), ec);
  return ec ? fs::absolute(fs::path(t)) : p;
}

std::string decoded(const std::string& bytes) { return utf8::repaired(bytes); }

}  // namespace

std::string inject_free_port(const std::string& command, const std::optional<fs::path>& folder) {
  static const std::regex dev_word(R"(\b(dev|serve|start|watch|nodemon|preview|storybook)\b)", std::regex::icase);
  static const std::regex runner(R"(^\s*(npm|npx|yarn|pnpm)[ \t])");
  static const std::regex npm_run(R"(^\s*npm[ \t]+run[ \t]+(\S+))");
  static const std::regex port_option(R"(--port(=|\s+)\d+\s*)");
  // All three conditions are needed: a word such as "dev" or "start", a package runner at the
  // front, and no port chosen by the user. "npm install" and "npm run dev -- --port 3000"
  // therefore pass unchanged.
  if (!std::regex_search(command, dev_word) || !std::regex_search(command, runner) ||
      std::regex_search(command, port_flag_pattern())) {
    return command;
  }
  std::optional<std::string> script;
  std::smatch m;
  // Only "npm run <name>" leads to a script lookup; for yarn, pnpm and npx `script` stays empty
  // and the port is appended to the command.
  if (std::regex_search(command, m, npm_run) && folder) script = package_script(*folder, m[1].str());
  std::optional<int> port = find_free_port(5173, 9999);
  if (!port) return command;
  // A script with its own port is run directly in place of the npm call. "npm run dev" with the
  // script "vite --port 3000" becomes "vite --port 5173" if 5173 is free.
  if (script && std::regex_search(*script, port_flag_pattern())) {
    std::string cleaned = str::trim(std::regex_replace(*script, port_option, ""));
    return cleaned + " --port " + std::to_string(*port);
  }
  // The bare "--" makes npm hand what follows to the script: "npm run dev" becomes "npm run dev --
  // --port 5173".
  return command + " -- --port " + std::to_string(*port);
}

// Both ends are included. A port counts as free when nothing answers on loopback; it is not
// reserved, so another process can still take it before the command binds.
std::optional<int> find_free_port(int start, int end) {
  for (int port = start; port <= end; ++port)
    if (!loopback::port_answers(port, kFreePortProbe)) return port;
  return std::nullopt;
}

json run_local_command(const ProcessLauncher& launcher, const std::string& command, const fs::path& folder,
                       std::chrono::milliseconds limit) {
  std::error_code ec;
  // A missing folder is answered like a failed command, with exit code 1 and text on stderr,
  // rather than as an exception.
  if (!fs::is_directory(folder, ec)) {
    return json{{"exit_code", 1}, {"stdout", ""}, {"stderr", "Working directory does not exist: " + folder.string()}};
  }
  std::string effective = inject_free_port(command, folder);
  logger()->info("[dev-server] running: {}", redact::mask_sensitive_str(effective));
  process::SpawnSpec launch;
  launch.argv = {"/bin/sh", "-c", effective};
  launch.cwd = folder;
  // With no input attached, a command that asks a question reads end of file instead of waiting
  // for an answer nobody can give.
  launch.in = process::SpawnSpec::Stream::kNull;
  launch.out = process::SpawnSpec::Stream::kPipe;
  launch.err = process::SpawnSpec::Stream::kPipe;
  // Puts the shell and its children in a group apart from the server's own, so signals sent to the
  // server's group do not reach them.
  launch.own_process_group = true;
  process::WatchResult r = launcher.run_or_leave_running(launch, limit);
  if (!r.started) throw std::runtime_error("Could not start /bin/sh: " + r.start_error);

  std::string out = decoded(r.output);
  // The user typed something else, so the command that really ran is shown as the first line of
  // the output.
  if (effective != command) out = "[tessaryn] running: " + effective + "\n" + out;
  std::string err = decoded(r.error_output);
  if (r.left_running) {
    out += "\n\n[Process still running in background (PID " + std::to_string(r.pid) + ")]";
    // Exit code 0 here means "still running", not "succeeded"; `background` and `pid` tell the two
    // apart. The output holds only what was printed up to the limit.
    return json{{"exit_code", 0},
                {"stdout", sanitize_output_text(out, {})},
                {"stderr", sanitize_output_text(err, {})},
                {"background", true},
                {"pid", r.pid}};
  }
  // A process ended by a signal gets the negated signal number, so signal 9 gives -9. With neither
  // an exit status nor a signal the result is -1.
  int code = r.exit_status ? *r.exit_status : -(r.term_signal ? *r.term_signal : 1);
  return json{
      {"exit_code", code}, {"stdout", sanitize_output_text(out, {})}, {"stderr", sanitize_output_text(err, {})}};
}

namespace {

json run_remote_command(const remote::SavedConnections& connections, const remote::Executor& ssh, const json& body,
                        const tenant::Tenant& tenant, const std::string& context) {
  CredentialFields fields = fields_of(body, tenant, false);
  // Checked before a saved connection is looked up, so a connection_id alone is not enough. The
  // exception becomes a 500 answer in run_command.
  if (fields.host.empty() || fields.username.empty())
    throw std::runtime_error("Remote commands require host and username");
  remote::SSHCredentials creds = ssh_credentials_from_request(connections, fields);
  std::vector<std::string> secrets = secrets_from_ssh(connections, creds, fields);
  // A user's command is never repeated.
  remote::CommandResult r = ssh.run(creds, ja::text(body, "command").value_or(""),
                                    remote::RunOptions{.sudo = context == "remote-root", .retries = 0});
  return json{{"exit_code", r.exit_code},
              {"stdout", sanitize_output_text(r.out, secrets)},
              {"stderr", sanitize_output_text(r.err, secrets)}};
}

// A local instance that holds accounts asks for sign-in (the UI's auth_required): commands then need a
// signed-in caller too. Without a database nobody can sign in, and nothing is asked.
void require_sign_in_when_required(Services& s, http::Request& req) {
  if (s.instance_mode.self_host()) return;  // the route's scope has asked already
  // No adapter means no accounts to ask about, so the caller passes. This path is taken only
  // outside self-host mode.
  auto adapter = s.database.get();
  if (!adapter) return;
  long long accounts = 0;
  {
    // The inner block ends the database session before get_current_user runs, so the two are not
    // held at the same time.
    auto session = adapter->get_session();
    accounts = auth::accounts::count_real_users(*session);
  }
  if (accounts > 0) s.auth.get_current_user(req);  // 401 without a caller
}

http::Response run_command(Services& s, http::Request& req) {
  // Sign-in comes before everything else, so a caller without an account learns nothing about
  // which commands or contexts would be accepted.
  require_sign_in_when_required(s, req);
  const tenant::Tenant tenant = current_tenant(s, req);
  json body = req.valid_body();
  std::string command = ja::text(body, "command").value_or("");
  std::string context = ja::text(body, "context").value_or("");
  if (str::trim(command).empty()) return http::status_error(400, "Command required");
  if (!is_command_context(context)) return http::status_error(400, "Unsupported context: " + context);
  if (is_multiline_command(command)) return http::status_error(400, kMultilineRefusal, {{"exit_code", 1}});
  if (is_dangerous_command(command)) return http::status_error(400, kDestructiveRefusal, {{"exit_code", 1}});

  json result;
  if (is_local_context(context)) {
    std::string folder_text = ja::text(body, "path").value_or("");
    // The folder is taken from `path`, then `project_folder`, then the home folder; a text of
    // blanks counts as missing.
    if (str::trim(folder_text).empty()) folder_text = ja::text(body, "project_folder").value_or("");
    fs::path folder = str::trim(folder_text).empty() ? resolve_folder(s.paths.home.string(), s.paths.home)
                                                     : resolve_folder(folder_text, s.paths.home);
    if (s.instance_mode.self_host()) {
      // Commands on the server itself: administrators only, inside the allowed project folders.
      s.auth.require_admin(req);
      std::error_code ec;
      // A folder that does not exist passes this test and is refused in run_local_command, which
      // gives the clearer message.
      if (fs::exists(folder, ec) && !projects::is_safe_path(s.env, s.paths.home, folder)) {
        return http::status_error(400, "Working directory is outside the allowed project folders.");
      }
    }
    // Absent, null, zero and negative timeouts keep the default of 6 seconds, and 9000 is cut to
    // 600. The value has no effect on remote commands.
    auto limit = std::chrono::milliseconds(kLocalCommandLimit);
    if (auto t = body.find("timeout"); t != body.end() && t->is_number_integer() && t->get<long long>() > 0)
      limit = std::chrono::seconds(std::min<long long>(t->get<long long>(), kMaxLocalCommandSeconds));
    try {
      result = run_local_command(s.launcher, command, folder, limit);
    } catch (const std::exception& e) {
      return failure(500, e.what());
    }
  } else {
    try {
      // The catch for HttpError below must come first: it keeps the status chosen by the
      // credential code, where the general handler would turn it into a 500.
      result = run_remote_command(s.connections, s.remote, body, tenant, context);
    } catch (const http::HttpError&) {
      throw;
    } catch (const std::exception& e) {
      return failure(500, e.what());
    }
  }
  // "ok" means the command was run, not that it succeeded. The merged exit_code carries its
  // outcome.
  json out = {{"status", "ok"}};
  out.update(result);
  return answer(out);
}

// ---- /server-info ---------------------------------------------------------------------------------

bool skipped_file_system(const std::string& type) {
  // Kernel, memory and image mounts say nothing about disk space a user can manage. The comparison
  // is exact after lower-casing, so a new type needs its own entry.
  static const char* const kSkipped[] = {
      "bpf",     "aufs",    "nsfs",    "proc",    "ramfs",   "sysfs",    "tmpfs",    "cgroup",    "mqueue",    "pstore",
      "cgroup2", "debugfs", "fusectl", "overlay", "tracefs", "devtmpfs", "squashfs", "hugetlbfs", "securityfs"};
  std::string t = str::lower(type);
  for (const char* k : kSkipped)
    if (t == k) return true;
  return false;
}

std::vector<std::string> words_of(const std::string& line, size_t max_fields) {
  std::vector<std::string> out;
  std::istringstream in(line);
  std::string w;
  while (in >> w) out.push_back(w);
  // Reached when the line has more words than columns. With 7 columns, "/dev/sdb1 ext4 100G 40G
  // 60G 40% /mnt/my disk" gives "/mnt/my disk" as its last field.
  if (out.size() > max_fields) {
    // The last field keeps its blanks (a mount point with spaces).
    size_t at = 0;
    // Steps over the first max_fields - 1 words in the original line, each time past the blanks
    // and then past the word, so `at` ends where the last field begins.
    for (size_t i = 0; i + 1 < max_fields; ++i) {
      at = line.find_first_not_of(" \t", at);
      at = line.find_first_of(" \t", at);
    }
    std::string rest = str::trim(line.substr(at));
    out.resize(max_fields - 1);
    out.push_back(rest);
  }
  return out;
}

http::Response server_info(Services& s, http::Request& req) {
  auto [body, fields, creds, secrets] = ssh_request(s, req, false);
  std::string path = body["path"].get<std::string>();
  remote::CommandResult r = s.remote.run(creds, cmd::disk_report(path, body["max_entries"].get<long long>()).render());
  std::string out = no_carriage_returns(r.out);
  // A non-zero exit with output is still parsed: a folder listing that met unreadable entries can
  // fail and yet carry useful lines. Only failure without output is an error.
  if (r.exit_code != 0 && str::trim(out).empty()) {
    std::string err = str::trim(r.err).empty() ? "SSH command failed" : r.err;
    return failure(500, sanitize_output_text(err, secrets));
  }
  json result = {{"status", "ok"}};
  result.update(parse_disk_report(out, path));
  return answer(result);
}

}  // namespace

json parse_disk_report(const std::string& output, const std::string& path) {
  std::string text = no_carriage_returns(output);
  // The report has three parts in fixed order: disks, total, folder sizes. Without the total
  // marker the whole text counts as disks, and without the folder marker the rest is the total.
  std::string disks_part = text, total_part, du_part;
  if (auto at = text.find(cmd::kTotalMarker); at != std::string::npos) {
    disks_part = text.substr(0, at);
    std::string rest = text.substr(at + std::string(cmd::kTotalMarker).size());
    if (auto du = rest.find(cmd::kDuMarker); du != std::string::npos) {
      total_part = rest.substr(0, du);
      du_part = rest.substr(du + std::string(cmd::kDuMarker).size());
    } else {
      total_part = rest;
    }
  }
  std::vector<std::string> lines;
  for (const auto& l : str::split(disks_part, '\n'))
    if (!str::trim(l).empty()) lines.push_back(l);
  // The heading is dropped only when recognised, so output that starts straight with data keeps
  // its first disk.
  if (!lines.empty() &&
      (lines[0].find("Filesystem") != std::string::npos || lines[0].find("Source") != std::string::npos))
    lines.erase(lines.begin());
  json disks = json::array();
  for (const auto& line : lines) {
    auto f = words_of(line, 7);
    // Seven words include the file system type and six lack it. Inserting "unknown" in the second
    // place puts the mount point at index 6 in both cases; shorter lines are skipped.
    if (f.size() < 6) continue;
    if (f.size() == 6) f.insert(f.begin() + 1, "unknown");
    const std::string& target = f[6];
    if (skipped_file_system(f[1]) || str::starts_with(target, "/run") || target.find("/docker/") != std::string::npos)
      continue;
    disks.push_back(json{{"source", f[0]},
                         {"fstype", f[1]},
                         {"size", f[2]},
                         {"used", f[3]},
                         {"avail", f[4]},
                         {"pcent", f[5]},
                         {"target", target}});
  }
  // The total line varies in the same way, so each index moves down by one when the type is
  // missing. If there is no usable line, the first disk that was kept stands in, and without disks
  // the total stays null.
  json total = nullptr;
  auto t = words_of(str::trim(total_part), 100);
  if (t.size() >= 7) {
    total = json{{"size", t[2]}, {"used", t[3]}, {"avail", t[4]}, {"pcent", t[5]}, {"mount", t[6]}};
  } else if (t.size() == 6) {
    total = json{{"size", t[1]}, {"used", t[2]}, {"avail", t[3]}, {"pcent", t[4]}, {"mount", t[5]}};
  } else if (!disks.empty()) {
    const json& d = disks[0];
    total = json{
        {"size", d["size"]}, {"used", d["used"]}, {"avail", d["avail"]}, {"pcent", d["pcent"]}, {"mount", d["target"]}};
  }
  json entries = json::array();
  for (const auto& raw : str::split(du_part, '\n')) {
    std::string line = str::trim(raw);
    // Splits at the first blank only, so a name with spaces stays whole: "1.2G", a tab and
    // "/opt/my app" give the size "1.2G" and the name "/opt/my app".
    auto gap = line.find_first_of(" \t");
    if (line.empty() || gap == std::string::npos) continue;
    std::string name = str::trim(line.substr(gap));
    if (name.empty()) continue;
    entries.push_back(json{{"size", line.substr(0, gap)}, {"name", name}});
  }
  return json{{"disks", disks}, {"entries", entries}, {"path", path}, {"total", total}};
}

void add_command_routes(http::Router& r, Services& s) {
  // Built without a required host and without a private key field; fields_of is called with the
  // same choice for this route.
  auto command_fields = target_fields(false, false);
  command_fields.insert(command_fields.begin(), {http::str_field("context").required().max_len(64),
                                                 http::str_field("command").required().max_len(http::kMaxFreeTextChars),
                                                 http::str_field("path").nullable().max_len(4096),
                                                 http::str_field("project_folder").nullable().max_len(4096),
                                                 http::str_field("remote_root").nullable().max_len(4096)});
  command_fields.push_back(http::int_field("timeout").nullable().describe("Seconds; a local command's time limit"));
  server_route(r.post("/run-command", with(s, run_command))
                   .body(schema("CommandRunRequest", command_fields))
                   .describe("Run one command line on this machine or on a server (as the SSH user, or as root)"));
  server_route(r.post("/server-info", with(s, server_info))
                   .body(schema("ServerInfoRequest", target_fields(true, false),
                                {http::str_field("path").def("/opt").min_len(1).max_len(4096),
                                 http::int_field("max_entries").def(200).min(1).max(10000)}))
                   .describe("Disks of a server and the largest entries of one of its folders"));
}

// ---- /detect-remote -------------------------------------------------------------------------------

json parse_systemd_service(const std::string& text) {
  // Collects what the unit reveals into one object. A setting that is not found leaves its key out
  // rather than null, and when a setting is repeated the last one wins.
  static const std::regex port_re(R"(--port\s+(\d+))");
  json info = json::object();
  for (const auto& raw : str::split(no_carriage_returns(text), '\n')) {
    std::string line = str::trim(raw);
    if (line.empty() || line[0] == '#') continue;
    // Cuts at the first "=" only, so an Environment line keeps the "=" inside its assignments.
    auto value = [&] { return str::trim(line.substr(line.find('=') + 1)); };
    if (str::starts_with(line, "WorkingDirectory=")) {
      info["remote_zom_dir"] = value();
    } else if (str::starts_with(line, "User=")) {
      info["service_user"] = value();
    } else if (str::starts_with(line, "Environment=")) {
      // Assignments as systemd reads them: words split at blanks, quotes removed.
      std::string rest = value(), word;
      std::vector<std::string> words;
      // `quote` holds the open quote character, or 0 outside quotes. For "ZOM_APP_NAMESPACE=my
      // shop" in double quotes the blank stays in the word, and the quotes themselves are dropped.
      char quote = 0;
      bool in_word = false;
      for (char c : rest) {
        if (quote) {
          if (c == quote) quote = 0;
          else word += c;
        } else if (c == '"' || c == '\'') {
          quote = c;
          // Set at the opening quote, so that an empty pair of quotes still counts as a word.
          in_word = true;
        } else if (c == ' ' || c == '\t') {
          if (in_word) words.push_back(word);
          word.clear();
          in_word = false;
        } else {
          word += c;
          in_word = true;
        }
      }
      if (in_word) words.push_back(word);
      for (const auto& w : words) {
        // 18 and 21 are the lengths of the two names with their "=", so what remains is the bare
        // value. Change a name and its number together.
        if (str::starts_with(w, "ZOM_APP_NAMESPACE=")) info["namespace"] = w.substr(18);
        if (str::starts_with(w, "ZOM_APP_ROUTE_PREFIX=")) info["route_prefix"] = w.substr(21);
      }
    } else if (str::starts_with(line, "ExecStart=")) {
      std::smatch m;
      // The port is kept as text, unlike the integer zom_port in the port check's request.
      if (std::regex_search(line, m, port_re)) info["zom_port"] = m[1].str();
    }
  }
  // The app root is known only when the folder has the expected ending: "/opt/shop/server/zom"
  // gives "/opt/shop". With any other folder the key stays out, and detect_remote then skips its
  // web root lookup.
  if (auto it = info.find("remote_zom_dir"); it != info.end()) {
    std::string dir = it->get<std::string>();
    const std::string tail = "/server/zom";
    if (str::ends_with(dir, tail)) info["remote_app_root"] = dir.substr(0, dir.size() - tail.size());
  }
  return info;
}

namespace {

// Trailing slashes are ignored: "/var/www/shop/" gives "shop". The path "/" gives an empty text,
// which callers have to handle.
std::string last_segment(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

http::Response detect_remote(Services& s, http::Request& req) {
  auto [body, fields, creds, secrets] = ssh_request(s, req, false);
  const json not_found = http::status_error_body("No zom-* services found");
  std::optional<remote::Session> ssh;
  try {
    ssh.emplace(s.remote.open(creds));
  } catch (const std::exception& e) {
    // A failed connection is answered with the same 404 as a server without services; the real
    // reason appears only in the log.
    logger()->warn("[deploy] detect-remote could not connect: {}", redact::mask_sensitive_str(e.what()));
    return answer(not_found, 404);
  }
  remote::CommandResult listing = ssh->run(cmd::list_framework_unit_paths());
  std::vector<std::string> units;
  for (const auto& l : str::split(no_carriage_returns(listing.out), '\n'))
    if (!str::trim(l).empty()) units.push_back(str::trim(l));
  if (listing.exit_code != 0 || units.empty()) return answer(not_found, 404);

  // The first unit is the default. The hint is matched anywhere in the path, the first match wins,
  // and a hint that matches nothing leaves the default in place.
  std::string target = units.front();
  std::string hint = body["service_hint"].is_string() ? body["service_hint"].get<std::string>() : "";
  if (!hint.empty()) {
    for (const auto& u : units) {
      if (u.find(hint) != std::string::npos) {
        target = u;
        break;
      }
    }
  }
  remote::CommandResult unit = ssh->run(cmd::read_file(target));
  if (unit.exit_code != 0)
    return failure(500, "Failed to read " + target + ": " + sanitize_output_text(str::trim(unit.err), secrets));
  json config = parse_systemd_service(unit.out);
  std::string file = last_segment(target);
  config["service_name"] = str::ends_with(file, ".service") ? file.substr(0, file.size() - 8) : file;
  if (auto root = config.find("remote_app_root"); root != config.end()) {
    // The app folder's name is used to look up its Nginx site: "/opt/shop" asks for the site of
    // "shop". A missing site or one without a root line only leaves web_root out.
    std::string slug = last_segment(root->get<std::string>());
    if (!slug.empty() && slug != "/") {
      remote::CommandResult site = ssh->run(cmd::read_nginx_site(slug));
      static const std::regex root_re(R"(root\s+([^\s;]+);)");
      std::smatch m;
      std::string site_text = no_carriage_returns(site.out);
      if (site.exit_code == 0 && std::regex_search(site_text, m, root_re)) config["web_root"] = m[1].str();
    }
  }
  return answer(json{{"status", "ok"}, {"config", config}});
}

// ---- /bootstrap -----------------------------------------------------------------------------------

std::optional<std::string> check_bootstrap_domain(json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string d = str::trim(v.get<std::string>());
  if (d.empty()) return "domain is required";
  if (auto e = deploy_kit::check_domain(d, "domain")) return e;
  // The name goes into server_name and into the certificate request, so a scheme, a port or a
  // leading wildcard is refused.
  if (d.find("://") != std::string::npos || d.find(':') != std::string::npos || str::starts_with(d, "*."))
    return "domain must be a plain host name";
  // Writes the trimmed name back, so the handler reads the same text that was checked.
  v = d;
  return std::nullopt;
}

std::optional<std::string> check_web_root(json& v) {
  if (!v.is_string()) return std::nullopt;
  // Only checks the path and leaves it as sent; run_bootstrap normalises it before use.
  return deploy_kit::check_remote_path_safety(v.get<std::string>(), "web_root");
}

std::optional<std::string> check_bootstrap_email(json& v) {
  if (!v.is_string()) return std::nullopt;
  v = str::trim(v.get<std::string>());
  return http::check_email(v);
}

// What the steps of one bootstrap share: the session, the growing log and the first reason to
// stop. The session is a reference and must outlive this object. A set `error` is what makes the
// handler answer with a failure.
struct Bootstrap {
  remote::Session& ssh;
  json log = json::array();
  std::optional<std::string> error;

  // Runs one logged step as root; a failure stops the bootstrap unless `ignore_exit`.
  bool step(const remote::Command& c, bool ignore_exit = false) {
    std::string text = c.render();
    remote::CommandResult r = ssh.run(c, remote::ExecOptions{.sudo = true});
    // Logged before the exit code is looked at, so a failing step is the last entry the user sees.
    // The texts are stored raw and masked later by answered_log.
    log.push_back(json{{"cmd", text}, {"code", r.exit_code}, {"out", r.out}, {"err", r.err}});
    if (r.exit_code == 0 || ignore_exit) return true;
    // Prefers stderr, then stdout, since some tools report errors there, and falls back to naming
    // the command when both are blank.
    std::string why = str::trim(r.err);
    if (why.empty()) why = str::trim(r.out);
    error = why.empty() ? "cmd failed: " + text : why;
    return false;
  }
};

// The log as answered: masked structure, and each step's texts without the password.
json answered_log(const json& log, const std::vector<std::string>& secrets) {
  json out = redact::mask_sensitive_dict(log);
  for (auto& entry : out) {
    // Entries that carry only a "msg" have neither key and pass through with the general masking
    // alone.
    for (const char* key : {"out", "err"}) {
      if (entry.contains(key) && entry[key].is_string())
        entry[key] = sanitize_output_text(no_carriage_returns(entry[key].get<std::string>()), secrets);
    }
  }
  return out;
}

// Returns early at the first step that fails, leaving the reason in `b.error`. Nothing is rolled
// back, so packages and folders from earlier steps stay on the server.
void run_bootstrap(Bootstrap& b, const json& body, const std::string& password) {
  std::string domain = body["domain"].get<std::string>();
  std::string email = body["email"].get<std::string>();
  std::string web_root = deploy_kit::normalize_remote_path(body["web_root"].get<std::string>());
  bool certbot = body["install_certbot"].get<bool>();

  remote::CommandResult family = b.ssh.run(cmd::os_family());
  // The exit code is not looked at: any text that names neither Debian nor Ubuntu, an empty one
  // included, selects the other package family.
  std::string os = str::lower(family.out);
  bool apt = os.find("debian") != std::string::npos || os.find("ubuntu") != std::string::npos;
  if (apt) {
    // The index is refreshed first, because a fresh Debian or Ubuntu server may have no package
    // lists to install from.
    if (!b.step(cmd::package_index_update()) || !b.step(cmd::install_base_packages(true))) return;
    if (certbot && !b.step(cmd::install_certbot(true))) return;
  } else {
    if (!b.step(cmd::install_base_packages(false))) return;
    // Here a failed certbot install does not stop the set-up, unlike in the branch above. Its exit
    // code is still in the log.
    if (certbot) b.step(cmd::install_certbot(false), true);
  }
  if (!b.step(cmd::make_folder(web_root)) || !b.step(cmd::placeholder_page(web_root))) return;

  std::string slug = bootstrap_site_slug(web_root, domain);
  // Caddy would compete with Nginx for port 80. This return leaves `error` unset, so the request
  // succeeds with the advice in its log and without a site or certificate.
  if (b.ssh.run(cmd::caddy_is_active(), remote::ExecOptions{.sudo = true}).exit_code == 0) {
    b.log.push_back(
        json{{"msg",
              "Caddy detected -- skipping Nginx. Add the site to /etc/caddy/Caddyfile and run: caddy reload "
              "--config /etc/caddy/Caddyfile"}});
    return;
  }
  // A non-zero exit is tolerated here; the enable and reload steps further down still stop the
  // bootstrap when they fail.
  b.step(cmd::install_nginx(), true);

  // The site travels through the job's own folder; one that fails `nginx -t` does not stay.
  deploy_kit::RemoteJobFolder folder(b.ssh);
  // A password under four characters is not used as a mask, since so short a text would also match
  // ordinary words in the output.
  deploy_kit::StepLog site_log(
      nullptr, deploy_kit::StepLogOptions{.secrets = password.size() >= 4 ? std::vector<std::string>{password}
                                                                          : std::vector<std::string>{}});
  std::string conf = slug + ".conf";
  std::optional<std::string> site_error = deploy_kit::install_nginx_site(
      b.ssh, site_log, conf, bootstrap_site_text(domain, web_root), folder.path(), "Nginx site install");
  std::string lines;
  for (const auto& l : site_log.lines()) lines += l + "\n";
  // Written by hand in the shape that Bootstrap::step produces, because this install is a helper's
  // work and not one command. Code 1 stands for any failure in it.
  b.log.push_back(json{{"cmd", "install /etc/nginx/sites-available/" + conf + " and link it from sites-enabled"},
                       {"code", site_error ? 1 : 0},
                       {"out", lines},
                       {"err", site_error.value_or("")}});
  // Comes before the error test, so the job folder is removed whether or not the site was
  // installed.
  folder.remove();
  if (site_error) {
    b.error = *site_error;
    return;
  }
  if (!b.step(cmd::enable_nginx()) || !b.step(cmd::test_and_reload_nginx())) return;

  // Last, because the certificate authority has to reach the site over port 80 to confirm the
  // domain. The plugin edits the Nginx configuration; the webroot form only places files below the
  // site's folder. The reload afterwards checks and applies the result.
  if (certbot && !domain.empty() && !email.empty()) {
    remote::Command c = body["use_nginx_plugin"].get<bool>() ? cmd::certbot_nginx(domain, email)
                                                             : cmd::certbot_webroot(web_root, domain, email);
    if (!b.step(c) || !b.step(cmd::test_and_reload_nginx())) return;
  }
}

http::Response bootstrap(Services& s, http::Request& req) {
  json body = req.valid_body();
  remote::SSHCredentials creds;
  creds.host = str::trim(ja::text(body, "host").value_or(""));
  // Port 0 passes the schema and is read as "not given", which means 22.
  creds.port = body["port"].is_number_integer() && body["port"].get<int>() != 0 ? body["port"].get<int>() : 22;
  creds.username = str::trim(ja::text(body, "username").value_or(""));
  std::string password = ja::text(body, "password").value_or("");
  // The login uses the password exactly as sent, while the text to mask is its trimmed form. That
  // form is contained in the full one, so it matches output with or without the outer blanks.
  if (!str::trim(password).empty()) creds.password = password;
  std::vector<std::string> secrets;
  if (!str::trim(password).empty()) secrets.push_back(str::trim(password));

  std::optional<remote::Session> ssh;
  try {
    // One attempt only; the set-up is not started again behind the user's back.
    ssh.emplace(s.remote.open(creds, remote::SessionOptions{.retries = 0}));
  } catch (const std::exception& e) {
    return http::status_error(500, redact::mask_sensitive_str(sanitize_output_text(e.what(), secrets)),
                              {{"log", json::array()}});
  }
  Bootstrap b{*ssh};
  // An exception, such as a lost connection, becomes an ordinary error here, so the steps done so
  // far are still answered in the log.
  try {
    run_bootstrap(b, body, password);
  } catch (const std::exception& e) {
    b.error = e.what();
  }
  if (b.error) {
    return http::status_error(500, redact::mask_sensitive_str(sanitize_output_text(*b.error, secrets)),
                              {{"log", answered_log(b.log, secrets)}});
  }
  return answer(json{{"status", "ok"}, {"log", answered_log(b.log, secrets)}});
}

}  // namespace

// Names the site file after the web root's last folder: "/var/www/my.app" gives "my-app". For "/"
// the domain is used instead, so "example.com" gives "example-com".
std::string bootstrap_site_slug(const std::string& web_root, const std::string& domain) {
  std::string base = last_segment(web_root);
  if (base.empty() || base == "/") base = domain;
  // Only ASCII letters, digits, "_" and "-" stay in the usual C locale. The result is a file name,
  // so slashes and dots must not survive.
  for (char& c : base)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') c = '-';
  return base.empty() ? "zom-site" : base;
}

// Inserts both values as they are, without quoting. A caller must have run them through the domain
// and path checks first, as the request schema does, because a ";" or a blank would change the
// configuration. Paths without a matching file are answered with /index.html, which lets a
// single-page app handle its own routes.
std::string bootstrap_site_text(const std::string& domain, const std::string& web_root) {
  return "server {\n"
         "    listen 80;\n"
         "    server_name " +
         domain +
         ";\n"
         "    root " +
         web_root +
         ";\n"
         "    index index.html;\n"
         "\n"
         "    location / {\n"
         "        try_files $uri $uri/ /index.html;\n"
         "    }\n"
         "}\n";
}

void add_server_setup_routes(http::Router& r, Services& s) {
  server_route(
      r.post("/detect-remote", with(s, detect_remote))
          .body(schema("DetectRemoteRequest", target_fields(true, false),
                       {http::str_field("service_hint").nullable().max_len(http::kMaxNameChars)}))
          .describe("Find a deployed framework app on a server from its systemd unit (and its Nginx web root)"));
  server_route(
      r.post("/bootstrap", with(s, bootstrap))
          .body(http::make_schema(
              "BootstrapRequest",
              {http::str_field("host").required().max_len(http::kMaxNameChars),
               http::int_field("port").def(22).min(0).max(65535),
               http::str_field("username").required().max_len(http::kMaxNameChars),
               http::str_field("password").nullable().max_len(4096),
               http::str_field("domain").required().max_len(253).check(check_bootstrap_domain),
               http::str_field("email")
                   .required()
                   .max_len(http::kMaxNameChars)
                   .format("email")
                   .check(check_bootstrap_email),
               http::str_field("web_root").def("/var/www/myapp").max_len(4096).check(check_web_root),
               http::bool_field("install_certbot").def(true), http::bool_field("use_nginx_plugin").def(true),
               http::str_field("ssh_username").nullable().max_len(http::kMaxNameChars),
               http::str_field("ssh_password").nullable().max_len(4096)}))
          .describe("Prepare a fresh server: packages, a placeholder site (Nginx unless Caddy runs), a certificate"));
}

}  // namespace zom::deploy
