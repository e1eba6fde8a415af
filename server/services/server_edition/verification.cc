/*
 * Checks an install in a fixed order: compose file, compose services, their running state and
 * /health through shell steps on the target, then /health and optionally the root page by HTTP
 * from this process. One Run object carries a single outcome through the steps, and their results
 * go both into its transcript and into the job log. The first failed step on the target ends the
 * run with a failure code. A failed public check is recorded but the run still succeeds, except
 * for the page check in strict mode. Codes become user text through one table.
 */
#include "services/server_edition/verification.h"

#include <chrono>
#include <sstream>

#include "base/environment.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/redact.h"
#include "base/strings.h"
#include "services/outbound/http_client.h"
#include "services/remote/commands/server_edition.h"
#include "services/server_edition/settings.h"

namespace zom::server_edition {

namespace cmd = remote::commands;

// Built once, on the first call, and shared from then on, so callers may keep the reference. The
// keys must match the codes set as plain strings further down: a code without a row reaches the
// user as the bare code. Each health contract code needs a row under both its local and its public
// name.
const std::map<std::string, std::string>& failure_messages() {
  static const std::map<std::string, std::string> table = {
      {"preflight_docker_unavailable", "Docker is not running or not reachable on the target (preflight)."},
      {"preflight_os_unsupported", "Target OS is not Linux (preflight)."},
      {"preflight_sudo_denied",
       "sudo refused to run the installer's commands for the SSH user (preflight): the user has no sudo rights, or "
       "sudo needs a password and none was given. Give the user sudo rights, enter its sudo password, or sign in "
       "as root."},
      {"preflight_timed_out", "A preflight command did not finish within its time limit (preflight)."},
      {"preflight_arch_unsupported",
       "CPU architecture is not supported for standard Tessaryn images (need x86_64, aarch64, or arm64)."},
      {"preflight_disk_low", "Insufficient free disk space for the install directory (preflight)."},
      {"preflight_port_in_use", "The chosen frontend TCP port already has a listener on the target (preflight)."},
      {"preflight_install_dir_not_writable",
       "Install directory (or its parent) is not writable by the SSH user (preflight)."},
      {"compose_missing", "install/docker-compose.yml not found on the target."},
      {"compose_config_failed", "docker compose config --services failed (invalid compose or Docker error)."},
      {"compose_no_services", "Compose file defines no services."},
      {"compose_service_not_running", "At least one compose service is not in running state."},
      {"health_local_unreachable", "Could not reach /health on the target localhost."},
      {"health_local_non_200", "Target /health returned a non-success HTTP status."},
      {"health_local_invalid_json", "Target /health response is not valid JSON."},
      {"health_local_unhealthy", "Target /health JSON \"status\" is not \"healthy\"."},
      {"health_local_timeout", "Target /health did not become healthy within the retry window."},
      {"health_local_exception", "Unexpected error while checking target /health."},
      {"health_public_unreachable",
       "This Tessaryn backend could not reach the install host:port (firewall, DNS, or wrong host)."},
      {"health_public_non_200", "Public /health returned a non-success HTTP status."},
      {"health_public_invalid_json", "Public /health response is not valid JSON."},
      {"health_public_unhealthy", "Public /health reports status other than \"healthy\"."},
      {"health_public_error", "Public /health check failed with an error."},
      {"health_local_missing_version",
       "Target /health JSON is missing a non-empty \"version\" field (strict health contract)."},
      {"health_local_db_not_ready", "Target /health reports database not ready (strict health contract)."},
      {"health_local_migrations_pending", "Target /health reports migrations not ready (strict health contract)."},
      {"health_public_ui_failed",
       "Public site root (/) did not return HTTP 200 or body too small (UI reachability check)."},
      {"health_public_missing_version",
       "Public /health JSON is missing a non-empty \"version\" field (strict health contract)."},
      {"health_public_db_not_ready", "Public /health reports database not ready (strict health contract)."},
      {"health_public_migrations_pending", "Public /health reports migrations not ready (strict health contract)."},
      {"update_no_existing_install", "Update aborted: no existing Tessaryn install at the given directory."},
      {"update_compose_missing", "Update aborted: install/docker-compose.yml not found on the server."},
      {"update_compose_invalid", "Update aborted: docker compose config failed (invalid compose file)."},
      {"update_data_layout_unknown",
       "Update aborted: install layout incomplete (missing .env or app/ tree under the install directory)."},
      {"update_services_unknown", "Update aborted: compose defines no services."},
      {"update_backup_failed", "Update aborted: could not create rollback snapshot of server code."},
      {"update_version_mismatch",
       "Update failed: server health version does not match the version from this panel after update."},
      {"update_migration_failed", "Update failed: migrations or database not healthy after update (see /health)."},
      {"update_health_failed", "Update failed: post-update health verification did not pass."},
      {"update_service_restart_failed", "Update failed: install script or compose did not complete successfully."},
      {"update_failed_rollback_succeeded",
       "Update failed, but the server was restored to the previous version from the rollback snapshot."},
      {"update_failed_rollback_failed",
       "Update failed and automatic rollback did not restore a working server — manual recovery may be required."},
  };
  return table;
}

// Comparing iterators from separate calls works because failure_messages() returns the same map
// each time.
std::string failure_message(const std::string& code) {
  auto it = failure_messages().find(code);
  return it == failure_messages().end() ? code : it->second;
}

// The ok flag wins over a code that is still set. A passed run can also carry a hint, left by a
// failed public check, and that must not show up as an error.
std::string VerificationOutcome::user_error_message() const {
  if (ok || !failure_code) return "";
  std::string m = failure_message(*failure_code);
  if (public_hint) m += " (" + *public_hint + ")";
  return m;
}

json VerificationOutcome::transcript_json() const {
  // Starts as an explicit array so that an empty transcript becomes [] and not null.
  json rows = json::array();
  for (const auto& r : transcript)
    rows.push_back({{"check", r.check}, {"ok", r.ok}, {"detail", r.detail}, {"ts", r.ts}});
  return rows;
}

// The last two arguments of each numeric read are the default and the floor. A public timeout of
// "1" therefore becomes 3.0, and an unset one becomes 15. The defaults repeat the member
// initialisers in the header, so change both together.
VerificationSettings VerificationSettings::from(const Environment& env) {
  VerificationSettings v;
  v.compose_running_retries = settings::whole(env, "REMOTE_INSTALL_COMPOSE_RUNNING_RETRIES", 24, 1);
  v.compose_running_delay_sec = settings::whole(env, "REMOTE_INSTALL_COMPOSE_RUNNING_DELAY_SEC", 3, 1);
  v.health_retries = settings::whole(env, "REMOTE_INSTALL_HEALTH_RETRIES", 12, 1);
  v.health_delay_sec = settings::whole(env, "REMOTE_INSTALL_HEALTH_DELAY_SEC", 5, 1);
  v.health_connect_timeout = settings::whole(env, "REMOTE_INSTALL_HEALTH_CONNECT_TIMEOUT", 5, 1);
  v.health_max_time = settings::whole(env, "REMOTE_INSTALL_HEALTH_MAX_TIME", 25, 5);
  v.public_timeout = settings::decimal(env, "REMOTE_INSTALL_PUBLIC_HEALTH_TIMEOUT", 15, 3.0);
  v.health_strict = settings::flag_default_on(env, "REMOTE_INSTALL_HEALTH_STRICT");
  v.check_public_ui = settings::flag(env, "REMOTE_INSTALL_CHECK_PUBLIC_UI");
  v.public_ui_strict = settings::flag(env, "REMOTE_INSTALL_PUBLIC_UI_STRICT");
  v.public_ui_min_bytes = settings::whole(env, "REMOTE_INSTALL_PUBLIC_UI_MIN_BYTES", 64, 32);
  return v;
}

// Checks version, then database, then migrations, and reports just the first fault. With a blank
// version and a null database the answer is health_local_missing_version. The codes carry the
// local name even when the body came from the public address; public_health renames them.
std::optional<std::string> health_contract_fault(const json& body) {
  auto v = body.find("version");
  if (v == body.end() || !v->is_string() || str::trim(v->get<std::string>()).empty()) {
    return "health_local_missing_version";
  }
  auto db = body.find("database");
  if (db == body.end() || db->is_null()) return "health_local_db_not_ready";
  // Only text is examined for the not-ready words, after trimming and lowercasing, so "
  // Not_Initialized " is a fault. A value of another type, such as an object, counts as ready as
  // long as it is not null.
  if (db->is_string()) {
    std::string d = str::lower(str::trim(db->get<std::string>()));
    if (d.empty() || d == "not_initialized" || d == "unknown") return "health_local_db_not_ready";
  }
  // Only a literal false is a fault. A backend that does not report the field, or reports it as
  // something other than a boolean, passes.
  auto m = body.find("migrations_ready");
  if (m != body.end() && m->is_boolean() && !m->get<bool>()) return "health_local_migrations_pending";
  return std::nullopt;
}

namespace {

std::string cut(const std::string& s, size_t n) { return s.size() > n ? s.substr(0, n) : s; }
std::string tail(const std::string& s, size_t n) { return s.size() > n ? s.substr(s.size() - n) : s; }

std::string utc_z() { return local_time::utc_iso_seconds(local_time::now_utc()); }

// "health_local_x" -> "health_public_x"
std::string public_twin(const std::string& local_code) {
  const std::string from = "health_local_";
  // A search limited to position 0 is a prefix test, so the text is never matched further along. A
  // code without the prefix comes back unchanged.
  return local_code.rfind(from, 0) == 0 ? "health_public_" + local_code.substr(from.size()) : local_code;
}

// Serves one verification: the outcome builds up in o_ and is never cleared, so a second go()
// would add to the first one's rows. Target and settings are held by reference and must outlive
// the object.
class Run {
 public:
  Run(const VerifyTarget& t, const VerificationSettings& s) : t_(t), s_(s) {}

