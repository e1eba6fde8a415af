// The project tools of /api/deploy against the built backend: scaffold, golden-core sync, database
// snapshots, launchers, the folder chooser with stand-in pickers, and the self-host rule.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>
#include <set>
#include <thread>

#include "features/project_tools/core_sync_routes.h"
#include "features/project_tools/golden_core.h"
#include "services/launcher_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::project_tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::query_sqlite;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// Inside single quotes the shell leaves blanks and double quotes alone, which the launcher test
// relies on with its project named `my shop "x"`. A single quote in the path would break the
// command.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

void write_program(const fs::path& p, const std::string& text) {
  write_file(p, text);
  // The owner's execute bit is what lets a PATH search run the file; write_file alone is not
  // relied on for it.
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
}

// The golden core that lies beside the backend binary. Scaffolded and synced projects are compared
// with this folder and not with the source tree.
fs::path shipped_golden() { return testing_support::backend_binary().parent_path() / "golden-core"; }

// A backend whose PATH starts with a folder of stand-in programs.
struct Local {
  // Members are destroyed in reverse order, so the backend goes before the folder its PATH names.
  // `api` holds a plain pointer to the backend and must not outlive `b`, hence its place at the
  // end.
  TempDir bin;
  std::unique_ptr<Backend> b;
  JsonCaller api;
  explicit Local(std::map<std::string, std::optional<std::string>> env = {}) {
    BackendOptions o;
    o.env = std::move(env);
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    b = std::make_unique<Backend>(o);
    // The empty token means that calls carry no sign-in.
    api = JsonCaller{b.get(), ""};
  }
};

