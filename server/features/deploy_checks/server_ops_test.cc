// Server operations: the terminal's guards and local runs, the free-port injection, the unit and disk
// parsers, and the routes against a real sshd (tests/target_host) and the built backend.
#include "features/deploy_checks/server_ops.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "features/deploy_checks/port_check.h"
#include "services/deploy/ops_testing.h"
#include "services/launcher_testing.h"
#include "support/json_caller.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;
using ops_testing::DeployApp;
using ops_testing::OpsTargetTest;
using testing_support::TempDir;
namespace fs = std::filesystem;

// The route tests compare whole answer bodies with these texts, so a change of one character in
// the route's wording has to be made here as well.
const char* const kMultiline =
    "Blocked: multi-line commands (heredocs, embedded newlines) are not supported in the terminal. Write the "
    "content to a file locally and use SCP to upload it instead.";
const char* const kDestructive = "Blocked: command matches a destructive pattern. Review and modify if intended.";

// A loopback listener on a port of the calling thread's network namespace.
class Listener {
 public:
  // Does not throw when the port is taken: the outcome is kept for bound(), which a test has to
  // assert before it draws conclusions from the port being busy.
  explicit Listener(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The port goes in network byte order. 5173 is 0x1435; without htons a little-endian machine
    // would bind 0x3514, which is 13588, and the probes would find 5173 free.
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for a listening socket by itself, so a probe's connect
    // succeeds although accept is never called. bind alone would not do: a bound socket that does
    // not listen refuses connections.
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
             ::listen(fd_, 1024) == 0;  // never accepts: room for every probe
  }
  // Closing the socket frees the port, so the object has to live as long as the test needs the
  // port busy.
  ~Listener() { ::close(fd_); }
  bool bound() const { return bound_; }

 private:
  int fd_ = -1;
  bool bound_ = false;
};

// ---- The terminal's guards ------------------------------------------------------------------------

TEST(CommandGuardsTest, MultiLineAndDestructiveCommandsAreToldApart) {
  // The rows with multiline true have dangerous true as well, since the destructive check includes
  // the multi-line patterns. The harmless rows are near misses: "rm -rf ./build" follows no ; or
  // &&, and "bashful" only begins like a shell's name.
  struct Case {
    const char* command;
    bool multiline;
    bool dangerous;
  } cases[] = {
      {"echo a\necho b", true, true},
      {"cat <<EOF", true, true},
      {"cat <<- 'END'", true, true},
      {"ls | bash", false, true},
      {"curl -s x |sh", false, true},
      {"echo x; rm -rf /tmp/x", false, true},
      {"echo x;rm -rf ~/old", false, true},
      {"cd /srv && rm -rf /srv/app", false, true},
      {"echo 1 > /dev/sda", false, true},
      {"mkfs.ext4 /dev/vdb", false, true},
      {"dd if=/dev/zero of=/dev/vda bs=1M", false, true},
      {":(){ :|:& };:", false, true},
      {"rm -rf ./build", false, false},
      {"ls | bashful", false, false},
      {"git log --oneline | head -n 5", false, false},
      {"echo 'a <<b'", true, true},  // the guard reads text, not shell syntax
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    EXPECT_EQ(is_multiline_command(c.command), c.multiline);
    EXPECT_EQ(is_dangerous_command(c.command), c.dangerous);
  }
}

// The refusals come before anything runs, in this order: empty, context, multi-line, destructive.
TEST(CommandRouteTest, RefusalsAnswer400WithTheirTexts) {
  TempDir dir;
  DeployApp app;
  // Commands are sent with the temporary folder as their path, so one that slipped past the guards
  // would leave its traces there, where the checks below look.
  auto run = [&](const std::string& command, const std::string& context = "local-shell") {
    return app.post("/run-command", {{"context", context}, {"command", command}, {"path", dir.path().string()}});
  };
  // A guard's refusal carries exit_code 1 like a finished command, while the refusals for an empty
  // command and an unknown context have no exit_code at all.
  const json multiline = {{"status", "error"}, {"error", kMultiline}, {"exit_code", 1}};
  const json destructive = {{"status", "error"}, {"error", kDestructive}, {"exit_code", 1}};
  // The first row fixes the order of the guards: "touch a\ntouch b" also counts as dangerous, yet
  // has to get the multi-line text. Spaces and a tab count as an empty command.
  struct Case {
    std::string command;
    std::string context;
    json body;
  } cases[] = {
      {"touch a\ntouch b", "local-shell", multiline},
      {"cat <<EOF", "remote-root", multiline},
      {"ls | bash", "local-shell", destructive},
      {"echo x; rm -rf /tmp/x", "remote-app", destructive},
      {"  \t", "local-shell", {{"status", "error"}, {"error", "Command required"}}},
      {"ls", "local", {{"status", "error"}, {"error", "Unsupported context: local"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command + " / " + c.context);
    auto [status, body] = run(c.command, c.context);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, c.body);
  }
  EXPECT_FALSE(fs::exists(dir / "a"));

  // The counterpart of the refusals: a recursive delete of a relative folder is allowed. It also
  // shows that `path` becomes the working folder, as "./build" is found there. rm -rf exits with 0
  // for a missing folder too, so the exists check below is what proves the deletion.
  fs::create_directories(dir / "build/x");
  auto [status, body] = run("rm -rf ./build");
  EXPECT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["exit_code"], 0);
  EXPECT_FALSE(fs::exists(dir / "build"));

  // A missing context is a malformed request and gets 422; a context that is present but unknown
  // gets 400, as in the table above.
  EXPECT_EQ(app.post("/run-command", {{"command", "ls"}}).first, 422);  // no context
}

