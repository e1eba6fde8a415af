// The remote server tools against a real sshd (tests/target_host): commands and their exit codes,
// files read and written byte for byte whatever they hold, time limits, the output cap, unknown ids,
// the administrator rule and organisation scopes of self-host mode, and no secret in any answer or
// log line.
#include <gtest/gtest.h>
#include <lockwyn/lockwyn.h>
#include <spdlog/sinks/ostream_sink.h>

#include <chrono>
#include <sstream>

#include "base/environment_testing.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/tenant_testing.h"
#include "features/mcp/tool_testing.h"
#include "services/remote/connections.h"
#include "support/testing.h"
#include "target_host/target_host.h"

namespace zom::mcp {
namespace {

namespace fs = std::filesystem;
// Drives the four remote server tools end to end over SSH. The fixture starts one target, builds a
// Services that reads its known_hosts file and passes each call to a ToolRunner. A test saves
// connection records for a tenant, calls tools by name, then compares the JSON answers with what
// the target itself shows: its files, file modes and login log. Answers and log lines gather in
// two buffers that expect_no_secret searches at the end of each test, so a tool call must go
// through run() to be covered.
constexpr const char* kSecretsKey = "q0Djl1w3Ny6ytBgoL8eMepB5g5lL4dZj3U1bAQp6hFq=";
using namespace std::chrono_literals;
using testing::member_of;
using testing::ToolRunner;
using testing_support::TargetHost;
using testing_support::TargetKey;

// Counts matches that do not overlap, since each search resumes behind the whole previous match:
// "aa" in "aaaa" gives 2. `what` must not be empty, or the search would never move forward.
size_t count_of(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The parts are held by pointer because SetUp can skip before any of them exists.
class ServerToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip returns from SetUp with the pointers still null. gtest then leaves out the test body
    // but still calls TearDown.
    std::string why = TargetHost::unavailable_reason();
    if (!why.empty()) GTEST_SKIP() << why;
    target_ = std::make_unique<TargetHost>();
    net_ = std::make_unique<testing_support::NetworkScope>(*target_);
    ws_ = std::make_unique<testing_support::Workspace>();
    // The target's key has to be on file before a tool connects. A later test empties this same
    // file to see the refusal.
    testing_support::write_file(tmp_ / "known_hosts", target_->known_hosts_line());
    // Mode 1777 lets the login user create files in /srv, while the sticky bit keeps it from
    // renaming or deleting files that belong to others.
    ASSERT_EQ(target_->exec("chmod 1777 /srv"), 0);
    // SSH sessions trust the target's key.
    services_ = std::make_unique<Services>(
        json::object(),
        Host{.paths = Paths::under(ws_->root()), .ssh = {.known_hosts = tmp_ / "known_hosts"}}.with_key(kSecretsKey),
        env_testing::settings_under(ws_->root()));
    tools_ = std::make_unique<ToolRunner>(*services_, server_tools());
    // The sink is attached after Services is built, so logged_ holds what is logged from here on.
    sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged_);
    log::add_sink(sink_);
  }
  void TearDown() override {
    // sink_ is null when SetUp stopped early. It is detached because it writes into logged_, which
    // dies with this fixture.
    if (sink_) log::remove_sink(sink_);
    // Released in the reverse of the order SetUp built them: the runner was given *services_ and
    // the network scope *target_.
    tools_.reset();
    services_.reset();
    ws_.reset();
    net_.reset();
    target_.reset();
  }

  // The blanks around the host are deliberate: server.exec must answer with the trimmed host,
  // while server.listConnections shows it as it was saved.
  json login_record(const std::string& name) const {
    return {{"name", name},
            {"host", " " + target_->host() + " "},
            {"port", target_->port()},
            {"username", target_->login_user().name},
            {"provider", "hetzner"},
            {"password", target_->login_user().password}};
  }

