// POST /api/iac/export against the built backend: the files of each target in order, checked by the
// tools that read them (nginx -t, caddy validate, bash -n and shellcheck, systemd-analyze verify,
// yaml-cpp), the values' checks, the warnings and the environment template.
#include <gtest/gtest.h>

#include <yaml-cpp/yaml.h>

#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::iac {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::Backend;
using testing_support::BackendOptions;
using testing_support::JsonAnswer;
using testing_support::JsonCaller;
using testing_support::read_file;
using testing_support::run_shell;
using testing_support::TempDir;
using testing_support::write_file;

// Single quotes make the shell take spaces, $ and ; in a path literally, so the path itself must
// hold no single quote.
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

// A backend with its own project registry. The registry file goes into the backend's folder, so
// the backend is built first, and every test hands its projects in before the first request. The
// caller keeps a bare pointer to the backend, which the unique_ptr owns for as long as the struct
// lives.
struct Iac {
  TempDir folder;
  std::unique_ptr<Backend> b;
  JsonCaller api;
  explicit Iac(const json& projects, BackendOptions o = {}) {
    b = std::make_unique<Backend>(o);
    write_file(b->dir() / "deploy_data" / "mcp_projects.json", projects.dump(2));
    api = JsonCaller{b.get(), ""};
  }
  JsonAnswer run(json body) { return api.post("/api/iac/export", body); }
};

// A registry with one complete project. Its slug is stored in upper case while the tests ask for
// "shop" and expect "zom-shop.service", so the lookup has to ignore case and the generated names
// have to be lower case. The quotes inside runCommand put the escaping of each output format to
// work.
json shop(const fs::path& folder) {
  return json::array({{{"id", "p-1"},
                       {"slug", "SHOP"},
                       {"name", "Shop"},
                       {"domain", "shop.test"},
                       {"port", 8020},
                       {"projectFolder", folder.string()},
                       {"iac", {{"appType", "node"}, {"runCommand", "node \"a.js\""}, {"systemUser", "shop"}}}}});
}

// Collects one text field of every file in answer order, so a single comparison covers the number
// of files, their order and their values. A field that is not a string makes the conversion throw.
std::vector<std::string> names_of(const json& files, const char* key) {
  std::vector<std::string> out;
  for (const json& f : files) out.push_back(f[key]);
  return out;
}

