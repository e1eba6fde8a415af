// The golden core shipped with the program, the compatibility check of a sync, and the sync script
// itself (bash), on fixture trees.
#include "features/project_tools/golden_core.h"

#include <gtest/gtest.h>

#include <regex>

#include "support/testing.h"

namespace zom::project_tools {
namespace {

namespace fs = std::filesystem;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// The root comes from TESSARYN_SOURCE_DIR, or from the working directory when that is unset, so
// without the variable the tests must be started in the folder that holds golden-core.
fs::path source_golden() {
  const char* src = std::getenv("TESSARYN_SOURCE_DIR");
  return fs::path(src ? src : ".") / "golden-core";
}

// Single quotes keep spaces and double quotes in a path literal for the shell. A path that itself
// holds a single quote would end the quoting early, so fixture paths must not contain one.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A golden core of the given version beside the real sync script.
fs::path make_golden(const fs::path& root, const std::string& version) {
  fs::create_directories(root / "scripts");
  // The copy has to sit inside the fixture tree: sync() passes the script only the target, so the
  // script's own place is all that says which golden core to use.
  fs::copy_file(source_golden() / "scripts/sync_to_app.sh", root / "scripts/sync_to_app.sh");
  write_file(root / "ZOM_VERSION.json", "{\"version\": \"" + version + "\"}\n");
  write_file(root / "core/app.py", "app\n");
  write_file(root / "core/database/schema_migrations.py", "def _ensure_x(db): pass\n");
  write_file(root / "core/util/text.py", "text\n");
  // A compiled file that exclusions must hide: if it were counted, it would turn up in will_add
  // below, since the project fixture has no such file.
  write_file(root / "core/__pycache__/app.cpython-311.pyc", "x");
  // Spelling and version limits differ from the project's list on purpose. "Requests>=2.0" must
  // match its "requests" by lower-case name, which leaves only fastapi as new.
  write_file(root / "requirements.txt", "# core\nRequests>=2.0\nfastapi==0.1\n");
  return root;
}

// Holds the same three core files as make_golden, so at equal versions only the requirements
// differ (fastapi is missing, mylib is extra). Each test then changes just the files it wants
// reported.
fs::path make_project(const fs::path& zom, const std::string& version) {
  fs::create_directories(zom);
  write_file(zom / "ZOM_VERSION.json", "{\"version\": \"" + version + "\"}\n");
  write_file(zom / "core/app.py", "app\n");
  write_file(zom / "core/database/schema_migrations.py", "def _ensure_x(db): pass\n");
  write_file(zom / "core/util/text.py", "text\n");
  write_file(zom / "requirements.txt", "requests\nmylib==1\n");
  return zom;
}

// Three records must agree: the digest computed from core/, the one in ZOM_VERSION.json and the
// one in the newest changelog heading. Editing a single core file makes the test fail until both
// records are renewed.
TEST(GoldenCoreTree, MatchesItsVersionRecordAndTheTopChangelogEntry) {
  fs::path golden = source_golden();
  ASSERT_TRUE(fs::is_directory(golden / "core")) << golden;
  json version = json::parse(read_file(golden / "ZOM_VERSION.json"));
  std::string digest = core_tree_digest(golden / "core");
  EXPECT_EQ(version["core_digest"], digest) << "core/ changed: give it a new version and CHANGELOG.md entry";
  std::smatch m;
  std::string changelog = read_file(golden / "CHANGELOG.md");
  // regex_search stops at the first match, which makes this the top entry. The match object points
  // into `changelog`, so that string has to stay a named variable for as long as m is read.
  ASSERT_TRUE(std::regex_search(changelog, m, std::regex("\n## ([0-9.]+) — core_digest ([0-9a-f]{64})\n")));
  EXPECT_EQ(m[1].str(), version["version"].get<std::string>());
  EXPECT_EQ(m[2].str(), digest);
  EXPECT_EQ(migration_mode(golden), "legacy");
  EXPECT_TRUE(requirement_names(golden / "requirements.txt").empty());
  // The scripts pass bash -n and shellcheck.
  for (const char* script : {"scripts/sync_to_app.sh", "scripts/setup_venv.sh"}) {
    EXPECT_EQ(run_shell("bash -n " + q(golden / script) + " 2>&1").status, 0) << script;
    // shellcheck is optional on a machine and its check is passed over when it is absent; bash -n
    // runs in either case.
    if (testing_support::find_program("shellcheck")) {
      auto r = run_shell("shellcheck " + q(golden / script) + " 2>&1");
      EXPECT_EQ(r.status, 0) << script << "\n" << r.out;
    }
  }
}

TEST(GoldenCoreCompat, VersionAndManifestRules) {
  struct Case {
    const char* name;
    const char* golden;
    const char* target;  // "" : no ZOM_VERSION.json
    const char* manifest;
    const char* level;
    std::vector<std::string> reasons;
  };
  // Parts are compared as numbers: 1.10.0 passes a minimum of 1.3.0 because 10 is above 3, though
  // as text it would sort first. 1.2.9 is below 1.3.0, so the breaking manifest raises a mere
  // minor bump from "warn" to "block".
  const Case cases[] = {
      {"major bump",
       "2.0.0",
       "1.4.2",
       nullptr,
       "block",
       {"Version will change from 1.4.2 → 2.0.0.",
        "Major version bump detected — review breaking changes in CHANGELOG.md."}},
      {"minor bump",
       "1.5.0",
       "1.4.2",
       nullptr,
       "warn",
       {"Version will change from 1.4.2 → 1.5.0.", "Minor version bump — new features added."}},
      {"downgrade", "1.9.0", "2.1.0", nullptr, "safe", {"Version will change from 2.1.0 → 1.9.0."}},
      {"no project version", "1.0.0", "", nullptr, "warn", {"Target app has no ZOM_VERSION.json — version unknown."}},
      {"breaking manifest below the minimum",
       "1.3.0",
       "1.2.9",
       R"({"breaking": true, "min_target_version": "1.3.0"})",
       "block",
       {"Version will change from 1.2.9 → 1.3.0.", "Minor version bump — new features added.",
        "BLOCKED by sync_manifest: this release is marked breaking and requires target ≥ 1.3.0 (target is 1.2.9)."}},
      {"breaking manifest, 1.10.0 is above 1.3.0",
       "1.10.0",
       "1.10.0",
       R"({"breaking": true, "min_target_version": "1.3.0", "notes": "read me"})",
       "safe",
       {"Manifest note: read me"}},
      {"breaking manifest without a minimum",
       "1.0.0",
       "1.0.0",
       R"({"breaking": true})",
       "warn",
       {"sync_manifest marks this release as breaking — review CHANGELOG.md before syncing."}},
      {"an unreadable manifest counts as absent", "1.0.0", "1.0.0", "{oops", "safe", {}},
  };
  for (const Case& c : cases) {
    TempDir tmp;
    fs::path golden = make_golden(tmp.path() / "golden", c.golden);
    // An empty target stands for a missing version file: the fixture is made with a filler version
    // and the file is removed on the next line, after which the check must report "unknown".
    fs::path zom = make_project(tmp.path() / "p/server/zom", c.target[0] ? c.target : "x");
    if (!c.target[0]) fs::remove(zom / "ZOM_VERSION.json");
    // Same package names as the golden list, so no requirement reason mixes with the version and
    // manifest reasons compared below.
    write_file(zom / "requirements.txt", "requests\nfastapi\n");
    if (c.manifest) write_file(golden / "sync_manifest.json", c.manifest);
    json r = compat_check(golden, zom);
    std::vector<std::string> want = c.reasons;
    // A case with no reasons of its own still expects one entry, because the check reports the
    // absence of issues as a sentence and not as an empty list.
    if (want.empty()) want.push_back("No compatibility issues detected.");
    EXPECT_EQ(r["risk_level"], c.level) << c.name;
    EXPECT_EQ(r["reasons"], json(want)) << c.name;
    EXPECT_EQ(r["version_change"], json({{"from", c.target[0] ? c.target : "unknown"}, {"to", c.golden}})) << c.name;
  }
  TempDir tmp;
  fs::path golden = make_golden(tmp.path() / "golden", "1.0.0");
  // "v1" is not a number, and the manifest's minimum forces a comparison with it. The check must
  // throw here and not guess a risk level.
  fs::path zom = make_project(tmp.path() / "p/server/zom", "v1");
  write_file(golden / "sync_manifest.json", R"({"breaking": true, "min_target_version": "1.3.0"})");
  EXPECT_THROW(compat_check(golden, zom), std::invalid_argument);
}

TEST(GoldenCoreCompat, FilesRequirementsAndMigrationModes) {
  TempDir tmp;
  fs::path golden = make_golden(tmp.path() / "golden", "1.0.0");
  fs::path zom = make_project(tmp.path() / "p/server/zom", "1.0.0");
  write_file(zom / "core/util/text.py", "edited\n");
  // This text makes the project count as "revisions" while the golden file stays "legacy", so one
  // edit gives both a replaced file and a mode mismatch.
  write_file(zom / "core/database/schema_migrations.py", "import zom_revisions\n");
  write_file(zom / "core/extra.py", "mine\n");
  // This file and the one under revisions/ exist only in the project. Neither may appear in
  // will_delete, where extra.py must be the sole entry.
  write_file(zom / "core/__pycache__/extra.cpython-311.pyc", "x");
  write_file(zom / "core/database/revisions/001.py", "kept\n");
  fs::remove(zom / "core/app.py");
  json r = compat_check(golden, zom);
  EXPECT_EQ(r["risk_level"], "warn");
  EXPECT_EQ(r["will_replace"], json({"database/schema_migrations.py", "util/text.py"}));
  EXPECT_EQ(r["will_add"], json({"app.py"}));
  EXPECT_EQ(r["will_delete"], json({"extra.py"}));
  EXPECT_EQ(r["migration_mode"], json({{"golden", "legacy"}, {"target", "revisions"}}));
  EXPECT_EQ(r["requirements_delta"], json({{"added", {"fastapi"}}, {"removed", {"mylib"}}}));
  // The list is compared whole, so wording, counts and order are all fixed: one deletion is
  // extra.py, and the two replacements are schema_migrations.py and text.py.
  EXPECT_EQ(
      r["reasons"],
      json({"Migration mode mismatch: Golden uses 'legacy', target uses 'revisions'. schema_migrations.py will be "
            "synced — it auto-detects the correct mode at runtime.",
            "1 file(s) will be deleted from target core (rsync --delete).", "2 file(s) will be replaced.",
            "High-risk files will be replaced: database/schema_migrations.py",
            "New dependencies required by golden core: fastapi. Run pip install -r requirements.txt after sync.",
            "Note: 1 app-specific package(s) not in golden requirements.txt (these are NOT removed by sync): "
            "mylib."}));

  // Only a plain file replaced: "safe"; a project without core/: the fresh-install reason.
  TempDir t2;
  golden = make_golden(t2.path() / "golden", "1.0.0");
  zom = make_project(t2.path() / "p/server/zom", "1.0.0");
  write_file(zom / "requirements.txt", "requests\nfastapi\n");
  write_file(zom / "core/util/text.py", "edited\n");
  r = compat_check(golden, zom);
  EXPECT_EQ(r["risk_level"], "safe");
  EXPECT_EQ(r["reasons"], json({"1 file(s) will be replaced."}));
  // Removing core/ takes schema_migrations.py with it, which is why the target's migration mode
  // turns to "unknown" too.
  fs::remove_all(zom / "core");
  r = compat_check(golden, zom);
  EXPECT_EQ(r["reasons"].back(), "Target core/ directory not found. This may be a fresh install.");
  EXPECT_EQ(r["migration_mode"]["target"], "unknown");
}

TEST(GoldenCoreCompat, LinksAreComparedAsLinksNeverFollowed) {
  TempDir tmp;
  fs::path golden = make_golden(tmp.path() / "golden", "1.0.0");
  fs::path zom = make_project(tmp.path() / "p/server/zom", "1.0.0");
  // The outside file has the same text as the golden app.py. A check that followed the link would
  // find equal digests and report nothing to replace.
  write_file(tmp.path() / "outside/app.py", "app\n");
  fs::remove(zom / "core/app.py");
  fs::create_symlink(tmp.path() / "outside/app.py", zom / "core/app.py");
  fs::create_directories(tmp.path() / "outside/dir");
  write_file(tmp.path() / "outside/dir/secret.py", "s\n");
  // The linked folder must count as a single entry, "linked". If the walk entered it,
  // linked/secret.py would be listed instead.
  fs::create_directory_symlink(tmp.path() / "outside/dir", zom / "core/linked");
  json r = compat_check(golden, zom);
  EXPECT_EQ(r["will_replace"], json({"app.py"}));  // same bytes behind the link, still a replace
  EXPECT_EQ(r["will_delete"], json({"linked"}));
}

struct Sync {
  int status;
  std::string out;
};
// `args` goes into the command line unquoted, so callers quote paths with q() and can also pass
// several arguments or none. Error output is merged into `out`.
Sync sync(const fs::path& golden, const std::string& args) {
  auto r = run_shell("bash " + q(golden / "scripts/sync_to_app.sh") + " " + args + " 2>&1");
  return {r.status, r.out};
}

TEST(GoldenCoreSyncScript, DryRunPrintsExactlyTheChangesAndExecuteMirrorsTheCore) {
  TempDir tmp;
  fs::path golden = make_golden(tmp.path() / "golden", "1.1.0");
  fs::path zom = make_project(tmp.path() / "p/server/zom", "1.0.0");
  write_file(zom / "core/util/text.py", "edited\n");
  // The blanks in the name check that the script does not split paths into words.
  write_file(zom / "core/added by me.py", "mine\n");
  write_file(zom / "core/__pycache__/keep.pyc", "cache");
  fs::remove(zom / "core/app.py");
  std::string before = core_tree_digest(zom / "core");

  Sync dry = sync(golden, q(zom) + " --dry-run");
  EXPECT_EQ(dry.status, 0) << dry.out;
  // The whole output is compared, so the order of the lines counts as well: additions,
  // replacements, deletions, version, requirements, then the totals.
  EXPECT_EQ(dry.out,
            "add core/app.py\nreplace core/util/text.py\ndelete core/added by me.py\nversion 1.0.0 -> 1.1.0\n"
            "requirement fastapi\ndry run: 1 to add, 1 to replace, 1 to delete; nothing changed\n");
  EXPECT_EQ(core_tree_digest(zom / "core"), before);

  Sync run = sync(golden, q(zom));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(core_file_digests(zom / "core"), core_file_digests(golden / "core"));
  // The digest maps leave caches out, so this file needs a check of its own: mirroring must not
  // delete what the comparison ignores.
  EXPECT_EQ(read_file(zom / "core/__pycache__/keep.pyc"), "cache");
  EXPECT_EQ(read_file(zom / "ZOM_VERSION.json"), read_file(golden / "ZOM_VERSION.json"));
  // Only the missing package is appended, with the golden line's version. The project's own
  // "requests" line stays as written, without the golden limit.
  EXPECT_EQ(read_file(zom / "requirements.txt"), "requests\nmylib==1\nfastapi==0.1\n");
  // An added file must end up with mode 0644, whatever the mode of a temporary copy may have been.
  EXPECT_EQ(fs::status(zom / "core/app.py").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  // A second run has nothing left to do.
  EXPECT_EQ(sync(golden, q(zom) + " --dry-run").out, "dry run: 0 to add, 0 to replace, 0 to delete; nothing changed\n");
}

TEST(GoldenCoreSyncScript, LinksAndBadArguments) {
  TempDir tmp;
  fs::path golden = make_golden(tmp.path() / "golden", "1.0.0");
  fs::path zom = make_project(tmp.path() / "p/server/zom", "1.0.0");
  write_file(tmp.path() / "outside/sub/file.py", "outside\n");
  fs::create_directory_symlink(tmp.path() / "outside/sub", zom / "core/sub");
  // A linked folder inside core/ must stop the script with status 3, and the output must name the
  // link so the user can find it. Neither the link nor what lies behind it may change.
  Sync linked = sync(golden, q(zom));
  EXPECT_EQ(linked.status, 3) << linked.out;
  EXPECT_NE(linked.out.find("core/sub"), std::string::npos) << linked.out;
  EXPECT_EQ(read_file(tmp.path() / "outside/sub/file.py"), "outside\n");
  EXPECT_TRUE(fs::is_symlink(zom / "core/sub"));

  // A linked file is replaced as a link: the file it pointed to stays as it was.
  fs::remove(zom / "core/sub");
  write_file(tmp.path() / "outside/app.py", "other\n");
  fs::remove(zom / "core/app.py");
  fs::create_symlink(tmp.path() / "outside/app.py", zom / "core/app.py");
  // app.py has a golden counterpart and is replaced, while gone.py has none and is deleted. Both
  // point at one outside file, which must survive both steps.
  fs::create_symlink(tmp.path() / "outside/app.py", zom / "core/gone.py");
  Sync run = sync(golden, q(zom));
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_FALSE(fs::is_symlink(zom / "core/app.py"));
  // symlink_status looks at the link itself, so a leftover link is noticed even if its target is
  // gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(zom / "core/gone.py")));
  EXPECT_EQ(read_file(zom / "core/app.py"), "app\n");
  EXPECT_EQ(read_file(tmp.path() / "outside/app.py"), "other\n");

  // Status 2 covers a wrong call: no target, an unknown option, a second target, a folder that
  // does not exist. It stays distinct from 3, the refusal of a linked folder.
  for (const std::string& args :
       {std::string(""), q(zom) + " --force", q(zom) + " " + q(zom), q(tmp.path() / "missing")})
    EXPECT_EQ(sync(golden, args).status, 2) << args;
}

}  // namespace
}  // namespace zom::project_tools
