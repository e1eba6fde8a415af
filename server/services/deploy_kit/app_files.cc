/*
 * Builds and installs the three files a deployed app runs from: zom.env, config.yaml and a systemd
 * unit. parse_local_config reads the project's own configuration, merge_env layers it with the
 * server's old zom.env and the deploy options, and plan_config derives the config values from that
 * merge, so the merge has to come first. write_app_files drives this over a remote session,
 * uploading to the job folder and then installing. SQLite addresses are rebased onto the
 * persistent data folder on the way, and one that stays relative stops the deploy.
 */
#include "services/deploy_kit/app_files.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <stdexcept>

#include "auth/auth_manager.h"
#include "base/encoding.h"
#include "base/strings.h"
#include "services/deploy_kit/validators.h"
#include "services/remote/secret_hygiene.h"

namespace zom::deploy_kit {

using remote::any;
using remote::chain;
using remote::Command;
using remote::Word;

namespace {

const char* const kSqlitePrefix = "sqlite:///";
const remote::ExecOptions kSudo{.sudo = true};

// yaml-cpp tags a plain, unquoted scalar "?", so an unquoted null or ~ counts as unset while a
// quoted "null" is kept as text. Sequences, maps and missing nodes give nullopt.
std::optional<std::string> scalar_text(const YAML::Node& node) {
  if (!node || !node.IsScalar()) return std::nullopt;
  // A YAML null or a number is not text.
  if (node.Tag() == "?") {
    const std::string& v = node.Scalar();
    if (v == "~" || v == "null" || v == "Null" || v == "NULL" || v.empty()) return std::nullopt;
  }
  return node.Scalar();
}

// Lets lookups be nested without checks between them: a missing key or a parent that is not a map
// yields a node that scalar_text turns into nullopt. The !node test must come first, because
// yaml-cpp throws when the type of an invalid node is asked for. Indexing through a const node
// does not add the key.
YAML::Node child(const YAML::Node& node, const char* key) {
  if (!node || !node.IsMap()) return YAML::Node();
  return node[key];
}

// The path part of an sqlite:/// address: after the prefix, cut at "?", trimmed.
std::string sqlite_path_part(const std::string& uri) {
  // Callers check the prefix first; on a text shorter than the prefix, substr would throw. With no
  // "?", find returns npos and the whole rest is kept.
  std::string rest = uri.substr(std::string(kSqlitePrefix).size());
  return str::trim(rest.substr(0, rest.find('?')));
}

// Python's repr() of a text, as the warning about ZOM_DATA_DIR shows it.
std::string py_repr(const std::string& s) {
  // Like Python, it prefers single quotes and switches to double quotes when the text holds a
  // single quote and no double one. So it's is shown as "it's", while a text holding both kinds
  // keeps single quotes and escapes the inner ones.
  char q = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  std::string out(1, q);
  for (char c : s) {
    if (c == '\\' || c == q) out += '\\';
    out += c;
  }
  out += q;
  return out;
}

// An insertion-ordered environment: a key keeps its first place and takes its last value.
class OrderedEnv {
 public:
  void set(const std::string& key, const std::string& value) {
    // Overwriting in place keeps a re-deployed zom.env in the order it already had, with new keys
    // added at the end.
    auto it = find(key);
    if (it == entries_.end()) entries_.emplace_back(key, value);
    else it->second = value;
  }
  // A missing key reads as empty text, so callers cannot tell it from a key set to nothing;
  // blank() treats both alike, and whitespace too.
  std::string get(const std::string& key) const {
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == key; });
    return it == entries_.end() ? std::string() : it->second;
  }
  bool blank(const std::string& key) const { return str::trim(get(key)).empty(); }
  const EnvEntries& entries() const { return entries_; }

 private:
  EnvEntries::iterator find(const std::string& key) {
    return std::find_if(entries_.begin(), entries_.end(), [&](auto& e) { return e.first == key; });
  }
  EnvEntries entries_;
};

