// Every kind of program the backend starts gets this machine's environment without the backend's
// secrets: each program is replaced by a recorder of its environment (found first on the backend's
// PATH), the backend runs with the secrets set, and the routes that start them are called.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonCaller;
using testing_support::TempDir;
using testing_support::write_file;

// The secrets of the backend and one value each that must reach no child.
const std::vector<std::pair<std::string, std::string>> kSecrets = {
    {"TESSARYN_SECRETS_KEY", "q0Ywv5x8Ld1vqZqkW3uNpgB7r2cJ0dKx7G5mVQn9yWc="},
    {"ZOM_AUTH_SECRET_KEY", "sign-in-secret-4d1e9a"},
    {"SMTP_PASSWORD", "smtp-pass-8c2f"},
    {"PGPASSWORD", "db-pass-5b7a"},
    {"HCLOUD_TOKEN", "cloud-token-1f3d"},
};

// A program that writes its environment to <records>/<name>.env and ends.
void recorder(const fs::path& bin, const std::string& name) {
  write_file(bin / name, "#!/bin/sh\nenv > \"$RECORD_DIR/" + name + ".tmp\"; mv \"$RECORD_DIR/" + name +
                             ".tmp\" \"$RECORD_DIR/" + name + ".env\"\n");
  fs::permissions(bin / name, fs::perms(0755));
}

// The recorded environment of `name`, once it is there (the opener and the node are not waited for).
std::string recorded(const fs::path& records, const std::string& name) {
  const fs::path file = records / (name + ".env");
  testing_support::wait_until([&] { return fs::exists(file); }, std::chrono::seconds(120));
  return fs::exists(file) ? testing_support::read_file(file) : "";
}

TEST(ChildEnvironment, NoProgramTheBackendStartsSeesItsSecrets) {
  TempDir tmp;
  const fs::path bin = tmp / "bin", records = tmp / "records", project = tmp / "project";
  fs::create_directories(records);
  fs::create_directories(project / ".git");
  for (const char* program : {"xdg-open", "git", "pdftotext", "firebase", "npm"}) recorder(bin, program);
  write_file(tmp / "vek/package.json", R"({"name": "vek", "scripts": {"dev": "node main.js"}})");
  write_file(tmp / "plugins/recorder/plugin.json",
             json{{"id", "recorder"}, {"name", "Recorder"}, {"script", "run.sh"}, {"inputs", json::array()}}.dump());
  write_file(tmp / "plugins/recorder/run.sh",
             "env > \"$RECORD_DIR/plugin.tmp\"; mv \"$RECORD_DIR/plugin.tmp\" \"$RECORD_DIR/plugin.env\"\n");
  write_file(project / "doc.pdf", "%PDF-1.4\n");

  BackendOptions o;
  o.config_yaml = testing_support::test_config_yaml();
  o.env = {{"PATH", bin.string() + ":/usr/local/bin:/usr/bin:/bin"},
           {"RECORD_DIR", records.string()},
           {"VEK_REPO_PATH", (tmp / "vek").string()},
           {"TESSARYN_PLUGINS_DIR", (tmp / "plugins").string()},
           {"TESSARYN_ALLOWED_PROJECT_ROOTS", tmp.path().string()}};
  for (const auto& [name, value] : kSecrets) o.env[name] = value;
  Backend b(o);
  JsonCaller c{&b, ""};

  struct Kind {
    const char* what;
    const char* record;
    std::function<void()> start;
  } kinds[] = {
      {"the folder opener", "xdg-open",
       [&] {
         c.post("/api/knowledge/reveal", {{"source", "factory"}});
       }},
      {"git", "git",
       [&] {
         c.post("/api/git/status", {{"folder", project.string()}});
       }},
      {"PDF conversion", "pdftotext",
       [&] {
         c.post("/api/pdf-tools/convert-to-text", {{"pdf_path", (project / "doc.pdf").string()}});
       }},
      {"the Firebase tool", "firebase", [&] { c.get("/api/firebase/check?folder=" + project.string()); }},
      {"the knowledge node", "npm", [&] { c.post("/api/vek/restart", json::object()); }},
      {"a plugin", "plugin",
       [&] {
         c.post("/api/plugins/run", {{"plugin_id", "recorder"}, {"inputs", json::object()}});
       }},
      {"a user command", "command",
       [&] {
         c.post("/api/deploy/run-command", {{"context", "local-shell"},
                                            {"command", "env > " + (records / "command.env").string()},
                                            {"path", project.string()}});
       }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.what);
    k.start();
    std::string env = recorded(records, k.record);
    ASSERT_NE(env.find("RECORD_DIR="), std::string::npos)
        << "the program never ran: "
        << testing_support::run_shell("ls -la " + records.string() + " " + bin.string()).out
        << testing_support::run_shell("cat " + (bin / k.record).string() + "; " + (bin / k.record).string() +
                                      "; echo $?")
               .out;
    for (const auto& [name, value] : kSecrets) {
      EXPECT_EQ(env.find(name + "="), std::string::npos) << name;
      EXPECT_EQ(env.find(value), std::string::npos) << name;
    }
  }
}

}  // namespace
}  // namespace zom
