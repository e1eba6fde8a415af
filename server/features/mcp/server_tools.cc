// The remote server tools: the saved connections listed, and a shell command run, a file read or a
// file written on one of them, each over an SSH session of its own (the configured host-key policy,
// one connection attempt, never sudo). Self-host: administrators only, on their organisation's
// connections.
#include <algorithm>
#include <chrono>

#include "base/json_access.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "features/mcp/caller_scope.h"
#include "services/remote/commands/files.h"
#include "services/remote/connections.h"

namespace zom::mcp {

namespace {

namespace conns = remote::connections;
namespace ja = json_access;
using std::chrono::seconds;

// 8u << 20 is 8388608 bytes. The tool descriptions and the refusal in write_file spell this figure
// out by hand, so a new cap has to be changed there too.
constexpr size_t kOutputCap = 8u << 20;  // each output stream of a command
constexpr size_t kMaxWriteBytes = 8u << 20;
constexpr long long kDefaultExecSeconds = 30;
constexpr long long kMinExecSeconds = 1;
constexpr long long kMaxExecSeconds = 120;
constexpr seconds kFileSeconds{15};
constexpr const char* kAdminsOnly = "Only administrators can use remote server install.";
constexpr const char* kConfirmWrite = "Set confirm_token='confirmed' to proceed with the write.";

// What every tool of the family checks first: the administrator rule, then whose connections it sees
// (the caller's tenant, base/tenant.h: its organisation's, administrators included).
struct Access {
  // Exactly one of the two members is set. Callers return the refusal first and only then
  // dereference the tenant, which would be undefined behaviour on a refused call.
  std::optional<tenant::Tenant> tenant;  // none: refused
  std::optional<json> refusal;
};

// Every handler calls this before it looks at its arguments, so a refused caller learns nothing
// about which connection ids exist. The administrator rule applies only when self_host is set; the
// scope's own refusal is passed on unchanged.
Access access_of(const Call& c) {
  if (c.self_host && !c.is_admin) return {std::nullopt, error_answer(kAdminsOnly)};
  CallerScope scope = caller_scope(c);
  if (scope.refusal) return {std::nullopt, scope.refusal};
  return {c.tenant(), std::nullopt};
}

std::string not_found_text(const std::string& id) { return "Connection '" + id + "' not found."; }

// The ids of the connections the caller sees, in file order.
json connection_ids(const remote::SavedConnections& connections, const tenant::Tenant& tenant) {
  json ids = json::array();
  // Held in a named variable because items() only refers to the object: looping over the items()
  // of a temporary would leave the loop reading freed memory.
  const json saved = connections.load_for_api(tenant);
  for (const auto& [id, record] : saved.items()) ids.push_back(id);
  return ids;
}

// The connection's name, else its id.
std::string display_name(const std::string& id, const json& record) {
  return ja::filled_text(record, "name").value_or(id);
}

// The credentials of a saved record: host and user name trimmed, the secrets opened.
remote::SSHCredentials credentials_of(const remote::SavedConnections& connections, const json& record) {
  // Only host and user name are trimmed afterwards. The other credentials stay exactly as opened,
  // since a space can be a real part of a password.
  remote::SSHCredentials creds = connections.credentials_of(record);
  creds.host = str::trim(creds.host);
  creds.username = str::trim(creds.username);
  return creds;
}

// One command over a session of its own. A connection that cannot be made is exit code 1 with the
// layer's text (secrets masked) as standard error.
remote::CommandResult run_once(const Call& c, const remote::SSHCredentials& creds, const remote::Command& command,
                               const remote::ExecOptions& opts) {
  // Both the connecting and the running are inside the try, so an SshError from either becomes a
  // result and the handlers need only one failure path, the exit code. Exceptions of other types
  // pass through to the caller.
  try {
    remote::Session session = c.s.remote.open(creds, remote::SessionOptions{.retries = 0});
    return session.run(command, opts);
  } catch (const remote::SshError& e) {
    return {1, "", e.what()};
  }
}

// Accepts a port stored as a number or as a string of digits and falls back to 22 for anything
// else. For example, " 2222 " gives 2222, while "70000", 0 and a missing port give 22.
int port_of(const json& record) {
  const json& port = ja::member(record, "port");
  if (auto n = ja::integer(record, "port"); n && *n > 0 && *n < 65536) return static_cast<int>(*n);
  if (port.is_string()) {
    std::string text = str::trim(port.get<std::string>());
    // These checks keep std::stoi from throwing: it does so on an empty string, which all_of alone
    // would accept, and on values too large for int. With at most five digits the largest value is
    // 99999, which the range check below then turns away. A sign fails the digit test, so "-22"
    // ends at the default.
    if (!text.empty() && std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }) &&
        text.size() <= 5) {
      int n = std::stoi(text);
      if (n > 0 && n < 65536) return n;
    }
  }
  return 22;
}

