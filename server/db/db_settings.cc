#include "db/db_settings.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/config.h"
#include "base/json_access.h"
#include "base/log.h"
#include "base/redact.h"
#include "base/strings.h"

namespace zom::db {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.database">(); }

json read_config_file(const std::filesystem::path& p) {
  std::error_code ec;
  if (p.empty() || !std::filesystem::exists(p, ec)) return json::object();
  std::ifstream in(p);
  if (!in) throw std::runtime_error("cannot open " + p.string());
  std::stringstream ss;
  ss << in.rdbuf();
  json cfg = config::yaml_to_json(ss.str());
  if (cfg.is_null()) return json::object();
  if (!cfg.is_object()) throw std::runtime_error("configuration is not a mapping");
  return cfg;
}

// Whole number from JSON (int, integral float or digit text); nullopt otherwise.
std::optional<long long> whole_number(const json& v) {
  if (v.is_number_integer()) return v.get<long long>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    return std::nullopt;
  }
  if (v.is_string()) {
    std::string t = str::trim(v.get<std::string>());
    try {
      size_t pos = 0;
      long long n = std::stoll(t, &pos);
      if (pos == t.size()) return n;
    } catch (...) {
    }
  }
  return std::nullopt;
}

bool falsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_number()) return v.get<double>() == 0;
  if (v.is_string()) return str::trim(v.get<std::string>()).empty();
  return false;
}

// The raw value of one SQLite setting: environment first, else configuration, else nullopt (default).
std::optional<std::string> setting(const json& sqlite_cfg, const DatabaseTuning& tuning, const std::string& pragma) {
  if (auto it = tuning.sqlite_settings.find(pragma); it != tuning.sqlite_settings.end() && !it->second.empty())
    return it->second;
  if (sqlite_cfg.is_object() && sqlite_cfg.contains(pragma)) {
    const json& v = sqlite_cfg[pragma];
    if (!falsy(v)) return str::trim(json_access::as_text(v));
  }
  return std::nullopt;
}

std::string word_setting(const json& cfg, const DatabaseTuning& tuning, const std::string& pragma,
                         const std::string& def) {
  auto v = setting(cfg, tuning, pragma);
  if (!v) return def;
  std::string up = str::upper(*v);
  for (char c : up)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_'))
      throw std::invalid_argument("invalid value for SQLite " + pragma + ": " + *v);
  return up;
}

long long number_setting(const json& cfg, const DatabaseTuning& tuning, const std::string& pragma, long long def) {
  auto v = setting(cfg, tuning, pragma);
  if (!v) return def;
  auto n = whole_number(json(*v));
  if (!n)
    throw std::invalid_argument("invalid literal for SQLite " + pragma + " (whole number expected): '" + *v + "'");
  return *n;
}

}  // namespace

json read_database_section(const std::filesystem::path& config_file, const std::string& warning_prefix) {
  try {
    json cfg = read_config_file(config_file);
    const json& db = config::at_path(cfg, "database");
    return db.is_object() ? db : json::object();
  } catch (const std::exception& e) {
    logger()->warn("{}{}", warning_prefix, redact::safe_error_message(e));
    return json::object();
  }
}

PoolSettings read_pool_settings(const std::filesystem::path& config_file) {
  PoolSettings p;
  try {
    json cfg = read_config_file(config_file);
    const json& pool = config::at_path(cfg, "database.pool");
    if (pool.is_object()) {
      if (pool.contains("size")) p.size = static_cast<int>(whole_number(pool["size"]).value_or(p.size));
      if (pool.contains("max_overflow"))
        p.max_overflow = static_cast<int>(whole_number(pool["max_overflow"]).value_or(p.max_overflow));
      if (pool.contains("timeout_seconds") && pool["timeout_seconds"].is_number())
        p.timeout_seconds = pool["timeout_seconds"].get<double>();
    }
  } catch (const std::exception& e) {
    logger()->warn("Could not load pool config from yaml, using defaults: {}", redact::safe_error_message(e));
    return PoolSettings{};
  }
  if (p.size < 1) p.size = 1;
  if (p.max_overflow < 0) p.max_overflow = 0;
  if (p.timeout_seconds < 0) p.timeout_seconds = 0;
  return p;
}

SqlitePragmas read_sqlite_pragmas(const json& db_section, const DatabaseTuning& tuning) {
  json cfg = db_section.is_object() && db_section.contains("sqlite") ? db_section["sqlite"] : json::object();
  SqlitePragmas s;
  s.journal_mode = word_setting(cfg, tuning, "journal_mode", s.journal_mode);
  s.synchronous = word_setting(cfg, tuning, "synchronous", s.synchronous);
  s.busy_timeout = number_setting(cfg, tuning, "busy_timeout", s.busy_timeout);
  s.foreign_keys = word_setting(cfg, tuning, "foreign_keys", s.foreign_keys);
  s.wal_autocheckpoint = number_setting(cfg, tuning, "wal_autocheckpoint", s.wal_autocheckpoint);
  return s;
}

std::string read_sqlite_pool_mode(const json& db_section, const std::string& from_environment) {
  std::string raw = str::lower(from_environment);
  if (raw.empty()) {
    const json& v = config::at_path(db_section, "sqlite.pool_mode");
    raw = v.is_null() ? "" : str::lower(str::trim(json_access::as_text(v)));
    if (raw.empty()) raw = "default";
  }
  if (raw == "default" || raw == "none" || raw == "queue" || raw == "queuepool") return "default";
  if (raw == "null" || raw == "nullpool") return "null";
  if (raw == "static" || raw == "staticpool") return "static";
  logger()->warn("Invalid SQLite pool mode '{}'; using default", raw);
  return "default";
}

int read_slow_query_ms(const json& db_section, const std::string& from_environment) {
  const std::string& env = from_environment;
  if (!env.empty()) {
    auto n = whole_number(json(env));
    if (n) return *n < 0 ? 0 : static_cast<int>(*n);
    logger()->warn("Invalid ZOM_DB_SLOW_QUERY_MS='{}'; ignoring", env);
  }
  if (db_section.is_object() && db_section.contains("slow_query_ms")) {
    auto n = whole_number(db_section["slow_query_ms"]);
    if (n && *n > 0) return static_cast<int>(*n);
  }
  return 0;
}

}  // namespace zom::db