// Last source for the time zone before UTC. The catch swallows parse errors on purpose: a damaged
// config.yaml on the server is about to be replaced and should not stop the deploy.
std::optional<std::string> server_timezone(const std::optional<std::string>& yaml_text) {
  if (!yaml_text || str::trim(*yaml_text).empty()) return std::nullopt;
  try {
    auto tz = scalar_text(child(child(YAML::Load(*yaml_text), "platform"), "timezone"));
    if (tz && !str::trim(*tz).empty()) return str::trim(*tz);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// ---- The project's local configuration ----------------------------------------------------------

std::string database_engine_of(const std::optional<std::string>& uri) {
  if (!uri) return "sqlite";
  if (str::starts_with(*uri, "postgresql")) return "postgresql";
  if (str::starts_with(*uri, "mysql")) return "mysql";
  return "sqlite";
}

// Throws std::runtime_error when the text is not valid YAML. Valid YAML with missing or oddly
// shaped sections is accepted, and the fields concerned keep their defaults.
LocalConfig parse_local_config(const std::string& yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(yaml_text);
  } catch (const YAML::Exception& e) {
    throw std::runtime_error(std::string("config.yaml does not parse: ") + e.what());
  }
  LocalConfig c;
  c.database_uri = scalar_text(child(child(root, "database"), "uri"));
  c.database_engine = database_engine_of(c.database_uri);
  if (c.database_uri && str::starts_with(*c.database_uri, kSqlitePrefix)) {
    std::string rest = c.database_uri->substr(std::string(kSqlitePrefix).size());
    rest = rest.substr(0, rest.find('?'));
    size_t start = rest.find_first_not_of("./");
    rest = start == std::string::npos ? "" : rest.substr(start);
    auto slash = rest.rfind('/');
    std::string name = slash == std::string::npos ? rest : rest.substr(slash + 1);
    if (!name.empty()) c.db_filename = name;
  }
  YAML::Node auth = child(root, "auth");
  YAML::Node keys = child(auth, "api_keys");
  // Takes the first entry of a list. The empty map that auth_section writes for api_keys is not a
  // sequence, so it reads as no key.
  if (keys && keys.IsSequence() && keys.size() > 0 && keys[0].IsMap()) c.api_key = scalar_text(keys[0]["key"]);
  if (auto secret = scalar_text(child(auth, "secret_key"))) {
    std::string s = str::trim(*secret);
    // A placeholder is dropped here so that merge_env sees no local secret and makes a real one
    // instead of deploying a known value.
    if (!s.empty() && !auth::is_placeholder_secret(s)) c.secret_key = s;
  }
  if (auto tz = scalar_text(child(child(root, "platform"), "timezone"))) {
    std::string t = str::trim(*tz);
    if (!t.empty()) c.timezone = t;
  }
  return c;
}

// ---- SQLite addresses ---------------------------------------------------------------------------

bool is_relative_sqlite_uri(const std::string& uri) {
  // An empty path and ":memory:" are not relative, since neither names a file that could be moved
  // to another folder.
  if (!str::starts_with(uri, kSqlitePrefix)) return false;
  std::string path = sqlite_path_part(uri);
  return !path.empty() && path.front() != '/' && path != ":memory:";
}

std::string normalize_sqlite_uri(const std::string& uri, const std::string& data_dir) {
  if (!is_relative_sqlite_uri(uri)) return uri;
  std::string rest = uri.substr(std::string(kSqlitePrefix).size());
  auto q = rest.find('?');
  std::string path = str::trim(rest.substr(0, q));
  auto slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string dir = data_dir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  if (name.empty() || dir.empty() || dir.front() != '/') return uri;
  // The prefix already carries the root slash as its fourth, hence substr(1) on the folder.
  std::string out = "sqlite:////" + dir.substr(1) + "/" + name;
  if (q != std::string::npos) out += rest.substr(q);
  return out;
}

std::optional<std::string> sqlite_uri_path(const std::string& uri) {
  if (!str::starts_with(uri, kSqlitePrefix)) return std::nullopt;
  std::string path = sqlite_path_part(uri);
  if (path.empty() || path.front() != '/') return std::nullopt;
  return path;
}

// ---- zom.env ------------------------------------------------------------------------------------

namespace {

// The existing file's assignments, in file order.
void read_existing_env(const EnvInputs& in, OrderedEnv& env, EnvMerge& out) {
  if (!in.existing || str::trim(*in.existing).empty()) {
    out.messages.push_back("Creating new zom.env configuration.");
    return;
  }
  out.messages.push_back("Merging existing zom.env values with deployment settings.");
  size_t start = 0;
  const std::string& text = *in.existing;
  // The bound includes text.size(), so a file ending in a newline yields one last empty line;
  // substr at exactly the end is valid. Lines that do not parse as an assignment, and so carry no
  // key, are dropped from the new file. For a repeated key the later value wins.
  while (start <= text.size()) {
    auto end = text.find('\n', start);
    std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (auto kv = remote::parse_env_assignment_line(line)) env.set(kv->first, kv->second);
    if (end == std::string::npos) break;
    start = end + 1;
  }
}

// The deployment's own settings and the request's variables over what the file held.
void apply_deploy_settings(const EnvInputs& in, OrderedEnv& env, EnvMerge& out) {
  const DeployOptions& o = in.options;
  // A secret given with the deploy replaces the one in the file; a blank one counts as not given,
  // so the stored secret survives.
  if (o.set_auth_secret && !str::trim(*o.set_auth_secret).empty()) {
    env.set("ZOM_AUTH_SECRET_KEY", str::trim(*o.set_auth_secret));
  }
  env.set("ZOM_APP_NAMESPACE", o.namespace_name);
  env.set("ZOM_APP_ROUTE_PREFIX", in.route_prefix);
  // The request's variables go in after the settings above and can therefore override them, the
  // namespace and the secret included.
  if (!o.env_vars || o.env_vars->empty()) return;
  std::vector<std::string> keys;
  for (const auto& [raw_key, value] : *o.env_vars) {
    std::string key = str::trim(raw_key);
    if (key.empty()) continue;
    // This exception leaves merge_env and write_app_files uncaught. It is raised before the first
    // upload, so the installed files are still the old ones.
    if (check_env_name(key)) throw std::invalid_argument("Invalid environment variable name: " + key);
    env.set(key, value);
    keys.push_back(key);
  }
  // Names alone are reported; the values may be secret.
  if (!keys.empty()) out.messages.push_back("Injecting custom environment variables: " + str::join(keys, ", "));
}

// The database and the data and storage folders, all in the persistent layout; a relative SQLite
// address left over is the merge's error.
void apply_storage(const EnvInputs& in, OrderedEnv& env, EnvMerge& out) {
  const RemoteLayout& l = in.layout;
  if (env.blank("ZOM_DATABASE_URI")) {
    env.set("ZOM_DATABASE_URI",
            in.local.database_uri ? *in.local.database_uri : "sqlite:///./data/" + in.local.db_filename);
  }
  if (env.blank("ZOM_DATA_DIR")) {
    env.set("ZOM_DATA_DIR", l.data);
  } else {
    std::string configured = str::trim(env.get("ZOM_DATA_DIR"));
    // front() needs a non-empty text, which the blank() branch above guarantees.
    if (configured.front() != '/') {
      out.messages.push_back("WARNING: ZOM_DATA_DIR=" + py_repr(configured) +
                             " is relative; using persistent directory " + l.data + ".");
      env.set("ZOM_DATA_DIR", l.data);
    }
  }
  if (env.blank("ZOM_STORAGE_DIR")) env.set("ZOM_STORAGE_DIR", l.storage);

  std::string before = env.get("ZOM_DATABASE_URI");
  std::string after = normalize_sqlite_uri(before, str::trim(env.get("ZOM_DATA_DIR")));
  if (after != before) {
    out.messages.push_back("Normalized relative SQLite URI to persistent storage: " + before + " -> " + after);
    env.set("ZOM_DATABASE_URI", after);
  }
  // Reached when normalization had to give up, for example on an address without a file name.
  // SQLite would resolve such a path against the service's working directory, so the database
  // would not land in persistent storage.
  if (is_relative_sqlite_uri(after)) {
    std::string error = "Unsafe relative SQLite URI remains in deploy environment: " + after +
                        ". Refusing to start the service from the code directory.";
    out.messages.push_back("PRE-DEPLOY DATABASE GUARD FAILED: " + error);
    out.error = error;
  }
}

// The sign-in secret (the app's own unless a placeholder, else the one made for it) and the time zone.
void apply_secret_and_zone(const EnvInputs& in, OrderedEnv& env, EnvMerge& out) {
  // A secret already present wins, so a repeated deploy keeps the signing key and tokens issued
  // earlier stay valid. Otherwise the order is the project's own secret, then new_secret, then a
  // fresh random one.
  if (env.blank("ZOM_AUTH_SECRET_KEY")) {
    std::string secret;
    if (in.local.secret_key && !auth::is_placeholder_secret(*in.local.secret_key)) secret = *in.local.secret_key;
    else if (!in.new_secret.empty()) secret = in.new_secret;
    else secret = auth::token_urlsafe(48);
    env.set("ZOM_AUTH_SECRET_KEY", secret);
  }
  const DeployOptions& o = in.options;
  std::optional<std::string> tz;
  // First non-blank source wins: the deploy option, the project's config, the server's current
  // config.yaml, then UTC.
  if (o.zom_timezone && !str::trim(*o.zom_timezone).empty()) tz = str::trim(*o.zom_timezone);
  if (!tz && in.local.timezone && !str::trim(*in.local.timezone).empty()) tz = str::trim(*in.local.timezone);
  if (!tz) tz = server_timezone(in.server_config);
  out.timezone = tz.value_or("UTC");
  // Set unconditionally, so zom.env, config.yaml and the unit all carry the same zone, whatever
  // the old file said.
  env.set("ZOM_PLATFORM_TIMEZONE", out.timezone);
}

}  // namespace

// The order of the four steps is the order of precedence: deploy settings overwrite the old file,
// then the last two fill what is still blank. Apart from the message list, problems show in
// out.error, with the entries filled in all the same, so callers must check it before using them.
// Throws std::invalid_argument on a bad variable name.
EnvMerge merge_env(const EnvInputs& in) {
  EnvMerge out;
  OrderedEnv env;
  read_existing_env(in, env, out);
  apply_deploy_settings(in, env, out);
  apply_storage(in, env, out);
  apply_secret_and_zone(in, env, out);

  // These keys go to the top of the file, and the loop below skips them so that no key is written
  // twice.
  const char* leading[] = {"ZOM_APP_NAMESPACE", "ZOM_APP_ROUTE_PREFIX", "ZOM_AUTH_SECRET_KEY"};
  for (const char* key : leading) {
    if (std::string(key) == "ZOM_AUTH_SECRET_KEY" && env.blank(key)) continue;
    out.entries.emplace_back(key, env.get(key));
  }
  for (const auto& [key, value] : env.entries()) {
    if (std::find(std::begin(leading), std::end(leading), key) != std::end(leading)) continue;
    out.entries.emplace_back(key, value);
  }
  out.auth_secret = env.get("ZOM_AUTH_SECRET_KEY");
  out.database_uri = env.get("ZOM_DATABASE_URI");
  return out;
}

// The next deploy reads this text back through read_existing_env, so format_env_assignment and
// parse_env_assignment_line have to stay inverse to each other.
std::string env_file_text(const EnvEntries& entries) {
  std::string text = "# Managed by ZOM Deploy\n";
  for (const auto& [key, value] : entries) text += remote::format_env_assignment(key, value) + "\n";
  return text;
}

// ---- config.yaml --------------------------------------------------------------------------------

ConfigPlan plan_config(const EnvMerge& env, const EnvInputs& in) {
  ConfigPlan plan;
  auto value_of = [&](const std::string& key) -> std::string {
    for (const auto& [k, v] : env.entries) {
      if (k == key) return v;
    }
    return "";
  };
  ConfigValues& c = plan.values;
  c.namespace_name = in.options.namespace_name;
  c.timezone = env.timezone;
  std::string type = str::trim(value_of("ZOM_DATABASE_TYPE"));
  // An explicit ZOM_DATABASE_TYPE beats the engine inferred from the project's own database
  // address.
  c.database_type = type.empty() ? in.local.database_engine : type;
  std::string address = value_of("ZOM_DATABASE_URI");
  if (str::trim(address).empty() && in.local.database_uri) address = *in.local.database_uri;
  if (!str::trim(address).empty()) {
    // After merge_env this normally changes nothing; it matters when the entries came without a
    // database address and the project's own is used. If both are blank, database_uri stays unset
    // and the uri key is left out of the file.
    address = normalize_sqlite_uri(address, str::trim(value_of("ZOM_DATA_DIR")));
    if (is_relative_sqlite_uri(address)) {
      std::string error = "Unsafe relative SQLite URI remains in generated config: " + address +
                          ". Refusing to write a deploy that points into the code directory.";
      plan.messages.push_back("PRE-DEPLOY DATABASE GUARD FAILED: " + error);
      plan.error = error;
    }
    c.database_uri = address;
  }
  std::string secret = value_of("ZOM_AUTH_SECRET_KEY");
  if (secret.empty() && in.local.secret_key) secret = *in.local.secret_key;
  c.secret_key = secret;
  c.port = in.options.zom_port;
  if (!in.options.domain.empty()) c.cors_origins.push_back("https://" + in.options.domain);
  if (in.options.domain_aliases) {
    for (const auto& alias : *in.options.domain_aliases) {
      if (!str::trim(alias).empty()) c.cors_origins.push_back("https://" + str::trim(alias));
    }
  }
  return plan;
}

namespace {
void start_config(YAML::Emitter& y) {
  y.SetIndent(2);
  y.SetBoolFormat(YAML::TrueFalseBool);
}
std::string finish_config(YAML::Emitter& y) {
  // The emitter does not throw on misuse, such as an EndMap without its BeginMap, but records it.
  // Checking once at the end keeps broken output from being written. Its text has no final
  // newline, so one is added.
  if (!y.good()) throw std::runtime_error("config.yaml could not be written: " + y.GetLastError());
  return std::string(y.c_str()) + "\n";
}
// The auth section both configurations share: the signing secret, HS256, a week's tokens, no API keys.
void auth_section(YAML::Emitter& y, const std::string& secret) {
  // Call it while the top-level map is open; it adds one key and closes what it opened.
  y << YAML::Key << "auth" << YAML::Value << YAML::BeginMap;
  // Double quotes keep the secret a string even if it is all digits or holds YAML punctuation.
  y << YAML::Key << "secret_key" << YAML::Value << YAML::DoubleQuoted << secret;
  y << YAML::Key << "algorithm" << YAML::Value << "HS256";
  y << YAML::Key << "access_token_expire_minutes" << YAML::Value << 10080;
  y << YAML::Key << "api_keys" << YAML::Value << YAML::Flow << YAML::BeginMap << YAML::EndMap;
  y << YAML::EndMap;
}
void one_item_seq(YAML::Emitter& y, const char* key, const char* item) {
  // The quotes are needed for "*", which unquoted would start a YAML alias.
  y << YAML::Key << key << YAML::Value << YAML::BeginSeq << YAML::DoubleQuoted << item << YAML::EndSeq;
}
}  // namespace

// The starting config for a new project, meant to run from its own folder: it listens on all
// interfaces and lets one local web origin in. config_yaml_text writes the deployed counterpart.
std::string scaffold_config_yaml_text(const ScaffoldConfig& c) {
  YAML::Emitter y;
  start_config(y);
  y << YAML::BeginMap;
  y << YAML::Key << "platform" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << c.project_name;
  y << YAML::Key << "version" << YAML::Value << YAML::DoubleQuoted << "1.0.0";
  y << YAML::Key << "timezone" << YAML::Value << YAML::DoubleQuoted << c.timezone;
  y << YAML::EndMap;
  y << YAML::Key << "database" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "type" << YAML::Value << "sqlite";
  y << YAML::Key << "uri" << YAML::Value << YAML::DoubleQuoted << "sqlite:///./data/" + c.db_name + ".db";
  y << YAML::Key << "slow_query_ms" << YAML::Value << 250;
  y << YAML::Key << "sqlite" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "journal_mode" << YAML::Value << "WAL";
  y << YAML::Key << "synchronous" << YAML::Value << "NORMAL";
  y << YAML::Key << "busy_timeout" << YAML::Value << 5000;
  y << YAML::Key << "foreign_keys" << YAML::Value << "ON";
  y << YAML::Key << "wal_autocheckpoint" << YAML::Value << 1000;
  y << YAML::Key << "pool_mode" << YAML::Value << "default";
  // Closes two maps, sqlite and then the database section around it.
  y << YAML::EndMap << YAML::EndMap;
  auth_section(y, c.secret_key);
  y << YAML::Key << "roles" << YAML::Value << YAML::BeginMap;
  struct Role {
    const char* name;
    bool users, execute, query;
  };
  for (const Role& r :
       {Role{"admin", true, true, true}, Role{"agent", false, true, true}, Role{"viewer", false, false, true}}) {
    y << YAML::Key << r.name << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "can_manage_users" << YAML::Value << r.users;
    y << YAML::Key << "can_execute" << YAML::Value << r.execute;
    y << YAML::Key << "can_query" << YAML::Value << r.query;
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "host" << YAML::Value << YAML::DoubleQuoted << "0.0.0.0";
  y << YAML::Key << "port" << YAML::Value << c.port;
  y << YAML::Key << "reload" << YAML::Value << false;
  y << YAML::EndMap;
  y << YAML::Key << "cors" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "enabled" << YAML::Value << true;
  one_item_seq(y, "origins", "http://localhost:5173");
  y << YAML::Key << "credentials" << YAML::Value << true;
  one_item_seq(y, "methods", "*");
  one_item_seq(y, "headers", "*");
  y << YAML::EndMap;
  y << YAML::EndMap;
  return finish_config(y);
}

// The deployed config. The uri and the cors section appear just when there is something to put in
// them, so their absence leaves the matter to the app's defaults.
std::string config_yaml_text(const ConfigValues& c) {
  YAML::Emitter y;
  start_config(y);
  y << YAML::BeginMap;
  y << YAML::Key << "platform" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "name" << YAML::Value << YAML::DoubleQuoted << c.namespace_name;
  y << YAML::Key << "timezone" << YAML::Value << c.timezone;
  y << YAML::EndMap;
  y << YAML::Key << "database" << YAML::Value << YAML::BeginMap;
  y << YAML::Key << "type" << YAML::Value << c.database_type;
  if (c.database_uri) y << YAML::Key << "uri" << YAML::Value << YAML::DoubleQuoted << *c.database_uri;
  y << YAML::EndMap;
  auth_section(y, c.secret_key);
  y << YAML::Key << "roles" << YAML::Value << YAML::BeginMap;
  struct Role {
    const char* name;
    // The table below is filled by position, so a new permission must be added at the same place
    // in the struct and in every row, and given its own line in the loop.
    bool execute, query, del, users, plugins;
  };
  const Role roles[] = {
      {"owner", true, true, true, true, true},      {"developer", true, true, true, true, true},
      {"admin", true, true, true, true, true},      {"agent", true, true, false, false, false},
      {"viewer", false, true, false, false, false},
  };
  for (const Role& r : roles) {
    y << YAML::Key << r.name << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "can_execute" << YAML::Value << r.execute;
    y << YAML::Key << "can_query" << YAML::Value << r.query;
    y << YAML::Key << "can_delete" << YAML::Value << r.del;
    y << YAML::Key << "can_manage_users" << YAML::Value << r.users;
    y << YAML::Key << "can_manage_plugins" << YAML::Value << r.plugins;
    y << YAML::EndMap;
  }
  y << YAML::EndMap;
  y << YAML::Key << "server" << YAML::Value << YAML::BeginMap;
  // Loopback: the app can be reached from the server itself but not directly from the network.
  y << YAML::Key << "host" << YAML::Value << YAML::DoubleQuoted << "127.0.0.1";
  y << YAML::Key << "port" << YAML::Value << c.port;
  y << YAML::EndMap;
  if (!c.cors_origins.empty()) {
    y << YAML::Key << "cors" << YAML::Value << YAML::BeginMap;
    y << YAML::Key << "origins" << YAML::Value << YAML::BeginSeq;
    for (const auto& origin : c.cors_origins) y << YAML::DoubleQuoted << origin;
    y << YAML::EndSeq << YAML::EndMap;
  }
  y << YAML::EndMap;
  return finish_config(y);
}

// ---- The service unit ---------------------------------------------------------------------------

std::string render_unit(const DeployOptions& options, const RemoteLayout& l, const std::string& route_prefix,
                        const std::string& timezone, const std::filesystem::path& templates) {
  // Makes text and touches nothing on the server. The keys are the names the template refers to,
  // so renaming one means changing the template as well. The time zone passed in should be the one
  // merge_env chose.
  return render_template(load_template(kSystemdTemplate, templates), {
                                                                         {"remote_zom_dir", l.zom_dir},
                                                                         {"namespace", options.namespace_name},
                                                                         {"route_prefix", route_prefix},
                                                                         {"zom_port", std::to_string(l.port)},
                                                                         {"app_slug", l.slug},
                                                                         {"service_name", l.service},
                                                                         {"service_user", l.user},
                                                                         {"logs_dir", l.logs},
                                                                         {"etc_dir", l.etc},
                                                                         {"persistent_data_dir", l.data},
                                                                         {"persistent_storage_dir", l.storage},
                                                                         {"db_filename", l.db_filename},
                                                                         {"zom_timezone", timezone},
                                                                     });
}

// Returns the error text, or nullopt on success. It neither starts nor restarts the service; that
// is left to the caller.
std::optional<std::string> install_systemd_unit(remote::Session& ssh, StepLog& log, const std::string& service,
                                                const std::string& unit_text, const std::string& job_dir) {
  std::string dir = job_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // Uploaded to the job folder first, so the live unit is not replaced by a partly transferred
  // file.
  std::string tmp = dir + "/" + service + ".service";
  ssh.put_text(unit_text, tmp, remote::PutOptions{.mode = 0600});
  Command install = chain({
      site_commands::install_file(tmp, "/etc/systemd/system/" + service + ".service", 0644),
      Command{"systemctl", "daemon-reload"},
  });
  return run_required(ssh, log, "Systemd unit install", install.render());
}

// ---- The deploy step ----------------------------------------------------------------------------

AppFilesResult write_app_files(remote::Session& ssh, StepLog& log, const AppFilesJob& job) {
  const RemoteLayout& l = job.layout;
  AppFilesResult result;
  std::string dir = job.job_dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();

  log.step("Preparing environment directory and secrets...");
  ssh.run(Command{"mkdir", "-p", Word::path(l.etc)}, kSudo);
  log.step("Updating /etc environment configuration...");
  std::string env_path = l.etc + "/zom.env";
  // On a first deploy the file does not exist and cat exits non-zero. That becomes nullopt below,
  // and merge_env starts a new environment.
  auto current = ssh.run(Command{"cat", Word::path(env_path)}, kSudo);
  // Read now because a later step overwrites this file, and its time zone is one of the fallbacks.
  auto server_config = ssh.run(site_commands::read_file_or_empty(l.zom_dir + "/config.yaml"), kSudo);

  EnvInputs in{.options = job.options,
               .layout = l,
               .route_prefix = job.route_prefix,
               .local = job.local,
               .existing = current.exit_code == 0 ? std::optional<std::string>(current.out) : std::nullopt,
               .server_config = server_config.out,
               .new_secret = ""};
  EnvMerge env = merge_env(in);
  // Registered before the messages and commands below, so that the log already knows the secret
  // when they are written.
  log.add_secret(env.auth_secret);
  result.auth_secret = env.auth_secret;
  result.timezone = env.timezone;
  for (const auto& m : env.messages) log.step(m);
  if (env.error) {
    result.error = env.error;
    return result;
  }

  std::string env_tmp = dir + "/zom.env";
  ssh.put_text(env_file_text(env.entries), env_tmp, remote::PutOptions{.mode = 0600});
  // test -s fails on a missing or empty file, which guards the installed zom.env against being
  // replaced by an empty upload.
  Command env_install = chain({Command{"test", "-s", Word::path(env_tmp)},
                               site_commands::install_file(env_tmp, env_path, 0600, std::string("root:root"))});
  if ((result.error = run_required(ssh, log, "Environment file install", env_install.render()))) return result;

  log.step("Writing config.yaml from deploy secrets...");
  ConfigPlan plan = plan_config(env, in);
  for (const auto& m : plan.messages) log.step(m);
  if (plan.error) {
    result.error = plan.error;
    return result;
  }
  result.database_uri = plan.values.database_uri.value_or("");
  std::string config_tmp = dir + "/zom_config.yaml";
  ssh.put_text(config_yaml_text(plan.values), config_tmp, remote::PutOptions{.mode = 0600});
  Command config_install =
      chain({Command{"test", "-s", Word::path(config_tmp)},
             site_commands::install_file(config_tmp, l.zom_dir + "/config.yaml", 0640, l.user + ":" + l.user)});
  if ((result.error = run_required(ssh, log, "Config file install", config_install.render()))) return result;

  log.step("Writing systemd unit...");
  std::string unit = render_unit(job.options, l, job.route_prefix, env.timezone, job.templates);
  // The last step, so its outcome, success or error text, is the outcome of the whole.
  result.error = install_systemd_unit(ssh, log, l.service, unit, dir);
  return result;
}

}  // namespace zom::deploy_kit