// A local instance that holds an account asks for sign-in: its command route runs nothing for a
// caller without credentials (local contexts included), and runs for the signed-in one.
TEST(CommandRouteTest, LocalInstanceWithAccountsRunsCommandsOnlyForSignedInCallers) {
  TempDir dir;
  testing_support::BackendOptions o;
  o.env = {{"TESSARYN_MODE", std::nullopt}};
  testing_support::Backend b(o);
  testing_support::JsonCaller anonymous{&b, ""};
  json body = {{"context", "local-shell"}, {"command", "touch ran"}, {"path", dir.path().string()}};
  // This call has to come before the sign-up: the same caller with the same body gets 200 now and
  // 401 once an account exists. The file it creates is removed next, otherwise the "nothing ran"
  // check further down would find it.
  EXPECT_EQ(anonymous.post("/api/deploy/run-command", body).status, 200) << "no account yet: open as before";
  fs::remove(dir / "ran");
  testing_support::JsonCaller owner{&b, testing_support::sign_up_and_sign_in(b, "owner@example.test")};
  for (const char* context : {"local-shell", "local-app"}) {
    body["context"] = context;
    testing_support::JsonAnswer refused = anonymous.post("/api/deploy/run-command", body);
    EXPECT_EQ(refused.status, 401) << context << ": " << refused.raw;
  }
  EXPECT_FALSE(fs::exists(dir / "ran")) << "nothing ran";
  // The body still holds the loop's last context, "local-app", so the signed-in caller sends
  // exactly what was refused a moment ago.
  testing_support::JsonAnswer ran = owner.post("/api/deploy/run-command", body);
  EXPECT_EQ(ran.status, 200) << ran.raw;
  EXPECT_TRUE(fs::exists(dir / "ran"));
}

// A local command runs with /bin/sh in its folder, without the backend's secrets; its output is
// redacted; one still running after 6 s is left running in the background.
TEST(CommandRouteTest, LocalCommandsRunInTheirFolderAndLongOnesGoOnInTheBackground) {
  TempDir dir;
  // The environment children start from holds a secret, which the command never gets, beside a
  // variable that it does.
  const ProcessLauncher launcher =
      launcher_testing::launcher_with({{"TESSARYN_SECRETS_KEY", "key-that-stays-home"}, {"OPS_TEST_VISIBLE", "seen"}});
  // The app gets only a pointer to the launcher, which is why the launcher is declared first and
  // so destroyed after it.
  DeployApp app(Host{.launcher = &launcher}.with_key(ops_testing::kSecretsKey));
  auto run = [&](const json& body) {
    json b = {{"context", "local-app"}, {"path", dir.path().string()}};
    // Keys of the request replace the defaults, also with null: {"path", nullptr} takes the
    // default folder away, which lets a test reach `project_folder`.
    b.update(body);
    return app.post("/run-command", b);
  };
  // The first printf ends without a line break, so echo's text continues its line. Octal \377 is
  // the byte 0xFF, which is not valid UTF-8 and could not stand in a JSON answer as it is.
  auto [status, body] = run({{"command",
                              "printf '%s|%s|%s' \"$TESSARYN_SECRETS_KEY\" \"$OPS_TEST_VISIBLE\" \"$(pwd)\"; "
                              "echo ' password=hunter22'; printf '\\377bad' >&2; exit 3"}});
  ASSERT_EQ(status, 200) << body.dump();
  // Status "ok" says that the command ran, even with exit code 3. The empty field before the first
  // bar is the secret that did not arrive. The byte 0xFF comes back as U+FFFD, written EF BF BD.
  // That literal is split because "bad" consists of hex digits, which the \xBD escape would
  // otherwise swallow.
  EXPECT_EQ(body, json({{"status", "ok"},
                        {"exit_code", 3},
                        {"stdout", "|seen|" + fs::canonical(dir.path()).string() + " password=***REDACTED***"},
                        {"stderr",
                         "\xEF\xBF\xBD"
                         "bad"}}));

  // With a null path the folder comes from `project_folder`, where "~" stands for the home folder.
  // The test needs HOME to be set. canonical resolves symbolic links, as the expected text is the
  // real path.
  std::tie(status, body) = run({{"command", "pwd"}, {"path", nullptr}, {"project_folder", "~"}});
  EXPECT_EQ(body["stdout"], fs::canonical(std::getenv("HOME")).string());

  // A missing folder is reported like a command that failed, with status 200 and the reason in
  // stderr, so the terminal can show it as output.
  std::tie(status, body) = run({{"command", "ls"}, {"path", (dir / "gone").string()}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"status", "ok"},
                        {"exit_code", 1},
                        {"stdout", ""},
                        {"stderr", "Working directory does not exist: " + (dir / "gone").string()}}));

  // The command sleeps for 30 s, far past both bounds: the answer has to come at the 6 s limit,
  // with 100 ms of tolerance below it and 3 s above for a slow machine.
  auto start = std::chrono::steady_clock::now();
  std::tie(status, body) = run({{"command", "echo started; sleep 30"}});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_GE(took, 5900ms);
  EXPECT_LT(took, 9s);
  EXPECT_EQ(body["exit_code"], 0);
  EXPECT_EQ(body["background"], true);
  // The pid appears twice in the answer, as a number and inside the note at the end of stdout, and
  // both have to name the same process.
  int pid = body["pid"].get<int>();
  EXPECT_EQ(body["stdout"], "started\n\n\n[Process still running in background (PID " + std::to_string(pid) + ")]");
  // Giving the answer must not end the command: the process is still there after the route has
  // returned.
  EXPECT_TRUE(testing_support::process_alive(pid));
  // The group id equals the pid, which is what makes the kill with a negative pid reach the shell
  // and its sleep together. Killing the shell alone could leave the sleep running for the rest of
  // its 30 s.
  EXPECT_EQ(::getpgid(pid), pid) << "it leads a process group of its own";
  ::kill(-pid, SIGKILL);

  // The 5 s sleep lies between the two limits on purpose. Under the default 6 s it would finish
  // and the answer would have no `background`; only the requested limit of 1 s makes it a
  // background run.
  std::tie(status, body) = run({{"command", "sleep 5"}, {"timeout", 1}});
  EXPECT_EQ(body["background"], true) << "the request's own limit";
  ::kill(-body["pid"].get<int>(), SIGKILL);
}

// Free-port injection, on a loopback of its own (the target host's namespace) where 5173 is taken.
class FreePortTest : public OpsTargetTest {};

