// Assembles and runs the backend program: start-up steps, the HTTP application, serving.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/api/app.h"
#include "plugins/registry.h"

namespace zom {

struct Backend {
  nlohmann::ordered_json config;
  http::App app;
  std::vector<plugins::Discovered> modules;
  std::string mcp_error;
};

// Puts /opt/homebrew/bin, /opt/homebrew/sbin and /usr/local/bin in front of PATH when missing.
std::string extend_search_path(const std::string& path);

// Steps from configuration to feature discovery. Throws StartupError when start-up must stop.
std::unique_ptr<Backend> build_backend();

// Adds every router of the route table to the application (core routers, feature routers).
void include_routers(Backend& backend);

// Port from --port, TESSARYN_BACKEND_PORT, server.port, 8000; throws StartupError when not a whole number.
int resolve_port(int argc, char** argv, const nlohmann::ordered_json& cfg);

struct StartupError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The whole program; returns the exit status.
int run_backend(int argc, char** argv);

}  // namespace zom
