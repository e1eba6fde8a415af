// The frontend of a framework app, built on this machine: `npm ci` and `npm run build` in the project
// folder with the build variables, then `dist` packed for upload.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "services/deploy_kit/deploy_options.h"
#include "services/deploy_kit/step_log.h"

#include "services/host.h"

namespace zom::deploy {

// The API address the frontend talks to: the trimmed domain with "<scheme>://" in front unless it
// starts with "http" (any case), without trailing "/"; "http://localhost:8000" for no domain. The
// scheme is the one of the site the deploy writes (deploy_kit::planned_site_scheme): "http" for an
// HTTP-only site.
std::string frontend_api_url(const std::string& domain, const std::string& scheme = "https");

// VITE_API_URL, VITE_ZOM_API_URL (frontend_api_url with the site's `scheme`), VITE_ZOM_ROUTE_PREFIX and, only when
// `public_api_key` is given (trimmed, not empty), VITE_ZOM_PUBLIC_API_KEY. The configuration's auth.api_keys never
// reach the bundle.
std::map<std::string, std::string> frontend_build_variables(const deploy_kit::DeployOptions& options,
                                                            const std::string& route_prefix,
                                                            const std::string& scheme = "https");

// Builds `dist` in the project (force: clear and rebuild). Nothing on success, else the failure text
// (logged). npm, found on the PATH of `launcher`'s children and started by it, runs with the
// environment they start from plus `variables`, minus the backend's secrets.
std::optional<std::string> build_frontend(const ProcessLauncher& launcher, const std::filesystem::path& project,
                                          bool force, const std::map<std::string, std::string>& variables,
                                          deploy_kit::StepLog& log, std::chrono::milliseconds limit);

}  // namespace zom::deploy
