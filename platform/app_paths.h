// Per-user folder rules shared by the desktop shell and the backend (XDG on Linux).
#pragma once

#include <filesystem>
#include <string>

namespace zom::app_paths {

// The application identifier that names the per-user folders.
inline constexpr const char* kAppIdentifier = "com.olvanor.tessaryn";

// Expands a leading "~" to $HOME.
std::string expand_user(const std::string& path);

// ${XDG_DATA_HOME:-~/.local/share}/com.olvanor.tessaryn
std::filesystem::path user_data_dir();

// ${XDG_CONFIG_HOME:-~/.config}/com.olvanor.tessaryn
std::filesystem::path user_config_dir();

// Trimmed value of an environment variable; empty when unset or blank.
std::string env_trimmed(const char* name);

}  // namespace zom::app_paths
