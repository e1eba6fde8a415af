// Local (single operator, loopback) or self-host (multi-user server) instance mode.
#pragma once

#include <filesystem>
#include <string>

namespace zom::auth::instance_mode {

// "local" or "self-host", decided afresh on every call: settings file, TESSARYN_MODE, APP_PUBLIC_URL.
std::string get_mode();
bool is_self_host_runtime();
// "server" in self-host mode, else "local".
std::string get_version_source();

// The instance settings file: $TESSARYN_SETTINGS_DIR/tessaryn_settings.json, else beside the backend.
std::filesystem::path settings_file();
// Writes {"mode": <mode>} (mode must be "local" or "self-host"); throws when the write fails.
void write_mode(const std::string& mode);

// The address the server listens on (start-up sets it); switching to local mode on a non-loopback
// address needs a signed-in administrator.
void set_listen_host(const std::string& host);
bool listens_on_loopback_only();

}  // namespace zom::auth::instance_mode
