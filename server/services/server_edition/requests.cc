/*
 * Checks requests to install, re-verify, upgrade or roll back an edition on a remote host, probes
 * a target's health, and turns an install request into shell exports. Schemas built from one
 * shared field list come first: field checks look at single values, object checks compare fields,
 * and both return a message on refusal or nullopt to pass. The checks shown here leave the JSON as
 * it was, so the functions that later read the same request trim and default the values again.
 * Rules for the install folder and the probe address sit in separate functions that throw a 400
 * error instead.
 */
#include "services/server_edition/requests.h"

#include <cctype>
#include <chrono>
#include <cstdio>

#include "base/encoding.h"
#include "base/json_access.h"
#include "base/json_reader.h"
#include "base/log.h"
#include "base/strings.h"
#include "http/http_error.h"
#include "services/deploy_kit/validators.h"
#include "services/outbound/http_client.h"
#include "services/outbound/secret_rule.h"
#include "services/remote/command.h"

namespace zom::server_edition {

namespace ja = json_access;
using http::Field;
using Check = std::function<std::optional<std::string>(json&)>;

namespace {

// Compares single bytes against the ASCII ranges, so the answer doesn't depend on the locale and
// any byte of a UTF-8 letter such as "é" fails. The characters in extra are taken literally: the
// '-' in "._-@" is a hyphen, not a range. Empty text passes, so callers that need a value must
// test for that themselves.
bool in_charset(const std::string& s, const std::string& extra) {
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              extra.find(c) != std::string::npos;
    if (!ok) return false;
  }
  return true;
}

// A text of the given characters once trimmed (blank passes: the default applies).
Check chars_of(std::string field, std::string extra, std::string what) {
  // Captured by value because the returned check outlives this call's parameters. Trimming comes
  // first, so " db1 " passes while "db 1" is refused for its inner space. A value that isn't text,
  // such as null, is passed over.
  return [field, extra, what](json& v) -> std::optional<std::string> {
    if (!v.is_string()) return std::nullopt;
    std::string t = str::trim(v.get_ref<const std::string&>());
    if (!in_charset(t, extra)) return field + " must contain only " + what;
    return std::nullopt;
  };
}

// Tests the raw text without trimming, so a trailing newline is refused here, whereas chars_of
// would trim it off and accept it.
Check no_controls(std::string field) {
  return [field](json& v) -> std::optional<std::string> {
    if (v.is_string() && log::has_control_characters(v.get_ref<const std::string&>())) {
      return field + " must not contain control characters";
    }
    return std::nullopt;
  };
}

// The check reads the text without an is_string test, and get_ref throws on any other type. It
// therefore needs a string value, so making this field nullable would call for a guard first. The
// colon and brackets let IPv6 addresses through, such as "[2001:db8::1]".
Field host_field() {
  return http::str_field("host").required().max_len(253).check([](json& v) -> std::optional<std::string> {
    std::string t = str::trim(v.get_ref<const std::string&>());
    if (t.empty()) return "host must not be blank";
    if (!in_charset(t, ".-:[]")) return "host must contain only letters, digits, '.', '-', ':', '[' and ']'";
    return std::nullopt;
  });
}

Field username_field() {
  return http::str_field("username")
      .required()
      .max_len(64)
      .check(chars_of("username", "._-@", "letters, digits, '.', '_', '-' and '@'"));
}

Field secret(const char* name) { return http::str_field(name).nullable().max_len(http::kMaxFreeTextChars); }

Field port_field(const char* name, json fallback) {
  return http::int_field(name).min(1).max(65535).nullable().def(std::move(fallback));
}

// The fields shared by the install, re-verify, upgrade and rollback requests. frontend_port must
// stay last, because start_request_schema replaces the final entry to give it another default; a
// field added after it would be overwritten there. Its default here is null, so a caller can tell
// that no port was given. For install_dir only the length is limited at this stage; the path rules
// are in validate_install_dir.
std::vector<Field> connection_fields() {
  return {host_field(),
          http::int_field("port").min(1).max(65535).def(22),
          username_field(),
          secret("password"),
          secret("private_key"),
          secret("sudo_password"),
          http::str_field("install_dir").nullable().max_len(4096).def("/opt/tessaryn"),
          port_field("frontend_port", json())};
}

// Rules that span several fields: the admin email and password come together or not at all, and
// PostgreSQL needs a password and a host. The email is trimmed but the password is not, since
// blanks may be part of it; bootstrap_requested reads the pair the same way.
std::optional<std::string> bootstrap_pair(json& v) {
  std::string email = str::trim(ja::written_text(v, "bootstrap_admin_email"));
  std::string password = ja::written_text(v, "bootstrap_admin_password");
  if (!email.empty() && password.empty())
    return "bootstrap_admin_password is required when bootstrap_admin_email is set";
  if (!password.empty() && email.empty())
    return "bootstrap_admin_email is required when bootstrap_admin_password is set";
  if (!email.empty() && email.find('@') == std::string::npos)
    return "bootstrap_admin_email must be a valid email address";
  // Case and outer blanks are ignored, so " PostgreSQL " counts as "postgresql", and a blank value
  // means SQLite. database_choice normalizes the value the same way and must stay in step, or a
  // request could be checked as one backend and installed as another.
  std::string db = str::lower(str::trim(ja::written_text(v, "db_type")));
  if (db.empty()) db = "sqlite";
  if (db == "postgresql") {
    if (!ja::trimmed_written_text(v, "db_password")) return "db_password is required when db_type is postgresql";
    if (!ja::trimmed_written_text(v, "db_host")) return "db_host is required when db_type is postgresql";
  } else if (db != "sqlite") {
    return "db_type must be 'sqlite' or 'postgresql', got '" + db + "'";
  }
  return std::nullopt;
}

// Control characters and quotes refused (the installer writes the value quoted into its settings).
Check no_controls_or_quotes(std::string field) {
  // The inner check is built once and stored in the closure. It runs first, so text with both a
  // control character and a quote gets the control character message.
  return [field, controls = no_controls(field)](json& v) -> std::optional<std::string> {
    if (auto problem = controls(v)) return problem;
    if (v.is_string() && v.get_ref<const std::string&>().find_first_of("'\"`") != std::string::npos)
      return field + " must not contain quotes";
    return std::nullopt;
  };
}

// The address people open the installed edition at: http(s)://host[:port], nothing after it.
std::optional<std::string> public_url_problem(json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string u = str::trim(v.get_ref<const std::string&>());
  if (u.empty()) return std::nullopt;
  const char* what = "public_url must be an address like https://tessaryn.example.com or http://203.0.113.10:8080";
  std::string rest;
  if (u.rfind("http://", 0) == 0) rest = u.substr(7);
  else if (u.rfind("https://", 0) == 0) rest = u.substr(8);
  else return std::string(what);
  while (!rest.empty() && rest.back() == '/') rest.pop_back();
  if (rest.empty() || !in_charset(rest, ".-:[]")) return std::string(what);
  return std::nullopt;
}

// http://, or https:// for any host; plain http only to a loopback host (the target fetches it).
std::optional<std::string> script_url_problem(json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string u = str::trim(v.get_ref<const std::string&>());
  if (u.empty()) return std::nullopt;
  // Comes before the scheme tests because the https branch accepts the address without looking at
  // the rest of it.
  if (log::has_control_characters(u)) return "install_script_url must not contain control characters";
  if (u.rfind("https://", 0) == 0) return std::nullopt;
  if (u.rfind("http://", 0) == 0 && outbound::may_carry_secret(u)) return std::nullopt;
  return "install_script_url must be an https address (http only to a loopback host)";
}

// The source archive a downloaded install script fetches: https only (the script refuses anything
// else), and never an address with a user or password in it.
std::optional<std::string> source_url_problem(json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string u = str::trim(v.get_ref<const std::string&>());
  if (u.empty()) return std::nullopt;
  if (log::has_control_characters(u) || u.find(' ') != std::string::npos)
    return "source_url must not contain spaces or control characters";
  if (u.rfind("https://", 0) != 0 || u.size() == 8)
    return "source_url must be an https address of the source archive (e.g. "
           "https://example.com/tessaryn-source.tar.gz)";
  std::string authority = u.substr(8, u.find_first_of("/?#", 8) - 8);
  if (authority.empty()) return "source_url must name a host after https://";
  if (authority.find('@') != std::string::npos) return "source_url must not carry a user name or password";
  return std::nullopt;
}

std::optional<std::string> sha256_problem(json& v) {
  if (!v.is_string()) return std::nullopt;
  std::string d = str::trim(v.get_ref<const std::string&>());
  if (d.empty()) return std::nullopt;
  bool hex = d.size() == 64;
  // The cast is needed because isxdigit is undefined for negative values other than EOF, which a
  // plain char can hold for non-ASCII bytes. Digits of either case are accepted.
  for (char c : d) hex = hex && std::isxdigit(static_cast<unsigned char>(c));
  if (!hex) return "source_sha256 must be the SHA-256 of the source archive: 64 hexadecimal digits";
  return std::nullopt;
}

// The source address and its digest come together, and only for a downloaded install script (the
// uploaded install carries the source archive itself).
std::optional<std::string> source_pair(json& v) {
  // Blank text counts as absent for all three fields, matching the field checks, which let blank
  // text pass.
  bool url = !!ja::trimmed_written_text(v, "source_url");
  bool digest = !!ja::trimmed_written_text(v, "source_sha256");
  if (url && !digest) return "source_sha256 is required when source_url is set";
  if (digest && !url) return "source_url is required when source_sha256 is set";
  if (url && !ja::trimmed_written_text(v, "install_script_url"))
    return "source_url and source_sha256 apply only with install_script_url (without it the source is uploaded)";
  return std::nullopt;
}

}  // namespace

