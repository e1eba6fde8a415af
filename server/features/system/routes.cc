// The backend's routes about itself: welcome, health, metrics, version, release notes, database
// status, integrity check and backup.
#include <memory>
#include <optional>

#include "auth/instance_mode.h"
#include "base/device.h"
#include "base/json_reader.h"
#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "db/migrations.h"
#include "features/system/database.h"
#include "features/system/release_notes.h"
#include "features/system/version.h"
#include "http/http_error.h"
#include "services/feature_module.h"

namespace zom::system {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.system">(); }

// A product without a build id gives null, not a missing key, so the answers that carry build_id
// keep the same set of keys.
json build_id_json(const Services& s) {
  auto id = s.product.build_id();
  return id ? json(*id) : json(nullptr);
}

// The answer while no database is set up. `version`: the platform version, found once when the
// routes were added (finding it reads files).
json unavailable_database_body(const Services& s, const std::string& version) {
  const auto& summary = db::migration_summary();
  // Same keys in the same order as the text health_text prints, so a client reads both answers
  // alike; change the two together.
  return json{{"status", "unhealthy"},
              {"database", "not_initialized"},
              {"timestamp", local_time::iso(local_time::now_local())},
              {"version", version},
              {"build_id", build_id_json(s)},
              {"migration_mode", summary.mode},
              {"migration_status", summary.status},
              {"migrations_ready", false},
              {"sqlite_path", nullptr}};
}

http::Response welcome(Services& s, http::Request&) {
  json body = {{"message", "Zomwell Platform"},
               {"version", s.product.version()},
               {"status", "running"},
               {"timestamp", local_time::iso(local_time::now_local())},
               {"docs", "/docs"},
               {"health", "/health"}};
  return http::Response::json_body(body);
}

// The healthy answer as text: what follows the timestamp is the same for every request while the
// migration summary, the database and its readiness stay, so each thread keeps it printed.
std::optional<std::string> health_text(Services& s, const std::string& version) {
  const auto& summary = db::migration_summary();
  // No adapter means no database is set up. The nullopt tells health to answer with
  // unavailable_database_body instead.
  auto a = s.database.get();
  if (!a) return std::nullopt;
  json hc = a->health_check();
  // A check result without "success" counts as failed.
  bool db_ok = hc.value("success", false);
  const json& migration_status = summary.status;
  // Readiness is stricter than health: with a working database and a migration status of, say,
  // "failed", the answer is "healthy" but migrations_ready is false. A null status or "not_run"
  // does not hold readiness back.
  bool ready = db_ok && (migration_status.is_null() || migration_status == "ok" || migration_status == "not_run");
  // The printed end of the answer together with the values it was printed from; the text may be
  // reused only while all of them still match. A new value that goes into the tail needs a field
  // here and a comparison below.
  struct Tail {
    const db::MigrationSummary* summary = nullptr;
    // Used for comparing addresses only and not dereferenced, so the cache neither keeps the
    // adapter alive nor depends on its lifetime.
    const db::Adapter* adapter = nullptr;
    std::string version;  // read for each request: a rollback or update changes it under the running backend
    // Compared besides the address, because a new adapter can be placed where a freed one was.
    std::string uri;
    bool ready = false;
    std::string text;
  };
  // One copy for each thread, so reading and replacing it needs no lock.
  thread_local Tail tail;
  std::string uri = a->database_uri();
  // The summary and the adapter are compared by address, the other fields by value. The empty text
  // covers a thread's first request, when nothing has been printed yet.
  if (tail.summary != &summary || tail.adapter != a.get() || tail.version != version || tail.ready != ready ||
      tail.uri != uri || tail.text.empty()) {
    json sqlite_path = nullptr;
    if (database_type(uri) == "sqlite") {
      // A path that cannot be worked out leaves sqlite_path null; the health answer itself must
      // not fail because of it.
      try {
        if (auto p = sqlite_path_of(*a); !p.empty()) sqlite_path = p.string();
      } catch (...) {
      }
    }
    json rest{{"version", version},
              {"build_id", build_id_json(s)},
              {"migration_mode", summary.mode},
              {"migration_status", migration_status},
              {"migrations_ready", ready},
              {"sqlite_path", sqlite_path}};
    // substr(1) cuts the opening brace: {"version":"3.0.0",...} is kept as "version":"3.0.0",...}
    // and its closing brace ends the whole answer. The replace handler prints invalid UTF-8 as a
    // replacement character, where the default would throw.
    tail = Tail{&summary, a.get(), version,
                uri,      ready,   rest.dump(-1, ' ', false, json::error_handler_t::replace).substr(1)};
  }
  // The part that differs between requests is put together by hand, without spaces, to match the
  // compact tail: {"status":"healthy","database":...,"timestamp":"...", and then tail.text.
  std::string body = R"({"status":")";
  body += db_ok ? "healthy" : "unhealthy";
  body += R"(","database":)";
  // Printed through json because this text comes from the adapter and may hold quotes or
  // backslashes.
  body += json(hc.value("status", "unhealthy")).dump(-1, ' ', false, json::error_handler_t::replace);
  body += R"(,"timestamp":")";
  body += local_time::iso(local_time::now_local());
  body += "\",";
  body += tail.text;
  return body;
}