// Each answer entry is built from named fields instead of copying the record, so a field added to
// saved records doesn't reach the client until it is listed here. The port goes through port_of
// and is therefore always a number.
json list_connections(const Call& c) {
  Access access = access_of(c);
  if (access.refusal) return *access.refusal;
  json out = json::array();
  const json saved = c.s.connections.load_for_api(*access.tenant);
  for (const auto& [id, record] : saved.items()) {
    out.push_back({{"connection_id", id},
                   {"name", ja::member(record, "name")},
                   {"host", ja::member(record, "host")},
                   {"port", port_of(record)},
                   {"username", ja::member(record, "username")},
                   {"provider", ja::member(record, "provider")}});
  }
  return {{"status", "ok"}, {"connections", out}};
}

// The saved record of the call's `connection_id` in the caller's scope; none when it is not there.
std::optional<json> lookup(const Call& c, const Access& access) {
  // A missing id is looked up as the empty string. The access must already have been checked for a
  // refusal, because the tenant is dereferenced here.
  return c.s.connections.record(text_arg(c, "connection_id").value_or(""), *access.tenant);
}

// An absent timeout gives 30; others are pulled into the range instead of refused, so 0 becomes 1
// and 600 becomes 120.
long long exec_seconds(const Call& c) {
  long long wanted = ja::integer(c.args, "timeout").value_or(kDefaultExecSeconds);
  return std::clamp(wanted, kMinExecSeconds, kMaxExecSeconds);
}

json exec_command(const Call& c) {
  Access access = access_of(c);
  if (access.refusal) return *access.refusal;
  std::string id = text_arg(c, "connection_id").value_or("");
  std::optional<json> record = lookup(c, access);
  if (!record) {
    json answer = error_answer(not_found_text(id));
    // Lists the ids this caller may use, so that a client with a wrong id can correct itself
    // without another call.
    answer["available_connections"] = connection_ids(c.s.connections, *access.tenant);
    return answer;
  }
  std::string command = text_arg(c, "command").value_or("");
  remote::SSHCredentials creds = credentials_of(c.s.connections, *record);
  remote::ExecOptions opts;
  opts.time_limit = seconds(exec_seconds(c));
  opts.output_cap = kOutputCap;
  remote::CommandResult r = run_once(c, creds, remote::Command::script(command), opts);
  // Status "ok" means that the call was carried out, not that the command succeeded: a command
  // ending with 3 answers "ok" with exit_code 3 and success false. A failed connection also
  // arrives here, as exit code 1 with its reason in stderr.
  json answer = {{"status", "ok"},
                 {"connection", display_name(id, *record)},
                 {"host", creds.host},
                 {"command", command},
                 {"exit_code", r.exit_code},
                 {"success", r.exit_code == 0},
                 {"stdout", utf8::repaired(r.out)},
                 {"stderr", utf8::repaired(r.err)}};
  if (r.truncated) answer["truncated"] = true;
  return answer;
}

// The error of a failed file command: its standard error, else `fallback`.
json file_failure(const remote::CommandResult& r, const std::string& fallback) {
  // Trimming comes before the emptiness test, so a standard error of just "\n" still yields the
  // fallback text.
  std::string err = str::trim(utf8::repaired(r.err));
  json answer = error_answer(err.empty() ? fallback : err);
  answer["exit_code"] = r.exit_code;
  return answer;
}

json read_file(const Call& c) {
  Access access = access_of(c);
  if (access.refusal) return *access.refusal;
  std::optional<json> record = lookup(c, access);
  if (!record) return error_answer(not_found_text(text_arg(c, "connection_id").value_or("")));
  std::string path = text_arg(c, "path").value_or("");
  remote::ExecOptions opts;
  opts.time_limit = kFileSeconds;
  opts.output_cap = kOutputCap;
  remote::CommandResult r =
      run_once(c, credentials_of(c.s.connections, *record), remote::commands::print_file(path), opts);
  // On failure whatever was read so far is dropped, and the client gets an error instead of
  // partial content. A file cut at the cap is reported through "truncated" below.
  if (r.exit_code != 0) return file_failure(r, "Could not read " + path);
  json answer = {{"status", "ok"}, {"path", path}, {"content", utf8::repaired(r.out)}};
  if (r.truncated) answer["truncated"] = true;
  return answer;
}

