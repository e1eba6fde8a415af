// The Firebase routes against the built backend with a stand-in `firebase` program first on its PATH
// (the real tool is not installed on the test machines): the check answers, the deploy command words,
// progress as lines arrive, exit codes, a missing tool, invalid UTF-8 and the time limit.
#include <gtest/gtest.h>

#include <thread>

#include "base/tenant_testing.h"
#include "services/org_module_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::firebase {
// Declared by hand because no header is included for it. The self-host fixture at the end passes
// its result to mount, so name and namespace must match the definition or the test does not link.
FeatureModule module();

namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::TempDir;
using testing_support::write_file;

// The stand-in: records its argv and working folder; --version prints a version; projects:list
// exits as <ctl>/projects says ("ok", "login" or another text); deploy prints <ctl>/lines one line at a
// time (a line "WAIT name" waits until <ctl>/name exists) and exits with <ctl>/exit.
const char* kStandIn = R"SH(#!/bin/bash
ctl="$(dirname "$0")/ctl"
printf '%s\n' "$@" > "$ctl/argv"
pwd > "$ctl/cwd"
case "$1" in
  --version) echo "13.29.1"; exit 0 ;;
  projects:list)
    case "$(cat "$ctl/projects")" in
      ok) echo '[]'; exit 0 ;;
      login) echo "Error: Failed to authenticate, have you run firebase login?" >&2; exit 1 ;;
      *) echo "Error: quota exceeded" >&2; exit 1 ;;
    esac ;;
  deploy)
    while IFS= read -r line; do
      case "$line" in
        "WAIT "*) while [ ! -e "$ctl/${line#WAIT }" ]; do sleep 0.05; done ;;
        *) printf '%s\n' "$line" ;;
      esac
    done < "$ctl/lines"
    exit "$(cat "$ctl/exit")" ;;
esac
exit 9
)SH";

// One backend with its own tool folder and project folder. The folders are declared before the
// backend, so it is destroyed before them, and api borrows its raw pointer.
struct Firebase {
  TempDir bin;
  TempDir project;
  std::unique_ptr<Backend> b;
  JsonCaller api;
  fs::path ctl;
  // With installed false the control folder is still made but no firebase program is, so the PATH
  // search has to come up empty. more_config is YAML text added to the test configuration.
  explicit Firebase(bool installed = true, const std::string& more_config = "") {
    // The script looks for ctl beside itself, through dirname of its own path, so this folder must
    // stay in the same place as the program.
    ctl = bin.path() / "ctl";
    fs::create_directories(ctl);
    if (installed) {
      write_file(bin.path() / "firebase", kStandIn);
      // Without the execute bit the PATH search would not accept the script as a program.
      fs::permissions(bin.path() / "firebase", fs::perms::owner_all);
    }
    // Defaults for a signed-in tool that prints nothing and succeeds. The script reads these files
    // at each run, so a test can overwrite them later without restarting the backend.
    write_file(ctl / "projects", "ok");
    write_file(ctl / "exit", "0");
    write_file(ctl / "lines", "");
    BackendOptions o;
    // Put in front of the inherited PATH, not in its place: the script itself still needs cat,
    // dirname and sleep from there.
    o.env["PATH"] = bin.path().string() + ":" + std::getenv("PATH");
    if (!more_config.empty()) {
      testing_support::TestConfig c;
      c.more = more_config;
      o.config_yaml = c.yaml();
    }
    b = std::make_unique<Backend>(o);
    api = JsonCaller{b.get(), ""};
  }
  JsonAnswer check() { return api.get("/api/firebase/check?folder=" + project.path().string()); }
  // Works for an empty argument too: {} arrives as a null value, and the assignment turns it into
  // an object. The project folder is overwritten here, so a request with another folder has to be
  // posted directly.
  JsonAnswer deploy(json body) {
    body["project_folder"] = project.path().string();
    return api.post("/api/firebase/deploy", body);
  }
  // Polls up to 600 times, 50 ms apart, so about 30 seconds at the least before giving up. It then
  // returns the last state seen, and the caller's expectation fails showing that state instead of
  // hanging.
  json wait_done(const std::string& id) {
    json job;
    for (int i = 0; i < 600; ++i) {
      job = api.get("/api/firebase/progress/" + id).body;
      if (job.value("status", "") == "completed" || job.value("status", "") == "error") return job;
      std::this_thread::sleep_for(50ms);
    }
    return job;
  }
  // Waits for at least the given progress, since a job may pass a value between two polls. Callers
  // check the exact number themselves while a WAIT line holds the tool still. The limit is that of
  // wait_done.
  json wait_progress(const std::string& id, int progress) {
    json job;
    for (int i = 0; i < 600; ++i) {
      job = api.get("/api/firebase/progress/" + id).body;
      if (job.value("progress", 0) >= progress) return job;
      std::this_thread::sleep_for(50ms);
    }
    return job;
  }
};

