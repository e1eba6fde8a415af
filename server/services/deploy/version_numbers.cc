/*
 * Reads loosely written versions into three strings of digits and compares and increments them as
 * text, so no part can overflow an integer. Parsing and bumping share one path: strip the prefix,
 * split at the dots, normalise each part. The deploy rule builds on this by folding the known
 * versions into a floor and replacing a request that is not above it. Nothing here keeps state
 * between calls.
 */
#include "services/deploy/version_numbers.h"

#include <algorithm>

#include "base/json_access.h"
#include "base/strings.h"

namespace zom::deploy {

namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A part as a number: all digits, leading zeros dropped; anything else is 0.
std::string number_part(std::string_view s) {
  // "007" has its first other digit at index 2 and gives "7"; "000" has none and gives "0";
  // "3-beta" fails the digit test and gives "0".
  if (!all_digits(s)) return "0";
  auto first = s.find_first_not_of('0');
  return first == std::string_view::npos ? "0" : std::string(s.substr(first));
}

// Adds one from the right with carry: "199" turns both nines to 0, raises the 1 and gives "200".
// When every digit was a 9, as in "99", the loop leaves "00" and a 1 goes in front: "100".
std::string increment(std::string n) {
  for (auto i = n.size(); i-- > 0;) {
    if (n[i] != '9') {
      ++n[i];
      return n;
    }
    n[i] = '0';
  }
  return "1" + n;
}

// Relies on number_part having dropped leading zeros: then the longer number is the larger ("9" <
// "10"), and at equal length text order is numeric order.
std::strong_ordering compare_numbers(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return a.size() <=> b.size();
  return a.compare(b) <=> 0;
}

std::string strip_version_prefix(std::string_view text) {
  std::string s = str::trim(text);
  auto first = s.find_first_not_of("vV");
  return first == std::string::npos ? std::string() : s.substr(first);
}

// The three parts of a stripped version text, padded with zeros; parts that are not numbers count as 0.
Semver split_parts(const std::string& stripped) {
  auto parts = str::split(stripped, '.');
  while (parts.size() < 3) parts.emplace_back("0");
  return Semver{number_part(parts[0]), number_part(parts[1]), number_part(parts[2])};
}

}  // namespace

std::strong_ordering Semver::operator<=>(const Semver& other) const {
  if (auto c = compare_numbers(major, other.major); c != 0) return c;
  if (auto c = compare_numbers(minor, other.minor); c != 0) return c;
  return compare_numbers(patch, other.patch);
}

std::optional<Semver> parse_semver(std::string_view text) {
  std::string s = strip_version_prefix(text);
  // One digit anywhere is enough, even where no part is a number: "beta-2" passes and reads as
  // 0.0.0.
  if (std::none_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  return split_parts(s);
}

std::optional<Semver> parse_semver(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return parse_semver(std::string_view(*text));
}

std::optional<std::string> max_semver(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  auto va = parse_semver(a);
  auto vb = parse_semver(b);
  if (!va) return vb ? b : a;
  if (!vb) return a;
  // On a tie `a` wins, so folding a list keeps the earliest spelling of the highest version.
  return *va >= *vb ? a : b;
}

std::optional<std::string> compute_next_version(const std::optional<std::string>& current, std::string_view bump) {
  if (bump.empty() || bump == "none") return std::nullopt;
  // Skips the digit test of parse_semver, so a current text such as "latest" counts as 0.0.0 and a
  // patch bump gives "0.0.1".
  Semver v = split_parts(strip_version_prefix(current && !current->empty() ? *current : "0.0.0"));
  if (bump == "major") return Semver{increment(v.major), "0", "0"}.text();
  if (bump == "minor") return Semver{v.major, increment(v.minor), "0"}.text();
  return Semver{v.major, v.minor, increment(v.patch)}.text();
}

std::optional<std::string> history_max_version(const nlohmann::ordered_json& records,
                                               const std::optional<std::string>& app_project_id) {
  std::optional<std::string> best;
  if (!records.is_array()) return best;
  bool filter = app_project_id && !str::trim(*app_project_id).empty();
  for (const auto& r : records) {
    if (!r.is_object()) continue;
    if (filter) {
      auto pid = r.find("app_project_id");
      if (pid == r.end() || !pid->is_string() || pid->get_ref<const std::string&>() != *app_project_id) continue;
    }
    auto v = r.find("version");
    if (v == r.end() || v->is_null()) continue;
    std::string text = json_access::as_text(*v);
    if (text.empty()) continue;
    // A text that is no version cannot enter `best`: max_semver answers its first argument then,
    // be it empty or an earlier version.
    best = max_semver(best, text);
  }
  return best;
}

std::optional<std::string> requested_version(const std::optional<std::string>& app_version) {
  if (!app_version) return std::nullopt;
  std::string s = strip_version_prefix(*app_version);
  if (s.empty()) return std::nullopt;
  return s;
}

std::optional<std::string> effective_version(const std::optional<std::string>& app_version,
                                             const std::vector<std::optional<std::string>>& known_versions,
                                             std::string_view bump) {
  auto requested = requested_version(app_version);
  if (!requested) return std::nullopt;
  std::optional<std::string> floor;
  for (const auto& v : known_versions) floor = max_semver(floor, v);
  auto want = parse_semver(requested);
  auto have = parse_semver(floor);
  // For a request of 1.0.4 and known versions 1.0.7 and v1.2.0, the floor is v1.2.0 and a patch
  // bump gives "1.2.1". Equality counts as too low, so a known version is not shipped again under
  // the same number.
  if (want && have && *want <= *have) return compute_next_version(floor, bump.empty() ? "patch" : bump);
  return requested;
}

}  // namespace zom::deploy