TEST_F(FreePortTest, DevServersGetTheNextFreePortFrom5173) {
  // Stays in scope to the end of the test, so the direct calls and the one through the route find
  // 5173 busy and arrive at 5174.
  Listener busy(5173);
  ASSERT_TRUE(busy.bound());
  // The end of the range is included: 5173 to 5174 yields 5174, while a range holding just the
  // busy port yields nothing.
  EXPECT_EQ(find_free_port(5173, 5174), 5174);
  EXPECT_EQ(find_free_port(5173, 5173), std::nullopt);

  TempDir project;
  testing_support::write_file(project / "package.json",
                              R"({"scripts": {"dev": "vite --port 3000 --host", "start": "node server.js"}})");
  // In the first row the script "vite --port 3000 --host" loses "--port 3000" and gets the new
  // port at its end. "start" names no port, and without a folder no script can be read, so those
  // commands keep their text and pass the port after "--". A port already given, as --port or -p,
  // wins. "npm install" starts no server, and "npmx" is a different word from npm.
  struct Case {
    std::string command;
    std::optional<fs::path> folder;
    std::string expected;
  } cases[] = {
      {"npm run dev", project.path(), "vite --host --port 5174"},
      {"npm run start", project.path(), "npm run start -- --port 5174"},
      {"  pnpm dev", project.path(), "  pnpm dev -- --port 5174"},
      {"npm run dev", std::nullopt, "npm run dev -- --port 5174"},
      {"npm run dev -- --port 4000", project.path(), "npm run dev -- --port 4000"},
      {"npx vite -p 3001", project.path(), "npx vite -p 3001"},
      {"make dev", project.path(), "make dev"},
      {"npm install", project.path(), "npm install"},
      {"npmx run dev", project.path(), "npmx run dev"},
  };
  for (const auto& c : cases) EXPECT_EQ(inject_free_port(c.command, c.folder), c.expected) << c.command;

  // Through the route: the script's own line runs (vite is not installed: it fails at once).
  testing_support::write_file(project / "package.json", R"({"scripts": {"dev": "vite --port 3000"}})");
  DeployApp app(host(), settings());
  auto [status, body] = app.post(
      "/run-command", {{"context", "local-app"}, {"command", "npm run dev"}, {"path", project.path().string()}});
  ASSERT_EQ(status, 200) << body.dump();
  // The route puts the rewritten command in front of the output, so the user sees what really ran
  // instead of "npm run dev". rfind with position 0 matches only at the start of the text.
  EXPECT_EQ(body["stdout"].get<std::string>().rfind("[tessaryn] running: vite --port 5174", 0), 0u) << body.dump();
  EXPECT_NE(body["exit_code"], 0);
}

// ---- Parsers --------------------------------------------------------------------------------------

TEST(UnitParserTest, FactsOfAFrameworkUnit) {
  // The quoted Environment value keeps its space, "My Shop", while the unquoted line holds three
  // assignments split at spaces. Cutting /server/zom from /opt/shop/server/zom leaves /opt/shop;
  // /srv/app has no such ending and so yields no remote_app_root. The last ExecStart names no port
  // and does not erase the 9001 found before it.
  struct Case {
    const char* what;
    std::string text;
    json expected;
  } cases[] = {
      {"the unit a deploy writes",
       "# Generated by Tessaryn\n[Service]\nUser=www-data\nWorkingDirectory=/opt/shop/server/zom\n"
       "Environment=\"ZOM_APP_NAMESPACE=My Shop\"\nEnvironment=\"ZOM_APP_ROUTE_PREFIX=/shop\"\n"
       "EnvironmentFile=/etc/shop/zom.env\n"
       "ExecStart=/opt/shop/server/zom/.venv/bin/python3 /opt/shop/server/zom/main.py --host 127.0.0.1 --port 8021\n",
       {{"service_user", "www-data"},
        {"remote_zom_dir", "/opt/shop/server/zom"},
        {"namespace", "My Shop"},
        {"route_prefix", "/shop"},
        {"zom_port", "8021"},
        {"remote_app_root", "/opt/shop"}}},
      {"one line, later lines win, comments skipped",
       "User=a\r\n  # User=ignored\nEnvironment=PYTHONUNBUFFERED=1 ZOM_APP_NAMESPACE=ns ZOM_APP_ROUTE_PREFIX=/p\n"
       "User=b\nExecStart=/bin/app --port   9001\nExecStart=/bin/app\n",
       {{"service_user", "b"}, {"namespace", "ns"}, {"route_prefix", "/p"}, {"zom_port", "9001"}}},
      {"a working folder elsewhere", "WorkingDirectory=/srv/app\n", {{"remote_zom_dir", "/srv/app"}}},
      {"nothing", "", json::object()},
  };
  // ordered_json compares objects in key order, so the expected values also fix the order of the
  // keys. In the second case service_user stays first although its final value "b" comes from a
  // later line: overwriting a key keeps its place.
  for (const auto& c : cases) EXPECT_EQ(parse_systemd_service(c.text), c.expected) << c.what;
}

