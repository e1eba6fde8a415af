// Local (single operator, loopback) or self-host (multi-user server) instance mode.
#pragma once

#include <filesystem>
#include <string>

#include "base/environment.h"

namespace zom::auth::instance_mode {

// "local" or "self-host": the settings file (read once, then kept; write_mode renews what is kept),
// else TESSARYN_MODE, else APP_PUBLIC_URL, both as read at start-up (env.mode, env.public_url).
std::string get_mode(const Environment& env);
bool is_self_host_runtime(const Environment& env);
// "server" in self-host mode, else "local".
std::string get_version_source(const Environment& env);

// The instance settings file: <TESSARYN_SETTINGS_DIR>/tessaryn_settings.json (env.settings_dir; a
// context fills in the backend's folder when the variable is unset); none without a folder.
std::filesystem::path settings_file(const Environment& env);
// Writes {"mode": <mode>} (mode must be "local" or "self-host"); throws when the write fails or there
// is no settings folder.
void write_mode(const Environment& env, const std::string& mode);

// The address the server listens on (start-up sets it); switching to local mode on a non-loopback
// address needs a signed-in administrator.
void set_listen_host(const std::string& host);
bool listens_on_loopback_only();

}  // namespace zom::auth::instance_mode