  // Every answer passes through here, so that the secrets check sees them all.
  json run(const std::string& name, json args, const testing::Caller& caller = {}) {
    json answer = tools_->run(name, std::move(args), caller);
    // The line feed keeps answers apart, so a match cannot be pieced together from the end of one
    // and the start of the next.
    answers_ += answer.dump() + "\n";
    return answer;
  }

  // Reads the file by its path from target_->path and not through server.fileRead, so a write is
  // checked independently of the tools.
  std::string remote_file(const std::string& p) const { return testing_support::read_file(target_->path(p)); }
  // sshd logs an "Accepted " line for each successful login. Comparing the count before and after
  // a call shows whether the call logged in.
  size_t logins() const { return count_of(target_->log(), "Accepted "); }

  // No password or key reached an answer or a log line.
  void expect_no_secret() {
    // Lines still buffered would be missing from logged_ and escape the search.
    log::flush();
    std::string key = str::trim(target_->private_key(TargetKey::kEd25519));
    std::string key_line = str::split(key, '\n').at(1);
    for (const std::string& secret : {target_->login_user().password, key_line}) {
      EXPECT_EQ(answers_.find(secret), std::string::npos) << "an answer holds a secret";
      EXPECT_EQ(logged_.str().find(secret), std::string::npos) << "a log line holds a secret";
    }
  }

  testing_support::TempDir tmp_;
  std::unique_ptr<TargetHost> target_;
  std::unique_ptr<testing_support::NetworkScope> net_;
  std::unique_ptr<testing_support::Workspace> ws_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<ToolRunner> tools_;
  // The sink keeps a reference to this stream. Declared before sink_, it is destroyed after it.
  std::ostringstream logged_;
  spdlog::sink_ptr sink_;
  std::string answers_;
};

