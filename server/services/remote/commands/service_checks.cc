/*
 * Builds the shell text that reports on deployed apps and their host; nothing is run here.
 * Commands are put together from words and joined by helpers such as sequence (`;`), chain (`&&`),
 * any (`||`) and pipe, while longer fixed texts enter as scripts. Values from callers become
 * quoted words or numbers, and the bulk script gets its unit names as positional parameters rather
 * than as pasted text. Marker lines such as ===SVC0=== separate the answers, so one round trip can
 * carry many of them.
 */
#include "services/remote/commands/service_checks.h"

namespace zom::remote::commands {

namespace {

// http://127.0.0.1:<port><path>
Word local_url(int port, const char* path) {
  return Word::joined({"http://127.0.0.1:", Word::number(port), Word::bare(path)});
}

// A pipe that ends in this exits with the status of `head`, not with that of the command before
// it; local_health saves the status first for that reason.
Command head(int lines) { return Command{"head", "-n", Word::number(lines)}; }

// The units are the script's positional parameters ("$@", set by `set --` before it): every unit's
// journal is read at once in the background while one `systemctl show` gives the state, the
// enablement and the properties of all of them (one block each, told apart by Id); the listeners are
// read once. The sections keep the shape of the separate calls they stand for.
constexpr const char* kStatusBulkScript = R"SH(T=$(mktemp -d)
L=$(ss -ltnp 2>/dev/null)
i=0
for u in "$@"; do journalctl -u "$u" -n 5 --no-pager -o short-iso > "$T/$i" 2>/dev/null & i=$((i+1)); done
S=$(systemctl show "$@" -p Id,ActiveState,UnitFileState,ActiveEnterTimestamp,MainPID,MemoryCurrent,Environment 2>/dev/null)
wait
v() { printf '%s\n' "$P" | sed -n "s/^$1=//p"; }
i=0
for u in "$@"; do
  P=$(printf '%s\n' "$S" | I="Id=$u.service" awk 'BEGIN { RS = "" } index("\n" $0 "\n", "\n" ENVIRON["I"] "\n")')
  echo "===SVC$i==="; v ActiveState
  echo "===ENABLED$i==="; v UnitFileState
  echo "===SHOW$i==="; printf '%s\n' "$P" | grep -E '^(ActiveEnterTimestamp|MainPID|MemoryCurrent)='
  echo "===ENV$i==="; v Environment
  echo "===PORTS$i==="; M=$(v MainPID)
  if [ -n "$M" ] && [ "$M" != 0 ]; then printf '%s\n' "$L" | grep -E "pid=$M[,)]"; fi
  echo "===UNIT$i==="; cat -- "/etc/systemd/system/$u.service" 2>/dev/null
  echo "===LOGS$i==="; cat -- "$T/$i" 2>/dev/null
  i=$((i+1))
done
rm -rf -- "$T"
echo ===DONE===)SH";

}  // namespace

// The journals are read in parallel into files numbered by position, and the script waits for them
// before it prints. awk reads the `systemctl show` output a paragraph at a time and compares the
// whole Id line, so zom-a does not pick up the block of zom-ab. The listener pattern ends in a
// comma or a bracket, so pid 75 does not match 750.
Command service_status_bulk(const std::vector<std::string>& units) {
  // The `--` keeps a name that starts with a dash from being read as an option of `set`. For an
  // empty list it clears the parameters, the loops do not run and only ===DONE=== is printed.
  Command units_as_parameters{"set", "--"};
  for (const auto& u : units) units_as_parameters.add(Word(u));
  return sequence({units_as_parameters, Command::script(kStatusBulkScript)});
}

// The text grows by one marker and one probe a turn; sequence adds no separator for the empty
// command it starts with. The probes run one after another, so five dead ports can take up to 15
// seconds.
Command health_probe(const std::vector<std::pair<size_t, int>>& probes) {
  Command probes_so_far;
  for (const auto& [index, port] : probes) {
    // `-f` turns an HTTP status of 400 or more into a failure, and dropping the body leaves OK or
    // FAIL as the only answer after a marker.
    Command curl{"curl", "-sf", "--max-time", "3", "-o", "/dev/null", local_url(port, "/health")};
    probes_so_far = sequence({probes_so_far, Command{"echo", Word::joined({"===H", Word::number(index), "==="})},
                              any({chain({curl, Command{"echo", "OK"}}), Command{"echo", "FAIL"}})});
  }
  return sequence({probes_so_far, Command{"echo", "===HDONE==="}});
}

