/*
 * Judges how risky it is to replace the core folder of a target install with the golden one; it
 * reads both trees and changes neither. compat_check() collects reasons from versions, manifest,
 * migration mode, file digests and requirements, and each finding can raise the risk level but not
 * lower it. Missing files become values such as "unknown" or an empty list, while a folder that
 * cannot be walked, or a malformed version in compare_versions(), throws. The tree digest and the
 * comparison share one file walk, so they agree on which files count.
 */
#include "features/deploy/golden_core.h"

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "base/encoding.h"
#include "base/json_reader.h"
#include "base/strings.h"

namespace zom::deploy {

namespace fs = std::filesystem;

namespace {

// An empty file gives an empty string and a missing one gives nullopt, so callers can tell them
// apart. A link to a regular file is followed.
std::optional<std::string> read_file(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return std::nullopt;
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// A missing file and broken JSON both give a discarded value, so a caller needs just one
// is_object() test.
json read_json_file(const fs::path& p) {
  auto text = read_file(p);
  if (!text) return json(json::value_t::discarded);
  return json_reader::parse_or_discarded<json>(*text);
}

// "2.10.1" gives 2, 10, 1, while "2.x" gives an empty list, as does a version with fewer parts
// than needed. Nine digits at most keep stoi within the range of int.
std::vector<int> numbers_of(const std::string& version, size_t needed) {
  std::vector<int> out;
  for (const std::string& part : str::split(version, '.')) {
    if (part.empty() || part.size() > 9 || !std::all_of(part.begin(), part.end(), ::isdigit)) return {};
    out.push_back(std::stoi(part));
  }
  if (out.size() < needed) return {};
  return out;
}

// The values rise with the risk, because compat_check() picks the higher level with std::max.
enum Level { kSafe = 0, kWarn = 1, kBlock = 2 };
const char* level_name(Level l) { return l == kBlock ? "block" : l == kWarn ? "warn" : "safe"; }

// With seven items and n = 5 the result is five names followed by "..."; with n equal to the size
// nothing is cut.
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

// The order of the tests matters: a file that mentions zom_revisions counts as "revisions" even if
// it also contains ALTER TABLE.
std::string migration_mode(const fs::path& zom_dir) {
  auto text = read_file(zom_dir / "core" / "database" / "schema_migrations.py");
  if (!text) return "unknown";
  if (text->find("zom_revisions") != std::string::npos) return "revisions";
  if (text->find("_ensure_") != std::string::npos || text->find("ALTER TABLE") != std::string::npos) return "legacy";
  return "unknown";
}

// Whole path parts are compared, at any depth: "database/revisions/a.py" is excluded,
// "database/revisions.py" is not.
bool excluded_core_path(const std::string& relative) {
  for (const std::string& part : str::split(relative, '/'))
    if (part == ".pytest_cache" || part == "__pycache__" || part == ".DS_Store" || part == "revisions") return true;
  return relative.size() >= 4 && relative.compare(relative.size() - 4, 4, ".pyc") == 0;
}

// Keys are paths relative to core with forward slashes, so two trees in different places can be
// compared. A core that is missing or is itself a link gives an empty map.
std::map<std::string, std::string> core_file_digests(const fs::path& core) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(core, ec))) return out;
  for (auto it = fs::recursive_directory_iterator(core, fs::directory_options::none, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::string rel = it->path().lexically_relative(core).generic_string();
    if (excluded_core_path(rel)) {
      // Without this the walk would still go down into the excluded folder. A linked folder is not
      // entered anyway.
      if (it->is_directory(ec) && !it->is_symlink(ec)) it.disable_recursion_pending();
      continue;
    }
    fs::file_status st = it->symlink_status(ec);
    if (fs::is_symlink(st)) {
      // A link is recorded by the path it points to. The prefix keeps it different from a regular
      // file whose content is that same path.
      out[rel] = "link:" + auth::sha256_hex(fs::read_symlink(it->path(), ec).string());
    } else if (fs::is_regular_file(st)) {
      if (auto bytes = read_file(it->path())) out[rel] = auth::sha256_hex(*bytes);
    }
  }
  // An error ends the loop early. Returning the partial map would make the files not yet reached
  // look deleted or new.
  if (ec) throw std::runtime_error("Could not read " + core.string() + ": " + ec.message());
  return out;
}

// The map is sorted by path, so the same files give the same digest whatever order the disk lists
// them in.
std::string core_tree_digest(const fs::path& core) {
  std::string lines;
  for (const auto& [path, digest] : core_file_digests(core)) lines += path + "\t" + digest + "\n";
  return auth::sha256_hex(lines);
}

std::vector<std::string> requirement_names(const fs::path& file) {
  std::set<std::string> names;
  auto text = read_file(file);
  if (!text) return {};
  std::istringstream in(*text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = str::trim(line);
    if (t.empty() || t[0] == '#') continue;
    // The name ends at the first version or extras sign: "Requests[socks]>=2.0" becomes
    // "requests".
    std::string name = str::lower(str::trim(t.substr(0, t.find_first_of("><=!;["))));
    if (!name.empty()) names.insert(name);
  }
  // The set makes the list sorted and free of duplicates, as set_difference in compat_check()
  // needs.
  return {names.begin(), names.end()};
}

// Parts are compared as numbers and missing ones count as 0, so "1.10" is above "1.9" and "1.2"
// equals "1.2.0". Twelve digits fit easily into long long.
int compare_versions(const std::string& a, const std::string& b) {
  auto parts = [](const std::string& v) {
    std::vector<long long> out;
    for (const std::string& p : str::split(v, '.')) {
      std::string t = str::trim(p);
      if (t.empty() || t.size() > 12 || !std::all_of(t.begin(), t.end(), ::isdigit))
        throw std::invalid_argument("Invalid version: " + v);
      out.push_back(std::stoll(t));
    }
    return out;
  };
  std::vector<long long> x = parts(a), y = parts(b);
  for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
    long long l = i < x.size() ? x[i] : 0, r = i < y.size() ? y[i] : 0;
    if (l != r) return l < r ? -1 : 1;
  }
  return 0;
}