  // Each target step relies on the one before it: the service list read in step 2 is what step 3
  // waits for, and the public checks start only after local health has passed.
  VerificationOutcome go() {
    std::string dir = cmd::install_dir_word(t_.install_dir);
    std::string host = str::trim(t_.public_host);
    // These facts are set before the first command so that a stopped run reports them too. Its
    // verified_at is then the start time, while a successful run overwrites it at the end.
    o_.resolved_facts["install_dir"] = t_.install_dir;
    o_.resolved_facts["frontend_port"] = t_.frontend_port;
    o_.resolved_facts["health_url_local"] = "http://127.0.0.1:" + std::to_string(t_.frontend_port) + "/health";
    o_.resolved_facts["verified_at"] = utc_z();

    // 1. compose file
    auto r = exec(cmd::compose_file_exists(dir));
    if (r.exit_code != 0) {
      // The detail is the first of stderr, stdout and a fixed word that is not blank, so a failure
      // row always has some text.
      std::string detail = !str::trim(r.err).empty() ? mask(r.err) : (!str::trim(r.out).empty() ? r.out : "missing");
      return stop("compose_file", cut(detail, 500), "compose_missing");
    }
    // The root directory gets its own spelling; plain joining would give
    // "//install/docker-compose.yml".
    row("compose_file", true, dir == "/" ? "/install/docker-compose.yml" : dir + "/install/docker-compose.yml");

    // 2. compose config
    r = exec(cmd::compose_config_services(dir));
    if (r.exit_code != 0) {
      std::string detail =
          !str::trim(r.err).empty() ? mask(r.err) : (!str::trim(r.out).empty() ? r.out : "config failed");
      return stop("compose_config", cut(detail, 800), "compose_config_failed");
    }
    std::vector<std::string> services;
    // Blank lines are dropped because each entry is taken as a service name in the next step and
    // counted in its success row.
    for (const auto& line : output_lines(r.out)) {
      std::string l = str::trim(line);
      if (!l.empty()) services.push_back(l);
    }
    o_.resolved_facts["compose_services"] = services;
    // A compose file can be accepted and still define nothing. That is caught here, before an
    // empty list reaches the running check.
    if (services.empty()) return stop("compose_services", "empty service list", "compose_no_services");
    std::string list;
    for (const auto& sname : services) list += (list.empty() ? "" : ",") + sname;
    row("compose_config", true, "services=" + list);

    // 3. services running
    r = exec(cmd::compose_services_running(dir, services, s_.compose_running_retries, s_.compose_running_delay_sec));
    // The retry count and delay were handed to the command, so this side makes one call and sees
    // only its final exit code. The time limit of a step has to leave room for all the tries.
    if (r.exit_code != 0) {
      // Here stdout comes first, unlike in the two compose steps above, and stderr is the
      // fallback.
      std::string detail =
          !str::trim(r.out).empty() ? r.out : (!str::trim(r.err).empty() ? mask(r.err) : "service check failed");
      detail = cut(detail, 1500);
      // Fetching the logs is a best effort: its exit code is not looked at, and the run ends with
      // compose_service_not_running whatever comes back.
      auto logs = exec(cmd::compose_service_logs(dir, "backend", 120));
      std::string text = logs.out;
      if (!str::trim(logs.err).empty()) text += (text.empty() ? "" : "\n") + logs.err;
      text = cut(text, 4000);
      o_.resolved_facts["backend_logs_tail"] = text;
      if (!str::trim(text).empty()) {
        detail += "\n--- backend logs (tail) ---\n" + text;
        // Counts only lines with text, so blank ones do not use up the 40 places in the job log.
        int n = 0;
        for (const auto& line : output_lines(text)) {
          std::string l = str::trim(line);
          if (l.empty()) continue;
          if (++n > 40) break;
          append("[verify:backend_log] " + cut(l, 500));
        }
      }
      // The row keeps 2000 characters in all. With a full 1500 of service output and the 29 of the
      // separator, 471 are left for logs; the longer text stays in backend_logs_tail.
      return stop("compose_services_running", cut(detail, 2000), "compose_service_not_running");
    }
    row("compose_services_running", true, "all " + std::to_string(services.size()) + " service(s) running");

    // 4. local health
    if (auto stopped = local_health()) return *stopped;
    std::string port = std::to_string(t_.frontend_port);
    // Set only once local health has passed, so a run stopped earlier offers no address to open.
    o_.resolved_facts["health_url_public"] = "http://" + host + ":" + port + "/health";
    o_.resolved_facts["open_url"] = "http://" + host + ":" + port + "/";

    // 5. public health
    public_health(host, port);

    // 6. public UI
    if (s_.check_public_ui && o_.public_ok) {
      // An empty result means the page passed, hence the negation for the fact.
      auto ui = public_ui(host, port);
      o_.resolved_facts["public_ui_ok"] = !ui.has_value();
      if (ui) {
        row("public_ui", false, cut(*ui, 800));
        // Without strict mode the failed row stays in the transcript and the run goes on to
        // success. In strict mode the run fails by hand and not through stop(), which would clear
        // local_ok and public_ok although both health checks passed.
        if (s_.public_ui_strict) {
          o_.ok = false;
          o_.local_ok = true;
          o_.failure_code = "health_public_ui_failed";
          o_.public_hint = *ui;
          o_.resolved_facts["verification_stopped_at"] = "public_ui";
          return o_;
        }
      } else {
        row("public_ui", true, cut("http://" + host + ":" + port + "/", 120));
      }
    }

    // 7. success
    o_.resolved_facts["install_verified_local"] = true;
    o_.resolved_facts["install_verified_public"] = o_.public_ok;
    o_.resolved_facts["verified_at"] = utc_z();
    // Local health decides the result. If a firewall blocks the port, the outcome has ok true,
    // public_ok false and a hint such as "timeout", and the install still counts as verified.
    o_.ok = true;
    o_.local_ok = true;
    o_.failure_code.reset();
    if (o_.public_ok) o_.public_hint.reset();
    return o_;
  }

