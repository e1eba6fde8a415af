/*
 * Makes new agent key texts and converts a client's date text to the UTC form used for storage,
 * without needing a request or a database. utc_db_time matches the pattern, checks calendar and
 * clock ranges and only then applies the zone offset; unusable text gives an empty result, not an
 * exception.
 */
#include "features/agent_keys/keys.h"

#include <date/date.h>

#include <regex>

#include "auth/api_keys.h"
#include "base/local_time.h"

namespace zom::agent_keys {

std::string new_agent_key() { return "ak_" + auth::generate_api_key(); }

std::optional<std::string> utc_db_time(const std::string& text) {
  static const std::regex re(
      R"(^(\d{4})-(\d{2})-(\d{2})(?:[T ](\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?)?(Z|z|[+-]\d{2}(?::?\d{2})?)?$)");
  std::smatch m;
  if (!std::regex_match(text, m, re)) return std::nullopt;
  using namespace std::chrono;
  date::year_month_day ymd{date::year{std::stoi(m[1])}, date::month{static_cast<unsigned>(std::stoi(m[2]))},
                           date::day{static_cast<unsigned>(std::stoi(m[3]))}};
  if (!ymd.ok()) return std::nullopt;
  int hh = m[4].matched ? std::stoi(m[4]) : 0, mm = m[5].matched ? std::stoi(m[5]) : 0,
      ss = m[6].matched ? std::stoi(m[6]) : 0;
  if (hh > 23 || mm > 59 || ss > 59) return std::nullopt;
  long long us = 0;
  if (m[7].matched) {
    // Digits past the sixth are dropped, and shorter fractions are filled on the right: "25" means
    // 250000 microseconds.
    std::string frac = m[7].str().substr(0, 6);
    while (frac.size() < 6) frac += '0';
    us = std::stoll(frac);
  }
  local_time::sys_us t =
      time_point_cast<microseconds>(date::sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) + microseconds(us);
  if (m[8].matched && m[8].str() != "Z" && m[8].str() != "z") {
    std::string off = m[8].str();
    int sign = off[0] == '-' ? -1 : 1;
    std::string digits;
    for (char c : off.substr(1))
      if (c != ':') digits += c;
    int oh = std::stoi(digits.substr(0, 2)), om = digits.size() >= 4 ? std::stoi(digits.substr(2, 2)) : 0;
    if (oh > 23 || om > 59) return std::nullopt;
    // East of UTC the sign is positive and the time moves back: 12:00 at +05:30 becomes 06:30.
    t -= sign * (hours(oh) + minutes(om));
  }
  std::string s = local_time::iso(t);
  // Index 10 is the place right after the ten characters of the date.
  s[10] = ' ';
  return s;
}

}  // namespace zom::agent_keys
