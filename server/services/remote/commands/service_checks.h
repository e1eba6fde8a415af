// Commands that watch deployed apps without changing anything: the bulk status of framework units,
// their health probe, and the sections of a diagnostics bundle. Unit names, paths and domains enter
// as quoted words, ports and counts as numbers.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "services/remote/command.h"

namespace zom::remote::commands {

// ---- Service status -------------------------------------------------------------------------------

// For unit i of `units`, in order, sections opened by marker lines: ===SVC{i}=== (is-active),
// ===ENABLED{i}=== (is-enabled), ===SHOW{i}=== (ActiveEnterTimestamp, MainPID, MemoryCurrent),
// ===ENV{i}=== (the Environment property's value), ===PORTS{i}=== (the `ss -ltnp` lines of the main
// process, when it has one), ===UNIT{i}=== (/etc/systemd/system/<unit>.service), ===LOGS{i}=== (the
// last 5 journal lines, short ISO); then ===DONE===. Errors silenced; run it as root.
Command service_status_bulk(const std::vector<std::string>& units);

// For each (i, port): ===H{i}=== and "OK" when http://127.0.0.1:<port>/health answers within 3 s,
// else "FAIL"; then ===HDONE===.
Command health_probe(const std::vector<std::pair<size_t, int>>& probes);

// ---- Diagnostics sections -------------------------------------------------------------------------

// hostname=, kernel= (uname -a), uptime=, os= (PRETTY_NAME of /etc/os-release)
Command host_overview();
// The first 40 lines of `df -hPT`, "--- memory ---", `free -h`.
Command disk_memory();
// is-active, is-enabled, the properties read by the summary, and the first 80 lines of
// `systemctl status` (full lines, no pager).
Command unit_status(const std::string& unit);
// The last `lines` journal lines of the unit, short ISO.
Command unit_journal(const std::string& unit, int lines);
// systemctl cat <unit>
Command unit_text(const std::string& unit);
// The first 80 lines of the /health answer on 127.0.0.1:<port> (errors shown); exits as curl did.
Command local_health(int port);
// The listener lines of the port (`ss -ltnp`, else `netstat -ltnp`); exits 1 when there are none.
Command port_listener(int port);
// caddy= and nginx= (is-active), `caddy validate` and `nginx -t` (80 lines each), and the first 80
// lines naming the domain under /etc/caddy and the Nginx site folders.
Command reverse_proxy(const std::string& domain);
// For each folder: "=== <path> ===", then `ls -ld` and the last df line, or "missing"; then at most
// 40 database files within two levels below it as "<file> <size> bytes".
Command app_paths(const std::vector<std::string>& paths);

}  // namespace zom::remote::commands
