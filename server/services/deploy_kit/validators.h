// Local checks of deploy values, run before any SSH connection: the values that end up in generated
// files (systemd units, Caddy/Nginx sites, zom.env, config.yaml) and in remote commands must come
// from their character sets, and the folders a deploy wipes and refills must be safe to touch.
//
// Every function answers nothing when the value is fine, else the refusal text, which names the
// field (the option's name) and never repeats a secret value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "services/deploy_kit/deploy_options.h"

namespace zom::deploy_kit {

// THE path-safety check for server folders that a deploy or a rollback empties, replaces or
// extracts into (application roots, web roots). Shared by the deploy engines and the project
// rollback route; do not write another.
//
// A safe path is absolute, has at least two components, has no "." or ".." component, is written
// with [A-Za-z0-9._@+~-] and "/" only, is not a shared parent folder (/var/www, /var/lib, /var/log,
// /var/backups, /var/cache, /var/tmp, /var/spool, /var/mail, /opt/projects, /srv/git, /usr/local, and
// every single-component folder such as /opt or /srv), and lies under none of /etc, /usr, /boot,
// /proc, /sys, /dev, /bin, /sbin, /lib, /lib32, /lib64, /run, /root. Repeated and trailing "/" are allowed
// ("/opt//shop/" is "/opt/shop"). The answer is "{field} <what is wrong>: {path}".
std::optional<std::string> check_remote_path_safety(const std::string& path, std::string_view field = "path");

// One item of preserve_paths ("storage/", "*.db", "config/local.yaml"): relative, without "." or ".."
// components, and `<zom_dir>/<item>` (a "*" or "?" taken as a letter) passes check_remote_path_safety
// and lies inside `zom_dir`. The answer is "preserve_paths <what is wrong>: <item>".
std::optional<std::string> check_preserve_path(const std::string& item, const std::string& zom_dir);

// True when `a` and `b` are the same folder or one lies inside the other, by whole components
// (both normalised: repeated and trailing "/" removed). "/opt/shop" overlaps "/opt/shop/web" but
// not "/opt/shopping".
bool paths_overlap(const std::string& a, const std::string& b);
// True when `inner` is `outer` or lies inside it, by whole components.
bool path_within(const std::string& inner, const std::string& outer);

// Values written into generated files.
// App slug (last component of the root): [A-Za-z0-9_][A-Za-z0-9._-]{0,63}.
std::optional<std::string> check_slug(const std::string& slug, std::string_view field = "remote_app_root");
// Systemd service name without ".service": [A-Za-z0-9_][A-Za-z0-9_.@-]{0,99}.
std::optional<std::string> check_service_name(const std::string& name, std::string_view field = "service_name");
// System user: ^[a-z_][a-z0-9_-]{0,31}$.
std::optional<std::string> check_service_user(const std::string& user, std::string_view field = "service_user");
// App namespace: not blank, at most 200 characters, no control character, no % " or backslash
// (it is written into systemd Environment= lines, YAML and the env file).
std::optional<std::string> check_namespace(const std::string& value, std::string_view field = "namespace");
// Timezone name: components of [A-Za-z0-9_+-] joined by "/" ("Europe/Berlin", "Etc/GMT+3", "UTC").
std::optional<std::string> check_timezone(const std::string& value, std::string_view field = "zom_timezone");
// Host name for a site (domain or alias): a host of [A-Za-z0-9.-] (or "*." then such a host), an
// optional ":port"; no scheme ("https://shop.test" is refused). Blank is allowed (no domain).
std::optional<std::string> check_domain(const std::string& value, std::string_view field = "domain");
// Route (route_prefix, custom routes), trimmed: blank is allowed; else "/" then [A-Za-z0-9._~/-],
// optionally ending in one "*", without a ".." component.
std::optional<std::string> check_route(const std::string& value, std::string_view field = "route_prefix");
// Content-Security-Policy source, trimmed: blank is allowed (skipped); no blank, control character,
// ; , ' " { } \ or $ (each would end the directive or the header value).
std::optional<std::string> check_csp_source(const std::string& value, std::string_view field);
// Environment variable name, trimmed: blank is allowed (skipped); else [A-Za-z_][A-Za-z0-9_]*,
// refused as "Invalid environment variable name: {name}".
std::optional<std::string> check_env_name(const std::string& name);
// Any text written into a generated file or the env file: no control character (tab included).
// The answer names the field, never the value.
std::optional<std::string> check_no_control_chars(const std::string& value, std::string_view field);

// The custom routes and the four extra CSP source lists of the options, each value checked.
std::optional<std::string> check_site_lists(const DeployOptions& o);

// Every local check of the options, in the order of their fields; the first refusal wins. Run it
// before any SSH connection: a refusal means nothing was touched on the target. Beyond the checks
// above:
// - remote_app_root and web_root pass check_remote_path_safety;
// - the web root equal to the root gives "Web root must differ from the backend root to avoid
//   wiping server/zom."; a web root above the root, inside {zom_dir}, or overlapping {persist} or
//   {logs} is refused; so is a root that overlaps {persist} or {logs};
// - zom_port lies in 1-65535;
// - env names (check_env_name) and env values (no control characters, named by key);
// - set_auth_secret and public_api_key hold no control characters.
// The remote checks (packaged unit names, owners of {persist} and {logs}) need the target and are
// not made here.
std::optional<std::string> validate_deploy_options(const DeployOptions& options);

}  // namespace zom::deploy_kit