// Built once, on the first call, and shared from then on; C++ makes that initialization safe
// across threads. The schema is assembled by hand rather than with make_schema because the two
// object checks must be added before it becomes a SchemaPtr.
const http::SchemaPtr& start_request_schema() {
  static const http::SchemaPtr schema = [] {
    std::vector<Field> f = connection_fields();
    // Replaces the shared frontend_port, whose default is null, with one that defaults to 8080.
    // This must happen before the first push_back, while that field is still the last one.
    f.back() = port_field("frontend_port", 8080);
    f.push_back(http::str_field("install_script_url").nullable().max_len(2048).check(script_url_problem));
    f.push_back(http::str_field("source_url").nullable().max_len(2048).check(source_url_problem));
    f.push_back(http::str_field("source_sha256").nullable().max_len(128).check(sha256_problem));
    f.push_back(http::str_field("bootstrap_admin_email")
                    .nullable()
                    .max_len(http::kMaxNameChars)
                    .check(no_controls_or_quotes("bootstrap_admin_email")));
    // Has no character check: install_export_text sends the password as base64, so quotes and
    // other special characters in it never appear raw in the shell text.
    f.push_back(http::str_field("bootstrap_admin_password").nullable().min_len(6).max_len(72));
    f.push_back(http::str_field("bootstrap_admin_username")
                    .nullable()
                    .max_len(64)
                    .check(chars_of("bootstrap_admin_username", "._-@", "letters, digits, '.', '_', '-' and '@'")));
    f.push_back(http::str_field("public_url").nullable().max_len(2048).check(public_url_problem));
    f.push_back(http::bool_field("open_ufw_for_frontend_port").def(false));
    f.push_back(http::bool_field("open_hetzner_cloud_firewall").def(false));
    f.push_back(http::bool_field("force_reinstall").def(false));
    f.push_back(http::str_field("db_type").nullable().max_len(32).def("sqlite"));
    f.push_back(http::str_field("db_host")
                    .nullable()
                    .max_len(253)
                    .def("localhost")
                    .check(chars_of("db_host", ".-:[]", "letters, digits, '.', '-', ':', '[' and ']'")));
    f.push_back(http::int_field("db_port").min(1).max(65535).def(5432));
    f.push_back(http::str_field("db_name")
                    .nullable()
                    .max_len(63)
                    .def("tessaryn")
                    .check(chars_of("db_name", "._-", "letters, digits, '.', '_' and '-'")));
    f.push_back(http::str_field("db_user")
                    .nullable()
                    .max_len(63)
                    .def("tessaryn")
                    .check(chars_of("db_user", "._-@", "letters, digits, '.', '_', '-' and '@'")));
    f.push_back(secret("db_password"));
    auto s = std::make_shared<http::Schema>("RemoteInstallStartRequest", std::move(f));
    s->object_checks.push_back(bootstrap_pair);
    s->object_checks.push_back(source_pair);
    return http::SchemaPtr(s);
  }();
  return schema;
}

