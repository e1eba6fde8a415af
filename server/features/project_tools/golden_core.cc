/*
 * Works out what a sync of the golden core into a project would change and how risky that is, by
 * reading both trees and writing to neither. compat_check hands one Verdict through a chain of
 * judges for versions, manifest, migration modes, core files and requirements; they append
 * reasons, and the level can only rise. Core files are compared by digest under paths relative to
 * core/, so both sides share the same keys. A missing version or manifest file counts as unknown
 * or absent, while a core folder that cannot be walked raises an error.
 */
#include "features/project_tools/golden_core.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace zom::project_tools {

namespace fs = std::filesystem;

namespace {

// Nothing means the path is no regular file or cannot be opened; an empty file answers an empty
// string, so callers can tell the two apart.
std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A file that is missing or does not parse gives a discarded value, which is not an object, so
// callers need only the is_object() test.
json read_json_file(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return json(json::value_t::discarded);
  return json_reader::parse_or_discarded<json>(*text);
}

// The numeric parts of a version, or an empty list when one part is not a number or there are
// fewer than `needed`: "1.4.2" gives 1, 4, 2 and "1.4-rc1" gives nothing.
std::vector<int> numbers_of(const std::string& version, size_t needed) {
  std::vector<int> out;
  for (const std::string& part : str::split(version, '.')) {
    // Nine digits reach at most 999999999, which fits an int, so stoi below cannot overflow.
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return {};
    out.push_back(std::stoi(part));
  }
  if (out.size() < needed) return {};
  return out;
}

// The numeric order matters: Verdict::say keeps the larger of two levels.
enum Level { kSafe = 0, kWarn = 1, kBlock = 2 };
const char* level_name(Level l) { return l == kBlock ? "block" : l == kWarn ? "warn" : "safe"; }

// Adds "..." only when something was cut: six items with n = 5 show five and the dots.
std::string join_first(const std::vector<std::string>& items, size_t n) {
  std::string out;
  for (size_t i = 0; i < items.size() && i < n; ++i) out += (i ? ", " : "") + items[i];
  if (items.size() > n) out += "...";
  return out;
}

}  // namespace

std::optional<std::string> read_core_version(const fs::path& zom_dir) {
  json v = read_json_file(zom_dir / "ZOM_VERSION.json");
  if (!v.is_object() || !v.contains("version") || !v["version"].is_string()) return std::nullopt;
  return v["version"].get<std::string>();
}

std::string migration_mode(const fs::path& zom_dir) {
  auto text = read_file(zom_dir / "core" / "database" / "schema_migrations.py");
  if (!text) return "unknown";
  // Tested first, so a file that holds markers of both kinds counts as "revisions".
  if (text->find("zom_revisions") != std::string::npos) return "revisions";
  if (text->find("_ensure_") != std::string::npos || text->find("ALTER TABLE") != std::string::npos) return "legacy";
  return "unknown";
}

// The folder names match at any depth, so database/revisions/a.py is excluded. Such paths show up
// neither as replaced nor as added or deleted.
bool excluded_core_path(const std::string& relative) {
  for (const std::string& part : str::split(relative, '/'))
    if (part == ".pytest_cache" || part == "__pycache__" || part == ".DS_Store" || part == "revisions") return true;
  return relative.size() >= 4 && relative.compare(relative.size() - 4, 4, ".pyc") == 0;
}

std::map<std::string, std::string> core_file_digests(const fs::path& core) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // A core that is missing, or is itself a link, gives an empty map rather than an error.
  if (!fs::is_directory(fs::symlink_status(core, ec))) return out;
  // Without the option to follow links, a linked folder is seen as an entry but not entered, so
  // the walk stays in the tree and cannot loop.
  for (auto it = fs::recursive_directory_iterator(core, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(core).generic_string();
    if (excluded_core_path(rel)) {
      // Keeps the walk out of an excluded folder, whose files would otherwise be visited one by
      // one just to be dropped.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      // A link is compared by the path it points to, not by the content behind it. The prefix
      // keeps it from ever equalling the digest of a regular file.
      out[rel] = "link:" + auth::sha256_hex(fs::read_symlink(it->path(), ec).string());
    } else if (fs::is_regular_file(st)) {
      if (auto bytes = read_file(it->path())) out[rel] = auth::sha256_hex(*bytes);
    }
  }
  // A walk that broke off must not return its partial map: the files not reached would look
  // deleted or new to the comparison.
  if (ec) throw std::runtime_error("Could not read " + core.string() + ": " + ec.message());
  return out;
}

std::string core_tree_digest(const fs::path& core) {
  std::string lines;
  // The map is ordered by path, so the result does not depend on directory order. The path is part
  // of each line, so a renamed file changes the digest too.
  for (const auto& [path, digest] : core_file_digests(core)) lines += path + "\t" + digest + "\n";
  return auth::sha256_hex(lines);
}