// Of the lines before ===TOTAL=== three are kept. The header, the tmpfs line, the mounts under
// /run and in Docker's overlay folder, and the short line are dropped.
TEST(DiskReportTest, DisksTotalAndEntries) {
  std::string out =
      "Filesystem     Type     Size  Used Avail Use% Mounted on\r\n"
      "/dev/vda1      ext4      40G   12G   26G  32% /\n"
      "tmpfs          tmpfs    3.9G     0  3.9G   0% /dev/shm\n"
      "/dev/vdb1      xfs      100G   90G   10G  90% /run/media/x\n"
      "overlay2       ext4      40G   12G   26G  32% /var/lib/docker/overlay2/abc/merged\n"
      "/dev/vdc       btrfs     10G    1G    9G  10% /srv/my data\n"
      "server:/export            5G    1G    4G  20% /mnt/nfs\n"
      "short line\n"
      "===TOTAL===\n"
      "/dev/vda1      ext4      40G   12G   26G  32% /\n"
      "===DU===\n"
      "1.2G\tbig folder\n"
      "12K\tsmall\n"
      "\n";
  json r = parse_disk_report(out, "/opt");
  EXPECT_EQ(r["path"], "/opt");
  // The total has a shape of its own: the mount point is called "mount" here and "target" in a
  // disk, and device and type are left out.
  EXPECT_EQ(r["total"], json({{"size", "40G"}, {"used", "12G"}, {"avail", "26G"}, {"pcent", "32%"}, {"mount", "/"}}));
  ASSERT_EQ(r["disks"].size(), 3u) << r["disks"].dump();
  EXPECT_EQ(r["disks"][0], json({{"source", "/dev/vda1"},
                                 {"fstype", "ext4"},
                                 {"size", "40G"},
                                 {"used", "12G"},
                                 {"avail", "26G"},
                                 {"pcent", "32%"},
                                 {"target", "/"}}));
  // The mount point is everything after the percentage, so a space in it survives.
  EXPECT_EQ(r["disks"][1]["target"], "/srv/my data");
  // The NFS line has no type column. The parser must not take "5G" for the type and shift the
  // remaining values by one.
  EXPECT_EQ(r["disks"][2]["fstype"], "unknown");
  // A tab parts size and name, so "big folder" stays one name. The empty line at the end gives no
  // entry.
  EXPECT_EQ(r["entries"], json::parse(R"([{"size":"1.2G","name":"big folder"},{"size":"12K","name":"small"}])"));

  // Without a total line the first disk stands for it; without any line, nothing does.
  r = parse_disk_report("/dev/vda1 ext4 40G 12G 26G 32% /\n===TOTAL===\n\n===DU===\n", "/x");
  EXPECT_EQ(r["total"]["mount"], "/");
  // Empty output is no error: the total becomes null, while `disks` stays an array that a reader
  // can loop over.
  r = parse_disk_report("", "/x");
  EXPECT_TRUE(r["total"].is_null());
  EXPECT_TRUE(r["disks"].empty());
}

// The trailing slash does not count as an empty last segment: "my app.v2" is taken, and its space
// and its dot each become "-". The root folder "/" has no segment, so the domain is used, and with
// an empty domain the fixed name remains.
TEST(BootstrapSiteTest, SlugAndPlaceholderSite) {
  EXPECT_EQ(bootstrap_site_slug("/var/www/my app.v2/", "x.test"), "my-app-v2");
  EXPECT_EQ(bootstrap_site_slug("/", "shop.test"), "shop-test");
  EXPECT_EQ(bootstrap_site_slug("/", ""), "zom-site");
  EXPECT_EQ(bootstrap_site_text("shop.test", "/var/www/shop"),
            "server {\n    listen 80;\n    server_name shop.test;\n    root /var/www/shop;\n    index index.html;\n\n"
            "    location / {\n        try_files $uri $uri/ /index.html;\n    }\n}\n");
}

// ---- Against a real sshd ---------------------------------------------------------------------------

using ServerOpsTest = OpsTargetTest;

// Through the built backend (local mode): the SSH test, the remote terminal as the user and as root,
// and what never shows: the password.
TEST_F(ServerOpsTest, SshTestAndRemoteTerminalThroughTheBackend) {
  testing_support::BackendOptions o;
  o.config_yaml = ops_testing::backend_config();
  // The data folder and the known hosts file lie in the test's own temporary folder, so the
  // backend does not read or change those of the user who runs the tests.
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = (tmp_ / "backend_deploy_data").string();
  o.env["ZOM_SSH_KNOWN_HOSTS"] = (tmp_ / "known_hosts").string();
  o.env["TESSARYN_MODE"] = "local";
  testing_support::Backend backend(o);
  testing_support::JsonCaller c{&backend, ""};
  const auto& user = target_->sudo_user();
  json target = target_body(user);

  auto r = c.post("/api/deploy/test-ssh", target);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "ok");
  // The name is searched for after a line break, so it has to begin a line of its own below the
  // first one.
  EXPECT_NE(r.body["stdout"].get<std::string>().find("\n" + user.name), std::string::npos) << r.raw;

  r = c.post("/api/deploy/run-command", with(target, {{"context", "remote-root"}, {"command", "whoami"}}));
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "ok");
  EXPECT_EQ(r.body["exit_code"], 0);
  EXPECT_EQ(str::trim(r.body["stdout"].get<std::string>()), "root") << r.raw;
  for (const char* context : {"remote-app", "remote-custom"}) {
    r = c.post("/api/deploy/run-command", with(target, {{"context", context}, {"command", "whoami; exit 4"}}));
    EXPECT_EQ(str::trim(r.body["stdout"].get<std::string>()), user.name) << context;
    EXPECT_EQ(r.body["exit_code"], 4);
  }
  // The command itself prints the password, so this shows that output is redacted and not just the
  // request's fields. stderr is kept apart and loses its final line break.
  r = c.post("/api/deploy/run-command",
             with(target, {{"context", "remote-app"}, {"command", "echo " + user.password + "; echo x >&2"}}));
  EXPECT_EQ(r.body["stdout"], "***REDACTED***") << r.raw;
  EXPECT_EQ(r.body["stderr"], "x");

  // The wrong password contains the real one, so the searches for the real password further down
  // would also catch an answer that echoes the wrong one in full.
  json wrong = with(target, {{"password", "Wrong-" + user.password}});
  r = c.post("/api/deploy/test-ssh", wrong);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body["status"], "error");
  EXPECT_FALSE(r.body["stderr"].get<std::string>().empty());
  EXPECT_EQ(r.raw.find(user.password), std::string::npos) << r.raw;
  // The same failed login has two shapes: test-ssh reports it as status "error", while the
  // terminal answers "ok" with exit_code 1, as it does for a command that failed.
  r = c.post("/api/deploy/run-command", with(wrong, {{"context", "remote-app"}, {"command", "true"}}));
  EXPECT_EQ(r.body["status"], "ok");
  EXPECT_EQ(r.body["exit_code"], 1);
  EXPECT_EQ(r.raw.find(user.password), std::string::npos) << r.raw;

  // A saved connection stands in for the password; an unknown one is refused.
  r = c.post("/api/deploy/connections", {{"c1", target}});
  ASSERT_EQ(r.status, 200) << r.raw;
  // This request carries no password; login works only because "c1" was stored by the call before.
  // The next request names "c2", which was never stored, and is refused with 400.
  r = c.post("/api/deploy/test-ssh",
             {{"host", target_->host()}, {"port", target_->port()}, {"username", user.name}, {"connection_id", "c1"}});
  EXPECT_EQ(r.body["status"], "ok") << r.raw;
  r = c.post("/api/deploy/run-command", {{"context", "remote-app"},
                                         {"command", "id -un"},
                                         {"connection_id", "c2"},
                                         {"host", target_->host()},
                                         {"username", user.name}});
  EXPECT_EQ(r.status, 400);
  r = c.post("/api/deploy/run-command", {{"context", "remote-app"}, {"command", "id -un"}});
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, json({{"status", "error"}, {"error", "Remote commands require host and username"}}));
}

