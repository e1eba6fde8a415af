// The request bodies of the /admin routes, and the project and server columns a body may write.
#pragma once

#include "http/schema.h"

namespace zom::admin::requests {

http::SchemaPtr user_create();
http::SchemaPtr user_update();
http::SchemaPtr project_create();
http::SchemaPtr project_update();
http::SchemaPtr server_create();
http::SchemaPtr server_update();
http::SchemaPtr reset_namespace();

}  // namespace zom::admin::requests

namespace zom::admin {

// Project columns a create or change body writes (slug, deploy times and deployments excepted).
inline constexpr const char* kProjectWritable[] = {"name",
                                                   "description",
                                                   "is_active",
                                                   "database_scope",
                                                   "shared_database_project",
                                                   "workspace_root",
                                                   "external_database_provider",
                                                   "primary_server_slug",
                                                   "repo_url",
                                                   "deploy_branch",
                                                   "env_file_path",
                                                   "install_commands",
                                                   "restart_commands",
                                                   "storage_root",
                                                   "backup_dir",
                                                   "artifact_bucket",
                                                   "monitoring_urls",
                                                   "file_mounts",
                                                   "tags",
                                                   "deployment_script",
                                                   "deployment_modes",
                                                   "frontend_path",
                                                   "backend_database_uri"};

// Server columns a create or change body writes (slug excepted).
inline constexpr const char* kServerWritable[] = {
    "display_name",  "host",      "port",        "ssh_user",  "ssh_key_path", "ssh_key_secret_id",
    "requires_sudo", "base_path", "python_path", "log_paths", "notes"};

}  // namespace zom::admin