 private:
  remote::CommandResult exec(const remote::Command& c) { return t_.on.run(c); }

  // Redacts first and cuts second, so the redactor sees the whole text and not a value chopped at
  // the limit.
  std::string mask(const std::string& s) { return cut(redact::mask_sensitive_str(s), 500); }

  void append(const std::string& line) { t_.on.append(line); }

  // Writes a result twice, to the transcript and to the job log, with the same 2000-character
  // limit. The trim removes the space left at the end when the detail is empty.
  void row(const std::string& check, bool ok, const std::string& detail) {
    o_.transcript.push_back({check, ok, cut(detail, 2000), utc_z()});
    append(str::trim("[verify:" + check + "] " + (ok ? "OK" : "FAIL") + " " + cut(detail, 2000)));
  }

  // Ends the run from a target step. The check name becomes verification_stopped_at, so it tells
  // which step failed even where several checks share a code. The caller must return the result at
  // once, or later steps would go on changing the outcome.
  VerificationOutcome stop(const std::string& check, const std::string& detail, const std::string& code) {
    row(check, false, detail);
    o_.ok = o_.local_ok = o_.public_ok = false;
    o_.failure_code = code;
    o_.resolved_facts["verification_stopped_at"] = check;
    return o_;
  }

  // Returns nothing when the run may go on, else the finished outcome for go() to hand back. The
  // retries belong to the remote command, so a non-zero exit means that the whole series of
  // attempts failed, or that the command could not be run.
  std::optional<VerificationOutcome> local_health() {
    auto r = exec(cmd::local_health(t_.frontend_port, s_.health_retries, s_.health_delay_sec, s_.health_connect_timeout,
                                    s_.health_max_time, t_.work_dir));
    if (r.exit_code != 0) {
      std::string text = !r.out.empty() ? r.out : r.err;
      // An SSH failure carries no attempt reports at all.
      if (r.out.find("health_attempt") == std::string::npos && r.err.find("health_attempt") == std::string::npos &&
          !r.err.empty() && r.out.empty()) {
        o_.resolved_facts["health_local_snippet"] = str::trim(cut(mask(r.err), 1200));
        return stop("health_local", mask(r.err), "health_local_exception");
      }
      // The cause is read from the last 1500 characters, where the latest attempts are reported.
      // The test for http=000 must come before the one for http=, which would match it too.
      std::string t = tail(text, 1500);
      std::string code;
      if (t.find("http=000") != std::string::npos || t.find("Could not connect") != std::string::npos ||
          t.find("Connection refused") != std::string::npos) {
        code = "health_local_unreachable";
      } else if (t.find("http=") != std::string::npos) {
        auto ls = output_lines(t);
        bool recent_200 = false;
        // Looks at the last three lines. The size test keeps the unsigned subtraction from
        // wrapping: five lines start at index 2, two lines at 0. A recent 200 means the server
        // answered but the command still did not accept it, so the code is a timeout and not a bad
        // status.
        for (size_t i = ls.size() > 3 ? ls.size() - 3 : 0; i < ls.size(); ++i) {
          if (ls[i].find("http=200") != std::string::npos) recent_200 = true;
        }
        code = recent_200 ? "health_local_timeout" : "health_local_non_200";
      } else {
        code = "health_local_timeout";
      }
      o_.resolved_facts["health_local_snippet"] = str::trim(cut(text, 1200));
      return stop("health_local", cut(t, 1200), code);
    }
    // The body follows the marker line; the reports of failed attempts come before it.
    std::string out = r.out;
    auto at = out.find(cmd::kHealthBodyMarker);
    std::string body = at == std::string::npos ? out : out.substr(at + std::string(cmd::kHealthBodyMarker).size());
    // The line feed goes before the cut, so it does not take one of the 1200 characters.
    if (!body.empty() && body[0] == '\n') body.erase(0, 1);
    body = str::trim(cut(body, 1200));
    // Three cases follow: an object, whose status is judged; a discarded value, meaning the text
    // is not JSON; and valid JSON of another kind, such as an array.
    json parsed = json_reader::parse_or_discarded<json>(body);
    if (parsed.is_object()) {
      auto st = parsed.find("status");
      // A status that is not text is written out as JSON, so true is reported as "status=true".
      // Such a value can never equal "healthy", and a missing status gives an empty one.
      std::string status =
          st != parsed.end() && st->is_string() ? st->get<std::string>() : (st == parsed.end() ? "" : st->dump());
      if (status != "healthy") return stop("health_local", "status=" + status, "health_local_unhealthy");
      if (s_.health_strict) {
        // The fault serves as both detail and failure code. The check has its own name, so
        // verification_stopped_at separates a contract fault from an unhealthy status.
        if (auto fault = health_contract_fault(parsed)) return stop("health_local_contract", *fault, *fault);
      }
      // Copies a field with its JSON type unchanged, and adds no fact at all when the backend did
      // not send it.
      auto fact = [&](const char* key, const char* name) {
        auto it = parsed.find(key);
        if (it != parsed.end()) o_.resolved_facts[name] = *it;
      };
      fact("version", "backend_health_version");
      fact("database", "backend_health_db");
      fact("build_id", "backend_health_build_id");
      fact("migrations_ready", "backend_migrations_ready");
      fact("migration_mode", "backend_migration_mode");
    } else if (parsed.is_discarded()) {
      if (str::lower(body).find("healthy") == std::string::npos) {
        return stop("health_local", "invalid JSON and no healthy marker", "health_local_invalid_json");
      }
    } else if (body.find("\"status\"") == std::string::npos) {
      return stop("health_local", "could not confirm JSON shape", "health_local_invalid_json");
    }
    row("health_local", true, cut(body, 400));
    return std::nullopt;
  }