// A server whose host key the backend does not know: test-ssh answers the hint, whose two lines,
// run as printed by the backend's user (its HOME), make the next test-ssh pass. The target listens on
// a port other than 22, so the hint carries "-p".
TEST_F(ServerOpsTest, TheHostKeyHintRunAsPrintedLetsTheNextSshTestPass) {
  ASSERT_NE(target_->port(), 22);
  fs::path home = tmp_ / "backend_home";
  fs::create_directories(home);
  testing_support::BackendOptions o;
  o.config_yaml = ops_testing::backend_config();
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = (tmp_ / "backend_deploy_data").string();
  // No known hosts file is named here, unlike in the other backend tests, so the keys come from
  // the backend's home folder. That is where the printed lines write, and the folder is new and
  // empty, so the target's key is unknown at first.
  o.env["ZOM_SSH_KNOWN_HOSTS"] = std::nullopt;
  o.env["HOME"] = home.string();
  o.env["TESSARYN_MODE"] = "local";
  testing_support::Backend backend(o);
  testing_support::JsonCaller c{&backend, ""};
  json target = target_body(target_->login_user());

  auto r = c.post("/api/deploy/test-ssh", target);
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["status"], "error") << r.raw;
  // The hint is accepted in either field. value() with a default copes with a missing key, and the
  // line break between the two keeps the last line of one from merging with the first line of the
  // other.
  std::string hint = r.body.value("stderr", "") + "\n" + r.body.value("error", "");
  std::string printed;
  // The commands are recognised by their two spaces of indentation, which are cut off. A hint that
  // changes its layout or uses other commands leaves `printed` incomplete and fails the checks
  // below.
  for (const auto& line : str::split(hint, '\n'))
    if (line.starts_with("  mkdir ") || line.starts_with("  ssh-keyscan ")) printed += line.substr(2) + "\n";
  ASSERT_NE(printed.find("ssh-keyscan -H -p " + std::to_string(target_->port()) + " " + target_->host()),
            std::string::npos)
      << r.raw;
  testing_support::write_file(tmp_ / "hint.sh", printed);
  // HOME is set for this one command so that the script writes where the backend reads. With -e a
  // failing mkdir stops the script, and its exit code is not hidden by the line after it. stderr
  // is dropped because ssh-keyscan reports its progress there.
  std::string shell = "HOME='" + home.string() + "' bash -e '" + (tmp_ / "hint.sh").string() + "' 2>/dev/null";
  ASSERT_EQ(std::system(shell.c_str()), 0) << printed;

  // The same backend process passes now, so the new key has to be picked up without a restart.
  r = c.post("/api/deploy/test-ssh", target);
  EXPECT_EQ(r.body["status"], "ok") << r.raw;
}

// Self-host: the local terminal needs an administrator and a folder inside the allowed roots; the
// remote one only the sign-in.
TEST_F(ServerOpsTest, SelfHostLocalTerminalIsForAdministratorsInsideAllowedFolders) {
  // Both folders exist, so the refusal of "elsewhere" further down comes from the allowed roots
  // and not from a missing folder.
  fs::create_directories(tmp_ / "allowed/app");
  fs::create_directories(tmp_ / "elsewhere");
  testing_support::BackendOptions o;
  o.config_yaml = ops_testing::backend_config();
  o.env["TESSARYN_MODE"] = "self-host";
  o.env["TESSARYN_DEPLOY_DATA_DIR"] = (tmp_ / "backend_deploy_data").string();
  o.env["ZOM_SSH_KNOWN_HOSTS"] = (tmp_ / "known_hosts").string();
  o.env["TESSARYN_ALLOWED_PROJECT_ROOTS"] = (tmp_ / "allowed").string();
  testing_support::Backend backend(o);
  // The two calls differ only in address and order. The checks below need the first account to be
  // the administrator and the second to be an ordinary member.
  auto [admin, admin_key] = testing_support::new_account(backend, "admin@ops.test");
  auto [member, member_key] = testing_support::new_account(backend, "member@ops.test");
  const json local = {{"context", "local-shell"}, {"command", "pwd"}};

  // The folder is an allowed one, so the 403 can only be due to the member's role.
  auto r = member.post("/api/deploy/run-command", with(local, {{"path", (tmp_ / "allowed/app").string()}}));
  EXPECT_EQ(r.status, 403) << r.raw;
  r = member.post("/api/deploy/run-command",
                  with(target_body(target_->login_user()), {{"context", "remote-app"}, {"command", "whoami"}}));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(str::trim(r.body["stdout"].get<std::string>()), target_->login_user().name);

  r = admin.post("/api/deploy/run-command", with(local, {{"path", (tmp_ / "elsewhere").string()}}));
  EXPECT_EQ(r.status, 400) << r.raw;
  // As text this path begins with the allowed root, but it leads to "elsewhere". Comparing
  // prefixes before the ".." parts are resolved would let it through.
  r = admin.post("/api/deploy/run-command", with(local, {{"path", (tmp_ / "allowed/app/../../elsewhere").string()}}));
  EXPECT_EQ(r.status, 400) << r.raw;
  r = admin.post("/api/deploy/run-command", with(local, {{"path", (tmp_ / "allowed/app").string()}}));
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.body["stdout"], fs::canonical(tmp_ / "allowed/app").string());

  testing_support::JsonCaller anonymous{&backend, ""};
  EXPECT_EQ(anonymous.post("/api/deploy/run-command", with(local, {{"path", (tmp_ / "allowed").string()}})).status,
            401);
}

