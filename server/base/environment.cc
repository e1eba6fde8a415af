/*
 * Copies the process's environment variables into one Environment value and settles the backend's
 * port from it. read_environment passes a single object through one reader per topic, and each
 * reader fills its own fields through helpers that differ in how they treat unset, blank and
 * untrimmed values. Numbers mostly stay text here; the port is checked only when
 * settle_backend_port needs it, so a malformed port variable does not stop the reading.
 */
#include "base/environment.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/config.h"
#include "base/strings.h"
#include "platform/app_paths.h"

// Declared outside the namespace, so that the name means the C library's process-wide list and not
// a separate variable zom::environ.
extern char** environ;

namespace zom {

namespace {

// ZOM_APP_<name>, else the older QUORREL_<name> when the first is unset or blank.
std::string with_older_name(const std::string& name) {
  // A blank first name counts as unset, so setting it to blanks does not hide a value under the
  // older name.
  std::string v = app_paths::env_trimmed(("ZOM_APP_" + name).c_str());
  if (v.empty()) v = app_paths::env_trimmed(("QUORREL_" + name).c_str());
  return v;
}

// Every variable whose name starts with one of `prefixes`, trimmed, unless blank.
std::map<std::string, std::string> variables_starting(std::initializer_list<const char*> prefixes) {
  std::map<std::string, std::string> out;
  // The list ends with a null pointer, and the list pointer itself may be null when the
  // environment has been cleared.
  for (char** entry = environ; entry && *entry; ++entry) {
    const char* eq = std::strchr(*entry, '=');
    if (!eq) continue;
    std::string name(*entry, static_cast<size_t>(eq - *entry));
    for (const char* prefix : prefixes) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test
      // that does not scan the rest of the name.
      if (name.rfind(prefix, 0) != 0) continue;
      // The value is looked up again by name, so it follows the same trimming rule as the single
      // settings.
      std::string v = app_paths::env_trimmed(name.c_str());
      if (!v.empty()) out[name] = v;
    }
  }
  return out;
}

std::optional<std::string> raw_unless_empty(const char* name) {
  const char* v = std::getenv(name);
  // Only a truly empty value counts as unset. Blanks alone are kept as a value, because a secret
  // may contain them.
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// A yes/no word: nullopt when unset; true for 1, on, yes or true.
std::optional<bool> flag(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  // A variable that is set but blank reaches the comparison and gives false, while an unset one
  // has already returned nullopt. Callers can thus tell "no" from "not said".
  std::string s = str::lower(str::trim(v));
  return s == "1" || s == "on" || s == "yes" || s == "true";
}

// The value exactly as set: an empty one comes back as an empty string inside the optional, where
// raw_unless_empty would give nullopt.
std::optional<std::string> raw(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  return std::string(v);
}

// The backend's port, secret key, folders, update source and time zone.
void read_host(Environment& e) {
  e.backend_port = app_paths::env_trimmed("TESSARYN_BACKEND_PORT");
  e.auth_secret_key = raw_unless_empty("ZOM_AUTH_SECRET_KEY");
  e.storage_base = app_paths::env_trimmed("ZOM_DEFAULT_STORAGE_BASE");
  e.app_namespace = app_paths::env_trimmed("ZOM_APP_NAMESPACE");
  e.github_api_url = app_paths::env_trimmed("TESSARYN_GITHUB_API_URL");
  e.update_manifest_url = app_paths::env_trimmed("TESSARYN_UPDATE_MANIFEST_URL");
  e.update_public_key = app_paths::env_trimmed("TESSARYN_UPDATE_PUBLIC_KEY");
  e.self_update_max_bytes = app_paths::env_trimmed("TESSARYN_SELF_UPDATE_MAX_BYTES");
  e.setup_script_timeout_seconds = app_paths::env_trimmed("TESSARYN_SETUP_SCRIPT_TIMEOUT_SECONDS");
  e.curl_ca_bundle = app_paths::env_trimmed("CURL_CA_BUNDLE");
  e.host_project_root = app_paths::env_trimmed("ZOM_HOST_PROJECT_ROOT");
  // Neither trimmed nor dropped when empty, so the reader of the field sees the difference between
  // an empty list and no setting.
  e.workspace_roots = raw("ZOM_WORKSPACE_ROOTS");
  e.timezone = app_paths::env_trimmed("ZOM_PLATFORM_TIMEZONE");
  if (e.timezone.empty()) e.timezone = app_paths::env_trimmed("PLATFORM_TIMEZONE");
}

// The database and its tuning.
void read_database(Environment& e) {
  e.db_type = str::lower(app_paths::env_trimmed("ZOM_DB_TYPE"));
  e.db_uri = app_paths::env_trimmed("ZOM_DB_URI");
  e.db_path = app_paths::env_trimmed("ZOM_DB_PATH");
  e.db_backup_dir = app_paths::env_trimmed("ZOM_DB_BACKUP_DIR");
  e.log_dir = app_paths::env_trimmed("TESSARYN_LOG_DIR");
  // Each name serves twice: upper-cased it completes the variable, and as written it is the map
  // key. "busy_timeout" reads ZOM_SQLITE_BUSY_TIMEOUT and is stored under "busy_timeout".
  for (const char* name : {"journal_mode", "synchronous", "busy_timeout", "foreign_keys", "wal_autocheckpoint"}) {
    std::string v = app_paths::env_trimmed(("ZOM_SQLITE_" + str::upper(name)).c_str());
    if (!v.empty()) e.db_tuning.sqlite_settings[name] = v;
  }
  e.db_tuning.sqlite_pool_mode = str::lower(app_paths::env_trimmed("ZOM_SQLITE_POOL_MODE"));
  e.db_tuning.slow_query_ms = app_paths::env_trimmed("ZOM_DB_SLOW_QUERY_MS");
}

// How the server is reached and run, its mail and its first administrator.
void read_server(Environment& e) {
  e.public_url = app_paths::env_trimmed("APP_PUBLIC_URL");
  e.trusted_proxies = app_paths::env_trimmed("TESSARYN_TRUSTED_PROXIES");
  e.mode = str::lower(app_paths::env_trimmed("TESSARYN_MODE"));
  e.settings_dir = app_paths::env_trimmed("TESSARYN_SETTINGS_DIR");
  e.developer_key = app_paths::env_trimmed("TESSARYN_DEVELOPER_KEY");
  e.smtp_host = app_paths::env_trimmed("SMTP_HOST");
  e.smtp_port = app_paths::env_trimmed("SMTP_PORT");
  e.smtp_username = app_paths::env_trimmed("SMTP_USERNAME");
  // Not trimmed, since blanks at either end may belong to the password. Unset and empty both
  // become an empty text.
  e.smtp_password = raw_unless_empty("SMTP_PASSWORD").value_or("");
  e.smtp_from_address = app_paths::env_trimmed("SMTP_FROM_ADDRESS");
  e.smtp_use_tls = flag("SMTP_USE_TLS");
  e.smtp_use_ssl = flag("SMTP_USE_SSL");
  e.brand_name = app_paths::env_trimmed("APP_BRAND_NAME");
  e.verification_email_subject = app_paths::env_trimmed("VERIFICATION_EMAIL_SUBJECT");
  e.bootstrap_admin_email = str::lower(app_paths::env_trimmed("TESSARYN_BOOTSTRAP_ADMIN_EMAIL"));
  e.bootstrap_admin_username = app_paths::env_trimmed("TESSARYN_BOOTSTRAP_ADMIN_USERNAME");
  e.bootstrap_admin_password_b64 = app_paths::env_trimmed("TESSARYN_BOOTSTRAP_ADMIN_PASSWORD_B64");
  e.bootstrap_admin_password = raw_unless_empty("TESSARYN_BOOTSTRAP_ADMIN_PASSWORD");
}

// What the application's pages and limits start from, and the local model.
void read_app_defaults(Environment& e) {
  // The keys are the full variable names, prefix included, such as "ZOM_MAX_SIZE_AVATARS".
  e.image_settings = variables_starting({"ZOM_MAX_SIZE_", "ZOM_OPT_"});
  e.table_prefix = with_older_name("TABLE_PREFIX");
  e.seed_default_lists = with_older_name("SEED_DEFAULT_LISTS");
  e.default_bg_path = with_older_name("DEFAULT_BG_PATH");
  e.default_bg_dim = with_older_name("DEFAULT_BG_DIM");
  e.default_user_message = with_older_name("DEFAULT_USER_MESSAGE");
  e.route_prefix = raw("ZOM_APP_ROUTE_PREFIX");
  e.route_tag = app_paths::env_trimmed("ZOM_APP_ROUTE_TAG");
  e.default_user = app_paths::env_trimmed("ZOM_APP_DEFAULT_USER");
  // Trimmed only after the test for being set, so "  " gives an empty slug and an unset variable
  // leaves nullopt.
  if (auto slug = raw("ZOM_APP_FEED_SLUG")) e.feed_slug = str::trim(*slug);
  e.defaults_dir = app_paths::env_trimmed("ZOM_APP_DEFAULTS_DIR");
  e.project_storage_limit_mb = app_paths::env_trimmed("ZOM_PROJECT_STORAGE_LIMIT_MB");
  e.ollama_api_url = app_paths::env_trimmed("OLLAMA_API_URL");
  e.ollama_model = app_paths::env_trimmed("OLLAMA_MODEL");
  // Stricter than flag: only the word "true" counts, and without trimming, so " true" and "1" both
  // give false.
  if (auto enabled = raw("OLLAMA_ENABLED")) e.ollama_enabled = str::lower(*enabled) == "true";
  e.ollama_timeout = app_paths::env_trimmed("OLLAMA_TIMEOUT");
  e.inbox_name = app_paths::env_trimmed("WENDRIN_INBOX_NAME");
  e.max_upload_bytes = app_paths::env_trimmed("ZOM_MAX_UPLOAD_BYTES");
  e.max_import_bytes = app_paths::env_trimmed("ZOM_MAX_IMPORT_BYTES");
  e.allowed_project_roots = app_paths::env_trimmed("TESSARYN_ALLOWED_PROJECT_ROOTS");
}

// The knowledge node and the knowledge folder.
void read_knowledge(Environment& e) {
  e.vek_base_url = app_paths::env_trimmed("VEK_BASE_URL");
  e.vek_repo_path = app_paths::env_trimmed("VEK_REPO_PATH");
  e.vek_data_dir = app_paths::env_trimmed("VEK_DATA_DIR");
  e.vek_host = app_paths::env_trimmed("VEK_HOST");
  e.vek_port = app_paths::env_trimmed("VEK_PORT");
  e.vek_seed_on_boot = app_paths::env_trimmed("VEK_SEED_ON_BOOT");
  e.xdg_data_home = app_paths::env_trimmed("XDG_DATA_HOME");
  e.knowledge_dir = app_paths::env_trimmed("TESSARYN_KNOWLEDGE_DIR");
  {
    std::string debug = app_paths::env_trimmed("TESSARYN_KB_RANK_DEBUG");
    // The words are compared without lower-casing and "on" is not among them, so "TRUE" and "on"
    // leave the switch off, unlike in flag.
    e.kb_rank_debug = debug == "1" || debug == "true" || debug == "yes";
  }
}

// Deploy templates, the MCP proxy, this instance's identity, plugins, the assistant and remote installs.
void read_tools(Environment& e) {
  e.deploy_templates_dir = app_paths::env_trimmed("TESSARYN_DEPLOY_TEMPLATES_DIR");
  e.mcp_proxy_source = app_paths::env_trimmed("TESSARYN_MCP_PROXY_SOURCE");
  e.mcp_proxy_python = app_paths::env_trimmed("TESSARYN_MCP_PROXY_PYTHON");
  e.backend_url = app_paths::env_trimmed("TESSARYN_BACKEND_URL");
  e.instance_name = app_paths::env_trimmed("TESSARYN_INSTANCE_NAME");
  e.public_host = app_paths::env_trimmed("TESSARYN_PUBLIC_HOST");
  e.app_version = app_paths::env_trimmed("TESSARYN_APP_VERSION");
  e.build_id = app_paths::env_trimmed("TESSARYN_BUILD_ID");
  if (e.build_id.empty()) e.build_id = app_paths::env_trimmed("GIT_COMMIT");
  e.plugins_dir = app_paths::env_trimmed("TESSARYN_PLUGINS_DIR");
  e.anthropic_api_key = app_paths::env_trimmed("ANTHROPIC_API_KEY");
  e.anthropic_base_url = app_paths::env_trimmed("ANTHROPIC_BASE_URL");
  e.repo_root = app_paths::env_trimmed("TESSARYN_REPO_ROOT");
  e.install_sh_path = app_paths::env_trimmed("TESSARYN_INSTALL_SH_PATH");
  e.remote_install = variables_starting({"REMOTE_INSTALL_"});
  e.hetzner_api_token = app_paths::env_trimmed("HETZNER_API_TOKEN");
  if (e.hetzner_api_token.empty()) e.hetzner_api_token = app_paths::env_trimmed("HCLOUD_TOKEN");
  e.hetzner_api_url = app_paths::env_trimmed("TESSARYN_HETZNER_API_URL");
  // The default is filled in here, so this field is never empty after reading. Most other fields
  // stay empty and leave the default to the code that uses them.
  if (e.hetzner_api_url.empty()) e.hetzner_api_url = "https://api.hetzner.cloud/v1";
  e.reconcile_public_health_timeout = app_paths::env_trimmed("SERVER_RECONCILE_PUBLIC_HEALTH_TIMEOUT");
}

}  // namespace

// The readers write separate fields and do not read each other's, so their order does not matter.
// Each call reads the environment anew; an Environment returned earlier does not follow later
// changes.
Environment read_environment() {
  Environment e;
  read_host(e);
  read_database(e);
  read_server(e);
  read_app_defaults(e);
  read_knowledge(e);
  read_tools(e);
  return e;
}

std::optional<int> parse_port(const std::string& text) {
  // At most five digits means at most 99999, so the sum below cannot overflow an int. The limit
  // counts leading zeros too: "00080" gives 80, but "000080" is refused.
  if (text.empty() || text.size() > 5) return std::nullopt;
  int value = 0;
  for (char c : text) {
    // Signs and blanks are refused as well, so callers trim first; "-1" fails at its first
    // character.
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (value > 65535) return std::nullopt;
  return value;
}

int settle_backend_port(std::optional<int> command_line_port, const Environment& env,
                        const nlohmann::ordered_json& config) {
  // Returned before anything else is looked at, so a malformed variable or configuration does no
  // harm when a port is given on the command line. Port 0 counts as given, because the optional is
  // tested and not the number.
  if (command_line_port) return *command_line_port;
  std::string value = env.backend_port;
  if (value.empty()) {
    const auto& p = config::at_path(config, "server.port");
    // A number is turned into text so that both kinds of configuration value pass the same check
    // below: 70000 becomes "70000" and is refused there. A value of another type, such as true or
    // 80.5, leaves the text empty and ends in the default.
    if (p.is_number_integer()) value = std::to_string(p.get<long long>());
    if (p.is_string()) value = str::trim(p.get<std::string>());
  }
  // The default applies only when nothing was given. A value that is present but wrong goes on to
  // the exception and is not replaced by 8000.
  if (value.empty()) return 8000;
  if (auto port = parse_port(value)) return *port;
  throw std::invalid_argument("Invalid port '" + value + "': not a whole number from 0 to 65535");
}

}  // namespace zom
