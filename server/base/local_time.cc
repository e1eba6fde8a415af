/*
 * Keeps one process-wide time zone and converts between UTC instants and zone-less local times,
 * both counted in microseconds. init_timezone picks a name and set_timezone turns it into a zone
 * pointer, which the conversions read without a lock; while that pointer is null they copy the
 * count unchanged. sys_us and local_us are the same C++ type, so the compiler does not notice a
 * local time passed where UTC is expected. Parsing depends on the zone too, so the zone has to be
 * set before text with an offset is read.
 */
#include "base/local_time.h"

#include <date/date.h>
#include <date/tz.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "base/config.h"
#include "base/strings.h"
#include "platform/app_paths.h"

namespace zom::local_time {

using namespace std::chrono;

namespace {
std::mutex g_mu;
// Null while the zone is UTC: UTC needs no time-zone database, which is costly to load. Read with one
// load on every clock reading (zones of the database live as long as the process); set under g_mu.
std::atomic<const date::time_zone*> g_zone{nullptr};
std::string g_name = "UTC";

const date::time_zone* zone() { return g_zone.load(std::memory_order_acquire); }

bool is_utc_name(const std::string& name) { return name == "UTC" || name == "Etc/UTC" || name == "Etc/Universal"; }
}  // namespace

// The lookup runs before the lock is taken and before anything is stored, so an unknown name
// throws and leaves the former zone and name in force.
void set_timezone(const std::string& name) {
  if (is_utc_name(name)) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_zone = nullptr;
    g_name = name;
    return;
  }
  const date::time_zone* z = nullptr;
  try {
    z = date::locate_zone(name);
  } catch (const std::exception&) {
    throw std::runtime_error("Unknown timezone '" + name + "'");
  }
  std::lock_guard<std::mutex> lock(g_mu);
  g_zone = z;
  g_name = name;
}

void init_timezone(const std::string& from_environment, const nlohmann::ordered_json& cfg) {
  std::string name = from_environment;
  if (name.empty()) {
    name = "UTC";
    try {
      const auto& platform = cfg.contains("platform") ? cfg["platform"] : config::json();
      // A timezone that is absent, not a string or blank after trimming leaves the name at UTC.
      if (platform.is_object() && platform.contains("timezone") && platform["timezone"].is_string()) {
        std::string tz = str::trim(platform["timezone"].get<std::string>());
        if (!tz.empty()) name = tz;
      }
    } catch (...) {
      name = "UTC";
    }
  }
  // Outside the try block on purpose of the contract: an unknown name from either source reaches
  // the caller instead of turning into UTC.
  set_timezone(name);
}

const std::string& timezone_name() {
  std::lock_guard<std::mutex> lock(g_mu);
  return g_name;
}

sys_us now_utc() { return floor<microseconds>(system_clock::now()); }

local_us to_local(sys_us t) {
  const date::time_zone* z = zone();
  if (!z) return local_us(t.time_since_epoch());
  auto zt = date::zoned_time<microseconds>(z, t);
  return local_us(zt.get_local_time().time_since_epoch());
}

sys_us to_utc(local_us t) {
  const date::time_zone* z = zone();
  if (!z) return sys_us(t.time_since_epoch());
  // Without a choose argument to_sys throws for a local time that occurs twice or not at all.
  return z->to_sys(date::local_time<microseconds>(t.time_since_epoch()), date::choose::earliest);
}

local_us now_local() { return to_local(now_utc()); }

std::string iso(local_us t) {
  // Printed by hand: date::format goes through a string stream and its locale, which cost more than
  // everything else /health does.
  auto day = floor<days>(t);
  date::year_month_day ymd{day};
  int year = static_cast<int>(ymd.year());
  if (year < 0 || year > 9999) return date::format("%Y-%m-%dT%H:%M:%S", t);
  // Never negative, because floor goes to the earlier midnight: one microsecond before 1970 gives
  // day 1969-12-31 and us = 86399999999, printed as 23:59:59.999999.
  long long us = (t - day).count();
  char buf[32];
  // For us = 32707000042 the divisions give 9 hours, 545 % 60 = 5 minutes, 32707 % 60 = 7 seconds
  // and 42 microseconds: 09:05:07.000042.
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%06lld", year,
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), us / 3600000000LL,
                        us / 60000000LL % 60, us / 1000000LL % 60, us % 1000000LL);
  return std::string(buf, static_cast<size_t>(n));
}

// Floored to seconds first, otherwise %S would print the fraction as well.
std::string format(local_us t, const char* fmt) { return date::format(fmt, floor<seconds>(t)); }

local_us parse_local_datetime(const std::string& value) {
  std::string s = str::trim(value);
  if (s.empty()) throw std::invalid_argument("Empty datetime value");
  for (auto& c : s)
    if (c == ' ') c = 'T';
  static const std::regex date_only(R"(^\d{4}-\d{2}-\d{2}$)");
  if (std::regex_match(s, date_only)) s += "T00:00:00";
  if (!s.empty() && (s.back() == 'Z' || s.back() == 'z')) {
    s.pop_back();
    s += "+00:00";
  }
  // Seconds, fraction and offset are optional; a fraction may follow a point or a comma, and its
  // digits after the sixth are dropped.
  static const std::regex full(
      R"(^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:[.,](\d{1,6})\d*)?)?(?:([+-])(\d{2}):?(\d{2}))?$)");
  std::smatch m;
  if (!std::regex_match(s, m, full)) throw std::invalid_argument("Invalid isoformat string: '" + value + "'");
  int y = std::stoi(m[1]), mo = std::stoi(m[2]), d = std::stoi(m[3]);
  int hh = std::stoi(m[4]), mi = std::stoi(m[5]), ss = m[6].matched ? std::stoi(m[6]) : 0;
  long us = 0;
  if (m[7].matched) {
    // Padded on the right to count microseconds: ".5" becomes "500000", not 5.
    std::string frac = m[7].str();
    while (frac.size() < 6) frac += '0';
    us = std::stol(frac);
  }
  auto ymd = date::year(y) / date::month(mo) / date::day(d);
  // ymd.ok() rejects days the calendar lacks, such as 2023-02-29; a leap second (:60) is rejected
  // too.
  if (!ymd.ok() || hh > 23 || mi > 59 || ss > 59)
    throw std::invalid_argument("Invalid isoformat string: '" + value + "'");
  auto tp = sys_us(date::sys_days(ymd).time_since_epoch() + hours(hh) + minutes(mi) + seconds(ss) + microseconds(us));
  if (m[8].matched) {
    // For "10:00+02:00" off is 120, so 08:00 UTC goes to to_local; a minus sign flips it and the
    // minutes are added.
    int off = std::stoi(m[9]) * 60 + std::stoi(m[10]);
    if (m[8] == "-") off = -off;
    return to_local(tp - minutes(off));  // tp was written in the offset's wall clock
  }
  // Text without an offset is already local, so its count is kept unconverted.
  return local_us(tp.time_since_epoch());
}

std::string utc_iso_seconds(sys_us t) {
  return date::format("%Y-%m-%dT%H:%M:%SZ", date::floor<std::chrono::seconds>(t));
}

}  // namespace zom::local_time
