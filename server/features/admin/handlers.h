// The handlers of the /admin routes, by family; routes.cc holds the one route table and the bodies.
#pragma once

#include <nlohmann/json.hpp>

#include <exception>
#include <filesystem>

#include "base/log.h"
#include "http/http_error.h"
#include "http/request.h"
#include "http/response.h"
#include "services/services.h"

namespace zom::admin {

using http::HttpError;
using http::Request;
using http::Response;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// The log of the /admin routes.
inline auto& logger() { return log::named<"zom.admin">(); }

// Users (users.cc).
Response list_users(Services& s, Request& req);
Response create_user(Services& s, Request& req);
Response update_user(Services& s, Request& req);
Response delete_user(Services& s, Request& req);
Response repair_metadata(Services& s, Request& req);
Response performance_report(Services& s, Request& req);
Response make_current_admin(Services& s, Request& req);

// Projects and servers (registry.cc).
Response list_projects(Services& s, Request& req);
Response get_project(Services& s, Request& req);
Response create_project(Services& s, Request& req);
Response update_project(Services& s, Request& req);
Response delete_project(Services& s, Request& req);
Response list_servers(Services& s, Request& req);
Response get_server(Services& s, Request& req);
Response create_server(Services& s, Request& req);
Response update_server(Services& s, Request& req);
Response delete_server(Services& s, Request& req);

// Environment drift and the namespace reset (drift.cc).
Response env_drift(Services& s, Request& req);
Response reset_namespace(Services& s, Request& req);

// Reports and the audit export (reports.cc).
// `loaded`: when the module's routes were made, on the context's monotonic clock (the uptime counts from it).
Response metrics_summary(Services& s, Request& req, Clock::Monotonic::time_point loaded);
Response metrics_snapshot(Services& s, Request& req);
Response list_report(Services& s, Request& req);
Response audit_export(Services& s, Request& req);

// Logs `e` masked under `prefix` and throws HttpError 500 "<prefix>internal error (details in the
// server log)": a database or library text never reaches the caller.
[[noreturn]] void internal_failure(const char* prefix, const std::exception& e);

}  // namespace zom::admin