std::vector<std::string> requirement_names(const fs::path& file) {
  // A set drops duplicates and sorts the names, which set_difference in judge_requirements needs.
  std::set<std::string> names;
  auto text = read_file(file);
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = str::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // Cuts at the first version, extras or marker sign: "Uvicorn[standard]>=0.20" becomes
    // "uvicorn".
    std::string name = str::lower(str::trim(t.substr(0, t.find_first_of("><=!;["))));
    if (!name.empty()) names.insert(name);
  }
  return {names.begin(), names.end()};
}

// Answers -1, 0 or 1, comparing part by part as numbers, so "1.10" is above "1.9". A part that is
// empty or not a number throws.
int compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    for (const std::string& p : str::split(v, '.')) {
      std::string t = str::trim(p);
      // Up to twelve digits always fit a long long.
      if (t.empty() || t.size() > 12 || !std::all_of(t.begin(), t.end(), ::isdigit))
        throw std::invalid_argument("Invalid version: " + v);
      out.push_back(std::stoll(t));
    }
    return out;
  };
  std::vector<long long> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    // Missing parts count as 0, which makes "1.2" equal to "1.2.0".
    long long l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

namespace {

// What a sync would mean, said as reasons, at the highest level any of them raised.
struct Verdict {
  Level level = kSafe;
  json reasons = json::array();
  // A reason without a level is a plain note and leaves the risk as it is.
  void say(const std::string& reason, Level raises = kSafe) {
    reasons.push_back(reason);
    level = std::max(level, raises);
  }
};

void judge_versions(const std::optional<std::string>& golden_ver, const std::optional<std::string>& target_ver,
                    Verdict& v) {
  if (!target_ver) {
    // Nothing can be compared without the target's version, so this warning is the only reason
    // given here.
    v.say("Target app has no ZOM_VERSION.json — version unknown.", kWarn);
    return;
  }
  if (!golden_ver || *golden_ver == *target_ver) return;
  v.say("Version will change from " + *target_ver + " → " + *golden_ver + ".");
  std::vector<int> g = numbers_of(*golden_ver, 1), t = numbers_of(*target_ver, 1);
  // For versions that are not plain numbers the change is still reported above, but not graded.
  if (g.empty() || t.empty()) return;
  // 1.9 to 2.0 blocks, 1.4 to 1.5 warns, and 1.4.1 to 1.4.2 leaves only the note about the change.
  if (g[0] > t[0]) v.say("Major version bump detected — review breaking changes in CHANGELOG.md.", kBlock);
  else if (g[0] == t[0] && g.size() >= 2 && t.size() >= 2 && g[1] > t[1])
    v.say("Minor version bump — new features added.", kWarn);
}

// The golden core's sync manifest: its breaking flag and minimum target, its notes; the risky paths it names.
std::vector<std::string> judge_manifest(const fs::path& golden, const std::optional<std::string>& target_ver,
                                        Verdict& v) {
  std::vector<std::string> risky;
  json manifest = read_json_file(golden / "sync_manifest.json");
  // The manifest is optional; without one no reason is added.
  if (!manifest.is_object()) return risky;
  if (manifest.contains("risky_paths") && manifest["risky_paths"].is_array())
    for (const json& p : manifest["risky_paths"])
      if (p.is_string()) {
        std::string s = p.get<std::string>();
        // Core files are keyed relative to core/, so the prefix has to go before the paths can
        // match: "core/database/" becomes "database/".
        for (size_t at; (at = s.find("core/")) != std::string::npos;) s.erase(at, 5);
        risky.push_back(s);
      }
  bool breaking =
      manifest.contains("breaking") && manifest["breaking"].is_boolean() && manifest["breaking"].get<bool>();
  std::optional<std::string> min_ver;
  if (manifest.contains("min_target_version") && manifest["min_target_version"].is_string() &&
      !manifest["min_target_version"].get<std::string>().empty())
    min_ver = manifest["min_target_version"].get<std::string>();
  // With both versions known the comparison decides: target 1.3 against a minimum of 1.4 blocks,
  // while 1.4 adds no reason. If either is unknown, the general warning below is given instead.
  if (breaking && min_ver && target_ver) {
    if (compare_versions(*target_ver, *min_ver) < 0)
      v.say("BLOCKED by sync_manifest: this release is marked breaking and requires target ≥ " + *min_ver +
                " (target is " + *target_ver + ").",
            kBlock);
  } else if (breaking) {
    v.say("sync_manifest marks this release as breaking — review CHANGELOG.md before syncing.", kWarn);
  }
  if (manifest.contains("notes") && manifest["notes"].is_string() && !manifest["notes"].get<std::string>().empty())
    v.say("Manifest note: " + manifest["notes"].get<std::string>());
  return risky;
}

void judge_migration_modes(const std::string& golden_mode, const std::string& target_mode, Verdict& v) {
  // A mode that is unknown on either side is not a mismatch, since there is nothing to compare.
  if (golden_mode != target_mode && golden_mode != "unknown" && target_mode != "unknown")
    v.say("Migration mode mismatch: Golden uses '" + golden_mode + "', target uses '" + target_mode +
              "'. schema_migrations.py will be synced — it auto-detects the correct mode at runtime.",
          kWarn);
  else if (golden_mode == "unknown")
    v.say("Golden core migration mode could not be detected — schema_migrations.py may be missing or empty.");
}

// Paths relative to core/, in sorted order because they come from ordered maps.
struct CoreChanges {
  std::vector<std::string> replace, add, remove;
};

CoreChanges judge_core_files(const fs::path& golden, const fs::path& target_zom, const std::vector<std::string>& risky,
                             Verdict& v) {
  // A target without core/ gives an empty map, so all golden files then land in `add`.
  auto g_files = core_file_digests(golden / "core");
  auto t_files = core_file_digests(target_zom / "core");
  CoreChanges c;
  for (const auto& [path, digest] : g_files) {
    auto it = t_files.find(path);
    if (it == t_files.end()) c.add.push_back(path);
    else if (it->second != digest) c.replace.push_back(path);
  }
  for (const auto& entry : t_files)
    if (!g_files.count(entry.first)) c.remove.push_back(entry.first);
  if (!c.remove.empty())
    v.say(std::to_string(c.remove.size()) + " file(s) will be deleted from target core (rsync --delete).", kWarn);
  if (!c.replace.empty()) v.say(std::to_string(c.replace.size()) + " file(s) will be replaced.");
  std::vector<std::string> high_risk;
  // Only files that will be replaced are tested; added and deleted ones do not count as high risk.
  for (const std::string& p : c.replace) {
    bool hit = str::starts_with(p, "database/") || str::starts_with(p, "auth/");
    // A manifest entry of just "core/" is empty once stripped and would match each path as a
    // prefix, so empty entries are skipped.
    for (const std::string& r : risky) hit = hit || (!r.empty() && str::starts_with(p, r));
    if (hit) high_risk.push_back(p);
  }
  if (!high_risk.empty()) v.say("High-risk files will be replaced: " + join_first(high_risk, 5), kWarn);
  return c;
}

json judge_requirements(const fs::path& golden, const fs::path& target_zom, Verdict& v) {
  std::vector<std::string> g_req = requirement_names(golden / "requirements.txt");
  std::vector<std::string> t_req = requirement_names(target_zom / "requirements.txt");
  std::vector<std::string> added, removed;
  // Both lists must be sorted and free of duplicates, as requirement_names returns them.
  std::set_difference(g_req.begin(), g_req.end(), t_req.begin(), t_req.end(), std::back_inserter(added));
  std::set_difference(t_req.begin(), t_req.end(), g_req.begin(), g_req.end(), std::back_inserter(removed));
  if (!added.empty())
    v.say("New dependencies required by golden core: " + join_first(added, added.size()) +
              ". Run pip install -r requirements.txt after sync.",
          kWarn);
  if (!removed.empty())
    v.say("Note: " + std::to_string(removed.size()) +
          " app-specific package(s) not in golden requirements.txt (these are NOT removed by sync): " +
          join_first(removed, 10) + ".");
  return {{"added", added}, {"removed", removed}};
}

}  // namespace