// The app-port check: free, held by this app, held by another app's unit, held by a bare app server
// of the login user, wrapping at 8999, the range, and an untrusted host key.
TEST_F(ServerOpsTest, PortCheckAnswers) {
  sh("mkdir -p /opt/other && cat > /etc/systemd/system/node-other.service <<'EOF'\n[Service]\n"
     "Environment=\"PORT=8020\"\nExecStart=/usr/bin/python3 -m http.server 8020 --bind 127.0.0.1\n"
     "WorkingDirectory=/opt/other\nEOF\n"
     "systemctl start node-other");
  write_framework_unit("MyApp", 8030);
  // The servers start in the background, so each port is polled for up to 10 s, 100 times 0.1 s.
  // Without the wait a check could find a port still free. The last grep makes the whole command
  // fail when a listener never appeared. Only 8030 has a framework unit behind it; 8050 and 8999
  // are plain processes.
  sh("systemctl start zom-MyApp && mkdir -p /opt/bare && chown tsudo /opt/bare && cd /opt/bare && "
     "(runuser -u tsudo -- /usr/bin/python3 -m http.server 8050 --bind 127.0.0.1 >/dev/null 2>&1 &) && "
     "(/usr/bin/python3 -m http.server 8999 --bind 0.0.0.0 >/dev/null 2>&1 &) && "
     "for p in 8020 8030 8050 8999; do for i in $(seq 100); do ss -ltn | grep -q \":$p \" && break; sleep 0.1; done; "
     "ss -ltn | grep -q \":$p \"; done");
  DeployApp app(host(), settings());
  json target = target_body(target_->sudo_user());
  auto check = [&](int port, const std::string& service) {
    auto [status, body] = app.post("/check-zom-port", with(target, {{"zom_port", port}, {"service_name", service}}));
    EXPECT_EQ(status, 200) << body.dump();
    return body;
  };

  // A free port still gets the full set of keys, with null or an empty array where there is
  // nothing to report, so a reader need not test for missing ones.
  json r = check(8040, "zom-shop");
  EXPECT_EQ(r, json({{"status", "ok"},
                     {"requested_port", 8040},
                     {"suggested_port", 8040},
                     {"port_changed", false},
                     {"in_use", false},
                     {"same_service_redeploy", false},
                     {"listener_summary", nullptr},
                     {"conflict_detail", nullptr},
                     {"conflicting_units", json::array()},
                     {"process_evidence", nullptr},
                     {"message", "Port 8040 is available on the server (nothing listening on TCP)."}}));

  r = check(8020, "zom-shop");
  EXPECT_EQ(r["suggested_port"], 8021);
  EXPECT_EQ(r["port_changed"], true);
  EXPECT_EQ(r["same_service_redeploy"], false);
  EXPECT_EQ(r["conflicting_units"], json::array({"node-other"}));
  EXPECT_EQ(r["conflict_detail"], "systemd unit node-other.service (configured port 8020)");
  EXPECT_NE(r["listener_summary"].get<std::string>().find("127.0.0.1:8020"), std::string::npos);
  EXPECT_EQ(r["message"],
            "Port 8020 is already in use (systemd unit node-other.service (configured port 8020)). The "
            "next available port in range 8000\u20138999 is 8021. It has been selected \u2014 you can "
            "deploy with this port.");

  // The unit is zom-MyApp and the request says zom-myapp: names are matched without regard to
  // case. A redeploy keeps its port, so 8030 is suggested although it is in use.
  r = check(8030, "zom-myapp");
  EXPECT_EQ(r["same_service_redeploy"], true) << r.dump();
  EXPECT_EQ(r["suggested_port"], 8030);
  EXPECT_EQ(r["conflict_detail"], "systemd unit zom-myapp.service is configured for this port (existing deployment).");
  // The same busy port with another service name is a conflict: the next port is suggested, and
  // the unit is listed in its own spelling.
  r = check(8030, "zom-shop");
  EXPECT_EQ(r["suggested_port"], 8031) << "another app's unit holds it: " << r.dump();
  EXPECT_EQ(r["conflicting_units"], json::array({"zom-MyApp"}));

  // No unit names this port, so the answer rests on the process: its name, command line and
  // working folder are given as evidence. The folder is /opt/bare because the setup changed into
  // it before starting the server.
  r = check(8050, "zom-shop");
  EXPECT_EQ(r["same_service_redeploy"], true) << r.dump();
  EXPECT_EQ(r["conflict_detail"], "app server (no other systemd unit on this port for a different app)");
  ASSERT_TRUE(r["process_evidence"].is_object()) << r.dump();
  EXPECT_EQ(r["process_evidence"]["process_name"], "python3");
  EXPECT_EQ(r["process_evidence"]["command"], "/usr/bin/python3 -m http.server 8050 --bind 127.0.0.1");
  EXPECT_EQ(r["process_evidence"]["cwd"], "/opt/bare");

  // 8999 is the top of the range, so the search goes on at 8000. The port is busy although no unit
  // claims it, which leaves the list of units empty.
  r = check(8999, "zom-shop");
  EXPECT_EQ(r["suggested_port"], 8000) << r.dump();
  EXPECT_EQ(r["conflicting_units"], json::array());

  // 7999 and 9000 lie one outside each end of the range. The login count must not move, because
  // such a port has to be refused before a connection is made.
  int before = logins();
  auto [status, body] = app.post("/check-zom-port", with(target, {{"zom_port", 7999}}));
  EXPECT_EQ(body, json({{"status", "error"}, {"error", "ZOM port must be between 8000 and 8999."}}));
  EXPECT_EQ(app.post("/check-zom-port", with(target, {{"zom_port", 9000}})).second["status"], "error");
  EXPECT_EQ(logins(), before);

  // Replaces the target's key with a different one, which makes later logins with this file fail,
  // so this step has to stay at the end of the test.
  testing_support::write_file(tmp_ / "known_hosts", target_->other_known_hosts_line());
  std::tie(status, body) = app.post("/check-zom-port", with(target, {{"zom_port", 8040}}));
  EXPECT_EQ(body["status"], "error");
  EXPECT_EQ(body["error"].get<std::string>().rfind("SSH failed: ", 0), 0u) << body.dump();
}

