/*
 * Decides whether one version text is older than another by trying three comparisons, from strict
 * to loose. If both texts parse as release versions, their parts are compared in order of weight;
 * otherwise the first four digit runs of each are compared as numbers, and when either text has
 * none, plain text order decides. Numbers stay digit strings throughout, so a long one can't
 * overflow.
 */
#include "services/reconcile/version_order.h"

#include <optional>
#include <regex>
#include <tuple>
#include <vector>

#include "base/strings.h"

namespace zom::reconcile {

namespace {

// Digits compared as numbers of any length.
int compare_digits(std::string a, std::string b) {
  // Leading zeros go first, so 007 equals 7 and a text of zeros becomes empty. After that the
  // longer text is the larger number, as with 10 and 9.
  a.erase(0, std::min(a.find_first_not_of('0'), a.size()));
  b.erase(0, std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
}

int compare_sequences(std::vector<std::string> a, std::vector<std::string> b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (int c = compare_digits(a[i], b[i])) return c;
  }
  if (a.size() == b.size()) return 0;
  // With equal leading parts the longer sequence is newer: 1.2 comes before 1.2.1.
  return a.size() < b.size() ? -1 : 1;
}

// A release version's parts. Missing parts sort as the scheme says: a release without a pre-release
// part after its pre-releases (unless it is a bare development release), without a post part before
// its post-releases, without a development part after its development releases.
struct Release {
  std::string epoch = "0";
  std::vector<std::string> release;
  int pre_kind = 3;  // 0 a, 1 b, 2 rc, 3 none; -1 a development release of the bare release
  std::string pre_number = "0";
  bool has_post = false;
  std::string post_number = "0";
  bool has_dev = false;
  std::string dev_number = "0";
};

std::optional<Release> parse_release(const std::string& text) {
  static const std::regex re(
      R"(^v?(?:(\d+)!)?(\d+(?:\.\d+)*)(?:[-_.]?(a|alpha|b|beta|c|rc|pre|preview)[-_.]?(\d+)?)?)"
      R"((?:-(\d+)|[-_.]?(post|rev|r)[-_.]?(\d+)?)?(?:[-_.]?(dev)[-_.]?(\d+)?)?(?:\+[a-z0-9]+(?:[-_.][a-z0-9]+)*)?$)",
      std::regex::icase);
  // A local part after + is accepted but not captured, so 1.0+abc compares equal to 1.0.
  std::smatch m;
  std::string t = str::lower(str::trim(text));
  if (!std::regex_match(t, m, re)) return std::nullopt;
  Release r;
  if (m[1].matched) r.epoch = m[1].str();
  // Trailing zeros are then removed down to one part, which makes 1.2.0 equal to 1.2.
  for (const auto& part : str::split(m[2].str(), '.')) r.release.push_back(part);
  while (r.release.size() > 1 && compare_digits(r.release.back(), "0") == 0) r.release.pop_back();
  if (m[3].matched) {
    std::string k = m[3].str();
    r.pre_kind = (k == "a" || k == "alpha") ? 0 : (k == "b" || k == "beta") ? 1 : 2;
    if (m[4].matched) r.pre_number = m[4].str();
  }
  if (m[5].matched) {
    r.has_post = true;
    // A bare number after a dash is a post-release: 1.0-1 means the same as 1.0.post1.
    r.post_number = m[5].str();
  } else if (m[6].matched) {
    r.has_post = true;
    if (m[7].matched) r.post_number = m[7].str();
  }
  if (m[8].matched) {
    r.has_dev = true;
    if (m[9].matched) r.dev_number = m[9].str();
  }
  // Puts 1.0.dev1 before 1.0a1; with kind 3 it would sort after 1.0rc1.
  if (!m[3].matched && !r.has_post && r.has_dev) r.pre_kind = -1;
  return r;
}

int compare_release(const Release& a, const Release& b) {
  if (int c = compare_digits(a.epoch, b.epoch)) return c;
  if (int c = compare_sequences(a.release, b.release)) return c;
  if (a.pre_kind != b.pre_kind) return a.pre_kind < b.pre_kind ? -1 : 1;
  if (a.pre_kind >= 0 && a.pre_kind < 3) {
    if (int c = compare_digits(a.pre_number, b.pre_number)) return c;
  }
  if (a.has_post != b.has_post) return a.has_post ? 1 : -1;
  if (a.has_post) {
    if (int c = compare_digits(a.post_number, b.post_number)) return c;
  }
  if (a.has_dev != b.has_dev) return a.has_dev ? -1 : 1;
  if (a.has_dev) return compare_digits(a.dev_number, b.dev_number);
  return 0;
}

std::vector<std::string> digit_runs(const std::string& text, size_t max) {
  static const std::regex run(R"(\d+)");
  std::vector<std::string> out;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), run); it != std::sregex_iterator() && out.size() < max;
       ++it)
    out.push_back(it->str());
  return out;
}

}  // namespace

bool is_older_version(const std::string& version, const std::string& than) {
  std::string a = str::trim(version), b = str::trim(than);
  if (a.empty() || b.empty()) return false;
  auto ra = parse_release(a), rb = parse_release(b);
  // For 1.2.0-rc1 against 1.2.0 the kinds are 2 and 3, so the first is older.
  if (ra && rb) return compare_release(*ra, *rb) < 0;
  auto da = digit_runs(a, 4), db = digit_runs(b, 4);
  if (!da.empty() && !db.empty()) return compare_sequences(da, db) < 0;
  return a < b;
}

}  // namespace zom::reconcile
