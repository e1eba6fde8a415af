/*
 * Builds the shell commands used to inspect a server and to set up its web front end, without
 * running anything. Fixed scripts go through Command::script, while the rest are put together from
 * words and joined by helpers such as any, chain, pipe and sequence. Plain literals like
 * redirections and globs must reach the shell as syntax, so variable values are wrapped in Word
 * instead.
 */
#include "services/remote/commands/server_ops.h"

namespace zom::remote::commands {

// Tries ss with process details first, then without them. The final true hides a missing ss, so
// empty output does not prove that nothing listens.
Command tcp_listeners() { return Command::script("ss -ltnpH 2>/dev/null || ss -ltnH 2>/dev/null || true"); }

// A pattern without matches stays as literal text, which the -f test skips. The echo after each
// file keeps the next marker on its own line even if the file lacks a final line break.
Command unit_files_with_markers() {
  return Command::script(
      "cd /etc/systemd/system 2>/dev/null && for f in zom-*.service node-*.service; do "
      "[ -f \"$f\" ] || continue; echo \"===FILE:$f===\"; cat -- \"$f\" 2>/dev/null; echo; done; true");
}

Command process_details(long long pid) {
  const Word p = Word::number(pid);
  // The kernel separates arguments in cmdline with NUL bytes, so tr turns them into spaces. If the
  // process has ended, the markers still appear with empty sections between them.
  return sequence({Command{"ps", "-o", "comm=", "-p", p, "2>/dev/null"}, Command{"echo", "---CMD---"},
                   Command{"tr", "'\\000'", "' '", "<", Word::joined({"/proc/", p, "/cmdline"}), "2>/dev/null"},
                   Command{"echo"}, Command{"echo", "---CWD---"},
                   Command{"readlink", Word::joined({"/proc/", p, "/cwd"}), "2>/dev/null"}, Command{"true"}});
}

Command disk_report(const std::string& path, long long max_entries) {
  const Word dir = Word::path(path);
  // The three globs cover plain names, hidden names and names such as ..x, while leaving out . and
  // .. themselves. The cd is chained to du so that a missing folder does not measure some other
  // one.
  return sequence({
      group(any({Command{"df", "-hT", "2>/dev/null"}, Command{"df", "-h", "2>/dev/null"}})),
      Command{"echo", Word::bare(kTotalMarker)},
      pipe({Command{"df", "-hPT", dir, "2>/dev/null"}, Command{"tail", "-n", "1"}}),
      Command{"echo", Word::bare(kDuMarker)},
      chain({Command{"cd", dir, "2>/dev/null"},
             pipe({Command{"du", "-sh", "--", "*", ".[!.]*", "..?*", "2>/dev/null"}, Command{"sort", "-rh"},
                   Command{"head", "-n", Word::number(max_entries)}})}),
      Command{"true"},
  });
}

Command list_framework_unit_paths() { return Command::script("ls -1 /etc/systemd/system/zom-*.service 2>/dev/null"); }

Command read_file(const std::string& path) { return Command{"cat", Word::path(path)}; }

Command read_nginx_site(const std::string& slug) {
  return any({Command{"cat", Word::path("/etc/nginx/sites-enabled/" + slug + ".conf"), "2>/dev/null"},
              Command{"cat", Word::path("/etc/nginx/sites-available/" + slug + ".conf"), "2>/dev/null"}});
}

Command os_family() {
  // The script is a single quoted word so that the inner bash expands the variables after reading
  // os-release. Ubuntu, for example, gives "debian ubuntu".
  return Command{"bash", "-lc", Word(std::string(". /etc/os-release 2>/dev/null; echo \"$ID_LIKE $ID\""))};
}

Command make_folder(const std::string& path) { return Command{"mkdir", "-p", Word::path(path)}; }

Command placeholder_page(const std::string& web_root) {
  std::string index = web_root + "/index.html";
  // Testing for the page first keeps an existing index.html from being overwritten.
  return any({Command{"test", "-f", Word::path(index)},
              write_to(Command{"printf", Word(std::string("%s\\n")), "Deployed"}, index)});
}

Command caddy_is_active() { return Command{"systemctl", "is-active", "caddy"}; }

Command package_index_update() { return Command{"apt-get", "update"}; }

Command install_base_packages(bool apt) {
  Command c = apt ? Command{"apt-get"} : Command{"yum"};
  c.add({"install", "-y", "python3", "python3-venv", "python3-pip", "curl", "tar", "unzip"});
  return c;
}

Command install_certbot(bool apt) {
  Command c = apt ? Command{"apt-get"} : Command{"yum"};
  c.add({"install", "-y", "certbot"});
  return c;
}

Command install_nginx() {
  return any({Command{"apt-get", "install", "-y", "nginx"}, Command{"yum", "install", "-y", "nginx"}});
}

Command enable_nginx() { return Command{"systemctl", "enable", "--now", "nginx"}; }

// The configuration is tested first, so a broken one is not loaded into the running server.
Command test_and_reload_nginx() { return chain({Command{"nginx", "-t"}, Command{"systemctl", "reload", "nginx"}}); }

Command certbot_nginx(const std::string& domain, const std::string& email) {
  return Command{"certbot", "--nginx", "-d", Word(domain), "-m", Word(email), "--agree-tos", "--non-interactive"};
}

// With certonly, certbot obtains the certificate through files in the web root and leaves the web
// server's configuration alone, unlike the --nginx form.
Command certbot_webroot(const std::string& web_root, const std::string& domain, const std::string& email) {
  return Command{"certbot",    "certonly", "--webroot", "-w",          Word::path(web_root), "-d",
                 Word(domain), "-m",       Word(email), "--agree-tos", "--non-interactive"};
}

}  // namespace zom::remote::commands
