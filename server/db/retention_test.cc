// Retention clean-up: windows from settings, cut-offs in local time, silence when nothing is removed.
#include "db/retention.h"

#include <gtest/gtest.h>

#include "base/local_time.h"
#include "base/log_capture_testing.h"
#include "db/adapter.h"
#include "db/migrations.h"
#include "db/peer_databases_testing.h"
#include "db/tables.h"

namespace zom::db {
namespace {

// Fractions count: 6.5 gives 6 days and 12 hours ago. Index 10 is the "T" after a ten-character
// date.
std::string days_ago(double days) {
  auto t = local_time::now_local() - std::chrono::microseconds(static_cast<long long>(days * 86400e6));
  std::string s = local_time::iso(t);
  s[10] = ' ';
  return s;
}

class RetentionTest : public ::testing::Test {
 protected:
  // Also called by hand for each case of a test; n_ gives every call a new file (r0.db, r1.db), so
  // rows and settings of earlier cases are gone.
  void SetUp() override {
    reset_migrations_for_testing();
    a_ = create_adapter("sqlite", "sqlite:///" + (tmp_.path() / ("r" + std::to_string(n_++) + ".db")).string());
  }
  void add(const std::string& table, const std::string& time_col, double age_days) {
    auto s = a_->get_session();
    json row = table == "metrics" ? json{{"name", "m"}, {"value", 1.0}} : json{{"service", "s"}, {"status", "ok"}};
    row[time_col] = days_ago(age_days);
    insert_row(*s, Dialect::kSqlite, table, row);
    s->commit();
  }
  void setting(const std::string& key, const json& value) {
    auto s = a_->get_session();
    insert_row(*s, Dialect::kSqlite, "settings", {{"key", key}, {"value", value}});
    s->commit();
  }
  long long count(const std::string& t) { return a_->execute_query("SELECT COUNT(*) AS n FROM " + t)[0]["n"]; }

  testing_support::TempDir tmp_;
  int n_ = 0;
  std::shared_ptr<Adapter> a_;
};

TEST_F(RetentionTest, WindowsComeFromSettings) {
  struct Case {
    json value;
    double age_days;
    bool kept;
  } cases[] = {
      {7.9, 6.5, true},    {7.9, 7.5, false},                  // fraction cut to 7 days
      {0, 80, true},       {"30", 80, true},  {0, 91, false},  // 0 or text: default 90
      {nullptr, 89, true},
  };
  for (const auto& c : cases) {
    SetUp();
    // A null case writes no row at all, so it covers the missing key.
    if (!c.value.is_null()) setting("metrics_retention_days", c.value);
    add("metrics", "timestamp", c.age_days);
    run_retention_cleanup(*a_);
    EXPECT_EQ(count("metrics"), c.kept ? 1 : 0) << c.value << " age " << c.age_days;
  }
}

// With no settings stored, 31 and 29 days lie on either side of the 30-day default, and 100 is
// past 90.
TEST_F(RetentionTest, RemovesOldRowsAndLogsCounts) {
  add("health_checks", "checked_at", 31);
  add("health_checks", "checked_at", 29);
  add("metrics", "timestamp", 100);
  log::LogCapture logs;
  run_retention_cleanup(*a_);
  EXPECT_EQ(count("health_checks"), 1);
  EXPECT_EQ(count("metrics"), 0);
  EXPECT_NE(
      logs.text().find("Retention cleanup: removed 1 health_check row(s) (>30 days) and 1 metric row(s) (>90 days)"),
      std::string::npos)
      << logs.text();
  logs.clear();
  run_retention_cleanup(*a_);  // nothing left to remove: silent
  EXPECT_EQ(logs.text().find("Retention cleanup"), std::string::npos);
}

TEST_F(RetentionTest, CutOffFollowsTheApplicationZone) {
  // Far from UTC, a row 29.8 days old must survive a 30-day window.
  local_time::set_timezone("Pacific/Kiritimati");
  // The row is 0.2 days, or 4.8 hours, inside the window.
  add("health_checks", "checked_at", 29.8);
  run_retention_cleanup(*a_);
  // EXPECT lets the test go on after a failure, so the zone is still set back below for later
  // tests.
  EXPECT_EQ(count("health_checks"), 1);
  local_time::set_timezone("UTC");
}

TEST(RetentionDays, Rules) {
  EXPECT_EQ(retention_days(json(7.9), 90), 7);
  EXPECT_EQ(retention_days(json("7.9"), 90), 7);  // JSON text of a number, as stored
  // The inner quotes make this the JSON string "7" and not a number, hence the fallback.
  EXPECT_EQ(retention_days(json("\"7\""), 90), 90);
  EXPECT_EQ(retention_days(json(-3), 30), 30);
  // Passes the test for more than zero but floors to 0, below one day.
  EXPECT_EQ(retention_days(json(0.5), 30), 30);
}

}  // namespace
}  // namespace zom::db