TEST_F(ServerToolsTest, CommandsFilesAndTimeLimitsOnTheTarget) {
  // Both ids lead to the same target and differ only in the name, which is empty for conn_2.
  services_->connections.save_from_api(json{{"conn_1", login_record("web")}, {"conn_2", login_record("")}},
                                       tenant::Tenant::local());

  // Different text on each stream shows that they are not mixed. A command that ran and failed
  // still has status "ok"; exit_code 3 and success false tell how it ended.
  json r = run("server.exec", {{"connection_id", "conn_1"}, {"command", "echo out; echo err >&2; exit 3"}});
  EXPECT_EQ(r, json({{"status", "ok"},
                     {"connection", "web"},
                     {"host", "127.0.0.1"},
                     {"command", "echo out; echo err >&2; exit 3"},
                     {"exit_code", 3},
                     {"success", false},
                     {"stdout", "out\n"},
                     {"stderr", "err\n"}}));
  r = run("server.exec", {{"connection_id", "conn_2"}, {"command", "whoami"}});
  EXPECT_EQ(r["connection"], "conn_2") << "a connection without a name is shown by its id";
  EXPECT_EQ(r["success"], true);
  EXPECT_EQ(r["stdout"], target_->login_user().name + "\n");

  // Taken after two commands that did log in, so the comparison below concerns the unknown id
  // alone.
  size_t before = logins();
  r = run("server.exec", {{"connection_id", "conn_9"}, {"command", "true"}});
  // server.exec lists the ids the caller could use instead; server.fileRead below gives only the
  // message.
  EXPECT_EQ(r, json({{"status", "error"},
                     {"error", "Connection 'conn_9' not found."},
                     {"available_connections", {"conn_1", "conn_2"}}}));
  EXPECT_EQ(run("server.fileRead", {{"connection_id", "conn_9"}, {"path", "/etc/hostname"}}),
            json({{"status", "error"}, {"error", "Connection 'conn_9' not found."}}));
  EXPECT_EQ(logins(), before) << "an unknown id is answered before any connection";

  // Writes: the token first, then the content exactly as given plus a line feed, through standard
  // input, so that nothing in it is read by a shell.
  ASSERT_EQ(target_->exec("printf old > /srv/out.txt && chown tlogin /srv/out.txt"), 0);
  // Each row holds both kinds of quotes, both forms of command substitution and a line EOF that
  // could end a here-document. At 300 KiB the text also exceeds the 128 KiB Linux allows for one
  // argument, so it could not travel on a command line.
  std::string content;
  for (int i = 0; content.size() < 300 * 1024; ++i)
    content += "row " + std::to_string(i) + " 'single' \"double\" $(touch /srv/pwn) `touch /srv/pwn2` $HOME\nEOF\n";
  // The content ends without a line feed, so the one the tool adds can be seen in the comparison
  // below.
  content += "EOF";
  json write = {{"connection_id", "conn_1"}, {"path", "/srv/out.txt"}, {"content", content}, {"confirm_token", "yes"}};
  EXPECT_EQ(run("server.fileWrite", write),
            json({{"status", "error"}, {"error", "Set confirm_token='confirmed' to proceed with the write."}}));
  // Any token but the exact word must leave the file alone; the seeded "old" proves that nothing
  // was truncated first.
  EXPECT_EQ(remote_file("/srv/out.txt"), "old");
  write["confirm_token"] = "confirmed";
  EXPECT_EQ(run("server.fileWrite", write),
            json({{"status", "ok"}, {"path", "/srv/out.txt"}, {"message", "File written successfully."}}));
  EXPECT_EQ(remote_file("/srv/out.txt"), content + "\n");
  // Either file would mean that a shell on the target had carried out a substitution from the
  // content.
  EXPECT_FALSE(fs::exists(target_->path("/srv/pwn")));
  EXPECT_FALSE(fs::exists(target_->path("/srv/pwn2")));
  std::string mode;
  target_->exec("stat -c '%U %a' /srv/out.txt", &mode);
  EXPECT_EQ(str::trim(mode), "tlogin 644") << "replaced in place: the file keeps its owner and mode";

  // The login user may not write under /root, so the failure comes from the target and its own
  // message has to reach the caller.
  write["path"] = "/root/denied.txt";
  r = run("server.fileWrite", write);
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_NE(r["error"].get<std::string>().find("Permission denied"), std::string::npos) << r.dump();
  write["path"] = "/srv/big.txt";
  // 8 << 20 is 8388608, so this is one byte over the limit. The refusal must come before the file
  // is created.
  write["content"] = std::string((8u << 20) + 1, 'x');
  EXPECT_EQ(run("server.fileWrite", write)["error"],
            "content is 8388609 bytes; server.fileWrite writes at most 8 MiB (8388608 bytes).");
  EXPECT_FALSE(fs::exists(target_->path("/srv/big.txt")));

  // Reads: the path is one word.
  ASSERT_EQ(target_->exec("printf one > '/srv/a b.txt'; printf A > /srv/a; printf B > /srv/b.txt"), 0);
  // /srv/a and /srv/b.txt are decoys: a path split at its blank would bring "A" from /srv/a
  // instead of "one".
  EXPECT_EQ(run("server.fileRead", {{"connection_id", "conn_1"}, {"path", "/srv/a b.txt"}}),
            json({{"status", "ok"}, {"path", "/srv/a b.txt"}, {"content", "one"}}));
  // The text cat wrote to stderr becomes the error, without its final line feed, and cat's exit
  // code stands beside it.
  r = run("server.fileRead", {{"connection_id", "conn_1"}, {"path", "/srv/none"}});
  EXPECT_EQ(r, json({{"status", "error"}, {"error", "cat: /srv/none: No such file or directory"}, {"exit_code", 1}}));

  // The time limit: cut off with 124 and the reason; timeouts outside 1-120 s are held to it.
  auto start = std::chrono::steady_clock::now();
  // The echo comes before the sleep to show that output written before the cut is kept.
  r = run("server.exec", {{"connection_id", "conn_1"}, {"command", "echo begun; sleep 10"}, {"timeout", 2}});
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(r["exit_code"], 124);
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(r["stdout"], "begun\n");
  EXPECT_EQ(r["stderr"], "Timed out after 2 s.");
  // At least 2 s shows that the command was not cut early; under 9 s shows that nobody waited for
  // the sleep of 10 s to end.
  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 9s);
  // A limit of 0 is raised to 1 and does not mean "no limit".
  r = run("server.exec", {{"connection_id", "conn_1"}, {"command", "sleep 10"}, {"timeout", 0}});
  EXPECT_EQ(r["stderr"], "Timed out after 1 s.");

  // Each output stream is kept up to 8 MiB.
  r = run("server.exec",
          {{"connection_id", "conn_1"}, {"command", "head -c 9000000 /dev/zero | tr '\\0' a; echo tail >&2"}});
  // 9000000 bytes are 611392 more than the cap of 8388608. Exit code 0 shows that the surplus is
  // dropped while the command runs to its end, and the short stderr is unaffected by the full
  // stdout.
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"].get<std::string>().size(), 8u << 20);
  EXPECT_EQ(r["stderr"], "tail\n");
  EXPECT_EQ(r["truncated"], true);

  // A command that prints the connection's password shows it masked.
  ASSERT_EQ(target_->exec("printf '%s' '" + target_->login_user().password + "' > /srv/pw"), 0);
  // The password is read from a file because the answer repeats the command text; this way it can
  // only appear through stdout.
  r = run("server.exec", {{"connection_id", "conn_1"}, {"command", "cat /srv/pw"}});
  EXPECT_EQ(r["exit_code"], 0);
  EXPECT_EQ(r["stdout"].get<std::string>().find(target_->login_user().password), std::string::npos) << r.dump();

  r = run("server.listConnections", json::object());
  // The whole answer is compared, so an added field such as the password would fail here.
  EXPECT_EQ(r, json({{"status", "ok"},
                     {"connections",
                      {{{"connection_id", "conn_1"},
                        {"name", "web"},
                        {"host", " 127.0.0.1 "},
                        {"port", target_->port()},
                        {"username", "tlogin"},
                        {"provider", "hetzner"}},
                       {{"connection_id", "conn_2"},
                        {"name", ""},
                        {"host", " 127.0.0.1 "},
                        {"port", target_->port()},
                        {"username", "tlogin"},
                        {"provider", "hetzner"}}}}}));
  expect_no_secret();
}

