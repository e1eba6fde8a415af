/*
 * Builds the commands that inspect a target's installation; nothing runs here. Short probes are
 * composed from command helpers, longer ones are fixed bash scripts that probe_script hands their
 * values as positional parameters. Install directories go through install_dir_word first, so the
 * probes agree on one spelling of the path.
 */
#include "services/remote/commands/reconcile.h"

#include "services/remote/commands/server_edition.h"

namespace zom::remote::commands {

namespace {

// bash -c '<script>' tessaryn <args…>: $1… are the values.
Command probe_script(const char* script, std::initializer_list<Word> args) {
  // "tessaryn" fills $0, so the first value becomes $1.
  Command c{"bash", "-c", Word(std::string(script)), "tessaryn"};
  for (const auto& a : args) c.add(a);
  return c;
}

}  // namespace

Command reconcile_install_dir(const std::string& install_dir) {
  return if_then(Command{"test", "-d", Word::path(install_dir_word(install_dir))}, Command{"echo", "OK"},
                 Command{"echo", "NO"});
}

Command reconcile_compose_file(const std::string& install_dir) {
  std::string dir = install_dir_word(install_dir);
  // For "/" the prefix is emptied, giving "/install/docker-compose.yml" without a double slash.
  return if_then(Command{"test", "-f", Word::path((dir == "/" ? "" : dir) + "/install/docker-compose.yml")},
                 Command{"echo", "OK"}, Command{"echo", "NO"});
}

Command reconcile_listening_ports() { return any({{"ss", "-ltn", "2>/dev/null"}, {"ss", "-ltnp", "2>/dev/null"}}); }

Command reconcile_compose_ps(const std::string& install_dir) {
  // The compose file is relative, hence the cd first; exec makes compose's exit status the
  // command's own.
  return probe_script(R"SH(cd "$1" 2>&1 || exit 1
exec docker compose --project-directory "$1" -f install/docker-compose.yml ps -a 2>&1
)SH",
                      {Word::path(install_dir_word(install_dir))});
}

Command reconcile_containers() {
  // As a std::string the format is quoted, which keeps its braces and backslash from the shell.
  return pipe({{"docker", "ps", "--format", Word(std::string("{{.Names}}\\t{{.Status}}")), "2>/dev/null"},
               {"head", "-n", "40"}});
}

Command reconcile_host_units() {
  return pipe({{"systemctl", "list-units", "--type=service", "--state=running", "--no-pager", "2>/dev/null"},
               {"grep", "-Ei", Word(std::string("docker|containerd"))},
               {"head", "-n", "8"}});
}

Command reconcile_local_health(int port) {
  // A transfer that breaks off after a 200 header still counts as "000", because curl's failure
  // overrides the code. An empty 200 prints "HTTP=200" and exits 1.
  return probe_script(R"SH(port="$1"
d="$(mktemp -d)" || { echo "HTTP=000"; exit 1; }
code="$(curl -s -o "$d/health" -w '%{http_code}' --connect-timeout 4 --max-time 12 "http://127.0.0.1:$port/health")" || code="000"
[ -n "$code" ] || code="000"
if [ "$code" = 200 ] && [ -s "$d/health" ]; then
  cat "$d/health"
  rm -rf "$d"
  exit 0
fi
rm -rf "$d"
echo "HTTP=$code"
exit 1
)SH",
                      {Word::number(port)});
}

Command reconcile_proxy_configs(const std::string& host, int port) {
  // The search is recursive, so a hit in /etc/caddy/conf.d can be listed twice.
  return probe_script(R"SH(host="$1"; port="$2"
for d in /etc/caddy /etc/caddy/conf.d /etc/nginx/sites-enabled /etc/nginx/conf.d; do
  [ -d "$d" ] || continue
  grep -rlF --include='*.conf' --include='*.caddy' -e "$host" "$d" 2>/dev/null | head -n 5
done
for d in /etc/caddy /etc/nginx; do
  [ -d "$d" ] || continue
  grep -rlF --include='*.conf' --include='*.caddy' -e "$port" "$d" 2>/dev/null
done | head -n 5
exit 0
)SH",
                      {Word(host), Word::number(port)});
}

}  // namespace zom::remote::commands