json compat_check(const fs::path& golden, const fs::path& target_zom) {
  Level level = kSafe;
  auto raise = [&](Level l) { level = std::max(level, l); };
  json reasons = json::array();

  std::optional<std::string> golden_ver = read_core_version(golden);
  std::optional<std::string> target_ver = read_core_version(target_zom);
  json version_change{{"from", target_ver.value_or("unknown")}, {"to", golden_ver.value_or("unknown")}};
  // An unknown target version is a warning by itself, since no bump can be judged.
  if (!target_ver) {
    reasons.push_back("Target app has no ZOM_VERSION.json — version unknown.");
    raise(kWarn);
  } else if (golden_ver && *golden_ver != *target_ver) {
    reasons.push_back("Version will change from " + *target_ver + " → " + *golden_ver + ".");
    std::vector<int> g = numbers_of(*golden_ver, 1), t = numbers_of(*target_ver, 1);
    if (!g.empty() && !t.empty()) {
      // From 1.4 to 2.0 blocks and from 1.4 to 1.6 warns. From 1.4.1 to 1.4.2 adds just the line
      // about the change and leaves the level alone.
      if (g[0] > t[0]) {
        reasons.push_back("Major version bump detected — review breaking changes in CHANGELOG.md.");
        raise(kBlock);
      } else if (g[0] == t[0] && g.size() >= 2 && t.size() >= 2 && g[1] > t[1]) {
        reasons.push_back("Minor version bump — new features added.");
        raise(kWarn);
      }
    }
  }

  std::vector<std::string> risky;
  json manifest = read_json_file(golden / "sync_manifest.json");
  if (manifest.is_object()) {
    if (manifest.contains("risky_paths") && manifest["risky_paths"].is_array())
      for (const json& p : manifest["risky_paths"])
        if (p.is_string()) {
          std::string s = p.get<std::string>();
          // The digest maps are keyed from inside core, so "core/billing/" has to become
          // "billing/" to match there.
          for (size_t at; (at = s.find("core/")) != std::string::npos;) s.erase(at, 5);
          risky.push_back(s);
        }
    bool breaking =
        manifest.contains("breaking") && manifest["breaking"].is_boolean() && manifest["breaking"].get<bool>();
    std::optional<std::string> min_ver;
    if (manifest.contains("min_target_version") && manifest["min_target_version"].is_string() &&
        !manifest["min_target_version"].get<std::string>().empty())
      min_ver = manifest["min_target_version"].get<std::string>();
    // With a minimum of 1.5 a target at 1.4 is blocked, and one at 1.5 gets no reason from this
    // test. If the minimum or the target version is unknown, the breaking mark can only warn.
    if (breaking && min_ver && target_ver) {
      if (compare_versions(*target_ver, *min_ver) < 0) {
        reasons.push_back("BLOCKED by sync_manifest: this release is marked breaking and requires target ≥ " +
                          *min_ver + " (target is " + *target_ver + ").");
        raise(kBlock);
      }
    } else if (breaking) {
      reasons.push_back("sync_manifest marks this release as breaking — review CHANGELOG.md before syncing.");
      raise(kWarn);
    }
    if (manifest.contains("notes") && manifest["notes"].is_string() && !manifest["notes"].get<std::string>().empty())
      reasons.push_back("Manifest note: " + manifest["notes"].get<std::string>());
  }

  std::string golden_mode = migration_mode(golden), target_mode = migration_mode(target_zom);
  // Two known modes that differ raise the level. An unknown golden mode is merely reported, and an
  // unknown target mode adds nothing.
  if (golden_mode != target_mode && golden_mode != "unknown" && target_mode != "unknown") {
    reasons.push_back("Migration mode mismatch: Golden uses '" + golden_mode + "', target uses '" + target_mode +
                      "'. schema_migrations.py will be synced — it auto-detects the correct mode at runtime.");
    raise(kWarn);
  } else if (golden_mode == "unknown") {
    reasons.push_back(
        "Golden core migration mode could not be detected — schema_migrations.py may be missing or empty.");
  }

  auto g_files = core_file_digests(golden / "core");
  auto t_files = core_file_digests(target_zom / "core");
  std::vector<std::string> replace, add, remove;
  // A path on one side is an addition or a deletion; a path on both sides is a replacement only
  // when the digests differ, so unchanged files appear in no list.
  for (const auto& [path, digest] : g_files) {
    auto it = t_files.find(path);
    if (it == t_files.end()) add.push_back(path);
    else if (it->second != digest) replace.push_back(path);
  }
  for (const auto& entry : t_files)
    if (!g_files.count(entry.first)) remove.push_back(entry.first);
  if (!remove.empty()) {
    reasons.push_back(std::to_string(remove.size()) + " file(s) will be deleted from target core (rsync --delete).");
    raise(kWarn);
  }
  if (!replace.empty()) reasons.push_back(std::to_string(replace.size()) + " file(s) will be replaced.");
  std::vector<std::string> high_risk;
  for (const std::string& p : replace) {
    bool hit = str::starts_with(p, "database/") || str::starts_with(p, "auth/");
    // These are prefix tests. An entry that was just "core/" is empty by now and is skipped,
    // because an empty prefix would match every file.
    for (const std::string& r : risky) hit = hit || (!r.empty() && str::starts_with(p, r));
    if (hit) high_risk.push_back(p);
  }
  if (!high_risk.empty()) {
    reasons.push_back("High-risk files will be replaced: " + join_first(high_risk, 5));
    raise(kWarn);
  }

  std::vector<std::string> g_req = requirement_names(golden / "requirements.txt");
  std::vector<std::string> t_req = requirement_names(target_zom / "requirements.txt");
  std::vector<std::string> added, removed;
  std::set_difference(g_req.begin(), g_req.end(), t_req.begin(), t_req.end(), std::back_inserter(added));
  std::set_difference(t_req.begin(), t_req.end(), g_req.begin(), g_req.end(), std::back_inserter(removed));
  if (!added.empty()) {
    reasons.push_back("New dependencies required by golden core: " + join_first(added, added.size()) +
                      ". Run pip install -r requirements.txt after sync.");
    raise(kWarn);
  }
  // The level is not raised here, because the sync leaves these packages installed.
  if (!removed.empty())
    reasons.push_back("Note: " + std::to_string(removed.size()) +
                      " app-specific package(s) not in golden requirements.txt (these are NOT removed by sync): " +
                      join_first(removed, 10) + ".");

  std::error_code ec;
  // Without a core folder the target's digest map was empty, so all golden files are listed as
  // additions and this reason explains why.
  if (!fs::is_directory(target_zom / "core", ec)) {
    reasons.push_back("Target core/ directory not found. This may be a fresh install.");
    raise(kWarn);
  }
  if (reasons.empty()) reasons.push_back("No compatibility issues detected.");

  return json{{"risk_level", level_name(level)},
              {"reasons", reasons},
              {"version_change", version_change},
              {"migration_mode", {{"golden", golden_mode}, {"target", target_mode}}},
              {"will_replace", replace},
              {"will_add", add},
              {"will_delete", remove},
              {"requirements_delta", {{"added", added}, {"removed", removed}}}};
}

}  // namespace zom::deploy