TEST(IacExport, EachTargetGivesItsFilesInOrderAndTheyPassTheirTools) {
  TempDir tmp;
  fs::path folder = tmp.path() / "shop";
  // One line for each case the reader of this file meets: a key with a value, a comment, a key
  // with an empty value, and a name that is no valid variable name because of its hyphen.
  write_file(folder / ".env.example", "DATABASE_URL=postgres://x\n# comment\nAPI_KEY=\nbad-name=1\n");
  Iac x(shop(folder));

  auto r = x.run({{"project_id", "shop"}, {"target", "systemd"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(names_of(r.body["files"], "name"),
            (std::vector<std::string>{"zom-shop.service", "shop.nginx.conf", "Caddyfile", ".env.template"}));
  EXPECT_EQ(names_of(r.body["files"], "path_hint"),
            (std::vector<std::string>{"/etc/systemd/system/zom-shop.service", "/etc/nginx/sites-available/shop.conf",
                                      "/etc/caddy/Caddyfile", "./.env.template"}));
  EXPECT_EQ(names_of(r.body["files"], "language"), (std::vector<std::string>{"ini", "nginx", "text", "dotenv"}));
  EXPECT_EQ(r.body["env_keys_used"], json({"DATABASE_URL", "API_KEY"}));
  EXPECT_EQ(r.body["files"][3]["content"],
            "# .env.template — fill in values before deploying\n\nDATABASE_URL=\nAPI_KEY=\n");
  EXPECT_EQ(r.body["warnings"], json({"Skipped invalid variable name(s) in .env.example: bad-name"}));
  // No environment was sent, so "production" is the default, and the count of 1 is the one warning
  // checked above.
  EXPECT_EQ(r.body["summary"],
            "Generated systemd + Reverse Proxy export for Shop (production). 1 warning(s) — see warnings field.");
  std::string unit = r.body["files"][0]["content"];
  // The command node "a.js" sits inside the double quotes of bash -c, so each of its own quotes
  // needs a backslash. The line in the unit reads bash -c "node \"a.js\"".
  EXPECT_NE(unit.find("ExecStart=/usr/bin/env bash -c \"node \\\"a.js\\\"\"\n"), std::string::npos) << unit;
  EXPECT_NE(unit.find("WorkingDirectory=" + folder.string() + "\n"), std::string::npos) << unit;

  // The unit passes systemd-analyze verify (its user and folder need not exist for that).
  TempDir check;
  // The file keeps its .service ending because systemd tells the type of a unit from its name.
  write_file(check.path() / "zom-shop.service", unit);
  auto verify = run_shell("systemd-analyze verify --man=no " + q(check.path() / "zom-shop.service") + " 2>&1");
  EXPECT_EQ(verify.status, 0) << verify.out;
  // The Nginx site, included by a small configuration, passes nginx -t.
  fs::create_directories(check.path() / "logs");
  write_file(check.path() / "site.conf", r.body["files"][1]["content"].get<std::string>());
  // The process id file and the logs are kept away from the system's own paths, so the check can
  // run as an ordinary user.
  write_file(check.path() / "nginx.conf", "pid " + (check.path() / "nginx.pid").string() +
                                              ";\nerror_log stderr;\nevents {}\nhttp {\n  access_log off;\n  include " +
                                              (check.path() / "site.conf").string() + ";\n}\n");
  // -e stderr covers what nginx reports before it has read error_log from the configuration;
  // without it nginx would first try its built-in log path.
  auto nginx =
      run_shell("nginx -e stderr -t -q -p " + q(check.path()) + " -c " + q(check.path() / "nginx.conf") + " 2>&1");
  EXPECT_EQ(nginx.status, 0) << nginx.out;
  write_file(check.path() / "Caddyfile", r.body["files"][2]["content"].get<std::string>());
  auto caddy = run_shell("caddy validate --adapter caddyfile --config " + q(check.path() / "Caddyfile") + " 2>&1");
  EXPECT_EQ(caddy.status, 0) << caddy.out;

  // The same project is asked for by id this time. Without the environment template
  // docker-compose.yml is the only file left.
  r = x.run({{"project_id", "p-1"}, {"target", "docker-compose"}, {"include_env_template", false}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(names_of(r.body["files"], "name"), (std::vector<std::string>{"docker-compose.yml"}));
  YAML::Node compose = YAML::Load(r.body["files"][0]["content"].get<std::string>());
  EXPECT_EQ(compose["services"]["shop"]["build"].as<std::string>(), ".");
  EXPECT_EQ(compose["services"]["shop"]["command"].as<std::string>(), "node \"a.js\"");
  // The parsed value above proves what the command means; this pins how it is written, as a
  // double-quoted YAML string with escaped quotes.
  EXPECT_NE(r.body["files"][0]["content"].get<std::string>().find("command: \"node \\\"a.js\\\"\""), std::string::npos);
  ASSERT_EQ(r.body["warnings"].size(), 2u) << r.raw;  // no Dockerfile, then the skipped name
  // rfind with position 0 can match only at the start, so this is a "starts with" test.
  EXPECT_EQ(r.body["warnings"][0].get<std::string>().rfind("No Dockerfile found", 0), 0u);

  // Here the hints are plain names next to the script, where the systemd target gave paths below
  // /etc. The script comes first and moves the others one place on, so the Caddyfile is file 3
  // instead of file 2.
  r = x.run({{"project_id", "shop"}, {"target", "bootstrap"}, {"environment", "staging"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(
      names_of(r.body["files"], "path_hint"),
      (std::vector<std::string>{"./bootstrap.sh", "zom-shop.service", "shop.conf", "Caddyfile", "./.env.template"}));
  EXPECT_EQ(r.body["files"][0]["language"], "bash");
  write_file(check.path() / "bootstrap.sh", r.body["files"][0]["content"].get<std::string>());
  // bash -n only parses the script, so nothing in it is carried out on the machine that runs the
  // tests. shellcheck then answers non-zero for a mere style remark too.
  EXPECT_EQ(run_shell("bash -n " + q(check.path() / "bootstrap.sh")).status, 0);
  auto sc = run_shell("shellcheck " + q(check.path() / "bootstrap.sh") + " 2>&1");
  EXPECT_EQ(sc.status, 0) << sc.out;
  EXPECT_NE(r.body["files"][3]["content"].get<std::string>().find("http://shop.test {"), std::string::npos);
}

TEST(IacExport, DefaultsWarningsAndRefusals) {
  TempDir tmp;
  json projects = shop(tmp.path() / "shop");
  // Only an id and a name, and the id is a number: the request's text "7" must still find it.
  // Everything else has to come from defaults, with "plain-app" derived from "Plain App" for the
  // folder and the unit name.
  projects.push_back({{"id", 7}, {"name", "Plain App"}});
  Iac x(projects);
  auto r = x.run({{"project_id", "7"}, {"target", "systemd"}});
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["warnings"],
            json({"run_command is not set — TODO_SET_RUN_COMMAND placeholder inserted in generated files.",
                  "app_type is not set — runtime detection will be skipped in bootstrap script."}));
  std::string unit = r.body["files"][0]["content"];
  EXPECT_NE(unit.find("TODO_SET_RUN_COMMAND"), std::string::npos);
  EXPECT_NE(unit.find("User=ubuntu\n"), std::string::npos);
  EXPECT_NE(unit.find("PORT=8000"), std::string::npos);
  EXPECT_NE(unit.find("WorkingDirectory=/opt/plain-app\n"), std::string::npos);
  EXPECT_EQ(r.body["files"][3]["content"], "# Add your environment variables here\n# KEY=\n");
  EXPECT_EQ(r.body["files"][0]["name"], "zom-plain-app.service");

  // The text is a part of the raw answer: whole sentences for the unknown project and target, just
  // the field's name for a value that is refused.
  struct Refusal {
    json body;
    int status;
    std::string text;
  };
  // Each row has a single fault in an otherwise good request, so the status can have no other
  // cause. A line feed would start a new line in a generated file. In env_keys one bad name
  // refuses the whole list, while a bad name in .env.example is skipped with a warning.
  const Refusal refusals[] = {
      {{{"project_id", "nope"}, {"target", "systemd"}}, 404, "Project not found: nope."},
      {{{"project_id", "shop"}, {"target", "k8s"}},
       400,
       "Unknown target: 'k8s'. Use docker-compose, systemd, or bootstrap."},
      {{{"project_id", "shop"}, {"target", "systemd"}, {"system_user", "root;rm"}}, 400, "system_user"},
      {{{"project_id", "shop"}, {"target", "systemd"}, {"environment", "prod\nx"}}, 400, "environment"},
      {{{"project_id", "shop"}, {"target", "systemd"}, {"run_command", "a\nb"}}, 400, "run_command"},
      {{{"project_id", "shop"}, {"target", "systemd"}, {"env_keys", {"OK", "no-way"}}}, 400, "env_keys"},
      {{{"project_id", "shop"}, {"target", "systemd"}, {"internal_port", 0}}, 400, "internal_port"},
  };
  for (const Refusal& c : refusals) {
    r = x.run(c.body);
    EXPECT_EQ(r.status, c.status) << c.body.dump();
    EXPECT_NE(r.raw.find(c.text), std::string::npos) << r.raw;
    EXPECT_FALSE(r.body.contains("files"));
  }
  // A domain with a line feed in the registry: 400, no file answered.
  json bad = shop(tmp.path() / "shop");
  bad[0]["domain"] = "shop.test\nevil";
  // The registry is written when the struct is built, so the changed project needs a backend of
  // its own.
  Iac y(bad);
  r = y.run({{"project_id", "shop"}, {"target", "systemd"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_NE(r.raw.find("domain"), std::string::npos);
  EXPECT_FALSE(r.body.contains("files"));
}

TEST(IacExport, AMissingTemplateIsARenderError) {
  TempDir templates;
  BackendOptions o;
  // The folder is empty at first, so no template can be found in it. The variable has to be in the
  // options before the backend is built from them.
  o.env["TESSARYN_IAC_TEMPLATES_DIR"] = templates.path().string();
  TempDir tmp;
  Iac x(shop(tmp.path() / "shop"), o);
  auto r = x.run({{"project_id", "shop"}, {"target", "docker-compose"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            json({{"status", "error"}, {"error", "Template render error: template not found: docker-compose.j2"}}));
  write_file(templates.path() / "docker-compose.j2", "a\n{{ nothing }}\n");
  r = x.run({{"project_id", "shop"}, {"target", "docker-compose"}});
  EXPECT_EQ(r.body["error"], "Template render error: docker-compose.j2: line 2: unknown name 'nothing'");
}

// Self-host: the export reads the caller's organisation's projects only; another organisation's project,
// by id or slug, answers as an unknown one.
TEST(IacExport, SelfHostAnotherOrganisationsProjectIsAnUnknownOne) {
  TempDir tmp;
  BackendOptions o;
  o.env["TESSARYN_MODE"] = "self-host";
  // The registry starts empty and Ann posts the project herself, so that it belongs to her
  // organisation.
  Iac x(json::array(), o);
  JsonCaller ann = testing_support::new_account(*x.b, "ann@a.example").first;
  JsonCaller bob = testing_support::new_administrator(*x.b, "bob@b.example");
  ASSERT_EQ(ann.post("/api/mcp/projects", {{"projects", shop(tmp.path() / "shop")}}).status, 200);
  const std::string stored = read_file(x.b->dir() / "deploy_data" / "mcp_projects.json");

  auto as = [](const JsonCaller& c, const std::string& key) {
    return c.post("/api/iac/export", {{"project_id", key}, {"target", "systemd"}});
  };
  // An id that exists nowhere gives the answer that the foreign projects are measured against.
  JsonAnswer unknown = as(bob, "p-unknown");
  ASSERT_EQ(unknown.status, 404);
  for (const std::string key : {"p-1", "shop"}) {
    JsonAnswer foreign = as(bob, key);
    EXPECT_EQ(foreign.status, 404) << key;
    std::string raw = foreign.raw;
    // The message repeats the key that was asked for, as in "Project not found: p-1.". With the
    // key swapped for p-unknown the two answers must be equal byte for byte, or the difference
    // would tell Bob that the project exists. If the key is not in the answer, replace throws and
    // the test fails.
    raw.replace(raw.find(key), key.size(), "p-unknown");
    EXPECT_EQ(raw, unknown.raw) << key;
  }
  // Ann's success shows that the project is really there, without which the 404s would prove
  // nothing. The registry must also be unchanged after all these exports.
  EXPECT_EQ(as(ann, "p-1").status, 200);
  EXPECT_EQ(read_file(x.b->dir() / "deploy_data" / "mcp_projects.json"), stored);
}

}  // namespace
}  // namespace zom::iac