// The content goes on the command's standard input, never into its command line.
json write_file(const Call& c) {
  Access access = access_of(c);
  if (access.refusal) return *access.refusal;
  // The match is exact, so "Confirmed" is refused. This and the size check come before the lookup
  // and the session, so an unconfirmed or oversized write never reaches the server.
  if (text_arg(c, "confirm_token").value_or("") != "confirmed") return error_answer(kConfirmWrite);
  std::string content = text_arg(c, "content").value_or("");
  // Counts bytes, not characters, and before the final line feed is added: 8388608 bytes pass,
  // 8388609 are refused.
  if (content.size() > kMaxWriteBytes)
    return error_answer("content is " + std::to_string(content.size()) +
                        " bytes; server.fileWrite writes at most 8 MiB (8388608 bytes).");
  std::optional<json> record = lookup(c, access);
  if (!record) return error_answer(not_found_text(text_arg(c, "connection_id").value_or("")));
  std::string path = text_arg(c, "path").value_or("");
  remote::ExecOptions opts;
  // The line feed is added unconditionally: "a" is sent as "a\n", "a\n" as "a\n\n", and empty
  // content as a single line feed.
  opts.input = content + "\n";
  opts.time_limit = kFileSeconds;
  opts.output_cap = kOutputCap;
  remote::CommandResult r =
      run_once(c, credentials_of(c.s.connections, *record), remote::commands::write_input_to(path), opts);
  if (r.exit_code != 0) return file_failure(r, "Could not write " + path);
  return {{"status", "ok"}, {"path", path}, {"message", "File written successfully."}};
}

// Builds a required string argument; optional or non-string ones, such as timeout, are written out
// in full in the table.
Arg text(const std::string& name, const std::string& description) {
  return Arg{.name = name, .type = ArgType::kString, .required = true, .description = description};
}

}  // namespace

// Ties each tool name to its handler and its argument schema. The names in the schema must match
// those the handlers read through text_arg and ja::integer, because a handler treats a missing
// text as empty and a missing timeout as the default.
std::vector<Tool> server_tools() {
  const Arg connection = text("connection_id", "A saved connection's id (conn_...), from server.listConnections.");
  return {
      Tool{.name = "server.exec",
           .description =
               "Run a shell command on one of the user's saved servers over SSH, as the connection's user (no "
               "sudo), and answer its exit code and both outputs (each cut at 8 MiB). This is the standard channel "
               "for server operations: use it instead of reading the connections file or calling ssh yourself, "
               "and find the id with server.listConnections. Examples: `systemctl status zom-tamblo`, `cat "
               "/etc/tamblo/zom.env`, `tail -n 100 /var/log/tamblo/zom.log`. `timeout` (1-120 s, default 30) "
               "bounds the command; cut off, it answers exit code 124. Run commands only when the user asks for "
               "them.",
           .args = {connection, text("command", "The shell command."),
                    Arg{.name = "timeout",
                        .type = ArgType::kInteger,
                        .default_value = kDefaultExecSeconds,
                        .description = "Seconds the command may run (1-120)."}},
           .destructive = true,
           .run = exec_command},
      Tool{.name = "server.listConnections",
           .description = "The user's saved server connections: id, name, host, port, user name and provider (never "
                          "a secret). Use the id with server.exec, server.fileRead, server.fileWrite and "
                          "server.sqliteQuery.",
           .read_only = true,
           .run = list_connections},
      Tool{.name = "server.fileRead",
           .description = "Read a file on a saved server over SSH, as the connection's user (at most 8 MiB, 15 s).",
           .args = {connection, text("path", "The file's absolute path on the server.")},
           .read_only = true,
           .run = read_file},
      Tool{.name = "server.fileWrite",
           .description =
               "Replace a file on a saved server with `content` and a final line feed, as the connection's user "
               "(no sudo; at most 8 MiB, 15 s). Needs confirm_token 'confirmed'; write only when the user asks "
               "for it.",
           .args = {connection, text("path", "The file's absolute path on the server."),
                    text("content", "The new content."), text("confirm_token", "'confirmed', to confirm the write.")},
           .destructive = true,
           .run = write_file},
  };
}

}  // namespace zom::mcp
