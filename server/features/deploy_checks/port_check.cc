/*
 * Decides whether an app port can be used on a remote server, and picks another when it cannot.
 * check_zom_port_remote runs the listener listing and the unit-file listing over one session, then
 * hands their text to small parsers that need no connection. The listeners alone decide whether
 * the port is busy; the unit files and the listener line then tell a redeploy of the same app from
 * a conflict. The checks run in that order, and the first that fits gives the answer.
 */
#include "features/deploy_checks/port_check.h"

#include <cctype>
#include <regex>

#include "base/strings.h"
#include "http/error_bodies.h"
#include "services/deploy_kit/app_files.h"
#include "services/remote/commands/server_ops.h"

namespace zom::deploy {

namespace {

constexpr size_t kListenerSummaryChars = 600;
constexpr const char* kDefaultService = "zom-app";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  // Carriage returns go first, so a line that ended in CRLF compares equal to the plain markers
  // and patterns used by the parsers.
  for (auto& line : str::split(str::replace_all(text, "\r", ""), '\n')) out.push_back(std::move(line));
  return out;
}

bool is_listen_line(const std::string& trimmed) {
  // Only the first 24 characters count, which is where the state column stands. A process name
  // containing "LISTEN" further along the line does not make it a listener.
  return trimmed.substr(0, std::min<size_t>(24, trimmed.size())).find("LISTEN") != std::string::npos;
}

// Turns "Zom_My-App" into "zommyapp". The casts to unsigned char are needed because the cctype
// functions are undefined for negative values, which bytes outside ASCII can have.
std::string normalised_name(const std::string& name) {
  std::string out;
  for (char c : name) {
    if (c == '-' || c == '_' || std::isspace(static_cast<unsigned char>(c))) continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

// Builds the one success shape for every outcome. port_changed is derived from the two ports, so a
// caller that wants "keep this port" passes the same number twice.
json answer(int requested, int suggested, bool in_use, bool redeploy, const std::optional<std::string>& line,
            const json& detail, const std::vector<std::string>& conflicting, const json& evidence,
            const std::string& message) {
  json units = json::array();
  for (const auto& u : conflicting) units.push_back(u);
  return json{{"status", "ok"},
              {"requested_port", requested},
              {"suggested_port", suggested},
              {"port_changed", suggested != requested},
              {"in_use", in_use},
              {"same_service_redeploy", redeploy},
              {"listener_summary", line ? json(*line) : json(nullptr)},
              {"conflict_detail", detail},
              {"conflicting_units", units},
              {"process_evidence", evidence},
              {"message", message}};
}

constexpr remote::ExecOptions kSudo{.sudo = true};

}  // namespace

std::set<int> listener_ports(const std::string& ss_output) {
  // Takes digits between a colon and white space: "LISTEN 0 511 [::]:8020 [::]:*" gives 8020,
  // while the peer's ":*" has no digits. IPv4 and IPv6 listeners on one port collapse into one set
  // entry.
  static const std::regex port_re(R"(:(\d+)\s)");
  std::set<int> ports;
  for (const auto& raw : lines_of(ss_output)) {
    std::string line = str::trim(raw);
    if (!is_listen_line(line)) continue;
    line += "\n";  // a port at the end of the line is followed by white space too
    for (std::sregex_iterator it(line.begin(), line.end(), port_re), end; it != end; ++it) {
      std::string digits = (*it)[1].str();
      // Longer digit runs are dropped before std::stoi, which would throw on a value too large for
      // int. Five digits always fit, and the range test then rejects values such as 99999.
      if (digits.size() > 5) continue;
      int port = std::stoi(digits);
      if (port >= 1 && port <= 65535) ports.insert(port);
    }
  }
  return ports;
}

std::optional<std::string> listener_line(const std::string& ss_output, int port) {
  // The colon in front and the terminator behind make the match exact: 8020 is found neither in
  // ":18020" nor in ":80201".
  std::regex port_re(":" + std::to_string(port) + R"((\s|\]|$))");
  for (const auto& raw : lines_of(ss_output)) {
    std::string line = str::trim(raw);
    if (!is_listen_line(line) || !std::regex_search(line, port_re)) continue;
    return line.substr(0, kListenerSummaryChars);
  }
  return std::nullopt;
}

std::vector<std::pair<std::string, int>> unit_ports(const std::string& marked_files) {
  static const std::regex port_flag(R"(--port\s+(\d+))");
  static const std::regex env_forms[] = {std::regex(R"(Environment=PORT=(\d+))"),
                                         std::regex(R"(Environment="PORT=(\d+))"),
                                         std::regex(R"(Environment='PORT=(\d+))")};
  std::vector<std::pair<std::string, int>> out;
  // Closes the file collected so far. It runs when the next marker appears, and without a name it
  // does nothing, which covers text before the first marker and files that are not services.
  auto finish = [&](const std::optional<std::string>& name, const std::string& text) {
    if (!name) return;
    std::smatch m;
    std::optional<std::string> digits;
    if (std::regex_search(text, m, port_flag)) {
      digits = m[1].str();
    } else {
      for (const auto& form : env_forms) {
        if (std::regex_search(text, m, form)) {
          digits = m[1].str();
          break;
        }
      }
    }
    // A unit whose port has more than five digits is left out, which keeps std::stoi within range.
    if (digits && digits->size() <= 5) out.emplace_back(*name, std::stoi(*digits));
  };
  std::optional<std::string> name;
  std::string text;
  for (const auto& raw : lines_of(marked_files)) {
    std::string line = str::trim(raw);
    if (str::starts_with(line, "===FILE:") && str::ends_with(line, "===") && line.size() >= 11) {
      finish(name, text);
      // Cuts the 8 characters of "===FILE:" and the 3 of the closing "===".
      // "===FILE:zom-shop.service===" gives "zom-shop.service", and dropping the 8-character
      // suffix gives the unit name "zom-shop".
      std::string file = line.substr(8, line.size() - 11);
      name = str::ends_with(file, ".service") ? std::optional(file.substr(0, file.size() - 8)) : std::nullopt;
      text.clear();
      continue;
    }
    text += raw + "\n";
  }
  // The last file has no marker after it, so it has to be closed here or its port would be lost.
  finish(name, text);
  return out;
}

bool same_service(const std::string& unit, const std::string& service) {
  // Separators carry no meaning here: "zom-shop-2" and "zom_shop2" count as the same service.
  return str::iequals(unit, service) || normalised_name(unit) == normalised_name(service);
}

bool looks_like_app_server(const std::string& line) {
  std::string l = str::lower(line);
  for (auto program : deploy_kit::kAppServerPrograms)
    if (l.find(program) != std::string::npos) return true;
  // The runtime's name alone is not enough; the line must also show the loopback address. Node.js
  // is recognised by the quoted process name in the users column that ss prints.
  if (l.find(deploy_kit::kAppServerRuntime) != std::string::npos && l.find("127.0.0.1") != std::string::npos)
    return true;
  return l.find("users:") != std::string::npos && l.find("(\"node\"") != std::string::npos;
}

std::optional<int> next_free_port(int requested, const std::set<int>& taken) {
  int start = requested + 1;
  std::vector<int> order;
  // Past the top of the range the search covers all of it from 8000. Otherwise it wraps: for 8998
  // it tries 8999, then 8000 to 8998. The requested port comes last in that order, so it is
  // returned only if `taken` lacks it.
  if (start > kZomPortMax) {
    for (int p = kZomPortMin; p <= kZomPortMax; ++p) order.push_back(p);
  } else {
    for (int p = start; p <= kZomPortMax; ++p) order.push_back(p);
    for (int p = kZomPortMin; p < start; ++p) order.push_back(p);
  }
  for (int p : order)
    if (!taken.count(p)) return p;
  return std::nullopt;
}

json process_evidence_of(long long pid, const std::string& output) {
  // Text before the first marker is the process name, after "---CMD---" the command, after
  // "---CWD---" the folder. Several lines within one part stay joined by line breaks.
  std::string parts[3];
  int current = 0;
  for (const auto& raw : lines_of(output)) {
    std::string line = str::trim(raw);
    if (line == "---CMD---") {
      current = 1;
      continue;
    }
    if (line == "---CWD---") {
      current = 2;
      continue;
    }
    parts[current] = str::trim(parts[current] + "\n" + raw);
  }
  auto text = [](const std::string& s) { return s.empty() ? json(nullptr) : json(s); };
  return json{{"pid", pid}, {"process_name", text(parts[0])}, {"command", text(parts[1])}, {"cwd", text(parts[2])}};
}

json check_zom_port_remote(const remote::Executor& executor, const remote::SSHCredentials& creds, int port,
                           const std::string& service_name) {
  if (port < kZomPortMin || port > kZomPortMax)
    return http::status_error_body("ZOM port must be between 8000 and 8999.");
  std::string service = str::trim(service_name).empty() ? kDefaultService : str::trim(service_name);
  try {
    std::optional<remote::Session> ssh;
    // The inner try gives connection failures their "SSH failed: " prefix; exceptions from later
    // steps reach the outer catch and are answered without it.
    try {
      ssh.emplace(executor.open(creds));
    } catch (const std::exception& e) {
      return http::status_error_body(std::string("SSH failed: ") + e.what());
    }
    remote::CommandResult listeners = ssh->run(remote::commands::tcp_listeners());
    if (listeners.exit_code != 0) return http::status_error_body("SSH failed: " + listeners.err);
    std::set<int> taken = listener_ports(listeners.out);
    std::optional<std::string> line = listener_line(listeners.out, port);

    std::vector<std::pair<std::string, int>> units;
    remote::CommandResult files = ssh->run(remote::commands::unit_files_with_markers(), kSudo);
    // A failed listing is tolerated. `units` then stays empty, so neither a redeploy nor a
    // conflicting unit can be recognised by name, and the listener line decides.
    if (files.exit_code == 0) units = unit_ports(files.out);

    const std::string p = std::to_string(port);
    // A unit configured for this port but not running does not block it, because only actual
    // listeners count.
    if (!taken.count(port)) {
      return answer(port, port, false, false, std::nullopt, nullptr, {}, nullptr,
                    "Port " + p + " is available on the server (nothing listening on TCP).");
    }
    for (const auto& [unit, unit_port] : units) {
      if (!same_service(unit, service)) continue;
      // If the app's own unit is configured for 8030 and 8020 was asked for and is busy, this does
      // not match and the holder of 8020 is looked for below.
      if (unit_port == port) {
        return answer(port, port, true, true, line,
                      "systemd unit " + service + ".service is configured for this port (existing deployment).", {},
                      nullptr,
                      "Port " + p + " is in use by this project\u2019s service (" + service +
                          ".service) \u2014 expected when redeploying the same app. No port change needed.");
      }
      break;  // the first unit that is this app's decides
    }
    std::vector<std::string> conflicting, described;
    for (const auto& [unit, unit_port] : units) {
      if (unit_port != port || same_service(unit, service)) continue;
      conflicting.push_back(unit);
      described.push_back("systemd unit " + unit + ".service (configured port " + p + ")");
    }
    // With no foreign unit to blame, a listener that looks like an app server is taken to be this
    // app: the port is kept and reported as a redeploy.
    if (conflicting.empty() && line && looks_like_app_server(*line)) {
      json evidence = nullptr;
      static const std::regex pid_re(R"(pid=(\d+))");
      std::smatch m;
      // Nine digits at most keeps the pid within range. Without a readable pid the evidence stays
      // null and no further command is run.
      if (std::regex_search(*line, m, pid_re) && m[1].length() <= 9) {
        long long pid = std::stoll(m[1].str());
        remote::CommandResult details = ssh->run(remote::commands::process_details(pid), kSudo);
        std::string out = str::replace_all(details.out, "\r", "");
        // When the details command fails or prints nothing, the pid is still reported, with the
        // other parts null.
        evidence = details.exit_code == 0 && !str::trim(out).empty()
                       ? process_evidence_of(pid, out)
                       : json{{"pid", pid}, {"process_name", nullptr}, {"command", nullptr}, {"cwd", nullptr}};
      }
      return answer(port, port, true, true, line, "app server (no other systemd unit on this port for a different app)",
                    {}, evidence,
                    "Port " + p +
                        " is in use by a local app server process. No other deploy unit is registered for this port. "
                        "If this is your app (already running), keep " +
                        p + " \u2014 no change needed.");
    }
    // Names the holder by the best knowledge at hand: units first, then the raw listener line,
    // then a general phrase.
    std::string holder = !described.empty() ? str::join(described, "; ")
                         : line             ? "TCP listener: " + *line
                                            : "another process (see server ss output)";
    std::optional<int> free = next_free_port(port, taken);
    if (!free) return http::status_error_body("No free TCP port found in 8000\u20138999 on the server.");
    return answer(port, *free, true, false, line, holder, conflicting, nullptr,
                  "Port " + p + " is already in use (" + holder +
                      "). The next available port in range 8000\u20138999 is " + std::to_string(*free) +
                      ". It has been selected \u2014 you can deploy with this port.");
  } catch (const std::exception& e) {
    return http::status_error_body(e.what());
  }
}

}  // namespace zom::deploy
