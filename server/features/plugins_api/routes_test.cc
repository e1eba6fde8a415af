// The script plugin routes in process: discovery, the run table with real bash, sh, python3 and node,
// upload sessions, installs from archives made by python3, icons, instructions, export, self-host rules.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "auth/instance_mode.h"
#include "base/strings.h"
#include "features/plugins_api/discovery.h"
#include "features/plugins_api/uploads.h"
#include "services/launcher_testing.h"
#include "services/org_module_testing.h"
#include "support/testing.h"

namespace zom::plugins_api {
FeatureModule module();
namespace {

namespace fs = std::filesystem;
using module_testing::Answer;
using testing_support::run_shell;
using testing_support::write_file;

class PluginsTest : public module_testing::OrgModuleTest {
 protected:
  explicit PluginsTest(bool one_root = true)
      : OrgModuleTest(
            [one_root](Environment& env, const fs::path& tmp) {
              if (one_root) env.plugins_dir = (tmp / "plugins").string();
            },
            [](Paths& paths, const fs::path& tmp) { paths.backend_root = tmp / "install"; }) {}

  void SetUp() override { mount(module(), "plugins-routes-test-secret-0123456789abcdef"); }

  fs::path root() const { return tmp.path() / "plugins"; }

  // A plugin folder `id` in `at` with its manifest and files (name -> content).
  fs::path plugin(const std::string& id, const json& manifest, const std::map<std::string, std::string>& files = {},
                  std::optional<fs::path> at = std::nullopt) {
    fs::path dir = at.value_or(root()) / id;
    fs::create_directories(dir);
    write_file(dir / "plugin.json", manifest.dump());
    for (const auto& [name, text] : files) {
      fs::create_directories((dir / name).parent_path());
      write_file(dir / name, text);
    }
    return dir;
  }
  fs::path script(const std::string& id, const std::string& text, json manifest = json::object()) {
    manifest["id"] = id;
    if (!manifest.contains("script")) manifest["script"] = "run.sh";
    return plugin(id, manifest, {{manifest["script"].get<std::string>(), text}});
  }
  Answer run(const json& body, const std::string& tok = "") { return call("POST", "/api/plugins/run", body, tok); }

  // A multipart route called in process: the files as the frame would hand them over.
  http::Response multipart(const std::string& path, const std::string& part,
                           const std::vector<std::pair<std::string, fs::path>>& files, const std::string& tok = "") {
    http::Request r = local_request("POST", path, tok);
    for (const auto& [name, file] : files) {
      http::UploadedFile f{file, name, "application/octet-stream", fs::file_size(file)};
      if (part == "files") r.file_lists[part].push_back(f);
      else r.files[part] = f;
    }
    return app.handle(r);
  }
  Answer install(const std::string& name, const fs::path& archive, const std::string& tok = "") {
    fs::path copy = tmp.path() / "upload.bin";  // the frame's own copy, moved or removed by the route
    fs::copy_file(archive, copy, fs::copy_options::overwrite_existing);
    http::Response res = multipart("/api/plugins/install", "file", {{name, copy}}, tok);
    return {res.status, json::parse(res.body, nullptr, false)};
  }