// Keys, the host-key policy and one connection attempt, as the SSH layer gives them.
TEST_F(ServerToolsTest, KeysAndTheHostKeyPolicyOfTheLayer) {
  // No password is given, so the login can only succeed with the key. The port is saved as text on
  // purpose.
  json keyed = {{"name", "keyed"},
                {"host", target_->host()},
                {"port", std::to_string(target_->port())},
                {"username", target_->login_user().name},
                {"privateKey", target_->private_key(TargetKey::kEd25519)}};
  services_->connections.save_from_api(json{{"conn_k", keyed}, {"conn_p", login_record("pw")}},
                                       tenant::Tenant::local());
  json r = run("server.exec", {{"connection_id", "conn_k"}, {"command", "whoami"}});
  EXPECT_EQ(r["stdout"], "tlogin\n") << r.dump();
  // The port saved as text comes back as a number.
  EXPECT_EQ(run("server.listConnections", json::object())["connections"][0]["port"], target_->port());

  // An unknown host key is refused at once, never accepted by the tool.
  testing_support::write_file(tmp_ / "known_hosts", "");
  auto start = std::chrono::steady_clock::now();
  r = run("server.exec", {{"connection_id", "conn_p"}, {"command", "true"}});
  // server.exec reports a failed connection like a failed command: status "ok", exit code 1 and
  // the reason in stderr. server.fileRead below turns the same failure into status "error".
  EXPECT_EQ(r["status"], "ok");
  EXPECT_EQ(r["exit_code"], 1);
  EXPECT_NE(r["stderr"].get<std::string>().find("ssh-keyscan"), std::string::npos) << r.dump();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Still empty: the refused key was not added to the file.
  EXPECT_EQ(testing_support::read_file(tmp_ / "known_hosts"), "");
  r = run("server.fileRead", {{"connection_id", "conn_p"}, {"path", "/etc/hostname"}});
  EXPECT_EQ(r["status"], "error");
  EXPECT_EQ(r["exit_code"], 1);
  expect_no_secret();
}

