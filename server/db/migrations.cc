#include "db/migrations.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <vector>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "db/adapter.h"
#include "db/schema_catalog.h"
#include "db/tables.h"

namespace zom::db {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.migrations">(); }

constexpr const char* kRunnerReason = "revision runner not available";
// Raised whenever the migrations below change what they do to a database.
constexpr int kMigrationsRevision = 1;

json initial_status() {
  return json{{"mode", nullptr},
              {"status", "not_run"},
              {"revisions_configured", false},
              {"revisions_reason", nullptr},
              {"legacy_reason", nullptr},
              {"error", nullptr},
              {"started_at", nullptr},
              {"finished_at", nullptr},
              {"plugin_migrations", json::array()}};
}

struct Registry {
  std::mutex mu;
  json status = initial_status();
  json mode = nullptr;
  std::vector<std::pair<std::string, PluginMigration>> plugins;
  // What status and mode say now, replaced whole when either changes and read with one load: no lock
  // and no reference count shared by every reader. A reader may still hold a replaced summary, so
  // none is freed: there is one per distinct (mode, status) pair, made the first time the pair
  // occurs and published again whenever it recurs, so however many runs there are, a handful exist.
  std::atomic<const MigrationSummary*> summary{nullptr};
  std::vector<std::unique_ptr<const MigrationSummary>> distinct;  // under mu
  Registry() { publish_locked(); }

  // Under the lock: publishes the summary of the record as it stands, when it differs.
  void publish_locked() {
    const json& now = status["status"];
    if (const MigrationSummary* last = summary.load(std::memory_order_relaxed);
        last && last->mode == mode && last->status == now)
      return;
    const MigrationSummary* found = nullptr;
    for (const auto& d : distinct)
      if (d->mode == mode && d->status == now) found = d.get();
    if (!found) {
      distinct.push_back(std::make_unique<const MigrationSummary>(MigrationSummary{mode, now}));
      found = distinct.back().get();
    }
    summary.store(found, std::memory_order_release);
  }
};

Registry& reg() {
  static Registry* r = new Registry();
  return *r;
}

// Whether a run changes the record /health reports (the main database's) or only logs.
thread_local bool t_quiet = false;

void update(const json& changes) {
  if (t_quiet) return;
  auto& r = reg();
  std::lock_guard<std::mutex> lock(r.mu);
  for (const auto& [k, v] : changes.items()) r.status[k] = v;
  if (changes.contains("mode")) r.mode = changes["mode"];
  r.publish_locked();
}

std::string utc_now() { return local_time::utc_iso_seconds(local_time::now_utc()); }

std::string bool_literal(bool v, Dialect d) {
  if (d == Dialect::kPostgresql) return v ? "true" : "false";
  return v ? "1" : "0";
}

std::string add_column_sql(Dialect d, const std::string& table, const std::string& column, const std::string& extra) {
  auto t = find_table(table);
  const Column* c = t ? t->column(column) : nullptr;
  std::string type = column_type_sql(c ? c->type : ColType::kText, d);
  std::string sql = "ALTER TABLE " + quote_ident(table, d) + " ADD COLUMN " + quote_ident(column, d) + " " + type;
  return extra.empty() ? sql : sql + " " + extra;
}

void add_columns_in_one_transaction(Adapter& a, const std::string& table, const std::vector<std::string>& wanted) {
  Dialect d = a.dialect();
  auto s = a.get_session();
  if (!table_names(*s, d).count(table)) return;
  auto have = column_names(*s, d, table);
  std::vector<std::string> added;
  for (const auto& c : wanted) {
    if (have.count(c)) continue;
    s->execute(add_column_sql(d, table, c, ""));
    added.push_back(c);
  }
  s->commit();
  for (const auto& c : added) logger()->info("[ZOM Migrations] legacy: added {}.{}", table, c);
}

void ensure_signup_approved(Adapter& a) {
  Dialect d = a.dialect();
  auto s = a.get_session();
  if (!table_names(*s, d).count("users")) return;
  if (column_names(*s, d, "users").count("signup_approved")) return;
  s->execute(add_column_sql(d, "users", "signup_approved", "NOT NULL DEFAULT " + bool_literal(true, d)));
  s->commit();
  logger()->info("[ZOM Migrations] legacy: added users.signup_approved");
}

void run_legacy_additions(Adapter& a) {
  Dialect d = a.dialect();
  add_columns_in_one_transaction(
      a, "admin_projects",
      {"primary_server_slug", "repo_url", "deploy_branch", "env_file_path", "install_commands", "restart_commands",
       "workspace_root", "external_database_provider", "storage_root", "backup_dir", "artifact_bucket",
       "monitoring_urls", "file_mounts", "org_id"});
  add_columns_in_one_transaction(a, "admin_servers", {"org_id"});
  add_columns_in_one_transaction(a, "users", {"token_version", "password_changed_at"});

  // Each of these is tried on its own; one that fails does not stop the others.
  const std::vector<std::pair<std::string, std::string>> optional_columns = {
      {"email_verified", "DEFAULT " + bool_literal(false, d)},
      {"verification_token", ""},
      {"verification_token_expires", ""},
      {"created_via_signup", "DEFAULT " + bool_literal(false, d)},
  };
  for (const auto& [column, extra] : optional_columns) {
    try {
      auto s = a.get_session();
      if (!table_names(*s, d).count("users")) break;
      if (column_names(*s, d, "users").count(column)) continue;
      s->execute(add_column_sql(d, "users", column, extra));
      s->commit();
      logger()->info("[ZOM Migrations] legacy: added users.{}", column);
    } catch (const std::exception& e) {
      logger()->warn("[ZOM Migrations] legacy: could not add users.{}: {}", column, redact::safe_error_message(e));
    }
  }
  ensure_signup_approved(a);
}

void run_recovery(Adapter& a) {
  Dialect d = a.dialect();
  auto s = a.get_session();
  auto existing = table_names(*s, d);
  if (existing.count("admin_projects")) return;
  bool new_database = std::all_of(existing.begin(), existing.end(),
                                  [](const std::string& name) { return name.rfind("sqlite_", 0) == 0; });
  if (new_database) {
    // A new database: without revision scripts this is how every database gets its tables.
    logger()->info("[ZOM Migrations] New database: creating the schema from the table set");
  } else {
    // Tables without the core ones: a database that something else started, or a damaged one.
    logger()->error(
        "[ZOM Migrations] Core table admin_projects is missing after the migration run; "
        "creating the schema from the table set");
  }
  for (const auto& t : table_set()) {
    if (existing.count(t.name)) continue;
    s->execute(create_table_sql(t, d));
    for (const auto& ix : create_index_sql(t, d)) s->execute(ix);
  }
  s->commit();
}

}  // namespace

