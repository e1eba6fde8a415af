// Server operations of the deploy router outside a deploy job: the SSH test, the app-port check, the
// command terminal (on this machine or on a server), the disk report of a server, the detection of a
// deployed framework app and the bootstrap of a fresh server.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "http/router.h"
#include "services/services.h"

namespace zom::deploy {

using json = nlohmann::ordered_json;

// Route groups, each added where the deploy route table places it:
void add_server_check_routes(http::Router& r, Services& s);  // POST /test-ssh, /check-zom-port
void add_command_routes(http::Router& r, Services& s);       // POST /run-command, /server-info
void add_server_setup_routes(http::Router& r, Services& s);  // POST /detect-remote, /bootstrap

// ---- The command terminal -------------------------------------------------------------------------

// Contexts: "local-shell" and "local-app" run on this machine; "remote-app" and "remote-custom" as the
// SSH user; "remote-root" under sudo.
bool is_command_context(const std::string& context);
bool is_local_context(const std::string& context);

// A here-document opener or a line break: the terminal runs one line at a time.
bool is_multiline_command(const std::string& command);
// The multi-line patterns and the destructive ones (rm -rf / after ; or &&, piping into a shell,
// writing to a disk device, mkfs, dd onto a device, the fork bomb).
bool is_dangerous_command(const std::string& command);

// A dev server started through npm/npx/yarn/pnpm without a port gets a free one from 5173: the
// project's own script line with its port replaced when it names one, else "<command> -- --port N".
// Anything else comes back unchanged. `folder` is where package.json is read.
std::string inject_free_port(const std::string& command, const std::optional<std::filesystem::path>& folder);

// The first port from `start` to `end` on which nothing accepts a loopback connection within 50 ms.
std::optional<int> find_free_port(int start = 3000, int end = 9999);

// Runs the command with /bin/sh -c in `folder` through `launcher` (its own process group, no backend
// secrets in its environment) for at most `limit`: {exit_code, stdout, stderr}, or, when it is still running at the
// limit, exit_code 0 with the output so far, the background note, `background` true and `pid`. Texts
// are redacted. A folder that does not exist gives exit_code 1 and "Working directory does not exist: …".
json run_local_command(const ProcessLauncher& launcher, const std::string& command, const std::filesystem::path& folder,
                       std::chrono::milliseconds limit);

// ---- Reading a server -----------------------------------------------------------------------------

// The systemd unit's facts, keys present only when found: remote_zom_dir (WorkingDirectory),
// service_user (User), namespace and route_prefix (ZOM_APP_NAMESPACE / ZOM_APP_ROUTE_PREFIX of the
// Environment lines), zom_port (--port N of ExecStart), remote_app_root (the working folder without
// its final /server/zom). Later lines win.
json parse_systemd_service(const std::string& text);

// The disk report's answer without `status`: {disks, total, entries, path}.
json parse_disk_report(const std::string& output, const std::string& path);

// ---- Bootstrap ------------------------------------------------------------------------------------

// The site's file name: the last segment of the web root (else the domain), every character outside
// [A-Za-z0-9_-] as "-", "zom-site" when nothing is left.
std::string bootstrap_site_slug(const std::string& web_root, const std::string& domain);
// The placeholder Nginx site: port 80, the domain, the web root, index.html, SPA fallback.
std::string bootstrap_site_text(const std::string& domain, const std::string& web_root);

}  // namespace zom::deploy
