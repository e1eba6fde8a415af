// The option record every deploy engine takes (framework and Node.js engines, the project rollback).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zom::deploy_kit {

struct DeployOptions {
  std::string project_folder;  // local project folder (tilde expanded)
  // The MCP address written into the project folder's agent configuration files: this backend's
  // (agent_config::local_mcp_url of its own port).
  std::string mcp_url;
  std::string remote_app_root;  // application root on the server
  std::string web_root;         // folder on the server that serves the frontend
  std::string service_name;     // systemd service name
  std::string domain;           // public domain of the app
  std::string route_prefix;     // route prefix of the app's workspace API
  std::string namespace_name;   // app namespace (written as ZOM_APP_NAMESPACE)
  int zom_port = 0;             // port on 127.0.0.1 where the app's backend listens
  std::optional<std::vector<std::string>> domain_aliases;
  std::string service_user = "www-data";
  bool create_backup = true;  // carried for callers; the engines do not read it
  std::optional<std::string> set_auth_secret;
  std::optional<std::string> archive_path;  // a prepared backend archive to upload instead of packing
  bool deploy_frontend = true;
  bool deploy_backend = true;
  bool rebuild_frontend = true;
  std::optional<std::string> public_api_key;
  std::optional<std::vector<std::string>> preserve_paths;
  std::string tls_mode = "auto";  // "auto", "https" or "http"
  bool run_migrations = false;
  std::optional<std::map<std::string, std::string>> env_vars;
  std::optional<std::string> zom_timezone;
  std::optional<std::string> job_id;  // carried for callers
  bool auto_rollback = false;
  std::optional<std::string> deploy_branch;  // carried for callers
  bool deploy_preview = false;               // carried for callers
  bool require_clean_tree = true;            // carried for callers
  std::optional<std::vector<std::string>> custom_routes;
  std::optional<std::string> web_server;  // "caddy" or "nginx"; anything else means detect
  bool security_headers_enabled = true;
  std::optional<std::vector<std::string>> csp_extra_script_src;
  std::optional<std::vector<std::string>> csp_extra_connect_src;
  std::optional<std::vector<std::string>> csp_extra_frame_src;
  std::optional<std::vector<std::string>> csp_extra_media_src;
  std::optional<std::string> firebase_auth_domain;  // read only by the Node.js engine
};

}  // namespace zom::deploy_kit