TEST(PortCheckPartsTest, ListenersUnitsAndTheNextFreePort) {
  std::string ss =
      "LISTEN 0      4096       127.0.0.1:8020      0.0.0.0:*    users:((\"python3\",pid=41,fd=3))\n"
      "LISTEN 0      511           [::]:80           [::]:*\n"
      "ESTAB  0      0          127.0.0.1:8021    127.0.0.1:5000\n"
      "LISTEN 0      128        0.0.0.0:8999\n";
  // Only LISTEN lines count: the ESTAB line names 8021 as its local port and must not make it
  // busy. The port is what follows the last colon, so [::]:80 gives 80, and the peer's column is
  // ignored.
  EXPECT_EQ(listener_ports(ss), (std::set<int>{80, 8020, 8999}));
  EXPECT_EQ(listener_line(ss, 80), "LISTEN 0      511           [::]:80           [::]:*");
  EXPECT_EQ(listener_line(ss, 8021), std::nullopt);
  EXPECT_TRUE(looks_like_app_server(*listener_line(ss, 8020)));
  // Without the process column there is no evidence of an app server, so the answer is no.
  EXPECT_FALSE(looks_like_app_server(*listener_line(ss, 8999)));
  EXPECT_TRUE(looks_like_app_server("LISTEN 0 5 0.0.0.0:8001 0.0.0.0:* users:((\"gunicorn\",pid=9,fd=5))"));
  EXPECT_TRUE(looks_like_app_server("LISTEN 0 5 *:8002 *:* users:((\"node\",pid=9,fd=5))"));

  std::string files =
      "===FILE:zom-a.service===\nExecStart=/x/main.py --port 8001\nEnvironment=PORT=9\n"
      "===FILE:zom-b.service===\nDescription=none\n"
      "===FILE:node-c.service===\nEnvironment='PORT=8003'\n"
      "===FILE:node-d.service===\nEnvironment=\"PORT=8004\"\n"
      "===FILE:notes.txt===\nExecStart=x --port 8005\n";
  // In zom-a the --port of ExecStart wins over PORT=9. zom-b names no port and notes.txt is not a
  // service, so both are missing. PORT is found inside single and double quotes, and the result
  // keeps the order of the files.
  EXPECT_EQ(unit_ports(files),
            (std::vector<std::pair<std::string, int>>{{"zom-a", 8001}, {"node-c", 8003}, {"node-d", 8004}}));
  EXPECT_TRUE(same_service("zom-MyApp", "zom-myapp"));
  EXPECT_TRUE(same_service("zom-my_app", "zom-myapp"));
  // Case and underscores are ignored, but the rest has to match in full: a shared beginning is not
  // enough, or myapp could take the port of myapp2.
  EXPECT_FALSE(same_service("zom-myapp2", "zom-myapp"));

  EXPECT_EQ(next_free_port(8020, {8020}), 8021);
  EXPECT_EQ(next_free_port(8999, {8999}), 8000);
  // The search wraps and goes on: 8999 is taken, then 8000 as well, so 8001 is the answer.
  EXPECT_EQ(next_free_port(8998, {8998, 8999, 8000}), 8001);
  std::set<int> all;
  for (int p = 8000; p <= 8999; ++p) all.insert(p);
  // With the 1000 ports of the range taken, the search has to end with no result instead of going
  // round again.
  EXPECT_EQ(next_free_port(8020, all), std::nullopt);
}

// Detection: the unit matching the hint (else the first), its facts and the Nginx web root.
TEST_F(ServerOpsTest, DetectRemoteReadsTheChosenUnitAndItsSite) {
  write_framework_unit("blog", 8011);
  write_framework_unit("shop", 8012);
  sh("mkdir -p /etc/nginx/sites-enabled && printf 'server {\\n  listen 80;\\n  root /var/www/shop;\\n}\\n' > "
     "/etc/nginx/sites-enabled/shop.conf");
  DeployApp app(host(), settings());
  json target = target_body(target_->login_user());

  auto [status, body] = app.post("/detect-remote", with(target, {{"service_hint", "shop"}}));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body, json({{"status", "ok"},
                        {"config",
                         {{"service_user", "www-data"},
                          {"remote_zom_dir", "/opt/shop/server/zom"},
                          {"namespace", "shop app"},
                          {"route_prefix", "/shop"},
                          {"zom_port", "8012"},
                          {"remote_app_root", "/opt/shop"},
                          {"service_name", "zom-shop"},
                          {"web_root", "/var/www/shop"}}}}));
  // Both hints fall back to the first unit, zom-blog. It has no Nginx site, so web_root is absent
  // from the answer and not null.
  for (json hint : {json(nullptr), json("nothing-like-it")}) {
    std::tie(status, body) = app.post("/detect-remote", with(target, {{"service_hint", hint}}));
    EXPECT_EQ(body["config"]["service_name"], "zom-blog");
    EXPECT_FALSE(body["config"].contains("web_root"));
  }

  // Done last, because the cases above need the units. With none left there is nothing to fall
  // back on, and the answer is 404 instead of an empty config.
  sh("rm -f /etc/systemd/system/zom-*.service");
  std::tie(status, body) = app.post("/detect-remote", target);
  EXPECT_EQ(status, 404);
  EXPECT_EQ(body, json({{"status", "error"}, {"error", "No zom-* services found"}}));
}

// The disk report of /opt: largest entries first, capped; no pseudo file systems among the disks.
TEST_F(ServerOpsTest, ServerInfoListsDisksAndTheLargestEntries) {
  // The sizes, about 3 MB, 500 kB and nothing, set the expected order, and the limit of two in the
  // request cuts off "tiny". The request names no path, so the answer also shows the default,
  // /opt.
  sh("mkdir -p /opt/big /opt/mid && head -c 3000000 /dev/zero > /opt/big/blob && head -c 500000 /dev/zero > "
     "/opt/mid/blob && touch /opt/tiny");
  DeployApp app(host(), settings());
  auto [status, body] = app.post("/server-info", with(target_body(target_->login_user()), {{"max_entries", 2}}));
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["path"], "/opt");
  ASSERT_EQ(body["entries"].size(), 2u) << body.dump();
  EXPECT_EQ(body["entries"][0]["name"], "big");
  EXPECT_EQ(body["entries"][1]["name"], "mid");
  ASSERT_FALSE(body["disks"].empty()) << body.dump();
  for (const auto& d : body["disks"]) {
    EXPECT_NE(d["fstype"], "tmpfs") << d.dump();
    EXPECT_NE(d["target"].get<std::string>().rfind("/run", 0), 0u) << d.dump();
  }
  EXPECT_TRUE(body["total"].is_object()) << body.dump();

  std::tie(status, body) = app.post("/server-info", with(target_body(target_->login_user()), {{"max_entries", 0}}));
  EXPECT_EQ(status, 422);
  json wrong = with(target_body(target_->login_user()), {{"password", "nope-nope"}});
  // A failed login is a 500 here, unlike in the terminal and the SSH test, which answer 200 and
  // report it in the body.
  std::tie(status, body) = app.post("/server-info", wrong);
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["status"], "error");
}