TEST(ProjectScaffold, AFreshProjectGetsTheCoreAConfigADatabaseAndAnswersHealth) {
  Local l;
  // The test does not create "new" itself: the scaffold has to make the missing folder.
  fs::path project = l.b->project("shop") / "new";
  auto r = l.api.post("/api/deploy/scaffold-zom", {{"project_folder", project.string()}, {"project_name", "My App"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // canonical() throws for a path that does not exist, so this can only come after the scaffold.
  // The answer's message is expected to name the resolved path.
  fs::path zom = fs::canonical(project) / "server/zom";
  EXPECT_EQ(r.body["message"], "ZOM scaffolded into " + zom.string());
  EXPECT_EQ(r.body["config_created"], true);
  EXPECT_EQ(r.body["database_initialized"], true) << r.raw;
  EXPECT_TRUE(r.body["database_init_error"].is_null());
  // With no db_name given, "My App" becomes myapp.db. Finding the zom_meta table shows that the
  // initialisation really ran, which the mere presence of a file would not.
  auto rows = query_sqlite(zom / "data/myapp.db", "SELECT name FROM sqlite_master WHERE name = 'zom_meta'");
  EXPECT_EQ(rows.size(), 1u);
  EXPECT_EQ(core_file_digests(zom / "core"), core_file_digests(shipped_golden() / "core"));
  for (const char* f : {"main.py", "run_server.py", "requirements.txt", "ZOM_VERSION.json", "plugins/__init__.py"})
    EXPECT_TRUE(fs::is_regular_file(zom / f)) << f;
  // The modes are checked exactly: 0755 for scripts and folders, 0644 for core files. A script
  // without its execute bits or a folder closed to other users would fail here.
  struct stat st {};
  ASSERT_EQ(::stat((zom / "scripts/sync_to_app.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((zom / "core/app.py").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((zom / "core").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);

  // config.yaml: the keys in order, a fresh secret.
  std::string config = read_file(zom / "config.yaml");
  std::vector<std::string> keys;
  // The first group keeps the indentation, so the list shows nesting as well as names: "  name" is
  // a key inside "platform". The multiline flag makes ^ match at each line and not only at the
  // start of the text.
  std::regex key_re("^( *)([a-z_]+):", std::regex::multiline);
  for (auto it = std::sregex_iterator(config.begin(), config.end(), key_re); it != std::sregex_iterator(); ++it)
    keys.push_back((*it)[1].str() + (*it)[2].str());
  EXPECT_EQ(keys, (std::vector<std::string>{"platform",
                                            "  name",
                                            "  version",
                                            "  timezone",
                                            "database",
                                            "  type",
                                            "  uri",
                                            "  slow_query_ms",
                                            "  sqlite",
                                            "    journal_mode",
                                            "    synchronous",
                                            "    busy_timeout",
                                            "    foreign_keys",
                                            "    wal_autocheckpoint",
                                            "    pool_mode",
                                            "auth",
                                            "  secret_key",
                                            "  algorithm",
                                            "  access_token_expire_minutes",
                                            "  api_keys",
                                            "roles",
                                            "  admin",
                                            "    can_manage_users",
                                            "    can_execute",
                                            "    can_query",
                                            "  agent",
                                            "    can_manage_users",
                                            "    can_execute",
                                            "    can_query",
                                            "  viewer",
                                            "    can_manage_users",
                                            "    can_execute",
                                            "    can_query",
                                            "server",
                                            "  host",
                                            "  port",
                                            "  reload",
                                            "cors",
                                            "  enabled",
                                            "  origins",
                                            "  credentials",
                                            "  methods",
                                            "  headers"}))
      << config;
  EXPECT_NE(config.find("name: \"My App\""), std::string::npos) << config;
  EXPECT_NE(config.find("uri: \"sqlite:///./data/myapp.db\""), std::string::npos) << config;
  std::smatch m;
  // 64 hexadecimal digits stand for 32 bytes.
  ASSERT_TRUE(std::regex_search(config, m, std::regex("secret_key: \"([0-9a-f]{64})\"")));
  // Copied out because m is filled again by the search in the second project's configuration.
  std::string secret = m[1];

  fs::path second = l.b->project("other");
  // A single dot inside a database name is allowed and ".db" is added after it, giving main.v2.db.
  // The refused names further down show the limit: "a..b" and ".hidden" do not pass.
  r = l.api.post("/api/deploy/scaffold-zom",
                 {{"project_folder", second.string()}, {"project_name", "Other"}, {"db_name", "main.v2"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  std::string other = read_file(second / "server/zom/config.yaml");
  ASSERT_TRUE(std::regex_search(other, m, std::regex("secret_key: \"([0-9a-f]{64})\"")));
  EXPECT_NE(m[1].str(), secret);
  EXPECT_TRUE(fs::is_regular_file(second / "server/zom/data/main.v2.db"));

  // A second scaffold keeps the configuration and answers config_created true.
  r = l.api.post("/api/deploy/scaffold-zom", {{"project_folder", project.string()}, {"project_name", "Renamed"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // Equal text means that neither the new name "Renamed" nor a new secret was written over the
  // existing configuration.
  EXPECT_EQ(read_file(zom / "config.yaml"), config);

  // Refused names and ports touch nothing.
  for (const json& bad : {json{{"db_name", "../../x"}}, json{{"db_name", "a..b"}}, json{{"db_name", ".hidden"}},
                          json{{"zom_port", 0}}, json{{"zom_port", 70000}}}) {
    json body = {{"project_folder", l.b->project("refused").string()}, {"project_name", "X"}};
    // The bad field is merged into a request that is otherwise valid, so the 422 can only come
    // from that field. Ports 0 and 70000 lie just outside and well outside the range 1 to 65535.
    body.update(bad);
    EXPECT_EQ(l.api.post("/api/deploy/scaffold-zom", body).status, 422) << bad.dump();
  }
  // One check after the loop covers all five requests, since they name the same folder: validation
  // has to come before the first write.
  EXPECT_FALSE(fs::exists(l.b->project("refused") / "server"));

  // The scaffolded app runs: python3 main.py --port P answers /health.
  int port = testing_support::free_port();
  // The app runs with server/zom as its working folder, because the configured database uri,
  // ./data/myapp.db, is relative.
  testing_support::Process app(
      {testing_support::find_program("python3")->string(), (zom / "main.py").string(), "--port", std::to_string(port)},
      {}, zom, l.bin.path() / "app.log");
  testing_support::CurlAnswer health;
  // Starting takes an unknown time, so the port is asked again up to 300 times with 100 ms
  // between, about 30 seconds of waiting. On failure the assertion prints the app's own log.
  for (int i = 0; i < 300; ++i) {
    health = testing_support::curl({"http://127.0.0.1:" + std::to_string(port) + "/health"});
    if (health.status == 200) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(health.status, 200) << app.output();
  json h = json::parse(health.body);
  // "database": "healthy" shows that the running app could use the database which the scaffold
  // created.
  EXPECT_EQ(h, json({{"status", "healthy"}, {"zom_version", "1.0.0"}, {"database", "healthy"}}));
}

// A folder that already holds an app: the dry run lists what would be added and writes nothing; the
// scaffold adds only what is missing and replaces none of the app's files.
TEST(ProjectScaffold, AnExistingAppKeepsEveryFileAndIsToldWhatIsAdded) {
  Local l;
  fs::path project = fs::canonical(l.b->project("existing"));
  // Three of these files sit where the golden core has files of its own, so an overwrite would
  // show as changed text. README.md lies outside server/zom.
  const std::map<std::string, std::string> own = {{"server/zom/scripts/setup_venv.sh", "#!/bin/sh\necho mine\n"},
                                                  {"server/zom/core/app.py", "# the app's own core\n"},
                                                  {"server/zom/main.py", "print('my main')\n"},
                                                  {"README.md", "my app\n"}};
  for (const auto& [path, text] : own) write_file(project / path, text);
  // Reads the project into a map from relative path to content, so one comparison finds added,
  // removed and changed files. Empty folders do not show up in it.
  auto files_now = [&] {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(project))
      if (e.is_regular_file()) out[e.path().lexically_relative(project).generic_string()] = read_file(e.path());
    return out;
  };
  const auto before = files_now();

  auto preview = l.api.post("/api/deploy/scaffold-zom",
                            {{"project_folder", project.string()}, {"project_name", "Mine"}, {"dry_run", true}});
  ASSERT_EQ(preview.status, 200) << preview.raw;
  EXPECT_EQ(preview.body["folder_has_files"], true);
  std::set<std::string> would_add;
  for (const auto& p : preview.body["would_add"]) would_add.insert(p.get<std::string>());
  // An own file listed here would mean that the real run intends to replace it.
  for (const auto& [path, text] : own) EXPECT_EQ(would_add.count(path), 0u) << path;
  // Three kinds of missing file: one beside the app's main.py, the generated configuration, and
  // one inside a core folder that already exists. The last shows that an existing folder is filled
  // up file by file and not passed over.
  for (const char* path : {"server/zom/run_server.py", "server/zom/config.yaml", "server/zom/core/__init__.py"})
    EXPECT_EQ(would_add.count(path), 1u) << path << " " << preview.raw;
  EXPECT_EQ(files_now(), before) << "a dry run writes nothing";

  auto r = l.api.post("/api/deploy/scaffold-zom", {{"project_folder", project.string()}, {"project_name", "Mine"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  const auto after = files_now();
  for (const auto& [path, text] : own) EXPECT_EQ(after.at(path), text) << path;
  std::set<std::string> added;
  for (const auto& p : r.body["added"]) added.insert(p.get<std::string>());
  // The dry run is only useful if it predicts the real run exactly, so the two lists must be equal
  // as sets; their order is left open.
  EXPECT_EQ(added, would_add) << r.raw;
  // Each new file must be accounted for in "added". Files under server/zom/data/ are the
  // exception, since the database is created there; rfind with position 0 tests for that prefix.
  for (const auto& [path, text] : after)
    EXPECT_TRUE(before.count(path) || added.count(path) || path.rfind("server/zom/data/", 0) == 0) << path;

  // A fresh folder: nothing there yet.
  auto fresh =
      l.api.post("/api/deploy/scaffold-zom",
                 {{"project_folder", l.b->project("blank").string()}, {"project_name", "Blank"}, {"dry_run", true}});
  ASSERT_EQ(fresh.status, 200) << fresh.raw;
  // The same flag was true for the existing app, so a caller can tell the two situations apart
  // before anything is written.
  EXPECT_EQ(fresh.body["folder_has_files"], false);
}

TEST(ProjectCoreSync, CompatPreviewAndExecuteOnAScaffoldedProject) {
  Local l;
  fs::path project = l.b->project("shop");
  ASSERT_EQ(
      l.api.post("/api/deploy/scaffold-zom", {{"project_folder", project.string()}, {"project_name", "Shop"}}).status,
      200);
  fs::path zom = project / "server/zom";
  json req = {{"project_folder", project.string()}};
  auto r = l.api.post("/api/deploy/zom-sync/compat-check", req);
  ASSERT_EQ(r.status, 200) << r.raw;
  // A project fresh from the scaffold must be level with the golden core. A difference here would
  // mean that scaffold and check disagree about which files belong to the core.
  EXPECT_EQ(r.body["risk_level"], "safe") << r.raw;
  EXPECT_EQ(r.body["reasons"], json({"No compatibility issues detected."}));
  EXPECT_EQ(l.api.get("/api/deploy/zom-sync/golden-version").body, json({{"version", "1.0.0"}}));
  EXPECT_EQ(l.api.post("/api/deploy/zom-sync/project-version", req).body, json({{"version", "1.0.0"}}));

  // Three edits with three outcomes: config.py differs and is to be replaced, mine.py has no
  // golden counterpart and is to be deleted, and the extra requirement belongs to the app and must
  // survive the sync.
  write_file(zom / "core/config.py", read_file(zom / "core/config.py") + "# edited\n");
  write_file(zom / "core/mine.py", "mine\n");
  write_file(zom / "requirements.txt", read_file(zom / "requirements.txt") + "requests>=2\n");
  r = l.api.post("/api/deploy/zom-sync/compat-check", req);
  EXPECT_EQ(r.body["will_replace"], json({"config.py"}));
  EXPECT_EQ(r.body["will_delete"], json({"mine.py"}));
  EXPECT_EQ(r.body["will_add"], json::array());
  // Taken after the edits, so the preview is measured against the edited core and must leave it as
  // it is.
  std::string digest = core_tree_digest(zom / "core");

  r = l.api.post("/api/deploy/zom-sync-preview", req);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "ok");
  EXPECT_EQ(r.body["exit_code"], 0);
  // There is no version line, as both sides are at 1.0.0, and no requirement line, as the app
  // lacks none of the golden packages.
  EXPECT_EQ(
      r.body["output"],
      "replace core/config.py\ndelete core/mine.py\ndry run: 0 to add, 1 to replace, 1 to delete; nothing changed\n");
  EXPECT_EQ(core_tree_digest(zom / "core"), digest);

  r = l.api.post("/api/deploy/zom-sync-execute", req);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "ok") << r.raw;
  EXPECT_EQ(r.body["exit_code"], 0);
  // Equal maps show both effects at once: config.py has its golden text again and mine.py is gone.
  EXPECT_EQ(core_file_digests(zom / "core"), core_file_digests(shipped_golden() / "core"));
  EXPECT_NE(read_file(zom / "requirements.txt").find("requests>=2\n"), std::string::npos);

  // A linked folder in the core: exit 3, "error", the outside folder unchanged.
  write_file(l.b->project("outside") / "keep.py", "keep\n");
  fs::create_directory_symlink(l.b->project("outside"), zom / "core/sub");
  r = l.api.post("/api/deploy/zom-sync-execute", req);
  // The script's failure is reported in the body through "status" and "exit_code", so a caller has
  // to read these fields and cannot go by the HTTP status alone.
  EXPECT_EQ(r.body["status"], "error") << r.raw;
  EXPECT_EQ(r.body["exit_code"], 3);
  // The outside folder must still hold exactly keep.py: nothing was copied in through the link,
  // and nothing was deleted as foreign to the core.
  EXPECT_EQ(testing_support::list_folder(l.b->project("outside")), (std::vector<std::string>{"keep.py"}));

  // No server/zom: 400.
  r = l.api.post("/api/deploy/zom-sync-preview", {{"project_folder", l.b->project("empty").string()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.raw.find("Target ZOM directory not found at " + (l.b->project("empty") / "server/zom").string()),
            std::string::npos)
      << r.raw;
}

TEST(ProjectCoreSync, AGoldenCoreOverrideIsUsedAndAMissingOneAnswers400) {
  TempDir golden;
  // "missing" is never created inside the temporary folder, so the override surely names a folder
  // that does not exist. The backend must not fall back to the golden core shipped beside it.
  Local l({{"TESSARYN_GOLDEN_CORE_DIR", (golden.path() / "missing").string()}});
  auto r =
      l.api.post("/api/deploy/scaffold-zom", {{"project_folder", l.b->project("p").string()}, {"project_name", "P"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.raw.find("Golden core not found at " + (golden.path() / "missing").string()), std::string::npos);
  // Asking for the version is no error when the golden core is absent: the answer carries null,
  // whereas the scaffold, which needs the files, answers 400.
  EXPECT_EQ(l.api.get("/api/deploy/zom-sync/golden-version").body, json({{"version", nullptr}}));
  EXPECT_TRUE(l.api.get("/api/system/info").body["zom_version"].is_null());
}

TEST(ProjectFolders, BrowseListsVisibleFoldersAndTheRootHasNoParent) {
  Local l;
  fs::path base = l.b->project("browse");
  // Created in the order b, a, while the answer must list a before b. The hidden folder and the
  // plain file must not be listed at all.
  fs::create_directories(base / "b");
  fs::create_directories(base / "a");
  fs::create_directories(base / ".hidden");
  write_file(base / "file.txt", "x");
  fs::create_directory_symlink(base / "a", base / "c-link");
  auto r = l.api.post("/api/deploy/browse-folders", {{"path", base.string()}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["parent"], base.parent_path().string());
  // The entry for the link keeps the link's name but carries the path of the folder it leads to,
  // so browsing continues at the real location.
  EXPECT_EQ(r.body["dirs"], json({{{"name", "a"}, {"path", (base / "a").string()}},
                                  {{"name", "b"}, {"path", (base / "b").string()}},
                                  {{"name", "c-link"}, {"path", (base / "a").string()}}}));
  r = l.api.post("/api/deploy/browse-folders", {{"path", "/"}});
  EXPECT_TRUE(r.body["parent"].is_null()) << r.raw;
  r = l.api.post("/api/deploy/browse-folders", {{"path", (base / "file.txt").string()}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.raw.find("Not a directory: " + (base / "file.txt").string()), std::string::npos);
}

TEST(ProjectFolders, FolderChooserTriesZenityThenKdialog) {
  TempDir bin;
  // Only the stand-ins (and sleep) on the PATH: a real picker on the machine never answers.
  fs::create_symlink(*testing_support::find_program("sleep"), bin.path() / "sleep");
  const ProcessLauncher launcher = launcher_testing::launcher_with({{"PATH", bin.path().string()}});
  struct Case {
    const char* name;
    const char* zenity;  // script body, or nullptr: absent
    const char* kdialog;
    int status;
    json body;
  };
  // "/wrong" would show that kdialog was asked although zenity had answered. An absent picker and
  // one that exits with 1 are treated alike: the next one is tried, and when none is left the
  // answer is 500.
  const Case cases[] = {
      {"zenity answers", "echo /home/me/shop", "echo /wrong", 200, {{"status", "ok"}, {"path", "/home/me/shop"}}},
      {"zenity fails, kdialog answers",
       "exit 1",
       "echo /from/kdialog",
       200,
       {{"status", "ok"}, {"path", "/from/kdialog"}}},
      {"zenity absent", nullptr, "echo /only/kdialog", 200, {{"status", "ok"}, {"path", "/only/kdialog"}}},
      {"both absent",
       nullptr,
       nullptr,
       500,
       {{"status", "error"}, {"error", "No folder picker available (install zenity or kdialog)"}}},
      {"both cancel",
       "exit 1",
       "exit 1",
       500,
       {{"status", "error"}, {"error", "No folder picker available (install zenity or kdialog)"}}},
      {"a picker that hangs", "sleep 30", nullptr, 500, {{"status", "error"}, {"error", "Folder picker timed out"}}},
  };
  for (const Case& c : cases) {
    // Clears the scripts of the case before, otherwise an "absent" picker would still be found.
    // Removing a file that is not there is no error.
    fs::remove(bin.path() / "zenity");
    fs::remove(bin.path() / "kdialog");
    if (c.zenity) write_program(bin.path() / "zenity", std::string("#!/bin/sh\n") + c.zenity + "\n");
    if (c.kdialog) write_program(bin.path() / "kdialog", std::string("#!/bin/sh\n") + c.kdialog + "\n");
    // The limit of 2 seconds is far below the 30 that the hanging picker sleeps, so that case ends
    // in the time-out answer without holding up the test.
    http::Response r = choose_folder(launcher, "", bin.path(), 2s);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(json::parse(r.body), c.body) << c.name;
  }
  // The starting folder reaches zenity as --filename=<folder>/, and the program runs in it.
  write_program(bin.path() / "zenity", "#!/bin/sh\nprintf '%s\\n' \"$*\" > \"" + (bin.path() / "argv").string() +
                                           "\"\npwd >> \"" + (bin.path() / "argv").string() + "\"\necho /x\n");
  write_file(bin.path() / "argv", "");
  choose_folder(launcher, (bin.path() / "argv").string(), bin.path(), 2s);  // a file: its folder
  // The first line holds the arguments joined by blanks, the second the output of pwd. The
  // expected folder is canonical, as a temporary folder may itself be reached through a link.
  EXPECT_EQ(read_file(bin.path() / "argv"), "--file-selection --directory --title=Select project folder --filename=" +
                                                fs::canonical(bin.path()).string() + "/\n" +
                                                fs::canonical(bin.path()).string() + "\n");
}

TEST(ProjectDatabase, SnapshotsKeepFiveAndRestoreUnderALiveWriter) {
  Local l;
  fs::path project = l.b->project("db");
  fs::path data = project / "server/zom/data";
  json req = {{"project_folder", project.string()}};
  // Neither the data folder nor a database exists yet, so the request is refused with an error
  // body and no snapshot is made.
  auto r = l.api.post("/api/deploy/database/snapshot", req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, json({{"status", "error"}, {"error", "No SQLite database file found."}}));

  fs::create_directories(data);
  // Write-ahead logging is stored in the database file, so later connections to a.db use it too.
  // With b.db beside it, the answers must name a.db as the source.
  testing_support::run_sqlite(data / "a.db",
                              "PRAGMA journal_mode=WAL; CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('one');");
  testing_support::run_sqlite(data / "b.db", "CREATE TABLE other (v TEXT);");
  std::vector<std::string> names;
  // Six snapshots against a limit of five: the first must be dropped. The list is newest first, so
  // entry 0 is names[5] and entry 4 is names[1].
  for (int i = 0; i < 6; ++i) {
    r = l.api.post("/api/deploy/database/snapshot", {{"project_folder", project.string()}, {"label", "pre sync/1"}});
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["source_db"], (data / "a.db").string());
    names.push_back(r.body["snapshot"]);
  }
  // In the label "pre sync/1" the blank and the slash both become underscores, giving pre_sync_1.
  // A slash left in place would turn part of the file name into a folder.
  EXPECT_TRUE(std::regex_match(names[0], std::regex("[0-9]{8}T[0-9]{6}Z_pre_sync_1\\.db"))) << names[0];
  auto list = l.api.get("/api/deploy/database/snapshots?project_folder=" + project.string());
  ASSERT_EQ(list.body["snapshots"].size(), 5u) << list.raw;
  EXPECT_EQ(list.body["snapshots"][0]["name"], names[5]);
  EXPECT_EQ(list.body["snapshots"][4]["name"], names[1]);
  // A label of 40 characters is cut to 32. This snapshot also pushes out names[1], which still
  // leaves names[5] for the restore below.
  r = l.api.post("/api/deploy/database/snapshot",
                 {{"project_folder", project.string()}, {"label", std::string(40, 'x')}});
  EXPECT_NE(r.body["snapshot"].get<std::string>().find("_" + std::string(32, 'x') + ".db"), std::string::npos);
  // A line break in the label is refused with 422, unlike the slash, which is merely replaced.
  EXPECT_EQ(
      l.api.post("/api/deploy/database/snapshot", {{"project_folder", project.string()}, {"label", "a\nb"}}).status,
      422);

  // A writer holds the database open in WAL mode with rows only in its log; the restore goes through
  // SQLite, so the database afterwards holds exactly the snapshot's rows and passes its check.
  testing_support::run_sqlite(data / "a.db", "INSERT INTO t VALUES ('two');");
  // This snapshot was taken when the table held only "one", so both later rows must disappear on
  // restore.
  std::string snap = names[5];
  // isolation_level=None commits the insert at once, and a checkpoint limit of 0 keeps it in the
  // log. The flush brings "ready" to the output without delay, and the sleep keeps the connection
  // open throughout the restore.
  testing_support::Process writer({testing_support::find_program("python3")->string(), "-c",
                                   "import sqlite3,sys,time\n"
                                   "db=sqlite3.connect(sys.argv[1], isolation_level=None)\n"
                                   "db.execute('PRAGMA journal_mode=WAL'); db.execute('PRAGMA wal_autocheckpoint=0')\n"
                                   "db.execute(\"INSERT INTO t VALUES ('three')\")\n"
                                   "print('ready', flush=True)\n"
                                   "time.sleep(60)\n",
                                   (data / "a.db").string()},
                                  {}, data, l.bin.path() / "writer.log");
  // Waits for the writer's word for up to 300 times 50 ms, 15 seconds. Restoring earlier could
  // miss the row "three" and the open connection, and the test would prove nothing.
  for (int i = 0; i < 300 && writer.output().find("ready") == std::string::npos; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_NE(writer.output().find("ready"), std::string::npos);
  // The log file must be there, otherwise the case under test, rows held outside the main file,
  // does not exist.
  ASSERT_TRUE(fs::exists(data / "a.db-wal"));
  r = l.api.post("/api/deploy/database/restore-snapshot",
                 {{"project_folder", project.string()}, {"snapshot_name", snap}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["restored_from"], snap);
  std::string pre = r.body["pre_restore_backup"];
  EXPECT_TRUE(std::regex_match(pre, std::regex("[0-9]{8}T[0-9]{6}Z_pre-restore\\.db"))) << pre;
  // If the file had merely been copied over, the old log beside it could bring rows back or damage
  // the database. Hence both the exact rows and the integrity check.
  auto rows = query_sqlite(data / "a.db", "SELECT v FROM t ORDER BY rowid");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["v"], "one");
  EXPECT_EQ(query_sqlite(data / "a.db", "PRAGMA integrity_check")[0].begin()->second, "ok");
  // The backup made just before the restore must hold "one", "two" and "three", including the row
  // that so far was only in the log.
  EXPECT_EQ(query_sqlite(data / "db_snapshots" / pre, "SELECT count(*) AS n FROM t")[0]["n"], "3");
  // The restore did not prune: the pre-restore copy is a sixth file until the next snapshot.
  EXPECT_EQ(l.api.get("/api/deploy/database/snapshots?project_folder=" + project.string()).body["snapshots"].size(),
            6u);

  // Names with path parts get the same 404 as a file that is simply missing, so a name cannot lead
  // out of the snapshot folder, and the answer does not tell whether something exists there.
  for (std::string name : {"../x.db", "..", ".", "a/b.db", "missing.db"}) {
    r = l.api.post("/api/deploy/database/restore-snapshot",
                   {{"project_folder", project.string()}, {"snapshot_name", name}});
    EXPECT_EQ(r.status, 404) << name;
    EXPECT_EQ(r.body, json({{"status", "error"}, {"error", "Snapshot not found: " + name}})) << name;
  }
}

TEST(ProjectLaunchers, InstallGenerateAndStart) {
  Local l;
  write_program(l.bin.path() / "x-terminal-emulator",
                "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"" +
                    (l.bin.path() / "terminal").string() + "\"\n");
  // The blanks and double quotes in the folder name would break a launcher that put the path into
  // its commands unquoted or in double quotes.
  fs::path project = l.b->project("my shop \"x\"");
  json req = {{"project_folder", project.string()}, {"project_name", "My App!"}};
  auto r = l.api.post("/api/deploy/local-launcher/install", req);
  ASSERT_EQ(r.status, 200) << r.raw;
  // "My App!" gives "Start My App.command": the blank stays and the exclamation mark is dropped.
  EXPECT_EQ(r.body, json({{"status", "ok"},
                          {"created", true},
                          {"updated", false},
                          {"script_path", (project / "Start My App.command").string()}}));
  // The route recognises the script it wrote before and renews it. The foreign script further
  // down, which has the expected name but other content, must be reported as "exists" and left
  // alone.
  r = l.api.post("/api/deploy/local-launcher/install", req);
  EXPECT_EQ(r.body["status"], "updated");
  EXPECT_EQ(r.body["updated"], true);
  struct stat st {};
  ASSERT_EQ(::stat((project / "Start My App.command").c_str(), &st), 0);
  // Masking with 0111 looks only at the three execute bits, and all of them must be set so that
  // the script can be started directly.
  EXPECT_EQ(st.st_mode & 0111, 0111u);

  write_file(project / "Start Mine.command", "#!/bin/bash\necho mine\n");
  r = l.api.post("/api/deploy/local-launcher/install",
                 {{"project_folder", project.string()}, {"project_name", "Mine"}});
  EXPECT_EQ(r.body["status"], "exists");
  EXPECT_EQ(read_file(project / "Start Mine.command"), "#!/bin/bash\necho mine\n");

  r = l.api.post("/api/deploy/local-launcher/install",
                 {{"project_folder", project.string()}, {"project_name", "a\nreboot"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["script_path"], (project / "Start a reboot.command").string());
  std::string text = read_file(project / "Start a reboot.command");
  // The line break in the name must not reach the script. If it did, "reboot" would stand at the
  // start of a line, and bash would run it as a command.
  EXPECT_FALSE(std::regex_search(text, std::regex("^reboot", std::regex::multiline)));
  // Nothing usable is left of "!?*", so the fixed default name is taken in place of an empty one.
  r = l.api.post("/api/deploy/local-launcher/install", {{"project_folder", project.string()}, {"project_name", "!?*"}});
  EXPECT_EQ(r.body["script_path"], (project / "Start Tessaryn Project.command").string());

  r = l.api.post("/api/deploy/local-launcher/generate", {{"project_folder", project.string()},
                                                         {"start_command", "npm run dev"},
                                                         {"browser_port", 5173},
                                                         {"script_name", "Dev Server"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  fs::path backup = project / "start-dev-server.command";
  EXPECT_EQ(r.body["script_path"], backup.string());
  // The browser line waits 3 seconds in the background, so the start command on the last line can
  // run meanwhile in the foreground. The order matters: a server command does not return, and a
  // line after it would not be reached.
  EXPECT_EQ(read_file(backup), "#!/bin/bash\n# Dev Server — local launcher (backup) generated by Tessaryn\ncd '" +
                                   project.string() +
                                   "'\nsleep 3 && xdg-open \"http://localhost:5173\" &\nnpm run dev\n");
  for (const fs::path& script : {project / "Start My App.command", project / "Start a reboot.command", backup})
    EXPECT_EQ(run_shell("bash -n " + q(script)).status, 0) << script;
  // The backup launcher reaches its folder: run it with a command that prints where it is.
  l.api.post("/api/deploy/local-launcher/generate",
             {{"project_folder", project.string()}, {"start_command", "pwd"}, {"script_name", "here"}});
  // Running the script shows that the quoted folder survives bash, beyond the syntax check above:
  // pwd must print the project's path unchanged.
  EXPECT_EQ(run_shell("bash " + q(project / "start-here.command")).out, project.string() + "\n");
  for (const char* route : {"generate", "start"}) {
    r = l.api.post(std::string("/api/deploy/local-launcher/") + route,
                   {{"project_folder", (project / "missing").string()}, {"start_command", "x"}});
    EXPECT_EQ(r.status, 400) << route;
    EXPECT_EQ(r.body["error"], "Project folder not found: " + (project / "missing").string()) << route;
  }
  // Refusing must not create the folder as a side effect.
  EXPECT_FALSE(fs::exists(project / "missing"));

  // The blanks around the command are removed: the terminal is expected to get "&& pwd" with
  // nothing after it.
  r = l.api.post("/api/deploy/local-launcher/start",
                 {{"project_folder", project.string()}, {"start_command", " pwd "}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body, json({{"status", "ok"}}));
  std::string argv;
  // The answer does not wait for the terminal, so its output file is polled for up to 200 times 50
  // ms, 10 seconds. An empty file counts as not ready, since the shell creates it before the first
  // line is written.
  for (int i = 0;
       i < 200 && (argv = fs::exists(l.bin.path() / "terminal") ? read_file(l.bin.path() / "terminal") : "").empty();
       ++i)
    std::this_thread::sleep_for(50ms);
  // Four arguments, the last one being the whole command. Were it split at its blanks, each word
  // would stand on a line of its own.
  EXPECT_EQ(argv, "-e\nbash\n-c\ncd '" + project.string() + "' && pwd\n");
  // The command as the terminal gets it reaches the folder intact.
  write_file(l.bin.path() / "command", "cd '" + project.string() + "' && pwd");
  // The command is read from a file, so the test adds no further layer of quoting around the
  // double quotes in the folder name.
  EXPECT_EQ(run_shell("bash -c \"$(cat " + q(l.bin.path() / "command") + ")\"").out, project.string() + "\n");
}

TEST(ProjectLaunchers, StartWithoutATerminalProgramIsAnError) {
  BackendOptions o;
  TempDir bin;
  // The PATH holds links to bash and sh and nothing more, so a terminal program installed on the
  // machine cannot be found and started by the test.
  for (const char* tool : {"bash", "sh"})
    if (auto p = testing_support::find_program(tool)) fs::create_symlink(*p, bin.path() / tool);
  o.env["PATH"] = bin.path().string();
  Backend b(o);
  JsonCaller api{&b, ""};
  auto r = api.post("/api/deploy/local-launcher/start",
                    {{"project_folder", b.project("p").string()}, {"start_command", "x"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.raw.find("No terminal program available (x-terminal-emulator)"), std::string::npos) << r.raw;
}

TEST(ProjectTools, SelfHostNeedsAnAdministratorAndAnAllowedFolder) {
  TempDir roots;
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_SECRETS_KEY"] = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = roots.path().string();
  Backend b(o);
  // No step here grants a role: the calls below expect the first account to pass as administrator
  // and the second to be refused.
  JsonCaller admin{&b, testing_support::sign_up_and_sign_in(b, "ann@a.example")};
  JsonCaller user{&b, testing_support::sign_up_and_sign_in(b, "bob@b.example")};
  fs::path project = roots.path() / "shop";
  json folder = {{"project_folder", project.string()}};
  struct Call {
    const char* path;
    json body;
  };
  // Each of these folders lies inside the allowed root, so a 403 for the second account comes from
  // the missing role and not from the folder rule.
  const Call calls[] = {
      {"/api/deploy/scaffold-zom", {{"project_folder", project.string()}, {"project_name", "Shop"}}},
      {"/api/deploy/database/snapshot", folder},
      {"/api/deploy/local-launcher/install", folder},
      {"/api/deploy/zom-sync-execute", folder},
      {"/api/firebase/deploy", folder},
  };
  for (const Call& c : calls) EXPECT_EQ(user.post(c.path, c.body).status, 403) << c.path;
  // Without a sign-in the answer is 401, which keeps an unknown caller apart from a known one who
  // lacks the role.
  EXPECT_EQ((JsonCaller{&b, ""}.post("/api/deploy/scaffold-zom", calls[0].body).status), 401);
  // The folder must not exist after the refusals: the role has to be checked before anything is
  // written.
  EXPECT_FALSE(fs::exists(project));
  // Reading the golden version touches no project, so an ordinary signed-in account may do it.
  EXPECT_EQ(user.get("/api/deploy/zom-sync/golden-version").status, 200);

  // The body is the one refused above, so only the caller makes the difference.
  auto r = admin.post("/api/deploy/scaffold-zom", calls[0].body);
  EXPECT_EQ(r.status, 200) << r.raw;
  // Outside the allowed roots, or through a link that leaves the project folder: 403.
  TempDir elsewhere;
  // The administrator role does not lift the folder rule: a path outside the configured roots is
  // refused all the same.
  r = admin.post("/api/deploy/scaffold-zom", {{"project_folder", elsewhere.path().string()}, {"project_name", "X"}});
  EXPECT_EQ(r.status, 403) << r.raw;
  fs::path linked = roots.path() / "linked";
  fs::create_directories(linked / "server");
  // The project folder itself is allowed; only server/zom leads out of it. A check of the
  // requested path alone would pass, so the inner folder has to be resolved and compared as well.
  fs::create_directory_symlink(elsewhere.path(), linked / "server/zom");
  r = admin.post("/api/deploy/scaffold-zom", {{"project_folder", linked.string()}, {"project_name", "X"}});
  EXPECT_EQ(r.status, 403) << r.raw;
  // Both refused scaffolds aimed at this folder, one directly and one through the link, and it
  // must still be empty.
  EXPECT_TRUE(testing_support::list_folder(elsewhere.path()).empty());
}

}  // namespace
}  // namespace zom::project_tools