std::vector<Field> target_request_fields() { return connection_fields(); }

const http::SchemaPtr& reverify_request_schema() {
  static const http::SchemaPtr schema = http::make_schema("RemoteInstallReverifyRequest", connection_fields());
  return schema;
}

const http::SchemaPtr& upgrade_request_schema() {
  static const http::SchemaPtr schema = [] {
    std::vector<Field> f = connection_fields();
    f.push_back(http::str_field("connection_id").nullable().max_len(http::kMaxNameChars));
    return http::make_schema("RemoteInstallUpgradeRequest", std::move(f));
  }();
  return schema;
}

const http::SchemaPtr& rollback_request_schema() {
  static const http::SchemaPtr schema = [] {
    std::vector<Field> f = connection_fields();
    f.push_back(http::str_field("connection_id").nullable().max_len(http::kMaxNameChars));
    f.push_back(http::str_field("filename").required().max_len(255).example("tessaryn-code-20261216T064707Z.tar.gz"));
    return http::make_schema("RemoteInstallRollbackRequest", std::move(f));
  }();
  return schema;
}

// Limits only presence and length. The address itself is taken apart by normalize_probe_base_url,
// which also accepts one without a scheme.
const http::SchemaPtr& probe_request_schema() {
  static const http::SchemaPtr schema =
      http::make_schema("ProbeTargetHealthRequest",
                        {http::str_field("base_url").required().max_len(2048).example("http://203.0.113.10:8080")});
  return schema;
}

