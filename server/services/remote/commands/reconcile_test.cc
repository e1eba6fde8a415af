// The reconcile probes as text, and the ones that read plain folders run with the local bash.
#include "services/remote/commands/reconcile.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "services/remote/local_bash_testing.h"

namespace zom::remote::commands {
namespace {

using local_bash::bash_output;

TEST(ReconcileCommandsTest, FixedTexts) {
  EXPECT_EQ(reconcile_install_dir("/opt/tessaryn/").render(),
            "if test -d '/opt/tessaryn'; then echo OK; else echo NO; fi");
  EXPECT_EQ(reconcile_compose_file("/opt/tessaryn").render(),
            "if test -f '/opt/tessaryn/install/docker-compose.yml'; then echo OK; else echo NO; fi");
  EXPECT_EQ(reconcile_listening_ports().render(), "ss -ltn 2>/dev/null || ss -ltnp 2>/dev/null");
  EXPECT_EQ(reconcile_containers().render(), "docker ps --format '{{.Names}}\\t{{.Status}}' 2>/dev/null | head -n 40");
  EXPECT_EQ(reconcile_host_units().render(),
            "systemctl list-units --type=service --state=running --no-pager 2>/dev/null | grep -Ei "
            "'docker|containerd' | head -n 8");
  std::string ps = reconcile_compose_ps("/srv/t s").render();
  EXPECT_NE(ps.find("exec docker compose --project-directory \"$1\" -f install/docker-compose.yml ps -a 2>&1"),
            std::string::npos)
      << ps;
  EXPECT_TRUE(str::ends_with(ps, "' tessaryn '/srv/t s'")) << ps;
  std::string health = reconcile_local_health(8090).render();
  EXPECT_NE(health.find("--connect-timeout 4 --max-time 12"), std::string::npos);
  EXPECT_NE(health.find("mktemp -d"), std::string::npos);
  EXPECT_TRUE(str::ends_with(health, "' tessaryn 8090")) << health;
}

// Values never reach the shell unquoted: the host and the folder are positional parameters or quoted
// words, and a grep pattern is one fixed string.
TEST(ReconcileCommandsTest, ValuesTravelAsQuotedWords) {
  const std::string hostile = "x'; reboot; echo '";
  for (const std::string& text :
       {reconcile_install_dir("/opt/" + hostile).render(), reconcile_compose_file("/opt/" + hostile).render(),
        reconcile_compose_ps("/opt/" + hostile).render(), reconcile_proxy_configs(hostile, 80).render()}) {
    size_t at = text.find("; reboot; echo ");
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_EQ(text.substr(at - 4, 4), "'\\''") << text;
  }
  std::string proxy = reconcile_proxy_configs("shop.test", 8090).render();
  EXPECT_NE(proxy.find("grep -rlF --include='\\''*.conf'\\'' --include='\\''*.caddy'\\'' -e \"$host\""),
            std::string::npos)
      << proxy;
  EXPECT_TRUE(str::ends_with(proxy, "' tessaryn 'shop.test' 8090")) << proxy;
}

TEST(ReconcileCommandsTest, FolderProbesAnswerWithMarkers) {
  testing_support::TempDir dir;
  testing_support::write_file(dir / "it's/install/docker-compose.yml", "services: {}\n");
  std::string root = (dir / "it's").string();
  EXPECT_EQ(bash_output(reconcile_install_dir(root).render()), "OK\n");
  EXPECT_EQ(bash_output(reconcile_compose_file(root + "/").render()), "OK\n");
  EXPECT_EQ(bash_output(reconcile_install_dir(root + "/none").render()), "NO\n");
  EXPECT_EQ(bash_output(reconcile_compose_file(root + "/none").render()), "NO\n");
  // A folder that is not there: cd's complaint is the table's text, not a probe that failed to run.
  auto r = local_bash::run_bash(reconcile_compose_ps(root + "/none").render(), dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.output.find("No such file or directory"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace zom::remote::commands