TEST(FirebaseCheck, ReportsTheToolItsSignInAndTheProjectFiles) {
  {
    // A missing tool is an ordinary answer here: status 200, cli_installed false and no error
    // text.
    Firebase f(false);
    auto r = f.check();
    ASSERT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body["cli_installed"], false);
    EXPECT_TRUE(r.body["error"].is_null());
  }
  Firebase f;
  write_file(f.project.path() / "firebase.json", "{}");
  // The id is spelled project_id here and projectId in the deploy test below; both spellings have
  // to be understood.
  write_file(f.project.path() / "firebase-applet-config.json", R"({"project_id": "shop-1", "appId": "x"})");
  // One way for projects:list to end and what the check must make of it. A failure that asks for a
  // login means only "not signed in", with a null error; another failure also hands its text on.
  struct Case {
    const char* projects;
    bool authenticated;
    json error;
  };
  for (const Case& c :
       {Case{"ok", true, nullptr}, Case{"login", false, nullptr}, Case{"other", false, "Error: quota exceeded"}}) {
    // The backend stays the same through the loop, so each check must ask the tool anew; a
    // remembered answer would fail the second case.
    write_file(f.ctl / "projects", c.projects);
    auto r = f.check();
    // The whole body is compared, so an extra or missing field fails as well as a wrong value.
    EXPECT_EQ(r.body, json({{"cli_installed", true},
                            {"cli_version", "13.29.1"},
                            {"authenticated", c.authenticated},
                            {"firebase_json_found", true},
                            {"firebase_applet_config_found", true},
                            {"project_id", "shop-1"},
                            {"error", c.error}}))
        << c.projects;
  }
}