json compat_check(const fs::path& golden, const fs::path& target_zom) {
  Verdict v;
  std::optional<std::string> golden_ver = read_core_version(golden);
  std::optional<std::string> target_ver = read_core_version(target_zom);
  judge_versions(golden_ver, target_ver, v);
  // Has to come before judge_core_files, which needs the risky paths named in the manifest.
  std::vector<std::string> risky = judge_manifest(golden, target_ver, v);
  std::string golden_mode = migration_mode(golden), target_mode = migration_mode(target_zom);
  judge_migration_modes(golden_mode, target_mode, v);
  CoreChanges core = judge_core_files(golden, target_zom, risky, v);
  json requirements = judge_requirements(golden, target_zom, v);
  std::error_code ec;
  if (!fs::is_directory(target_zom / "core", ec))
    v.say("Target core/ directory not found. This may be a fresh install.", kWarn);
  // Must stay the last judgement, as it speaks only when none of the others gave a reason.
  if (v.reasons.empty()) v.say("No compatibility issues detected.");

  return json{{"risk_level", level_name(v.level)},
              {"reasons", v.reasons},
              {"version_change", {{"from", target_ver.value_or("unknown")}, {"to", golden_ver.value_or("unknown")}}},
              {"migration_mode", {{"golden", golden_mode}, {"target", target_mode}}},
              {"will_replace", core.replace},
              {"will_add", core.add},
              {"will_delete", core.remove},
              {"requirements_delta", requirements}};
}

}  // namespace zom::project_tools