// Returns the cleaned path or throws a 400 error. A value that is blank or not text becomes the
// default folder. The error messages that quote a path show the trimmed input, not the cleaned
// form, so users recognize what they typed.
std::string validate_install_dir(const json& value) {
  std::string d = value.is_string() ? str::trim(value.get<std::string>()) : "";
  if (d.empty()) d = "/opt/tessaryn";
  std::string given = d;
  if (d[0] != '/') throw http::HttpError(400, "install_dir must be an absolute path (e.g. /opt/tessaryn)");
  // Matches two dots anywhere, so a name such as "/opt/a..b" is refused along with real parent
  // steps.
  if (d.find("..") != std::string::npos) throw http::HttpError(400, "install_dir cannot contain '..'");
  std::string clean;
  // Collapses runs of slashes, and the loop after it drops trailing ones: "//opt///tessaryn/"
  // becomes "/opt/tessaryn". A lone "/" is kept, so the path is never emptied.
  for (char c : d) {
    if (c == '/' && !clean.empty() && clean.back() == '/') continue;
    clean += c;
  }
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (!in_charset(clean, "._@+~/-")) {
    throw http::HttpError(400, "install_dir must use letters, digits and ._@+~- only (got: '" + given + "')");
  }
  // Must be given the cleaned path, so that a spelling such as "//etc/" is judged as "/etc". A
  // result that tests true means the path is refused.
  if (deploy_kit::check_remote_path_safety(clean, "install_dir")) {
    throw http::HttpError(400, "install_dir must not be '/' or a system folder (got: '" + given + "')");
  }
  return clean;
}