void apply_schema_migrations(Adapter& a, MigrationRecord record) {
  struct Quiet {
    bool before = t_quiet;
    explicit Quiet(bool quiet) { t_quiet = quiet; }
    ~Quiet() { t_quiet = before; }
  } quiet(record == MigrationRecord::kOwnFile);
  update({{"mode", nullptr},
          {"status", "running"},
          {"error", nullptr},
          {"legacy_reason", nullptr},
          {"started_at", utc_now()},
          {"finished_at", nullptr},
          {"plugin_migrations", json::array()}});
  // Revision scripts are not shipped with this backend: every run takes the legacy additions.
  update({{"revisions_configured", false}, {"revisions_reason", kRunnerReason}});
  try {
    logger()->info("[ZOM Migrations] mode=legacy ({})", kRunnerReason);
    update({{"mode", "legacy"}, {"legacy_reason", kRunnerReason}});
    run_legacy_additions(a);
    run_recovery(a);
  } catch (const std::exception& e) {
    update({{"status", "failed"}, {"error", redact::mask_sensitive_str(e.what())}, {"finished_at", utc_now()}});
    logger()->error("[ZOM Migrations] migration run failed: {}", redact::safe_error_message(e));
    throw;
  }
  try {
    ensure_signup_approved(a);
  } catch (const std::exception& e) {
    logger()->warn("[ZOM Migrations] signup_approved ensure failed (non-fatal): {}", redact::safe_error_message(e));
  }

  std::vector<std::pair<std::string, PluginMigration>> plugins;
  {
    std::lock_guard<std::mutex> lock(reg().mu);
    plugins = reg().plugins;
  }
  json entries = json::array();
  bool failed = false;
  for (const auto& [name, fn] : plugins) {
    json entry = {{"name", name}, {"status", "running"}, {"error", nullptr}};
    entries.push_back(entry);
    update({{"plugin_migrations", entries}});
    try {
      fn(a);
      entries.back()["status"] = "ok";
    } catch (const std::exception& e) {
      failed = true;
      std::string msg = redact::mask_sensitive_str(e.what());
      entries.back()["status"] = "failed";
      entries.back()["error"] = msg;
      logger()->error("[ZOM Migrations] plugin migration {} failed: {}", name, redact::safe_error_message(e));
    }
  }
  update({{"status", failed ? "plugin_errors" : "ok"}, {"finished_at", utc_now()}, {"plugin_migrations", entries}});
}

std::int32_t schema_version() {
  // FNV-1a over what decides the runs' work: this code's revision, the table set (names, columns,
  // types, flags) and the registered plugin migrations' names.
  std::uint32_t h = 2166136261u;
  auto mix = [&h](const std::string& text) {
    for (unsigned char c : text) {
      h ^= c;
      h *= 16777619u;
    }
    h ^= 0xff;
    h *= 16777619u;
  };
  mix(std::to_string(kMigrationsRevision));
  for (const auto& t : table_set()) {
    mix(create_table_sql(t, Dialect::kSqlite));
    for (const auto& ix : create_index_sql(t, Dialect::kSqlite)) mix(ix);
  }
  {
    std::lock_guard<std::mutex> lock(reg().mu);
    for (const auto& [name, fn] : reg().plugins) mix("plugin:" + name);
  }
  std::int32_t v = static_cast<std::int32_t>(h & 0x7fffffffu);
  return v == 0 ? 1 : v;  // 0 is a new file's
}

json get_migration_mode() {
  std::lock_guard<std::mutex> lock(reg().mu);
  return reg().mode;
}

json get_migration_status() {
  std::lock_guard<std::mutex> lock(reg().mu);
  return reg().status;
}

const MigrationSummary& migration_summary() { return *reg().summary.load(std::memory_order_acquire); }

void register_plugin_migrations(PluginMigration fn, const std::string& name) {
  std::lock_guard<std::mutex> lock(reg().mu);
  reg().plugins.emplace_back(name.empty() ? "plugin_migration" : name, std::move(fn));
}

void reset_migrations_for_testing() {
  std::lock_guard<std::mutex> lock(reg().mu);
  reg().plugins.clear();
  reg().status = initial_status();
  reg().mode = nullptr;
  reg().publish_locked();
}

}  // namespace zom::db