TEST(FirebaseDeploy, ArrayStyleFirestoreSkipsIndexesAndProgressFollowsTheLines) {
  Firebase f;
  // The square brackets matter: firestore as an array is what makes the deploy drop
  // firestore:indexes and add the NOTE to the log.
  write_file(f.project.path() / "firebase.json", R"J({"firestore": [{"database": "(default)", "rules": "a.rules"}]})J");
  write_file(f.project.path() / "firebase-applet-config.json", R"({"projectId": "shop-1"})");
  // Each WAIT line stops the tool so that the test can look at a steady state. The blank line, the
  // spaces around the Rules line and the text after the address test the line clean-up.
  write_file(f.ctl / "lines",
             "=== Deploying\nWAIT one\n\n  Rules deployed successfully  \nWAIT two\nIndexes deployed successfully\n"
             "Hosting URL: https://shop-1.web.app: extra\nWAIT three\n");
  auto r = f.deploy({{"targets", {"firestore:rules", "firestore:indexes"}}, {"app_project_id", "p1"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "started");
  std::string id = r.body["job_id"];
  // The tool is held at "WAIT one", and the heading before it does not count, so progress is still
  // the starting 5.
  EXPECT_EQ(f.api.get("/api/firebase/progress/" + id).body["progress"], 5);
  // Creating the file lets the script go on as far as its next WAIT line.
  write_file(f.ctl / "one", "");
  EXPECT_EQ(f.wait_progress(id, 35)["progress"], 35);
  write_file(f.ctl / "two", "");
  // Between "two" and "three" the Indexes and Hosting lines arrive and take progress from 35 to
  // 65. The tool has not exited, so the job must still be running.
  json job = f.wait_progress(id, 65);
  EXPECT_EQ(job["progress"], 65);
  EXPECT_EQ(job["status"], "running");
  write_file(f.ctl / "three", "");
  job = f.wait_done(id);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  EXPECT_EQ(job["progress"], 100);
  // The address is what stands between the first and the second ": " of the line, so "extra" is
  // left out.
  EXPECT_EQ(job["deployment_url"], "https://shop-1.web.app");
  EXPECT_EQ(job["targets"], json({"firestore:rules"}));
  EXPECT_EQ(job["project_id"], "shop-1");
  // This text stays from the start to the end of the job; none of the printed lines replaces it.
  EXPECT_EQ(job["current"], "Initializing Firebase CLI...");
  EXPECT_EQ(read_file(f.ctl / "argv"), "deploy\n--project\nshop-1\n--only\nfirestore:rules\n");
  // The folder is compared with symbolic links resolved, here and in the CWD log line, as the
  // temporary folder may be reached through a link.
  EXPECT_EQ(read_file(f.ctl / "cwd"), fs::canonical(f.project.path()).string() + "\n");
  // Seven is three opening entries (command, folder, note) plus the four printed lines that are
  // not blank. It is an ASSERT because the lines below index into the log.
  ASSERT_GE(job["log"].size(), 7u);
  EXPECT_EQ(job["log"][0], "Command: firebase deploy --project shop-1 --only firestore:rules");
  EXPECT_EQ(job["log"][1], "CWD: " + fs::canonical(f.project.path()).string());
  EXPECT_EQ(job["log"][2],
            "NOTE: Skipping firestore:indexes — Firebase CLI crashes for array-style firestore in firebase.json "
            "(firebase-tools issue #8114). Security rules still deploy. Add composite indexes in the Firebase console, "
            "or retry after a firebase-tools release that includes the fix.");
  EXPECT_EQ(job["log"][3], "=== Deploying");
  EXPECT_EQ(job["log"][4], "Rules deployed successfully");

  // Indexes alone cannot run: 400, and no job.
  r = f.deploy({{"targets", {"firestore:indexes"}}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.raw.find("No deploy targets remain."), std::string::npos) << r.raw;
  // An empty list is refused as well; it does not fall back to the default target that a request
  // without targets gets.
  r = f.deploy({{"targets", json::array()}});
  EXPECT_EQ(r.status, 400);
  // Still one entry after three requests: the two refused ones left no job behind.
  auto history = f.api.get("/api/firebase/history");
  EXPECT_EQ(history.body["data"].size(), 1u);
  EXPECT_EQ(history.body["data"][0]["job_id"], id);
  EXPECT_EQ(f.api.get("/api/firebase/history?app_project_id=p1").body["data"].size(), 1u);
  // A filter that matches nothing is a success with an empty list, while an unknown job id is a
  // 404.
  EXPECT_EQ(f.api.get("/api/firebase/history?app_project_id=none").body,
            json({{"success", true}, {"data", json::array()}}));
  EXPECT_EQ(f.api.get("/api/firebase/progress/nope").status, 404);
}

TEST(FirebaseDeploy, ExitCodesMissingToolInvalidTextAndRefusedWords) {
  Firebase f;
  write_file(f.ctl / "lines", "deploying\n");
  write_file(f.ctl / "exit", "2");
  // The project has no configuration file and the request names no id, so the command line must go
  // without --project.
  auto r = f.deploy({{"targets", {"hosting"}}});
  json job = f.wait_done(r.body["job_id"]);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["error"], "Firebase command failed with exit code 2");
  EXPECT_EQ(read_file(f.ctl / "argv"), "deploy\n--only\nhosting\n");  // no --project without an id

  // A line that is not UTF-8 and a Hosting URL line without ": " do not stop the job.
  write_file(f.ctl / "lines", "bad \xff\xfe bytes\nHosting URL\n");
  // Back to success, so only the odd lines could make this job fail.
  write_file(f.ctl / "exit", "0");
  // No targets are given, so firestore:rules is the default seen in argv below. The id shows that
  // a colon, an underscore and a dot are accepted.
  r = f.deploy({{"firebase_project_id", "shop:prod_1.x"}});
  job = f.wait_done(r.body["job_id"]);
  EXPECT_EQ(job["status"], "completed") << job.dump();
  // Entries 0 and 1 are the command and the folder, and there is no note this time, so output
  // starts at 2. The bytes FF and FE each become one replacement character.
  EXPECT_EQ(job["log"][2], "bad \xEF\xBF\xBD\xEF\xBF\xBD bytes");
  EXPECT_FALSE(job.contains("deployment_url"));
  EXPECT_EQ(read_file(f.ctl / "argv"), "deploy\n--project\nshop:prod_1.x\n--only\nfirestore:rules\n");

  // Words that start with a dash could be read as options by the tool, and a target with a space
  // is no target name; each must stop the request before a job exists.
  for (const json& bad :
       {json{{"firebase_project_id", "--token"}}, json{{"targets", {"hosting", "-x"}}}, json{{"targets", {"a b"}}}}) {
    r = f.deploy(bad);
    EXPECT_EQ(r.status, 400) << bad.dump();
  }
  // Posted directly, because deploy() would put the existing project folder in place of this one.
  EXPECT_EQ(f.api.post("/api/firebase/deploy", {{"project_folder", (f.project.path() / "missing").string()}}).status,
            400);

  Firebase missing(false);
  // The request itself succeeds: that the program cannot be started shows up only in the job.
  r = missing.deploy({});
  ASSERT_EQ(r.status, 200) << r.raw;
  job = missing.wait_done(r.body["job_id"]);
  EXPECT_EQ(job["status"], "error");
  // rfind with position 0 tests that the last log entry begins with this text; what follows
  // depends on the system.
  EXPECT_EQ(job["log"].back().get<std::string>().rfind("Internal Error: ", 0), 0u) << job.dump();
}

TEST(FirebaseDeploy, TheTimeLimitKillsTheTool) {
  // One second, far below the 30 seconds of wait_done, so the job ends by its own limit before the
  // test gives up.
  Firebase f(true, "firebase:\n  deploy_timeout_seconds: 1\n");
  // No test creates "never", so the tool would wait for ever if left alone.
  write_file(f.ctl / "lines", "started\nWAIT never\n");
  auto r = f.deploy({});
  json job = f.wait_done(r.body["job_id"]);
  EXPECT_EQ(job["status"], "error");
  EXPECT_EQ(job["error"], "Firebase command timed out after 1 s");
}

// Self-host mode in process: organisation A's Firebase job is another caller's unknown job.
class SelfHostFirebaseJobs : public module_testing::OrgModuleTest {
 protected:
  // The callback sets the mode and the settings folder on the environment; mount then adds the
  // Firebase routes to it.
  SelfHostFirebaseJobs()
      : OrgModuleTest([](Environment& env, const fs::path& tmp) {
          env.mode = "self-host";
          env.settings_dir = tmp.string();
        }) {
    mount(module(), "firebase-jobs-secret");
  }
};

TEST_F(SelfHostFirebaseJobs, AnotherOrganisationsJobAnswersAsAnUnknownOne) {
  // The jobs go straight into the table the routes read, so this test needs no tool and no deploy.
  jobs::Table& table = services.jobs.table("firebase");
  std::string a_job =
      table.create({{"status", "completed"}, {"app_project_id", "shop"}, {"started_at", "2026-01-01T00:00:00"}},
                   tenant::TenantTesting::organisation("org-a"));
  table.create({{"status", "completed"}, {"started_at", "2026-01-02T00:00:00"}});  // ownerless: nobody's here
  auto a_view = call("GET", "/api/firebase/progress/" + a_job, std::nullopt, token(alice));
  EXPECT_EQ(a_view.status, 200);
  EXPECT_EQ(a_view.body["app_project_id"], "shop");
  auto a_list = call("GET", "/api/firebase/history", std::nullopt, token(alice)).body["data"];
  // One entry, not two: the ownerless job stays hidden from a member of an organisation as well.
  ASSERT_EQ(a_list.size(), 1u) << a_list;
  EXPECT_EQ(a_list[0]["job_id"], a_job);

  // Adds the third kind of caller, an administrator who belongs to no organisation and so owns no
  // job.
  const std::string nobody = add_user_without_organisation();
  for (const auto& [who, tok] : {std::pair{"B's member", token(bob)}, std::pair{"B's administrator", admin_token(bob)},
                                 std::pair{"an administrator without an organisation", admin_token(nobody)}}) {
    SCOPED_TRACE(who);
    // Asked with the same token for a real foreign id and for an invented one. Status and error
    // must agree, or the difference would reveal that the job exists.
    auto theirs = call("GET", "/api/firebase/progress/" + a_job, std::nullopt, tok);
    auto unknown = call("GET", "/api/firebase/progress/nope", std::nullopt, tok);
    EXPECT_EQ(theirs.status, unknown.status);
    EXPECT_EQ(theirs.body.value("error", ""), unknown.body.value("error", ""));
    auto list = call("GET", "/api/firebase/history", std::nullopt, tok);
    // A caller who may list jobs sees an empty list; the one other accepted answer is 401.
    if (list.status == 200) EXPECT_EQ(list.body["data"], json::array());
    else EXPECT_EQ(list.status, 401);
  }
  // The other callers' requests must leave the job as its owner first saw it.
  EXPECT_EQ(call("GET", "/api/firebase/progress/" + a_job, std::nullopt, token(alice)).body, a_view.body);
}

}  // namespace
}  // namespace zom::firebase