  // An archive written by python3: `code` fills the zipfile `z` or the tarfile `t` (named by `out`).
  fs::path archive(const std::string& out, const std::string& code) {
    fs::path path = tmp.path() / "archives" / out;
    fs::create_directories(path.parent_path());
    bool zip = out.size() > 4 && out.substr(out.size() - 4) == ".zip";
    std::string program =
        "import io, sys, tarfile, zipfile\n"
        "def add(t, name, text, **kw):\n"
        "    info = tarfile.TarInfo(name)\n"
        "    data = text.encode()\n"
        "    info.size = len(data)\n"
        "    for k, v in kw.items(): setattr(info, k, v)\n"
        "    t.addfile(info, io.BytesIO(data))\n" +
        std::string(zip ? "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        : "with tarfile.open(sys.argv[1], 'w:gz') as t:\n");
    for (const auto& line : str_lines(code)) program += "    " + line + "\n";
    write_file(tmp.path() / "make_archive.py", program);
    auto made =
        run_shell("/usr/bin/python3 " + (tmp.path() / "make_archive.py").string() + " " + path.string() + " 2>&1");
    EXPECT_EQ(made.status, 0) << made.out;
    return path;
  }
  static std::vector<std::string> str_lines(const std::string& text) {
    std::vector<std::string> out;
    std::string line;
    for (char c : text) {
      if (c == '\n') {
        out.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    if (!line.empty()) out.push_back(line);
    return out;
  }
};

class TwoRootsTest : public PluginsTest {
 protected:
  TwoRootsTest() : PluginsTest(false) {}
};

TEST(PluginDiscoveryTest, TheInstallationRootIsTheCheckoutElseTheProgramsFolder) {
  testing_support::TempDir tmp;
  fs::path checkout = fs::canonical(tmp.path());
  write_file(checkout / "server/app/main.cc", "");
  fs::create_directories(checkout / "build/bin");
  EXPECT_EQ(installation_root(checkout / "build/bin"), checkout);
  fs::create_directories(checkout / "bundle/backend");
  fs::remove(checkout / "server/app/main.cc");
  EXPECT_EQ(installation_root(checkout / "bundle/backend"), checkout / "bundle/backend");

  for (const char* bad : {"", ".", "..", "a/b", "a\\b", ".install-x", "x\ny"}) EXPECT_FALSE(is_plain_id(bad)) << bad;
  EXPECT_TRUE(is_plain_id("image-tool_2"));
  EXPECT_EQ(stored_name("../../etc/passwd"), "____etc_passwd");
  EXPECT_EQ(stored_name(""), "file");
  EXPECT_EQ(stored_name("a\x01\x7f.txt"), "a__.txt");
  EXPECT_EQ(stored_name(std::string(300, 'x') + ".txt").size(), 200u);
}

TEST_F(TwoRootsTest, TheFirstRootWinsAndListsSortByLowerCasedName) {
  fs::path first = tmp.path() / "install" / "plugins";
  fs::path second = tmp.path() / "home" / ".tessaryn" / "plugins";
  plugin("tool", {{"id", "tool"}, {"name", "zeta"}}, {}, first);
  plugin("tool", {{"id", "tool"}, {"name", "Second copy"}}, {}, second);
  plugin("other", {{"id", "other"}, {"name", "Alpha"}}, {}, second);
  plugin("noname", {{"id", "beta"}}, {}, second);
  fs::create_directories(second / "empty");
  write_file(second / "broken" / "plugin.json", "{not json");
  write_file(second / "array" / "plugin.json", "[1]");

  Answer list = call("GET", "/api/plugins/list");
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& p : list.body["plugins"]) names.push_back(p.value("name", p.value("id", "")));
  EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "beta", "zeta"}));
  EXPECT_EQ(fs::weakly_canonical(list.body["plugins"][2]["_dir"].get<std::string>()),
            fs::weakly_canonical(first / "tool"));
  EXPECT_EQ(list.body["plugins"][2]["_hasIcon"], false);
  EXPECT_EQ(call("GET", "/api/plugins/tool").body["plugin"]["name"], "zeta");
}

TEST_F(PluginsTest, OnlyTheNamedRootAndTheDetailWithItsInstructions) {
  plugin("elsewhere", {{"id", "elsewhere"}}, {}, tmp.path() / "home" / ".tessaryn" / "plugins");
  plugin("img", {{"id", "img"}, {"name", "Image tool"}, {"dependencies", json::array()}},
         {{"README.md", "# Use it\n\xff bytes"}, {"icon.svg", "<svg/>"}});
  Answer list = call("GET", "/api/plugins/list");
  ASSERT_EQ(list.body["plugins"].size(), 1u);
  EXPECT_EQ(list.body["plugins"][0]["_hasIcon"], true);
  EXPECT_EQ(list.body["plugins"][0]["dependencies"], json::array());
  Answer one = call("GET", "/api/plugins/img");
  EXPECT_EQ(one.body["plugin"]["_readmeContent"], "# Use it\n\xef\xbf\xbd bytes");
  EXPECT_EQ(call("GET", "/api/plugins/x").body, json({{"status", "error"}, {"error", "Plugin 'x' not found."}}));
  EXPECT_EQ(call("GET", "/api/plugins/x/icon").body["error"], "Plugin not found.");
  EXPECT_EQ(call("GET", "/api/plugins/x/export").body["error"], "Plugin not found.");
  EXPECT_EQ(call("DELETE", "/api/plugins/x").body["error"], "Plugin 'x' not found.");

  http::Response svg = request("GET", "/api/plugins/img/icon");
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.content_type, "image/svg+xml");
  EXPECT_EQ(svg.body, "<svg/>");
  EXPECT_EQ(svg.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(svg.header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'; sandbox");

  EXPECT_EQ(call("DELETE", "/api/plugins/img").body, json({{"status", "ok"}, {"removed", "img"}}));
  EXPECT_FALSE(fs::exists(root() / "img"));
}

TEST_F(PluginsTest, FilesNamedByTheManifestStayInsideThePluginFolder) {
  write_file(tmp.path() / "secret.txt", "top secret");
  write_file(tmp.path() / "x.png", "png");
  write_file(tmp.path() / "outside.sh", "echo outside");
  fs::path dir =
      plugin("p", {{"id", "p"}, {"readme", "../../secret.txt"}, {"icon", "../x.png"}, {"script", "../../outside.sh"}},
             {{"inner/ok.txt", "fine"}});
  fs::create_symlink(tmp.path() / "secret.txt", dir / "README.md");
  fs::create_symlink(tmp.path() / "x.png", dir / "icon.png");
  EXPECT_TRUE(call("GET", "/api/plugins/p").body["plugin"]["_readmeContent"].is_null());
  EXPECT_EQ(call("GET", "/api/plugins/p/icon").body, json({{"status", "error"}, {"error", "No icon."}}));
  EXPECT_EQ(run({{"plugin_id", "p"}}).body,
            json({{"status", "error"}, {"error", "Script '../../outside.sh' not found in plugin directory."}}));

  // The export holds the folder's files under "<id>/" and leaves the links out.
  http::Response zip = request("GET", "/api/plugins/p/export");
  ASSERT_EQ(zip.status, 200);
  ASSERT_TRUE(zip.file);
  EXPECT_EQ(zip.content_type, "application/zip");
  EXPECT_NE(zip.header("Content-Disposition").find("p.zip"), std::string::npos);
  std::string bytes;
  ASSERT_TRUE(zip.file->read(0, zip.file->size(), bytes));
  write_file(tmp.path() / "export.zip", bytes);
  auto members = run_shell(
      "/usr/bin/python3 -c 'import sys, zipfile\n"
      "for n in zipfile.ZipFile(sys.argv[1]).namelist(): print(n)' " +
      (tmp.path() / "export.zip").string());
  EXPECT_EQ(members.out, "p/inner/ok.txt\np/plugin.json\n");
}

TEST_F(PluginsTest, RunTable) {
  script("plain", "[ -n \"$BASH_VERSION\" ] && echo bash\n");
  script("posix", "[ -z \"$BASH_VERSION\" ] && echo sh\n", {{"runtime", "sh"}});
  script("py", "import sys\nprint('python', sys.version_info[0])\n", {{"runtime", "python"}, {"script", "main.py"}});
  script("js", "console.log('node', typeof process.versions.node)\n", {{"runtime", "node"}, {"script", "main.js"}});
  for (const auto& [id, out] : std::vector<std::pair<std::string, std::string>>{
           {"plain", "bash\n"}, {"posix", "sh\n"}, {"py", "python 3\n"}, {"js", "node string\n"}}) {
    Answer a = run({{"plugin_id", id}});
    EXPECT_EQ(a.status, 200) << id << a.body.dump();
    EXPECT_EQ(a.body["stdout"], out) << id;
  }

  json inputs = json::array({{{"id", "flag"}, {"type", "toggle"}},
                             {{"id", "count"}, {"type", "number"}},
                             {{"id", "name"}, {"type", "text"}},
                             {{"id", "list"}, {"type", "select"}},
                             {{"id", "docs"}, {"type", "files"}}});
  script("inputs",
         "echo \"${PLUGIN_INPUT_FLAG-unset} ${PLUGIN_INPUT_COUNT-unset} ${PLUGIN_INPUT_NAME-unset} "
         "${PLUGIN_INPUT_LIST-unset} ${PLUGIN_INPUT_DOCS-unset}\"\nfor a in \"$@\"; do echo \"arg=$a\"; done\n",
         {{"inputs", inputs}});
  Answer in =
      run({{"plugin_id", "inputs"},
           {"inputs", {{"flag", true}, {"count", 3}, {"list", {1, "b"}}, {"docs", {"/tmp/a b.txt", "/tmp/c.txt"}}}}});
  EXPECT_EQ(in.body["stdout"], "True 3 unset [1,\"b\"] unset\narg=/tmp/a b.txt\narg=/tmp/c.txt\n");

  fs::path project = tmp.path() / "home" / "proj";
  fs::create_directories(project);
  json context = {{"projectFolder", project.string()}, {"projectName", "Shop"}, {"zomPort", 8010}, {"domain", nullptr}};
  std::string show =
      "echo \"${TESSARYN_PROJECT_DIR-none}|${TESSARYN_PROJECT_NAME-none}|${TESSARYN_ZOM_PORT-none}|"
      "${TESSARYN_DOMAIN-none}|$(pwd)\"\n";
  fs::path without = script("without", show);
  script("with", show, {{"context", true}});
  EXPECT_EQ(run({{"plugin_id", "without"}, {"project_context", context}}).body["stdout"],
            "none|none|none|none|" + fs::canonical(without).string() + "\n");
  EXPECT_EQ(run({{"plugin_id", "with"}, {"project_context", context}}).body["stdout"],
            project.string() + "|Shop|8010||" + fs::canonical(project).string() + "\n");

  script("fails", "echo out; echo oops >&2; exit 7\n");
  EXPECT_EQ(run({{"plugin_id", "fails"}}).body, json({{"status", "ok"},
                                                      {"exit_code", 7},
                                                      {"stdout", "out\n"},
                                                      {"stderr", "oops\n"},
                                                      {"output_files", json::array()}}));

  // The environment the services' children start from holds secrets, which a plugin never gets.
  launcher = launcher_testing::launcher_with({{"TESSARYN_SECRETS_KEY", "envelope-key-value"},
                                              {"ANTHROPIC_API_KEY", "sk-ant-value"},
                                              {"PLUGIN_TEST_VISIBLE", "seen"}});
  script("secrets", "printf %s \"$TESSARYN_SECRETS_KEY$ANTHROPIC_API_KEY|$PLUGIN_TEST_VISIBLE\"\n");
  EXPECT_EQ(run({{"plugin_id", "secrets"}}).body["stdout"], "|seen");
  // Without the interpreter on the PATH children start from, the run fails with its reason.
  launcher = launcher_testing::launcher_with({{"PATH", (tmp.path() / "nowhere").string()}});
  Answer missing = run({{"plugin_id", "plain"}});
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.body["exit_code"], -1);
  EXPECT_NE(missing.body["error"].get<std::string>().find("bash"), std::string::npos);
  launcher = ProcessLauncher();
  EXPECT_EQ(run({{"plugin_id", "nope"}}).body["error"], "Plugin 'nope' not found or has invalid manifest.");
  EXPECT_EQ(run({{"plugin_id", "../plugins/plain"}}).status, 404);
  EXPECT_EQ(run({{"inputs", json::object()}}).status, 422);
}

// The complete plugin of the Plugin Development Guide runs as the guide says: its toggle turns the
// per-file lines on.
TEST_F(PluginsTest, TheGuidesExamplePluginWorksAsWritten) {
  // The source tree (the fixture moves the installation root elsewhere).
  fs::path source = fs::path(TESSARYN_TEST_SUPPORT_DIR).parent_path().parent_path();
  std::string guide = testing_support::read_file(source / "shell/ui/src/screens/guides/pluginGuide.ts");
  ASSERT_FALSE(guide.empty());
  // The guide is a template literal: \` and \$ stand for ` and $.
  guide = str::replace_all(str::replace_all(guide, "\\`", "`"), "\\$", "$");
  auto block_after = [&](const std::string& heading) {
    size_t at = guide.find(heading);
    EXPECT_NE(at, std::string::npos) << heading;
    size_t open = guide.find("```\n", at) + 4;
    return guide.substr(open, guide.find("\n```", open) - open + 1);
  };
  json manifest = json::parse(block_after("`plugin.json`:"));
  plugin(manifest["id"], manifest, {{manifest["script"].get<std::string>(), block_after("`count.sh`:")}});
  fs::path a = tmp.path() / "a.txt", b = tmp.path() / "b.md";
  write_file(a, "one two\n");
  write_file(b, "three\nfour five\n");
  for (bool verbose : {true, false}) {
    Answer r =
        run({{"plugin_id", manifest["id"]}, {"inputs", {{"verbose", verbose}, {"files", {a.string(), b.string()}}}}});
    ASSERT_EQ(r.status, 200) << r.body.dump();
    std::string each = verbose ? "a.txt: 2 words, 1 lines\nb.md: 3 words, 2 lines\n" : "";
    EXPECT_EQ(r.body["stdout"], each + "Total: 5 words, 3 lines\n") << verbose << " " << r.body.dump();
  }
}

TEST_F(PluginsTest, ATimeOutEndsEverythingThePluginStartedEvenInASessionOfItsOwn) {
  // One child in the plugin's process group, one in a session of its own holding the output pipe.
  fs::path dir = script("slow", "sleep 100 &\necho $! > bg.pid\nsetsid sleep 100 &\necho $! > session.pid\nsleep 100\n",
                        {{"timeout", 1}});
  auto started = std::chrono::steady_clock::now();
  Answer a = run({{"plugin_id", "slow"}});
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
  EXPECT_EQ(a.status, 408);
  EXPECT_EQ(a.body, json({{"status", "error"},
                          {"error", "Plugin timed out after 1s."},
                          {"exit_code", -1},
                          {"stdout", ""},
                          {"stderr", ""}}));
  for (const char* file : {"bg.pid", "session.pid"}) {
    int pid = std::stoi(testing_support::read_file(dir / file));
    EXPECT_TRUE(testing_support::wait_until([&] { return !testing_support::process_alive(pid); })) << file;
  }
}

TEST_F(PluginsTest, WhatAPluginLeavesRunningEndsWithIt) {
  fs::path dir =
      script("quick", "setsid sleep 100 > /dev/null 2>&1 &\necho $! > left.pid\necho done\n", {{"timeout", 60}});
  Answer a = run({{"plugin_id", "quick"}});
  EXPECT_EQ(a.status, 200) << a.body.dump();
  int pid = std::stoi(testing_support::read_file(dir / "left.pid"));
  EXPECT_TRUE(testing_support::wait_until([&] { return !testing_support::process_alive(pid); }));
}

TEST_F(PluginsTest, UploadSessionsOutputFilesAndTheirDownload) {
  write_file(tmp.path() / "a.txt", "A");
  write_file(tmp.path() / "b.txt", "B");
  http::Response up = multipart("/api/plugins/upload-files", "files",
                                {{"a.txt", tmp.path() / "a.txt"}, {"../a.txt", tmp.path() / "b.txt"}});
  ASSERT_EQ(up.status, 200) << up.body;
  json session = json::parse(up.body);
  fs::path dir = session["session_dir"].get<std::string>();
  EXPECT_EQ(dir.parent_path(), uploads_folder(services.paths.temp));
  EXPECT_EQ(dir.filename().string().rfind("sess_" + std::to_string(::getpid()) + "_", 0), 0u);
  EXPECT_EQ(session["paths"], json::array({(dir / "a.txt").string(), (dir / "__a.txt").string()}));
  EXPECT_EQ(testing_support::file_mode(uploads_folder(services.paths.temp)), 0700);

  script("writer", "cat \"$@\" > \"$PLUGIN_INPUT_OUT/out.txt\"\nln -s /etc/passwd \"$PLUGIN_INPUT_OUT/link\"\n",
         {{"inputs", json::array({{{"id", "docs"}, {"type", "files"}}, {{"id", "out"}, {"type", "text"}}})}});
  Answer ran = run({{"plugin_id", "writer"},
                    {"inputs", {{"docs", session["paths"]}, {"out", dir.string()}}},
                    {"session_dir", dir.string()}});
  ASSERT_EQ(ran.status, 200) << ran.body.dump();
  std::string rel = dir.filename().string() + "/out.txt";
  EXPECT_EQ(ran.body["output_files"],
            json::array({{{"name", "out.txt"}, {"url", "/api/plugins/download-output/" + rel}, {"size", 2}}}));

  EXPECT_EQ(call("GET", "/api/plugins/download-output/" + dir.filename().string() + "/link").body,
            json({{"error", "File not found"}}));
  EXPECT_EQ(call("GET", "/api/plugins/download-output/../../../../etc/passwd").status, 404);
  {
    http::Response file = request("GET", "/api/plugins/download-output/" + rel);
    ASSERT_EQ(file.status, 200);
    EXPECT_NE(file.header("Content-Disposition").find("attachment"), std::string::npos);
    EXPECT_EQ(file.header("X-Content-Type-Options"), "nosniff");
    std::string bytes;
    ASSERT_TRUE(file.file->read(0, file.file->size(), bytes));
    EXPECT_EQ(bytes, "AB");
  }  // the answer is over
  EXPECT_FALSE(fs::exists(dir));

  // A session named outside the uploads folder is not watched.
  fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  Answer outside =
      run({{"plugin_id", "writer"}, {"inputs", {{"out", elsewhere.string()}}}, {"session_dir", elsewhere.string()}});
  EXPECT_EQ(outside.body["output_files"], json::array());
}

TEST_F(PluginsTest, SessionsEndWithTheirLifeOrTheirProcess) {
  // A machine booted three minutes ago: the monotonic clock is young, the wall clock is today's.
  TestClock clock(std::chrono::minutes(3));
  auto wall_name = [&](long long pid, std::chrono::system_clock::time_point at) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
    return "sess_" + std::to_string(pid) + "_" + std::to_string(ms);
  };
  fs::path uploads = uploads_folder(services.paths.temp);
  fs::path mine = new_session(uploads, clock);
  EXPECT_EQ(mine.filename().string(), wall_name(::getpid(), clock.wall()));
  EXPECT_NE(new_session(uploads, clock), mine);  // the same millisecond takes the next one
  fs::path old_mine = uploads / wall_name(::getpid(), clock.wall() - kSessionLife - std::chrono::minutes(1));
  // Left before the reboot by this process id, named by a monotonic stamp of that boot: long past.
  fs::path before_boot = uploads / ("sess_" + std::to_string(::getpid()) + "_1");
  fs::path gone = uploads / "sess_999999999_5";
  fs::path running = uploads / wall_name(::getppid(), clock.wall());  // a session of another live process
  fs::path keep = uploads / "other";
  for (const auto& d : {old_mine, before_boot, gone, running, keep}) fs::create_directories(d);
  remove_sessions(uploads, kSessionLife, clock, true);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_TRUE(fs::exists(old_mine));
  EXPECT_FALSE(fs::exists(gone));
  remove_sessions(uploads, kSessionLife, clock);
  EXPECT_TRUE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(old_mine));
  EXPECT_FALSE(fs::exists(before_boot));
  EXPECT_TRUE(fs::exists(running));
  EXPECT_TRUE(fs::exists(keep));

  // Past their life by the clock: this process's sessions and the other process's unchanged one go.
  clock.advance(kSessionLife + std::chrono::seconds(1));
  remove_sessions(uploads, kSessionLife, clock);
  EXPECT_FALSE(fs::exists(mine));
  EXPECT_FALSE(fs::exists(running));
  EXPECT_TRUE(fs::exists(keep));

  // A link or another user's folder in its place is never used.
  fs::remove_all(uploads);
  fs::create_directories(tmp.path() / "target");
  fs::create_directory_symlink(tmp.path() / "target", uploads);
  EXPECT_THROW(uploads_folder(services.paths.temp), UploadsFolderError);
  write_file(tmp.path() / "a.txt", "A");
  http::Response up = multipart("/api/plugins/upload-files", "files", {{"a.txt", tmp.path() / "a.txt"}});
  EXPECT_EQ(up.status, 500);
  EXPECT_EQ(json::parse(up.body), json({{"status", "error"}, {"error", "The plugin uploads folder cannot be used."}}));
  EXPECT_TRUE(fs::is_empty(tmp.path() / "target"));
}

