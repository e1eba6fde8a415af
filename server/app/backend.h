// Assembles and runs the backend program: start-up steps, the HTTP application, serving.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/modules.h"
#include "http/app.h"
#include "services/services.h"

namespace zom {

struct Backend {
  std::unique_ptr<Services> services;
  http::App app;
  std::vector<modules::Loaded> modules;  // in router order
};

// Puts /opt/homebrew/bin, /opt/homebrew/sbin and /usr/local/bin in front of PATH when missing.
std::string extend_search_path(const std::string& path);

// Steps from configuration to feature discovery, with the compiled-in modules (or `builtin`);
// `command_line_port` is --port N of the program. Throws StartupError when start-up must stop.
std::unique_ptr<Backend> build_backend(std::optional<int> command_line_port = std::nullopt);
std::unique_ptr<Backend> build_backend(std::vector<FeatureModule> builtin,
                                       std::optional<int> command_line_port = std::nullopt);

// Adds the routes of every module in router order, and what the frame serves between them: the
// MCP answer when no module serves /mcp, the administration console, the API documents.
void add_module_routes(Backend& backend);

// The request body cap from server.max_body_bytes (default http::kDefaultMaxBodyBytes); throws
// StartupError when it is not a positive whole number.
size_t resolve_max_body_bytes(const nlohmann::ordered_json& cfg);

// The folder for uploaded files from server.upload_temp_dir, created when missing (empty: the system's
// temporary folder); throws StartupError when it cannot be made.
std::filesystem::path resolve_upload_dir(const nlohmann::ordered_json& cfg);

struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole program; returns the exit status.
int run_backend(int argc, char** argv);

}  // namespace zom