  // Never ends the run. The result is public_ok, a row and, on failure, a hint; the specific code
  // appears only in the row and is not put in failure_code.
  void public_health(const std::string& host, const std::string& port) {
    std::string url = "http://" + host + ":" + port + "/health";
    outbound::HttpRequest req;
    req.url = url;
    // Converted to milliseconds so that fractions survive: 3.5 seconds become 3500.
    req.timeout = std::chrono::milliseconds(static_cast<long long>(s_.public_timeout * 1000));
    req.max_answer_bytes = 64 * 1024;
    auto res = outbound::send(req);
    std::string code, hint;
    if (!res.ok()) {
      if (res.failure == outbound::Failure::Timeout) {
        code = "health_public_unreachable", hint = "timeout";
      } else if (res.failure == outbound::Failure::Refused || res.failure == outbound::Failure::Other) {
        code = "health_public_unreachable",
        hint = cut(res.error.empty() ? outbound::failure_name(res.failure) : res.error, 200);
      } else {
        code = "health_public_error",
        hint = cut(res.error.empty() ? outbound::failure_name(res.failure) : res.error, 200);
      }
    } else if (res.status != 200) {
      code = "health_public_non_200", hint = "HTTP " + std::to_string(res.status);
    } else {
      json body = json_reader::parse_or_discarded<json>(res.body);
      if (body.is_discarded()) {
        code = "health_public_invalid_json", hint = "body not JSON";
      } else {
        // A body that is valid JSON but no object gets an empty status, and so is reported as
        // unhealthy with an empty hint.
        auto st = body.is_object() ? body.find("status") : body.end();
        std::string status = body.is_object() && st != body.end() && st->is_string() ? st->get<std::string>() : "";
        if (!body.is_object() || status != "healthy") {
          code = "health_public_unhealthy", hint = cut(status, 100);
        } else if (s_.health_strict) {
          // The comma joins both assignments into the one statement under the if. As two
          // statements without braces, the hint would be set even without a fault. A null database
          // ends up here as health_public_db_not_ready.
          if (auto fault = health_contract_fault(body)) code = public_twin(*fault), hint = "public /health contract";
        }
      }
    }
    // An empty code is the sign of success, so each failing branch above must set one.
    o_.public_ok = code.empty();
    if (o_.public_ok) {
      row("health_public", true, url);
    } else {
      o_.public_hint = hint;
      row("health_public", false, cut(code + ":" + hint, 800));
    }
  }