TEST_F(PluginsTest, InstallTable) {
  fs::path no_id = archive("tool.zip", "z.writestr('tool/plugin.json', '{\"name\": \"Tool\"}')");
  EXPECT_EQ(install("tool.zip", no_id).body,
            json({{"status", "error"}, {"error", "Invalid plugin.json - missing 'id' field."}}));
  EXPECT_EQ(install("tool.rar", no_id).body,
            json({{"status", "error"}, {"error", "Unsupported archive format. Use .zip or .tar.gz."}}));
  EXPECT_EQ(install("tool.zip", archive("none.zip", "z.writestr('a.txt', 'x')")).body["error"],
            "No plugin.json found in archive.");
  EXPECT_EQ(install("bad.zip", archive("bad.zip", "z.writestr('plugin.json', '{\"id\": \"../x\"}')")).status, 400);

  fs::create_directories(root());
  const std::string manifest = "'{\"id\": \"tool\", \"name\": \"Tool\", \"script\": \"run.sh\"}'";
  std::vector<std::pair<std::string, std::string>> refused = {
      {"dots.zip", "z.writestr('plugin.json', " + manifest + ")\nz.writestr('../x', 'escaped')"},
      {"abs.tar.gz", "add(t, 'plugin.json', " + manifest + ")\nadd(t, '" + (tmp.path() / "abs").string() + "', 'x')"},
      {"link.tar.gz",
       "add(t, 'plugin.json', " + manifest + ")\nadd(t, 'l', '', type=tarfile.SYMTYPE, linkname='/etc')"},
      {"dev.tar.gz",
       "add(t, 'plugin.json', " + manifest + ")\nadd(t, 'd', '', type=tarfile.CHRTYPE, devmajor=1, devminor=3)"},
      {"twice.tar.gz", "add(t, 'plugin.json', " + manifest + ")\nadd(t, 'a.sh', '1')\nadd(t, 'a.sh', '2')"},
      {"many.zip", "z.writestr('plugin.json', " + manifest + ")\nfor i in range(5001): z.writestr('f%d' % i, '')"},
  };
  for (const auto& [name, code] : refused) {
    Answer a = install(name, archive(name, code));
    EXPECT_EQ(a.status, 400) << name << a.body.dump();
    EXPECT_EQ(a.body["error"].get<std::string>().rfind("Failed to extract archive: ", 0), 0u) << name << a.body.dump();
    EXPECT_TRUE(fs::is_empty(root())) << name;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "abs"));
  EXPECT_FALSE(fs::exists(tmp.path() / "temp" / "x"));

  fs::path good =
      archive("tool.tar.gz", "add(t, 'pkg/plugin.json', " + manifest +
                                 ")\nadd(t, 'pkg/run.sh', 'echo v1')\nadd(t, 'pkg/old.txt', 'x')\n"
                                 "add(t, 'pkg/sub/plugin.json', '{\"id\": \"deeper\"}')\nadd(t, 'pkg/sub/x.sh', '')");
  Answer ok = install("tool.tar.gz", good);
  EXPECT_EQ(ok.body, json({{"status", "ok"}, {"plugin_id", "tool"}, {"name", "Tool"}}));
  EXPECT_EQ(testing_support::file_mode(root() / "tool" / "run.sh"), 0755);
  EXPECT_EQ(testing_support::file_mode(root() / "tool" / "sub" / "x.sh"), 0600);
  EXPECT_EQ(call("GET", "/api/plugins/list").body["plugins"][0]["id"], "tool");
  EXPECT_EQ(run({{"plugin_id", "tool"}}).body["stdout"], "v1\n");

  fs::path again = archive("tool2.zip", "z.writestr('plugin.json', " + manifest + ")\nz.writestr('run.sh', 'echo v2')");
  EXPECT_EQ(install("tool2.zip", again).status, 200);
  EXPECT_EQ(run({{"plugin_id", "tool"}}).body["stdout"], "v2\n");
  EXPECT_FALSE(fs::exists(root() / "tool" / "old.txt"));
  EXPECT_EQ(testing_support::list_folder(root()), std::vector<std::string>{"tool"});
}