std::string normalize_probe_base_url(const std::string& base_url) {
  std::string u = str::trim(base_url);
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (u.empty()) throw http::HttpError(400, "base_url is required");
  if (u.find("://") == std::string::npos) u = "http://" + u;
  std::string scheme = str::lower(u.substr(0, u.find("://")));
  if (scheme != "http" && scheme != "https") throw http::HttpError(400, "base_url must use http or https");
  std::string rest = u.substr(u.find("://") + 3);
  std::string authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string::npos) throw http::HttpError(400, "Userinfo is not allowed in base_url");
  std::string host = authority;
  // The host is isolated only to test that there is one; the returned text keeps the whole
  // authority, port included. A bracketed IPv6 host must be cut at ']' because it contains colons
  // itself: "[::1]:8080" gives "[::1]". Without a closing bracket the length is 0, so the host is
  // empty and refused below.
  if (!host.empty() && host[0] == '[') {
    host = host.substr(0, host.find(']') == std::string::npos ? 0 : host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  if (host.empty() || host == "[]" || log::has_control_characters(authority) ||
      authority.find(' ') != std::string::npos) {
    throw http::HttpError(400, "Invalid base_url host");
  }
  return scheme + "://" + authority;
}

// Reports the failures it detects in the answer rather than by throwing. The same five keys are
// present on each return, and ok stays false until the body has proved to be a JSON object. base
// should come from normalize_probe_base_url, since "/health" is simply appended.
json probe_target_health(const std::string& base, double timeout_seconds) {
  json answer = {{"ok", false}, {"error", nullptr}, {"version", nullptr}, {"build_id", nullptr}, {"status", nullptr}};
  outbound::HttpRequest req;
  req.url = base + "/health";
  // Multiplied before the cast so that fractions of a second survive: 2.5 becomes 2500 ms.
  // Anything below a millisecond is cut off.
  req.timeout = std::chrono::milliseconds(static_cast<long long>(timeout_seconds * 1000));
  req.max_answer_bytes = 256 * 1024;
  auto res = outbound::send(req);
  if (!res.ok()) {
    std::string e = res.failure == outbound::Failure::Timeout
                        ? "timeout"
                        : (res.error.empty() ? outbound::failure_name(res.failure) : res.error);
    answer["error"] = e.size() > 300 ? e.substr(0, 300) : e;
    return answer;
  }
  // Only 200 counts as healthy, so another success code such as 204 is reported as an error too.
  if (res.status != 200) {
    answer["error"] = "HTTP " + std::to_string(res.status);
    return answer;
  }
  json body = json_reader::parse_or_discarded<json>(res.body);
  if (body.is_discarded()) {
    answer["error"] = "response is not JSON";
    return answer;
  }
  if (!body.is_object()) {
    answer["error"] = "invalid health body";
    return answer;
  }
  answer["ok"] = true;
  std::string version = str::trim(ja::written_text(body, "version"));
  if (!version.empty()) answer["version"] = version;
  // A build_id that isn't text is kept in its JSON form, so the number 42 becomes the string "42".
  // Callers therefore see a string or null. A blank string leaves it null.
  if (auto b = body.find("build_id"); b != body.end() && !b->is_null()) {
    if (b->is_string()) {
      std::string t = str::trim(b->get<std::string>());
      if (!t.empty()) answer["build_id"] = t;
    } else {
      answer["build_id"] = b->dump();
    }
  }
  if (auto st = body.find("status"); st != body.end() && st->is_string()) answer["status"] = *st;
  return answer;
}

// Encodes each byte, letters and digits included, so no list of reserved characters is needed:
// "a@" becomes "%61%40". The loop variable is unsigned because a negative char would be widened to
// a large number and print more than two digits. The buffer holds '%', two digits and the closing
// zero.
std::string percent_encode_all(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    char buf[4];
    std::snprintf(buf, sizeof buf, "%%%02X", c);
    out += buf;
  }
  return out;
}

