#include "services/remote/commands/service_checks.h"

namespace zom::remote::commands {

namespace {

std::string quoted_list(const std::vector<std::string>& values, bool paths) {
  std::string out;
  for (const auto& v : values) out += " " + (paths ? Word::path(v) : Word(v)).render();
  return out;
}

std::string num(long long n) { return Word::number(n).render(); }

}  // namespace

Command service_status_bulk(const std::vector<std::string>& units) {
  // Every unit's journal is read at once in the background while one `systemctl show` gives the state,
  // the enablement and the properties of all of them (one block each, told apart by Id); the listeners
  // are read once. The sections keep the shape of the separate calls they stand for.
  std::string list = quoted_list(units, false);
  return Command::script(
      "T=$(mktemp -d)\n"
      "L=$(ss -ltnp 2>/dev/null)\n"
      "i=0\n"
      "for u in" +
      list +
      "; do journalctl -u \"$u\" -n 5 --no-pager -o short-iso > \"$T/$i\" 2>/dev/null & i=$((i+1)); done\n"
      "S=$(systemctl show" +
      list +
      " -p Id,ActiveState,UnitFileState,ActiveEnterTimestamp,MainPID,MemoryCurrent,Environment 2>/dev/null)\n"
      "wait\n"
      "v() { printf '%s\\n' \"$P\" | sed -n \"s/^$1=//p\"; }\n"
      "i=0\n"
      "for u in" +
      list +
      "; do\n"
      "  P=$(printf '%s\\n' \"$S\" | I=\"Id=$u.service\" awk 'BEGIN { RS = \"\" } "
      "index(\"\\n\" $0 \"\\n\", \"\\n\" ENVIRON[\"I\"] \"\\n\")')\n"
      "  echo \"===SVC$i===\"; v ActiveState\n"
      "  echo \"===ENABLED$i===\"; v UnitFileState\n"
      "  echo \"===SHOW$i===\"; printf '%s\\n' \"$P\" | grep -E '^(ActiveEnterTimestamp|MainPID|MemoryCurrent)='\n"
      "  echo \"===ENV$i===\"; v Environment\n"
      "  echo \"===PORTS$i===\"; M=$(v MainPID)\n"
      "  if [ -n \"$M\" ] && [ \"$M\" != 0 ]; then printf '%s\\n' \"$L\" | grep -E \"pid=$M[,)]\"; fi\n"
      "  echo \"===UNIT$i===\"; cat -- \"/etc/systemd/system/$u.service\" 2>/dev/null\n"
      "  echo \"===LOGS$i===\"; cat -- \"$T/$i\" 2>/dev/null\n"
      "  i=$((i+1))\n"
      "done\n"
      "rm -rf -- \"$T\"\n"
      "echo ===DONE===");
}

Command health_probe(const std::vector<std::pair<size_t, int>>& probes) {
  std::string text;
  for (const auto& [index, port] : probes) {
    text += "echo ===H" + std::to_string(index) +
            "===; curl -sf --max-time 3 -o /dev/null http://127.0.0.1:" + num(port) +
            "/health && echo OK || echo FAIL; ";
  }
  return Command::script(text + "echo ===HDONE===");
}

Command host_overview() {
  return Command::script(
      "echo \"hostname=$(hostname 2>/dev/null || cat /proc/sys/kernel/hostname 2>/dev/null)\"; "
      "echo \"kernel=$(uname -a 2>/dev/null)\"; echo \"uptime=$(uptime 2>/dev/null)\"; "
      "echo \"os=$(. /etc/os-release 2>/dev/null; echo \"$PRETTY_NAME\")\"");
}

Command disk_memory() {
  return Command::script("df -hPT 2>/dev/null | head -n 40; echo '--- memory ---'; free -h 2>/dev/null");
}

Command unit_status(const std::string& unit) {
  std::string u = Word(unit).render();
  return Command::script("systemctl is-active " + u + "; systemctl is-enabled " + u + "; systemctl show " + u +
                         " -p ActiveState,SubState,MainPID,ExecMainStatus,Restart,RestartUSec,MemoryCurrent,"
                         "FragmentPath,ActiveEnterTimestamp; systemctl status " +
                         u + " --no-pager -l 2>&1 | head -n 80");
}

Command unit_journal(const std::string& unit, int lines) {
  return Command::script("journalctl -u " + Word(unit).render() + " -n " + num(lines) +
                         " --no-pager -o short-iso 2>&1");
}

Command unit_text(const std::string& unit) { return Command::script("systemctl cat " + Word(unit).render() + " 2>&1"); }

Command local_health(int port) {
  return Command::script("out=$(curl -sSf --max-time 6 http://127.0.0.1:" + num(port) +
                         "/health 2>&1); rc=$?; printf '%s\\n' \"$out\" | head -n 80; exit $rc");
}

Command port_listener(int port) {
  return Command::script("{ ss -ltnp 2>/dev/null || netstat -ltnp 2>/dev/null; } | grep -E ':" + num(port) +
                         "([^0-9A-Za-z_]|$)'");
}

Command reverse_proxy(const std::string& domain) {
  return Command::script(
      "echo \"caddy=$(systemctl is-active caddy 2>/dev/null)\"; echo \"nginx=$(systemctl is-active nginx "
      "2>/dev/null)\"; "
      "echo '--- caddy validate ---'; caddy validate --config /etc/caddy/Caddyfile 2>&1 | head -n 80; "
      "echo '--- nginx -t ---'; nginx -t 2>&1 | head -n 80; "
      "echo '--- site files naming the domain ---'; grep -RnF -- " +
      Word(domain).render() +
      " /etc/caddy /etc/nginx/sites-enabled /etc/nginx/sites-available 2>/dev/null | head -n 80");
}

Command app_paths(const std::vector<std::string>& paths) {
  return Command::script(
      "for p in" + quoted_list(paths, true) +
      "; do echo \"=== $p ===\"; if [ -e \"$p\" ]; then ls -ld -- \"$p\"; df -P -- \"$p\" 2>/dev/null | tail -n 1; "
      "else echo missing; fi; find \"$p\" -maxdepth 2 -type f \\( -name '*.db' -o -name '*.sqlite' -o -name "
      "'*.sqlite3' -o -name '*.db-wal' -o -name '*.db-shm' \\) -printf '%p %s bytes\\n' 2>/dev/null | head -n 40; "
      "done");
}

}  // namespace zom::remote::commands