TEST_F(PluginsTest, SelfHostAdministratorsRunAndManageInsideTheAllowedRoots) {
  services.instance_mode.write("self-host");
  script("ctx", "pwd\n", {{"context", true}});
  EXPECT_EQ(call("GET", "/api/plugins/list").status, 401);
  EXPECT_EQ(call("GET", "/api/plugins/list", std::nullopt, token(alice)).status, 200);
  EXPECT_EQ(call("GET", "/api/plugins/ctx", std::nullopt, token(alice)).status, 200);
  const json refused = {{"status", "error"}, {"error", "Only administrators can run or manage script plugins."}};
  EXPECT_EQ(run({{"plugin_id", "ctx"}}, token(alice)).body, refused);
  EXPECT_EQ(run({{"plugin_id", "ctx"}}, token(alice)).status, 403);
  EXPECT_EQ(call("DELETE", "/api/plugins/ctx", std::nullopt, token(alice)).body, refused);
  fs::path zip = archive("t.zip", "z.writestr('plugin.json', '{\"id\": \"t\"}')");
  Answer install_plain = install("t.zip", zip, token(alice));
  EXPECT_EQ(install_plain.status, 403);
  EXPECT_EQ(install_plain.body, refused);

  Answer outside = run({{"plugin_id", "ctx"}, {"project_context", {{"projectFolder", "/etc"}}}}, admin_token(alice));
  EXPECT_EQ(outside.status, 403);
  EXPECT_EQ(outside.body,
            json({{"status", "error"}, {"error", "Project folder is outside the allowed project roots"}}));
  fs::path project = tmp.path() / "home" / "proj";
  fs::create_directories(project);
  Answer inside =
      run({{"plugin_id", "ctx"}, {"project_context", {{"projectFolder", project.string()}}}}, admin_token(alice));
  EXPECT_EQ(inside.body["stdout"], fs::canonical(project).string() + "\n");
  EXPECT_EQ(install("t.zip", zip, admin_token(alice)).status, 200);
}

}  // namespace
}  // namespace zom::plugins_api
