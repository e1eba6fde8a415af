/*
 * Deletes health-check and metric rows older than a number of days taken from the settings table.
 * The windows are read first, in a session of their own, and stay at 30 and 90 days if that fails.
 * Both deletions then share one session and one commit, and a failure there ends as a logged
 * warning.
 */
#include "db/retention.h"

#include <chrono>
#include <cmath>

#include "base/local_time.h"
#include "base/log.h"
#include "base/redact.h"
#include "db/adapter.h"
#include "db/tables.h"

namespace zom::db {

using json = nlohmann::ordered_json;

namespace {

auto& logger() { return log::named<"zom.database">(); }

// Gives the cut-off a space between date and time. Where times are compared as text, a "T" sorts
// after a space, so rows of the cut-off day would be deleted too early.
std::string stored_time(local_time::local_us t) {
  std::string s = local_time::iso(t);
  if (auto pos = s.find('T'); pos != std::string::npos) s[pos] = ' ';
  return s;
}

}  // namespace

int retention_days(const json& stored, int fallback) {
  json v = json_column(stored);
  if (!v.is_number()) return fallback;
  double d = v.get<double>();
  // Written as !(d > 0) so that NaN fails too.
  if (!(d > 0) || !std::isfinite(d)) return fallback;
  double whole = std::floor(d);
  if (whole < 1) return fallback;  // a fraction below one day keeps nothing useful
  // The cap comes before the cast, since a value such as 1e12 does not fit an int.
  return whole > 36500 ? 36500 : static_cast<int>(whole);
}

void run_retention_cleanup(Adapter& a) {
  try {
    Dialect d = a.dialect();
    int health_days = 30, metric_days = 90;
    try {
      auto s = a.get_session();
      auto rows = s->query("SELECT " + quote_ident("key", d) + " AS k, " + quote_ident("value", d) +
                               " AS v FROM settings WHERE " + quote_ident("key", d) + " IN (:a, :b)",
                           {{"a", "health_checks_retention_days"}, {"b", "metrics_retention_days"}});
      // A key without a row keeps the default set above.
      for (const auto& r : rows) {
        if (r["k"] == "health_checks_retention_days") health_days = retention_days(r["v"], 30);
        if (r["k"] == "metrics_retention_days") metric_days = retention_days(r["v"], 90);
      }
    } catch (const std::exception&) {
      // Unreadable settings give the defaults.
    }
    // Stored times are local times of the application zone: the cut-offs are taken in the same zone.
    auto now = local_time::now_local();
    std::string health_cut = stored_time(now - std::chrono::hours(24) * health_days);
    std::string metric_cut = stored_time(now - std::chrono::hours(24) * metric_days);
    // The session that read the settings has ended with its block, so an error there does not
    // carry into the deletions.
    auto s = a.get_session();
    long long health_removed = s->execute("DELETE FROM health_checks WHERE checked_at < :cut", {{"cut", health_cut}});
    long long metric_removed =
        s->execute("DELETE FROM metrics WHERE " + quote_ident("timestamp", d) + " < :cut", {{"cut", metric_cut}});
    s->commit();
    if (health_removed > 0 || metric_removed > 0) {
      logger()->info("Retention cleanup: removed {} health_check row(s) (>{} days) and {} metric row(s) (>{} days)",
                     health_removed, health_days, metric_removed, metric_days);
    }
  } catch (const std::exception& e) {
    logger()->warn("Retention cleanup failed — skipping: {}", redact::safe_error_message(e));
  }
}

}  // namespace zom::db
