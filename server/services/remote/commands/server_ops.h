// Commands of the server operations outside a deploy job: the app-port check, the disk report, the
// detection of a deployed framework app and the bootstrap of a fresh server. Every request value
// enters as one quoted word or a number.
#pragma once

#include <string>

#include "services/remote/command.h"

namespace zom::remote::commands {

// ---- App-port check -------------------------------------------------------------------------------

// The TCP listeners without a header line, with their processes when the login user may see them;
// always exits 0: ss -ltnpH 2>/dev/null || ss -ltnH 2>/dev/null || true
Command tcp_listeners();

// In /etc/systemd/system, for each zom-*.service and then each node-*.service (the shell's name order),
// a line "===FILE:<name>===" followed by the file; exits 0.
Command unit_files_with_markers();

// The process behind a pid: its command name, "---CMD---", its command line (NULs as blanks),
// "---CWD---", its working folder; errors silenced.
Command process_details(long long pid);

// ---- Disk report ----------------------------------------------------------------------------------

inline constexpr const char* kTotalMarker = "===TOTAL===";
inline constexpr const char* kDuMarker = "===DU===";

// df's listing with types (else without), "===TOTAL===", the last line of `df -hPT path`,
// "===DU===", then the size and name of each entry directly inside `path`, largest first, at most
// `max_entries` lines (nothing when the folder cannot be entered).
Command disk_report(const std::string& path, long long max_entries);

// ---- Detection of a deployed framework app --------------------------------------------------------

// ls -1 /etc/systemd/system/zom-*.service 2>/dev/null (one full path a line, under a terminal too)
Command list_framework_unit_paths();
// cat '<path>'
Command read_file(const std::string& path);
// The Nginx site of an app slug: sites-enabled, else sites-available; errors silenced.
Command read_nginx_site(const std::string& slug);

// ---- Bootstrap of a fresh server ------------------------------------------------------------------

// A login shell that reads /etc/os-release and prints "$ID_LIKE $ID".
Command os_family();
// mkdir -p '<web_root>'
Command make_folder(const std::string& path);
// Writes "<web_root>/index.html" holding the line "Deployed" when there is none yet.
Command placeholder_page(const std::string& web_root);
// systemctl is-active caddy
Command caddy_is_active();
// The base packages: apt-get (Debian family) or yum (others).
Command package_index_update();           // apt-get update
Command install_base_packages(bool apt);  // ... install -y python3 python3-venv python3-pip curl tar unzip
Command install_certbot(bool apt);        // ... install -y certbot
// apt-get install -y nginx || yum install -y nginx
Command install_nginx();
// systemctl enable --now nginx
Command enable_nginx();
// nginx -t && systemctl reload nginx
Command test_and_reload_nginx();
// certbot --nginx -d '<domain>' -m '<email>' --agree-tos --non-interactive
Command certbot_nginx(const std::string& domain, const std::string& email);
// certbot certonly --webroot -w '<web_root>' -d '<domain>' -m '<email>' --agree-tos --non-interactive
Command certbot_webroot(const std::string& web_root, const std::string& domain, const std::string& email);

}  // namespace zom::remote::commands