// Each value has its own substitution, so a tool that fails leaves an empty value and the later
// lines still come. Reading os-release inside one keeps its variables out of the surrounding
// shell.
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
  // The parts are joined by `;` because is-active exits non-zero for a stopped unit, which is just
  // when the rest is wanted.
  return sequence({Command{"systemctl", "is-active", Word(unit)}, Command{"systemctl", "is-enabled", Word(unit)},
                   Command{"systemctl", "show", Word(unit), "-p",
                           "ActiveState,SubState,MainPID,ExecMainStatus,Restart,RestartUSec,MemoryCurrent,"
                           "FragmentPath,ActiveEnterTimestamp"},
                   pipe({Command{"systemctl", "status", Word(unit), "--no-pager", "-l", "2>&1"}, head(80)})});
}

Command unit_journal(const std::string& unit, int lines) {
  // Error output is merged in, so the reason for a failed read stands where the journal would be.
  return Command{"journalctl", "-u", Word(unit), "-n", Word::number(lines), "--no-pager", "-o", "short-iso", "2>&1"};
}

// `systemctl cat` also shows drop-in files, unlike the bulk script, which prints the one file in
// /etc/systemd/system.
Command unit_text(const std::string& unit) { return Command{"systemctl", "cat", Word(unit), "2>&1"}; }

// `rc=$?` has to come right after the assignment, as the next command overwrites it. A refused
// connection exits 7 and an answer of 400 or more exits 22. The final `exit` ends the shell, so
// nothing can follow this command in the same script.
Command local_health(int port) {
  return sequence(
      {assign("out",
              Word::substitution(Command{"curl", "-sSf", "--max-time", "6", local_url(port, "/health"), "2>&1"})),
       Command{"rc=$?"}, pipe({Command{"printf", "'%s\\n'", "\"$out\""}, head(80)}), Command{"exit", "$rc"}});
}

Command port_listener(int port) {
  // The port, a number, sits inside the pattern's quotes.
  return pipe({group(any({Command{"ss", "-ltnp", "2>/dev/null"}, Command{"netstat", "-ltnp", "2>/dev/null"}})),
               Command{"grep", "-E", Word::joined({"':", Word::number(port), "([^0-9A-Za-z_]|$)'"})}});
}

Command reverse_proxy(const std::string& domain) {
  return sequence({
      Command{"echo", "\"caddy=$(systemctl is-active caddy 2>/dev/null)\""},
      Command{"echo", "\"nginx=$(systemctl is-active nginx 2>/dev/null)\""},
      Command{"echo", "'--- caddy validate ---'"},
      pipe({Command{"caddy", "validate", "--config", "/etc/caddy/Caddyfile", "2>&1"}, head(80)}),
      Command{"echo", "'--- nginx -t ---'"},
      pipe({Command{"nginx", "-t", "2>&1"}, head(80)}),
      Command{"echo", "'--- site files naming the domain ---'"},
      pipe({Command{"grep", "-RnF", "--", Word(domain), "/etc/caddy", "/etc/nginx/sites-enabled",
                    "/etc/nginx/sites-available", "2>/dev/null"},
            head(80)}),
  });
}

Command app_paths(const std::vector<std::string>& paths) {
  std::vector<Word> words;
  for (const auto& p : paths) words.push_back(Word::path(p));
  // The escaped brackets hold the name tests together. Without them `-o` would split the
  // expression, and `-printf` would apply to the last name only. "$p" is expanded by the loop
  // below, inside double quotes so that blanks survive.
  Command databases{"find",       "\"$p\"", "-maxdepth",   "2",   "-type",   "f",
                    "\\(",        "-name",  "'*.db'",      "-o",  "-name",   "'*.sqlite'",
                    "-o",         "-name",  "'*.sqlite3'", "-o",  "-name",   "'*.db-wal'",
                    "-o",         "-name",  "'*.db-shm'",  "\\)", "-printf", "'%p %s bytes\\n'",
                    "2>/dev/null"};
  return for_in(
      "p", words,
      sequence(
          {Command{"echo", "\"=== $p ===\""},
           if_then(bracket({"-e", "\"$p\""}),
                   sequence({Command{"ls", "-ld", "--", "\"$p\""},
                             pipe({Command{"df", "-P", "--", "\"$p\"", "2>/dev/null"}, Command{"tail", "-n", "1"}})}),
                   Command{"echo", "missing"}),
           pipe({databases, head(40)})}));
}

}  // namespace zom::remote::commands
