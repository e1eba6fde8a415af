// The read-only probes of a server reconcile: one command each on the run's session, run as root
// (through sudo unless the login is root). The install directory, the host and the port enter as
// quoted words or numbers; every probe that must answer prints a marker, so a probe that never ran
// (a lost connection, a refused sudo) is told apart from a negative answer.
#pragma once

#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// "OK" when the install directory exists, else "NO".
Command reconcile_install_dir(const std::string& install_dir);
// "OK" when <install dir>/install/docker-compose.yml exists, else "NO".
Command reconcile_compose_file(const std::string& install_dir);
// The TCP listeners: ss -ltn 2>/dev/null || ss -ltnp 2>/dev/null (fails when neither form works).
Command reconcile_listening_ports();
// The compose status table of every container (all states), errors merged into the output.
Command reconcile_compose_ps(const std::string& install_dir);
// Container names and statuses (name, a tab, status), at most 40 lines; errors dropped.
Command reconcile_containers();
// The running service units that name docker or containerd, at most 8 lines; errors dropped.
Command reconcile_host_units();
// GET http://127.0.0.1:<port>/health (4 s to connect, 12 s in all) into a private mktemp -d folder
// removed afterwards: a 200 with a body prints the body and exits 0, anything else prints
// "HTTP=<code>" ("000" when curl failed) and exits 1.
Command reconcile_local_health(int port);
// Site files (*.conf, *.caddy) that hold the host, at most 5 per folder of /etc/caddy,
// /etc/caddy/conf.d, /etc/nginx/sites-enabled and /etc/nginx/conf.d that exists; then at most 5 under
// /etc/caddy and /etc/nginx that hold the port number; one path a line; exits 0.
Command reconcile_proxy_configs(const std::string& host, int port);

}  // namespace zom::remote::commands