// Bootstrap with Nginx: packages, the placeholder page served by the target's nginx, the certificate
// step; with Caddy running: the message and nothing for Nginx or certbot; bad values: 422, no login.
TEST_F(ServerOpsTest, BootstrapPreparesAFreshServer) {
  DeployApp app(host(), settings());
  json target = target_body(target_->sudo_user());
  json request = with(target, {{"domain", "shop.test"}, {"email", "ops@shop.test"}, {"web_root", "/var/www/shop"}});

  int before = logins();
  // Each round puts one bad value over an otherwise valid request, so the refusal can only come
  // from that value: a shell separator in the domain, a URL instead of a name, a malformed
  // address, a folder under /etc and a relative path.
  for (const json& bad :
       {json{{"domain", "a.test;x"}}, json{{"domain", "https://shop.test"}}, json{{"email", "not-an-address"}},
        json{{"web_root", "/etc/shop"}}, json{{"web_root", "var/www/x"}}}) {
    auto [status, body] = app.post("/bootstrap", with(request, bad));
    EXPECT_EQ(status, 422) << bad.dump() << " " << body.dump();
  }
  EXPECT_EQ(logins(), before);

  auto [status, body] = app.post("/bootstrap", request);
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["status"], "ok");
  std::vector<std::string> commands;
  for (const auto& step : body["log"]) commands.push_back(step.value("cmd", ""));
  // The order matters. The site is installed and Nginx is running before certbot, whose --nginx
  // mode works on that site, and the configuration is tested and reloaded again afterwards.
  // index.html is written only when it is missing, so an existing page survives a second run. The
  // site's name, shop.conf, comes from the last segment of the web root.
  EXPECT_EQ(commands, (std::vector<std::string>{
                          "apt-get update",
                          "apt-get install -y python3 python3-venv python3-pip curl tar unzip",
                          "apt-get install -y certbot",
                          "mkdir -p '/var/www/shop'",
                          "test -f '/var/www/shop/index.html' || printf '%s\\n' Deployed > '/var/www/shop/index.html'",
                          "apt-get install -y nginx || yum install -y nginx",
                          "install /etc/nginx/sites-available/shop.conf and link it from sites-enabled",
                          "systemctl enable --now nginx",
                          "nginx -t && systemctl reload nginx",
                          "certbot --nginx -d 'shop.test' -m 'ops@shop.test' --agree-tos --non-interactive",
                          "nginx -t && systemctl reload nginx",
                      }));
  std::string page;
  // --resolve ties the domain to the loopback address for this one request, so the page is fetched
  // by its real host name without DNS.
  ASSERT_EQ(target_->exec("curl -sS --resolve shop.test:80:127.0.0.1 http://shop.test/", &page), 0) << page;
  EXPECT_EQ(page, "Deployed\n");
  // The recorded call shows the arguments without the quotes of the logged command, since the
  // shell has removed them by then.
  EXPECT_NE(target_->fake_calls("certbot").find("--nginx -d shop.test -m ops@shop.test"), std::string::npos);
  // grep -c prints 0 but exits with 1 when nothing matches; "|| true" keeps that expected result
  // from counting as a failed command.
  EXPECT_EQ(sh("ls /tmp | grep -c tessaryn-job || true"), "0\n") << "the job folder is removed";

  // A failing step stops the bootstrap; the password stays out of the answer.
  sh("mkdir -p /etc/fake-fail && printf '100\\nE: no network\\n' > /etc/fake-fail/apt-get");
  std::tie(status, body) = app.post("/bootstrap", with(request, {{"web_root", "/var/www/second"}}));
  EXPECT_EQ(status, 500);
  EXPECT_EQ(body["status"], "error");
  EXPECT_NE(body["error"].get<std::string>().find("E: no network"), std::string::npos) << body.dump();
  // The failing step is itself in the log, and nothing after it: the one entry is the first
  // command, apt-get update.
  EXPECT_EQ(body["log"].size(), 1u);
  EXPECT_EQ(body.dump().find(target_->sudo_user().password), std::string::npos);
  sh("rm -f /etc/fake-fail/apt-get");

  // Caddy running (in nginx's place on port 80): the page, the message, nothing else.
  sh("systemctl stop nginx");
  target_->start_web_server("caddy");
  // Certbot's recorded calls already include the one from the first bootstrap. The text is kept
  // here and compared again at the end, where an added call would make it differ.
  std::string certbot_calls = target_->fake_calls("certbot");
  std::tie(status, body) = app.post("/bootstrap", with(request, {{"web_root", "/var/www/other"}}));
  ASSERT_EQ(status, 200) << body.dump();
  // The message is the last entry of the log, so no step follows it. It has "msg" where the
  // executed steps have "cmd".
  EXPECT_EQ(body["log"].back(),
            json({{"msg",
                   "Caddy detected -- skipping Nginx. Add the site to /etc/caddy/Caddyfile and run: caddy reload "
                   "--config /etc/caddy/Caddyfile"}}));
  // The placeholder page is written in the Caddy case too; only the steps for Nginx and the
  // certificate are left out.
  EXPECT_EQ(testing_support::read_file(target_->path("/var/www/other/index.html")), "Deployed\n");
  EXPECT_FALSE(fs::exists(target_->path("/etc/nginx/sites-available/other.conf")));
  EXPECT_EQ(target_->fake_calls("certbot"), certbot_calls);
}

}  // namespace
}  // namespace zom::deploy
