// The server-operation and service-check commands as text, and as bash runs the ones that work on
// plain folders.
#include "services/remote/commands/server_ops.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "services/remote/commands/service_checks.h"
#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

using local_bash::bash_output;

// Values from requests never reach the shell unquoted, whatever they hold.
TEST(ServerOpsCommandsTest, RequestValuesTravelAsQuotedWords) {
  // The leading quote would end a single-quoted word, and the trailing echo ' would open a new
  // one, so with naive quoting the line still parses and `reboot` runs as a command of its own.
  const std::string hostile = "x'; reboot; echo '";
  struct Case {
    const char* what;
    Command command;
  } cases[] = {
      {"disk report", disk_report("/opt/" + hostile, 5)},
      {"unit file", read_file("/etc/systemd/system/" + hostile)},
      {"nginx site", read_nginx_site(hostile)},
      {"web root", make_folder("/var/www/" + hostile)},
      {"placeholder page", placeholder_page("/var/www/" + hostile)},
      {"certbot nginx", certbot_nginx(hostile, "a@b.c")},
      {"certbot webroot", certbot_webroot("/var/www/a", hostile, "a@b.c")},
      {"bulk status", service_status_bulk({"zom-a", hostile})},
      {"unit status", unit_status(hostile)},
      {"journal", unit_journal(hostile, 50)},
      {"unit text", unit_text(hostile)},
      {"reverse proxy", reverse_proxy(hostile)},
      {"app paths", app_paths({"/opt/" + hostile})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The needle starts right after the value's first quote and ends right before its second. An
    // escaped quote renders as the four characters '\'' and the needle is 15 characters long, so
    // the checks look at the 4 characters before `at` and the 4 from `at` + 15.
    std::string text = c.command.render();
    size_t at = text.find("; reboot; echo ");
    // A builder that dropped or altered the value would otherwise skip the loop below and pass
    // without one check.
    ASSERT_NE(at, std::string::npos) << text;
    // Some commands hold the value more than once: the Nginx site has it in two `cat` paths and
    // the unit status in four systemctl calls. Checking the first hit alone would miss a later
    // unquoted one.
    for (; at != std::string::npos; at = text.find("; reboot; echo ", at + 1)) {
      // The quote is closed only around an escaped quote, on both sides.
      EXPECT_EQ(text.substr(at - 4, 4), "'\\''") << text;
      EXPECT_EQ(text.substr(at + 15, 4), "'\\''") << text;
    }
  }
}

// The texts are compared whole, so a changed option, redirection or separator shows up here even
// when bash would accept it.
TEST(ServerOpsCommandsTest, FixedTexts) {
  EXPECT_EQ(tcp_listeners().render(), "ss -ltnpH 2>/dev/null || ss -ltnH 2>/dev/null || true");
  EXPECT_EQ(list_framework_unit_paths().render(), "ls -1 /etc/systemd/system/zom-*.service 2>/dev/null");
  EXPECT_EQ(read_nginx_site("shop").render(),
            "cat '/etc/nginx/sites-enabled/shop.conf' 2>/dev/null || cat '/etc/nginx/sites-available/shop.conf' "
            "2>/dev/null");
  // The flag picks the package manager: true gives apt-get, false gives yum, as the certbot line
  // below shows.
  EXPECT_EQ(install_base_packages(true).render(), "apt-get install -y python3 python3-venv python3-pip curl tar unzip");
  EXPECT_EQ(install_certbot(false).render(), "yum install -y certbot");
  EXPECT_EQ(install_nginx().render(), "apt-get install -y nginx || yum install -y nginx");
  EXPECT_EQ(test_and_reload_nginx().render(), "nginx -t && systemctl reload nginx");
  EXPECT_EQ(certbot_webroot("/var/www/shop", "shop.test", "ops@shop.test").render(),
            "certbot certonly --webroot -w '/var/www/shop' -d 'shop.test' -m 'ops@shop.test' --agree-tos "
            "--non-interactive");
  // The indexes 0 and 2 leave a gap on purpose: the marker carries the caller's index, not the
  // position in the list, so units without a port can be left out and the answers still matched.
  EXPECT_EQ(health_probe({{0, 8031}, {2, 8033}}).render(),
            "echo ===H0===; curl -sf --max-time 3 -o /dev/null http://127.0.0.1:8031/health && echo OK || echo FAIL; "
            "echo ===H2===; curl -sf --max-time 3 -o /dev/null http://127.0.0.1:8033/health && echo OK || echo FAIL; "
            "echo ===HDONE===");
  EXPECT_EQ(unit_journal("zom-shop", 200).render(), "journalctl -u 'zom-shop' -n 200 --no-pager -o short-iso 2>&1");
  // The C++ literal '\\000' reaches the shell as '\000', tr's octal form of NUL.
  // /proc/<pid>/cmdline ends without a newline, so the bare `echo` is needed to put the next
  // marker on its own line, and the final `true` hides the failure of a process that is gone.
  EXPECT_EQ(process_details(42).render(),
            "ps -o comm= -p 42 2>/dev/null; echo ---CMD---; tr '\\000' ' ' < /proc/42/cmdline 2>/dev/null; echo; "
            "echo ---CWD---; readlink /proc/42/cwd 2>/dev/null; true");
  // The character after the port must be no word character, or the line must end there, so 8123
  // does not match a listener on 81234.
  EXPECT_EQ(port_listener(8123).render(),
            "{ ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null; } | grep -E ':8123([^0-9A-Za-z_]|$)'");
  // The status of curl is stored before the pipe runs, since the pipe would replace it with the
  // status of `head`.
  EXPECT_EQ(local_health(8123).render(),
            "out=$(curl -sSf --max-time 6 http://127.0.0.1:8123/health 2>&1); rc=$?; printf '%s\\n' \"$out\" | "
            "head -n 80; exit $rc");
  EXPECT_EQ(unit_status("zom-shop").render(),
            "systemctl is-active 'zom-shop'; systemctl is-enabled 'zom-shop'; systemctl show 'zom-shop' -p "
            "ActiveState,SubState,MainPID,ExecMainStatus,Restart,RestartUSec,MemoryCurrent,FragmentPath,"
            "ActiveEnterTimestamp; systemctl status 'zom-shop' --no-pager -l 2>&1 | head -n 80");
}

// The disk report's third part: entries of the folder, largest first and capped; a folder that cannot
// be entered lists nothing and still succeeds.
TEST(ServerOpsCommandsTest, DiskReportListsTheLargestEntriesOfTheFolder) {
  testing_support::TempDir dir;
  // The blank and the quotes in the folder's name check the quoting with a real shell as well.
  std::filesystem::path root = dir / "data 'x'";
  // The sizes of 10 bytes, 100 KiB and 300 KiB lie far enough apart that rounding to disk blocks
  // does not change their order. The largest sits inside a folder, so the folder has to be
  // measured with its content.
  testing_support::write_file(root / "small", std::string(10, 'a'));
  testing_support::write_file(root / "big dir/blob", std::string(300 * 1024, 'b'));
  testing_support::write_file(root / ".hidden", std::string(100 * 1024, 'c'));
  std::string out = bash_output(disk_report(root.string(), 2).render());
  // The marker and its newline are 9 characters, so `du` starts at the first entry line. The df
  // parts before it are left out of the searches, as they depend on the machine.
  auto du = out.substr(out.find("===DU===\n") + 9);
  ASSERT_NE(out.find("===TOTAL===\n"), std::string::npos) << out;
  EXPECT_NE(du.find("big dir\n"), std::string::npos) << du;
  EXPECT_GT(du.find(".hidden\n"), du.find("big dir\n")) << du;
  EXPECT_EQ(du.find("small"), std::string::npos) << "at most two entries: " << du;

  // The marker is still printed for a folder that does not exist, with nothing after it, so a
  // reader can split the report the same way.
  out = bash_output(disk_report((dir / "missing").string(), 5).render());
  EXPECT_EQ(out.substr(out.find("===DU===")), "===DU===\n");
}

// The placeholder page is written once: an existing index.html stays.
TEST(ServerOpsCommandsTest, PlaceholderPageKeepsAnExistingIndex) {
  testing_support::TempDir dir;
  std::string web = (dir / "web root").string();
  // The page is written by a redirection that needs its folder, hence `&&` after the mkdir. The
  // blank in "web root" would split the path if either command left it unquoted.
  bash_output(make_folder(web).render() + " && " + placeholder_page(web).render());
  EXPECT_EQ(testing_support::read_file(web + "/index.html"), "Deployed\n");
  // "mine" has no final newline, so the comparison below would also notice an append or a rewrite
  // of the file.
  testing_support::write_file(web + "/index.html", "mine");
  bash_output(placeholder_page(web).render());
  EXPECT_EQ(testing_support::read_file(web + "/index.html"), "mine");
}

// The app-path report of a diagnostics bundle: existing folders with their database files, missing ones.
TEST(ServerOpsCommandsTest, AppPathsNameDatabaseFilesTwoLevelsDeep) {
  testing_support::TempDir dir;
  // Counted from `app`, data/zom.db lies at depth 2 and is listed, while a/b/deep.db lies at depth
  // 3 and is beyond `-maxdepth 2`. notes.txt is near enough but has none of the database endings.
  // The contents of 4 and 2 characters give the sizes expected below.
  testing_support::write_file(dir / "app/data/zom.db", "1234");
  testing_support::write_file(dir / "app/data/zom.db-wal", "12");
  testing_support::write_file(dir / "app/a/b/deep.db", "x");
  testing_support::write_file(dir / "app/notes.txt", "x");
  std::string app = (dir / "app").string();
  std::string out = bash_output(app_paths({app, (dir / "gone").string()}).render());
  EXPECT_NE(out.find("=== " + app + " ===\n"), std::string::npos) << out;
  EXPECT_NE(out.find(app + "/data/zom.db 4 bytes\n"), std::string::npos) << out;
  EXPECT_NE(out.find(app + "/data/zom.db-wal 2 bytes\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("deep.db"), std::string::npos) << "three levels down: " << out;
  EXPECT_EQ(out.find("notes.txt"), std::string::npos) << out;
  // "missing" follows its header directly. The `find` still runs for that folder, but its error is
  // dropped and adds no line.
  EXPECT_NE(out.find("=== " + (dir / "gone").string() + " ===\nmissing\n"), std::string::npos) << out;
}

// The bulk status read with stand-ins for systemctl, journalctl and ss: every unit gets its own block
// of `systemctl show` (found by Id, whatever order it comes in) and its own journal.
TEST(ServerOpsCommandsTest, BulkStatusSectionsBelongToTheirUnits) {
  // Bash looks up functions before programs, so these definitions in front of the script replace
  // the real tools. The systemctl one drops the word `show`, prints a block for each name up to
  // `-p`, and makes the MainPID from a 7 and the length of the name: zom-a has 5 characters and
  // gets 75, zom-b'c has 7 and gets 77.
  const std::string stand_ins =
      "systemctl() { shift; for u in \"$@\"; do case $u in -p) break;; esac; "
      "printf 'Id=%s.service\\nActiveState=state-of-%s\\nUnitFileState=enabled\\nMainPID=7%s\\n"
      "MemoryCurrent=[not set]\\nEnvironment=PORT=1\\n\\n' \"$u\" \"$u\" \"${#u}\"; done; }\n"
      "journalctl() { echo \"journal of $2\"; }\n"
      "ss() { echo 'LISTEN 0 5 127.0.0.1:8001 0.0.0.0:* users:((\"x\",pid=75,fd=3))'; }\n";
  std::string out = bash_output(stand_ins + service_status_bulk({"zom-a", "zom-b'c"}).render());
  EXPECT_EQ(out,
            "===SVC0===\nstate-of-zom-a\n===ENABLED0===\nenabled\n===SHOW0===\nMainPID=75\nMemoryCurrent=[not set]\n"
            "===ENV0===\nPORT=1\n===PORTS0===\nLISTEN 0 5 127.0.0.1:8001 0.0.0.0:* users:((\"x\",pid=75,fd=3))\n"
            "===UNIT0===\n===LOGS0===\njournal of zom-a\n"
            "===SVC1===\nstate-of-zom-b'c\n===ENABLED1===\nenabled\n===SHOW1===\nMainPID=77\nMemoryCurrent=[not set]\n"
            "===ENV1===\nPORT=1\n===PORTS1===\n===UNIT1===\n===LOGS1===\njournal of zom-b'c\n===DONE===\n");
}

}  // namespace
}  // namespace zom::remote::commands