  // Nothing when the page passed, else the detail.
  std::optional<std::string> public_ui(const std::string& host, const std::string& port) {
    // Redirects are allowed here, so a root that forwards to another page is judged by the page it
    // ends at.
    outbound::HttpRequest req;
    req.url = "http://" + host + ":" + port + "/";
    req.headers = {{"Accept", "text/html,*/*"}};
    req.timeout = std::chrono::milliseconds(static_cast<long long>(s_.public_timeout * 1000));
    req.max_redirects = outbound::kMaxRedirects;
    auto res = outbound::send(req);
    // The caller tests whether a value is present, not what it says, so an empty error text still
    // counts as a failure.
    if (!res.ok()) return res.failure == outbound::Failure::Timeout ? std::string("timeout") : cut(res.error, 200);
    if (res.status != 200) return "HTTP " + std::to_string(res.status);
    // Compares bytes, not characters. A 20-byte page under the default minimum gives "body too
    // short (20 < 64)".
    if (static_cast<int>(res.body.size()) < s_.public_ui_min_bytes) {
      return "body too short (" + std::to_string(res.body.size()) + " < " + std::to_string(s_.public_ui_min_bytes) +
             ")";
    }
    return std::nullopt;
  }

  const VerifyTarget& t_;
  const VerificationSettings& s_;
  VerificationOutcome o_;
};

}  // namespace

// An exception from any step is reported as health_local_exception, whichever step raised it. The
// outcome is then a new one with a single row: the facts and rows gathered so far go with the Run
// object, though lines already written to the job log remain.
VerificationOutcome run_install_verification(const VerifyTarget& target, const VerificationSettings& settings) {
  try {
    return Run(target, settings).go();
  } catch (const std::exception& e) {
    VerificationOutcome o;
    o.failure_code = "health_local_exception";
    o.transcript.push_back({"health_local", false, cut(redact::mask_sensitive_str(e.what()), 500), utc_z()});
    return o;
  }
}

}  // namespace zom::server_edition