// Has three ways to answer: the ready-made text, the body for a missing database, and, when
// anything in between throws, an "unhealthy" body with the redacted error. A failing database
// therefore still gives the caller JSON to read.
http::Response health(Services& s, const std::string& version) {
  json body;
  try {
    if (auto text = health_text(s, version)) {
      http::Response r;
      r.body = std::move(*text);
      return r;
    }
    body = unavailable_database_body(s, version);
  } catch (const std::exception& e) {
    body = json{{"status", "unhealthy"},
                {"error", redact::safe_error_message(e)},
                {"timestamp", local_time::iso(local_time::now_local())},
                {"version", version},
                {"build_id", build_id_json(s)},
                {"migration_mode", nullptr},
                {"migration_status", "unavailable"},
                {"migrations_ready", false},
                {"sqlite_path", nullptr}};
  }
  return http::Response::compact_json(body);
}

// The request total is the number of rows in audit_logs, and the uptime is a fixed 0. Without a
// database, or when a query throws, the answer holds the database status alone, so readers must
// expect the other two keys to be absent.
http::Response metrics(Services& s, http::Request&) {
  auto a = s.database.get();
  if (!a) return http::Response::json_body(json{{"zomwell_database_status", 0}});
  try {
    auto rows = a->execute_query("SELECT COUNT(*) AS n FROM audit_logs");
    long long total = rows.empty() ? 0 : rows[0]["n"].get<long long>();
    bool ok = a->health_check().value("success", false);
    return http::Response::json_body(json{
        {"zomwell_requests_total", total}, {"zomwell_uptime_seconds", 0}, {"zomwell_database_status", ok ? 1 : 0}});
  } catch (const std::exception& e) {
    logger()->error("Failed to get metrics: {}", redact::safe_error_message(e));
    return http::Response::json_body(json{{"zomwell_database_status", 0}});
  }
}

// The three database handlers check no rights themselves; that rests on the guard given to their
// routes in add_routes.
http::Response show_database_status(Services& s, http::Request& req) {
  return http::Response::json_body(database_status(s.database.get()));
}

http::Response run_integrity_check(Services& s, http::Request& req) {
  return http::Response::json_body(check_integrity(s.database.get()));
}

http::Response run_backup(Services& s, http::Request& req) {
  return http::Response::json_body(back_up_database(s.database.get(), s.env.db_backup_dir));
}

http::Response system_info(Services& s, http::Request&) {
  json zom_version = nullptr;
  if (auto text = file_text::read(s.paths.golden_core / "ZOM_VERSION.json")) {
    // A malformed file is treated like a missing one: zom_version stays null and the other fields
    // are still answered.
    json v = json_reader::parse_or_discarded<json>(*text);
    if (!v.is_discarded()) zom_version = v;
  }
  // Stays "unavailable" in three cases: no adapter, a failed check, and a check that throws.
  std::string database = "unavailable";
  if (auto a = s.database.get()) {
    try {
      if (a->health_check().value("success", false)) database = "healthy";
    } catch (...) {
    }
  }
  return http::Response::json_body(json{{"zom_version", zom_version},
                                        {"migration_mode", db::get_migration_mode()},
                                        {"migration_status", db::get_migration_status()},
                                        {"database", database},
                                        {"timestamp", local_time::iso(local_time::now_local())}});
}

http::Response version_info(Services& s, http::Request&) {
  return http::Response::json_body(json{{"version", s.product.version()},
                                        {"build_id", build_id_json(s)},
                                        {"timestamp", local_time::iso(local_time::now_local())},
                                        {"source", s.instance_mode.version_source()},
                                        {"device", device::device_name()}});
}

http::Response show_release_notes(Services& s, http::Request&) {
  auto notes = release_notes(s.paths.backend_root);
  // Neither notes file could be read, which the client sees as a 404 and not as empty content.
  if (!notes) throw http::HttpError(404, "Release notes are not available");
  return http::Response::json_body(json{{"version", s.product.version()}, {"content", *notes}});
}

void add_routes(http::Router& r, Services& s) {
  r.get("/", with(s, welcome)).describe("Welcome answer with the version and where the docs are").tag("system");
  // A lambda, since health takes the version as an argument. It is asked for on each request, so a
  // replaced version shows without a restart. The lambda holds s by reference, so the services
  // must outlive the router.
  r.get("/health", [&s](http::Request&) { return health(s, s.product.version()); })
      .describe("Health of the backend and its database")
      .tag("system");
  r.get("/metrics", with(s, metrics)).describe("Request count and database status as JSON").tag("system");
  // This route and the two after it carry the operator guard; the others here are registered
  // without one. A new route that reads or copies the database needs it as well.
  r.get("/api/system/database", with(s, show_database_status))
      .describe("Status of the main database, with SQLite settings and table counts")
      .tag("system")
      .guarded(http::Scope::SelfHostOperator);
  r.post("/api/system/database/integrity", with(s, run_integrity_check))
      .describe("Integrity and foreign-key check of the SQLite database")
      .tag("system")
      .guarded(http::Scope::SelfHostOperator);
  r.post("/api/system/database/backup", with(s, run_backup))
      .describe("Consistent copy of the SQLite database into the backup folder")
      .tag("system")
      .guarded(http::Scope::SelfHostOperator);
  r.get("/api/system/info", with(s, system_info))
      .describe("Framework core version, migration status and database health")
      .tag("system");
  r.get("/api/system/version", with(s, version_info))
      .describe("Product version, build id and the name of this device")
      .tag("system");
  r.get("/api/system/release-notes", with(s, show_release_notes))
      .describe("Release notes of this version")
      .tag("system");
}

}  // namespace

// The prefix is empty because the paths above are written out in full and some, such as "/" and
// "/health", lie outside /api.
FeatureModule module() {
  return {.name = "system", .prefix = "", .order = router_order::system, .add_routes = add_routes};
}

}  // namespace zom::system