TEST_F(ServerToolsTest, SelfHostAdministratorsOnlyOnTheirOrganisationsConnections) {
  services_->connections.save_from_api(json{{"conn_a1", login_record("a-web")}},
                                       tenant::TenantTesting::organisation("org-a"));
  services_->connections.save_from_api(json{{"conn_b1", login_record("b-web")}, {"conn_b2", login_record("b-db")}},
                                       tenant::TenantTesting::organisation("org-b"));
  const std::string refused = "Only administrators can use remote server install.";

  // Nothing has connected yet; this count must hold until the last command of admin_b.
  size_t before = logins();
  testing::Caller plain = member_of("org-b", false);
  EXPECT_EQ(run("server.exec", {{"connection_id", "conn_b1"}, {"command", "touch /srv/ran"}}, plain),
            json({{"status", "error"}, {"error", refused}}));
  for (const char* tool : {"server.listConnections", "server.fileRead"})
    EXPECT_EQ(run(tool, {{"connection_id", "conn_b1"}, {"path", "/etc/hostname"}}, plain)["error"], refused) << tool;
  EXPECT_EQ(run("server.fileWrite",
                {{"connection_id", "conn_b1"}, {"path", "/srv/w"}, {"content", "x"}, {"confirm_token", "confirmed"}},
                plain)["error"],
            refused);
  EXPECT_EQ(logins(), before) << "a refused caller never logs in";
  // The login count and the missing files check the refusal from two sides.
  EXPECT_FALSE(fs::exists(target_->path("/srv/ran")));
  EXPECT_FALSE(fs::exists(target_->path("/srv/w")));

  testing::Caller admin_b = member_of("org-b", true);
  json listed = run("server.listConnections", json::object(), admin_b);
  ASSERT_EQ(listed["connections"].size(), 2u);
  EXPECT_EQ(listed["connections"][0]["connection_id"], "conn_b1");
  EXPECT_EQ(listed["connections"][1]["connection_id"], "conn_b2");
  // conn_a1 exists, but for org-b it is answered like an unknown id, and the list offers only
  // org-b's own, so the answer does not reveal another organisation's connection.
  EXPECT_EQ(run("server.exec", {{"connection_id", "conn_a1"}, {"command", "true"}}, admin_b),
            json({{"status", "error"},
                  {"error", "Connection 'conn_a1' not found."},
                  {"available_connections", {"conn_b1", "conn_b2"}}}));
  EXPECT_EQ(run("server.fileRead", {{"connection_id", "conn_a1"}, {"path", "/etc/hostname"}}, admin_b)["error"],
            "Connection 'conn_a1' not found.");
  EXPECT_EQ(logins(), before);
  // The first login of this test, which also shows that the refusals above were not caused by an
  // unreachable target.
  EXPECT_EQ(run("server.exec", {{"connection_id", "conn_b2"}, {"command", "echo b"}}, admin_b)["stdout"], "b\n");

  // Being an administrator is not enough: without an organisation the call is refused with a
  // message of its own, not answered with an empty list.
  testing::Caller no_org = member_of("", true);
  EXPECT_EQ(run("server.listConnections", json::object(), no_org),
            json({{"status", "error"}, {"error", "Could not resolve organization membership"}}));
  expect_no_secret();
}

}  // namespace
}  // namespace zom::mcp
