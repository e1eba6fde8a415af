// The backend's settings from environment variables, read once at start-up (read_environment) and held
// by the Services context (s.env). Code below the services layer is handed the values it needs.
// Texts are trimmed and empty when the variable is unset or blank, unless a field says otherwise.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <optional>
#include <string>

namespace zom {

// Tuning of the backend's databases over the database section of config.yaml (each text empty when
// its variable is unset or blank).
struct DatabaseTuning {
  // ZOM_SQLITE_JOURNAL_MODE, _SYNCHRONOUS, _BUSY_TIMEOUT, _FOREIGN_KEYS, _WAL_AUTOCHECKPOINT: the
  // per-connection SQLite settings, by their lower-case name ("busy_timeout"); only those set.
  std::map<std::string, std::string> sqlite_settings;
  // ZOM_SQLITE_POOL_MODE (lower-cased): how SQLite connections are pooled.
  std::string sqlite_pool_mode;
  // ZOM_DB_SLOW_QUERY_MS: the slow-statement threshold in milliseconds, as written.
  std::string slow_query_ms;
};

struct Environment {
  // TESSARYN_BACKEND_PORT: the backend's own port when no --port is given (see settle_backend_port).
  std::string backend_port;
  // ZOM_AUTH_SECRET_KEY as set (not trimmed); nullopt when unset or empty.
  std::optional<std::string> auth_secret_key;
  // ZOM_DEFAULT_STORAGE_BASE: the folder holding every user's files ("./storage" when empty).
  std::string storage_base;
  // ZOM_APP_NAMESPACE: the application's folder inside the storage base ("app_workspace" when empty).
  std::string app_namespace;
  // TESSARYN_GITHUB_API_URL: the GitHub API the Git trigger polls ask (https://api.github.com when empty).
  std::string github_api_url;
  // The system update: TESSARYN_UPDATE_MANIFEST_URL and TESSARYN_UPDATE_PUBLIC_KEY (the signed manifest,
  // the built-in ones when empty); TESSARYN_SELF_UPDATE_MAX_BYTES (the largest source tree taken from a
  // master server) and TESSARYN_SETUP_SCRIPT_TIMEOUT_SECONDS (the setup script's time limit), the
  // defaults when empty; CURL_CA_BUNDLE: a PEM file of authorities that outbound https trusts beside
  // the system's store.
  std::string update_manifest_url;
  std::string update_public_key;
  std::string self_update_max_bytes;
  std::string setup_script_timeout_seconds;
  std::string curl_ca_bundle;
  // ZOM_HOST_PROJECT_ROOT: the folder holding the workspace and storage folders of a container
  // layout (start-up sets the variable to the working folder when it is unset).
  std::string host_project_root;
  // ZOM_WORKSPACE_ROOTS as set (comma-separated workspace roots); nullopt when unset.
  std::optional<std::string> workspace_roots;
  // ZOM_PLATFORM_TIMEZONE, else PLATFORM_TIMEZONE: the zone of stored local times.
  std::string timezone;
  // ZOM_DB_TYPE (lower-cased), ZOM_DB_URI and ZOM_DB_PATH: the main database over config.yaml.
  std::string db_type;
  std::string db_uri;
  std::string db_path;
  // ZOM_DB_BACKUP_DIR: where managed backups of the main database go (<database folder>/backups).
  std::string db_backup_dir;
  // TESSARYN_LOG_DIR: the folder of the backend's log files (start-up's default when empty).
  std::string log_dir;
  // SQLite settings, pool mode and slow-statement threshold of every database the backend opens.
  DatabaseTuning db_tuning;
  // APP_PUBLIC_URL: the public address of a self-hosted server.
  std::string public_url;
  // TESSARYN_TRUSTED_PROXIES: the reverse proxies in front of the server (addresses, ranges or host
  // names, separated by commas or blanks), whose X-Forwarded-For is believed.
  std::string trusted_proxies;
  // TESSARYN_MODE (lower-cased): "local" or "self-host" when no settings file decides the instance mode;
  // TESSARYN_SETTINGS_DIR: the folder of that file (beside the backend when empty).
  std::string mode;
  std::string settings_dir;
  // TESSARYN_DEVELOPER_KEY: makes the first account a developer when its digest matches the build's.
  std::string developer_key;
  // The server that sends verification e-mail: SMTP_HOST, SMTP_PORT (as written), SMTP_USERNAME,
  // SMTP_PASSWORD (as set, not trimmed) and SMTP_FROM_ADDRESS.
  std::string smtp_host;
  std::string smtp_port;
  std::string smtp_username;
  std::string smtp_password;
  std::string smtp_from_address;
  // SMTP_USE_TLS and SMTP_USE_SSL: true for 1, on, yes or true (any case, trimmed), false for any
  // other value; nullopt when unset.
  std::optional<bool> smtp_use_tls;
  std::optional<bool> smtp_use_ssl;
  // APP_BRAND_NAME: the product name in e-mail; VERIFICATION_EMAIL_SUBJECT: the verification e-mail's subject.
  std::string brand_name;
  std::string verification_email_subject;
  // The first administrator of a self-hosted server: TESSARYN_BOOTSTRAP_ADMIN_EMAIL (lower-cased),
  // _USERNAME, _PASSWORD_B64, and _PASSWORD as set (nullopt when unset or empty).
  std::string bootstrap_admin_email;
  std::string bootstrap_admin_username;
  std::string bootstrap_admin_password_b64;
  std::optional<std::string> bootstrap_admin_password;
  // Every ZOM_MAX_SIZE_<CATEGORY> (largest image in bytes) and ZOM_OPT_<CATEGORY>_MAX_W, _MAX_H and
  // _QUALITY (re-encoding of stored images), by variable name; only those set and not blank.
  std::map<std::string, std::string> image_settings;
  // The personal workspace's per-user databases, each ZOM_APP_<NAME>, else the older QUORREL_<NAME>:
  // TABLE_PREFIX (the workspace tables' prefix), SEED_DEFAULT_LISTS (a yes/no word), DEFAULT_BG_PATH
  // (an image copied in as the first background), DEFAULT_BG_DIM (as written) and
  // DEFAULT_USER_MESSAGE (the greeting).
  std::string table_prefix;
  std::string seed_default_lists;
  std::string default_bg_path;
  std::string default_bg_dim;
  std::string default_user_message;
  // The personal workspace: ZOM_APP_ROUTE_PREFIX as set (nullopt when unset; see normalize_prefix),
  // ZOM_APP_ROUTE_TAG, ZOM_APP_DEFAULT_USER, ZOM_APP_FEED_SLUG (trimmed; nullopt when unset, so that
  // a blank value differs from none), ZOM_APP_DEFAULTS_DIR and ZOM_PROJECT_STORAGE_LIMIT_MB (as written).
  std::optional<std::string> route_prefix;
  std::string route_tag;
  std::string default_user;
  std::optional<std::string> feed_slug;
  std::string defaults_dir;
  std::string project_storage_limit_mb;
  // The workspace assistant's model server: OLLAMA_API_URL, OLLAMA_MODEL, OLLAMA_ENABLED (true only
  // for "true" in any case, untrimmed; nullopt when unset), OLLAMA_TIMEOUT (seconds, as written) and
  // WENDRIN_INBOX_NAME (the list its tasks go to).
  std::string ollama_api_url;
  std::string ollama_model;
  std::optional<bool> ollama_enabled;
  std::string ollama_timeout;
  std::string inbox_name;
  // ZOM_MAX_UPLOAD_BYTES and ZOM_MAX_IMPORT_BYTES: body caps of uploads and archive imports, as written.
  std::string max_upload_bytes;
  std::string max_import_bytes;
  // TESSARYN_ALLOWED_PROJECT_ROOTS: more folders a self-hosted server may work in (comma-separated).
  std::string allowed_project_roots;
  // VEK_BASE_URL: the address of the local VEK node (http://127.0.0.1:3100 when empty).
  std::string vek_base_url;
  // The node's supervision (trimmed): VEK_REPO_PATH (its install folder), VEK_DATA_DIR, and VEK_HOST,
  // VEK_PORT and VEK_SEED_ON_BOOT handed on to a node it starts; empty when unset or blank.
  std::string vek_repo_path;
  std::string vek_data_dir;
  std::string vek_host;
  std::string vek_port;
  std::string vek_seed_on_boot;
  // XDG_DATA_HOME (trimmed; empty: ~/.local/share), where the shell installs the node.
  std::string xdg_data_home;
  // TESSARYN_KNOWLEDGE_DIR: the Knowledge Base folder to use instead of <data>/knowledge.
  std::string knowledge_dir;
  // TESSARYN_KB_RANK_DEBUG: "1", "true" or "yes" puts the ranking figures of guided repair
  // into each suggestion (`_rank_debug`).
  bool kb_rank_debug = false;
  // TESSARYN_DEPLOY_TEMPLATES_DIR: the deploy templates to use instead of the shipped ones.
  std::string deploy_templates_dir;
  // TESSARYN_MCP_PROXY_SOURCE: the MCP proxy script to install instead of the one beside the program;
  // TESSARYN_MCP_PROXY_PYTHON: the interpreter to try first for it.
  std::string mcp_proxy_source;
  std::string mcp_proxy_python;
  // TESSARYN_BACKEND_URL: the address the MCP tools give for this backend (deploy pages, the MCP
  // address written into agent files) instead of http://127.0.0.1:<listen port>.
  std::string backend_url;
  // TESSARYN_INSTANCE_NAME: the name a self-hosted server gives paired team clients ("Tessaryn Server"
  // when empty); TESSARYN_PUBLIC_HOST: the host members reach its Git over SSH by, in place of the
  // machine's own name (behind NAT or a proxy).
  std::string instance_name;
  std::string public_host;
  // TESSARYN_APP_VERSION: the product version to report over the version files.
  std::string app_version;
  // TESSARYN_BUILD_ID, else GIT_COMMIT: the build id to report over BUILD_INFO.json.
  std::string build_id;
  // TESSARYN_PLUGINS_DIR: the one folder of script plugins, in place of the default roots.
  std::string plugins_dir;
  // The advisor's model API: ANTHROPIC_API_KEY and ANTHROPIC_BASE_URL (https://api.anthropic.com when empty).
  std::string anthropic_api_key;
  std::string anthropic_base_url;
  // The server edition's remote installer: TESSARYN_REPO_ROOT (the source tree it packs; empty: the
  // checkout of the program), TESSARYN_INSTALL_SH_PATH (the install script to use instead of the tree's),
  // every REMOTE_INSTALL_<NAME> setting by variable name (only those set and not blank), the Hetzner
  // Cloud API token (HETZNER_API_TOKEN, else HCLOUD_TOKEN) and its base address TESSARYN_HETZNER_API_URL
  // (https://api.hetzner.cloud/v1 when empty).
  std::string repo_root;
  std::string install_sh_path;
  std::map<std::string, std::string> remote_install;
  std::string hetzner_api_token;
  std::string hetzner_api_url;
  // SERVER_RECONCILE_PUBLIC_HEALTH_TIMEOUT: seconds for the reconcile's public /health (12 when empty).
  std::string reconcile_public_health_timeout;
};

// Reads the variables above from the process environment. Start-up code calls it once, after the
// .env file beside the program has been loaded into the environment.
Environment read_environment();

// A port from text: digits only, 0 to 65535; nullopt otherwise.
std::optional<int> parse_port(const std::string& text);

// The backend's own port, one rule everywhere: --port N, else TESSARYN_BACKEND_PORT, else server.port
// of the configuration, else 8000. Throws std::invalid_argument ("Invalid port '<value>': ...") when
// the value that applies is not a whole number from 0 to 65535.
int settle_backend_port(std::optional<int> command_line_port, const Environment& env,
                        const nlohmann::ordered_json& config);

}  // namespace zom