std::string postgres_uri(const std::string& user, const std::string& password, const std::string& host, int port,
                         const std::string& name) {
  return "postgresql://" + percent_encode_all(user) + ":" + percent_encode_all(password) + "@" + str::trim(host) + ":" +
         std::to_string(port) + "/" + str::trim(name);
}

namespace {

std::string export_line(const std::string& key, const std::string& value) {
  return "export " + key + "=" + remote::shell_quote(value) + "; ";
}

}  // namespace

// Anything other than PostgreSQL selects SQLite and leaves uri unset. Unknown backend names raise
// no error here; bootstrap_pair refuses them when the request is checked.
DatabaseChoice database_choice(const json& r) {
  DatabaseChoice d;
  if (str::lower(str::trim(ja::written_text(r, "db_type"))) != "postgresql") {
    d.log_line = "Database backend: SQLite (default)";
    return d;
  }
  d.postgresql = true;
  std::string host = ja::trimmed_written_text(r, "db_host").value_or("localhost");
  int port = static_cast<int>(ja::integer(r, "db_port").value_or(5432));
  std::string name = ja::trimmed_written_text(r, "db_name").value_or("tessaryn");
  std::string user = ja::trimmed_written_text(r, "db_user").value_or("tessaryn");
  // The password goes in untrimmed, although bootstrap_pair trims it when testing that one was
  // given. The uri therefore holds a secret, while log_line is put together without the password;
  // keep it that way when changing its text.
  d.uri = postgres_uri(user, ja::written_text(r, "db_password"), host, port, name);
  d.log_line = "Database backend: PostgreSQL — " + user + "@" + host + ":" + std::to_string(port) + "/" + name;
  return d;
}

// Needs both values, so a request that skipped the schema with only one of them simply creates no
// bootstrap exports.
bool bootstrap_requested(const json& r) {
  return !str::trim(ja::written_text(r, "bootstrap_admin_email")).empty() &&
         !ja::written_text(r, "bootstrap_admin_password").empty();
}

std::string public_url_of(const json& r) {
  std::string u = str::trim(ja::written_text(r, "public_url"));
  while (!u.empty() && u.back() == '/') u.pop_back();
  if (!u.empty()) return u;
  std::string host = str::trim(ja::written_text(r, "host"));
  if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
  int port = static_cast<int>(ja::integer(r, "frontend_port").value_or(8080));
  // Port 80 is the default for http and is left out.
  return "http://" + host + (port == 80 ? "" : ":" + std::to_string(port));
}

// Builds one line of shell statements, each ending in "; ", so a command can follow directly in
// the same shell. Values go through shell_quote, but the keys are written as they are and must be
// valid variable names. The database variables are set only for PostgreSQL. The text can contain
// the database password and the admin password, and base64 is an encoding that anyone can reverse,
// so treat the whole text as secret.
std::string install_export_text(const json& r) {
  std::string out = export_line("TESSARYN_PUBLIC_URL", public_url_of(r));
  DatabaseChoice db = database_choice(r);
  if (db.postgresql) out += export_line("ZOM_DB_TYPE", "postgresql") + export_line("ZOM_DB_URI", db.uri);
  if (bootstrap_requested(r)) {
    out += export_line("TESSARYN_BOOTSTRAP_ADMIN_EMAIL", str::trim(ja::written_text(r, "bootstrap_admin_email")));
    out += export_line("TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64",
                       auth::base64_encode(ja::written_text(r, "bootstrap_admin_password")));
    std::string name = str::trim(ja::written_text(r, "bootstrap_admin_username"));
    if (!name.empty()) out += export_line("TESSARYN_BOOTSTRAP_ADMIN_USERNAME", name);
  }
  return out;
}

}  // namespace zom::server_edition
