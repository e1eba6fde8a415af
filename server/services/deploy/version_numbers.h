// Version numbers of deployed applications: lenient reading, comparison, the next version after a bump,
// and the floor that keeps a deploy from shipping a version below one already shipped.
//
// Versions are major.minor.patch, stored without a leading "v". Reading is lenient: "v1.9" is 1.9.0,
// "1.2.3-beta" is 1.2.0 (a part that is not all digits counts as 0), "1..3" is 1.0.3; text without a
// digit is no version. Parts are compared as whole numbers of any length.
#pragma once

#include <nlohmann/json.hpp>

#include <compare>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zom::deploy {

// One version, each part a decimal number without leading zeros ("0" for zero).
struct Semver {
  std::string major = "0", minor = "0", patch = "0";

  std::string text() const { return major + "." + minor + "." + patch; }
  std::strong_ordering operator<=>(const Semver& other) const;
  bool operator==(const Semver& other) const = default;
};

// Reads a version: surrounding blanks and every leading "v"/"V" removed; none for empty text or text
// without a digit.
std::optional<Semver> parse_semver(std::string_view text);
std::optional<Semver> parse_semver(const std::optional<std::string>& text);
inline std::optional<Semver> parse_semver(const std::string& text) { return parse_semver(std::string_view(text)); }
inline std::optional<Semver> parse_semver(const char* text) { return parse_semver(std::string_view(text)); }

// The higher of two versions as given (a leading "v" kept); equal versions answer the first. A side
// that is no version loses; when neither is one the first is answered.
std::optional<std::string> max_semver(const std::optional<std::string>& a, const std::optional<std::string>& b);

// The version after `current` (none or empty counts as 0.0.0) for a bump "major", "minor" or any other
// (patch). An empty bump or "none" gives none.
std::optional<std::string> compute_next_version(const std::optional<std::string>& current, std::string_view bump);

// The highest version among history records (`version` of each; numbers read as text) of one project:
// records whose `app_project_id` equals the id, or all records when the id is none or blank.
std::optional<std::string> history_max_version(const nlohmann::ordered_json& records,
                                               const std::optional<std::string>& app_project_id);

// The requested version of a deploy: blanks and leading "v"/"V" removed; none when nothing is left.
std::optional<std::string> requested_version(const std::optional<std::string>& app_version);

// The version a deploy ships. The floor is the highest of the known versions (local and server history,
// the source's VERSION, the server's VERSION). A requested version that reads as one and is not above a
// floor that reads as one becomes the next version after the floor (`bump`, "patch" when empty; "none"
// gives no version); otherwise the requested version stays.
std::optional<std::string> effective_version(const std::optional<std::string>& app_version,
                                             const std::vector<std::optional<std::string>>& known_versions,
                                             std::string_view bump);

}  // namespace zom::deploy
