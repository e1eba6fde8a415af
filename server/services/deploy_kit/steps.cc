/*
 * Prepares a server for a deploy by building shell commands, running them over SSH and judging
 * their answers. The functions ending in _command only build a command; the ones that take a
 * session run it and report through StepLog. Where such a function returns an optional text, a
 * text means the deploy must stop and an empty result means it may go on. Order matters in two
 * places: the target probe belongs before the ownership change, which would overwrite the owner it
 * compares, and an uploaded archive must be handed to root before it is checked.
 */
#include "services/deploy_kit/steps.h"

#include <cctype>
#include <stdexcept>

#include "base/lines.h"
#include "base/log.h"
#include "base/strings.h"

namespace zom::deploy_kit {

using remote::any;
using remote::assign;
using remote::bracket;
using remote::chain;
using remote::Command;
using remote::if_then;
using remote::sequence;
using remote::Word;

// ---- Disk ---------------------------------------------------------------------------------------

Command disk_use_command() { return Command::script("df -P / | tail -1 | awk '{print $5}'"); }

// Reads the number before the first percent sign, so " 87%\n" gives 87. Text without the sign,
// without digits or with anything but digits before it gives no value. The limit of three digits
// keeps std::stoi within range.
std::optional<int> parse_disk_use(const std::string& output) {
  std::string t = str::trim(output);
  auto pct = t.find('%');
  if (pct == std::string::npos) return std::nullopt;
  std::string digits = str::trim(t.substr(0, pct));
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return std::stoi(digits);
}

// Only a usage of 95% or more stops the deploy: 94 logs a warning and goes on, 95 returns the
// refusal. A check that gives no number never blocks.
std::optional<std::string> check_disk(remote::Session& ssh, StepLog& log, const DiskCheckTexts& texts) {
  log.step("Checking remote disk space...");
  remote::CommandResult r = ssh.run(disk_use_command());
  std::optional<int> use = r.exit_code == 0 ? parse_disk_use(r.out) : std::nullopt;
  if (!use) {
    // The command is a pipeline, so a failing df can still end with exit 0 and no output; an empty
    // answer is therefore treated like a failed command. With report_failed_command off both pass
    // silently, but a non-empty answer that cannot be parsed is still logged.
    if (!texts.report_failed_command && (r.exit_code != 0 || str::trim(r.out).empty())) return std::nullopt;
    std::string why = r.exit_code == 0 ? "unreadable answer '" + str::trim(r.out) + "'"
                                       : command_error_text(r, "exit " + std::to_string(r.exit_code));
    log.step("Disk check failed (" + log.redact(why) + "); continuing.");
    return std::nullopt;
  }
  std::string n = std::to_string(*use);
  if (*use >= 95) {
    log.step("CRITICAL: Disk usage at " + n + "%" + texts.critical_tail);
    return "Remote disk usage is at " + n + "%. Free space before deploying.";
  }
  if (*use >= 85) {
    log.step("WARNING: Disk usage at " + n + "%. Proceeding with caution.");
  } else {
    log.step("Disk usage at " + n + "% — OK.");
  }
  return std::nullopt;
}

// ---- Read-only probe ----------------------------------------------------------------------------

Command probe_command(const RemoteLayout& layout) {
  std::string unit = layout.service + ".service";
  // echo "<key>=<owner of path>" when the path exists
  auto owner_line = [](const Word& key, const std::string& path) {
    // A path that does not exist prints no line, and its owner then stays unset in TargetProbe. If
    // stat fails on an existing path, the line has an empty owner, which probe_refusal() counts as
    // a mismatch.
    return if_then(
        bracket({"-e", Word::path(path)}),
        Command{"echo", Word::in_double_quotes(
                            {key, "=", Word::substitution(Command{"stat", "-c", "%U", "--", Word::path(path)})})});
  };
  // The loop stops at the first unit file found, since both paths can name the same file where
  // /lib is a link to /usr/lib. The closing exit 0 keeps a missing path from looking like a failed
  // probe, because probe_target() refuses on a non-zero exit.
  return sequence({
      remote::for_in(
          "f", {Word::path("/lib/systemd/system/" + unit), Word::path("/usr/lib/systemd/system/" + unit)},
          if_then(bracket({"-e", "\"$f\""}), sequence({Command{"echo", "\"packaged_unit=$f\""}, Command{"break"}}))),
      owner_line("persist_owner", layout.persist),
      owner_line("logs_owner", layout.logs),
      Command{"exit", "0"},
  });
}

// Splits each line at its first equals sign, so a value may contain more of them. Lines without
// one and unknown keys are skipped; a repeated key keeps its last value.
TargetProbe parse_probe(const std::string& output) {
  TargetProbe p;
  for (const auto& line : str::trimmed_lines(output)) {
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq);
    std::string value = line.substr(eq + 1);
    if (key == "packaged_unit") p.packaged_unit = value;
    if (key == "persist_owner") p.persist_owner = value;
    if (key == "logs_owner") p.logs_owner = value;
  }
  return p;
}

// An unset field never refuses, which lets a first deploy onto a server without these folders
// pass. The packaged unit is tested first, so its message wins when several reasons apply.
std::optional<std::string> probe_refusal(const TargetProbe& probe, const RemoteLayout& layout) {
  if (probe.packaged_unit) {
    return "service_name " + layout.service + " belongs to the packaged unit " + *probe.packaged_unit +
           "; choose another service name.";
  }
  if (probe.persist_owner && *probe.persist_owner != layout.user) {
    return "remote_app_root: " + layout.persist + " is owned by " + *probe.persist_owner +
           ", not by the service user " + layout.user + "; refusing to take it over.";
  }
  if (probe.logs_owner && *probe.logs_owner != layout.user) {
    return "remote_app_root: " + layout.logs + " is owned by " + *probe.logs_owner + ", not by the service user " +
           layout.user + "; refusing to take it over.";
  }
  return std::nullopt;
}

std::optional<std::string> probe_target(remote::Session& ssh, StepLog& log, const RemoteLayout& layout) {
  remote::CommandResult r = ssh.run(probe_command(layout));
  std::optional<std::string> refusal;
  // A probe that could not run counts as a refusal, because nothing is then known about the
  // target.
  if (r.exit_code != 0) {
    refusal = "Target check failed: " + command_error_text(r, "exit " + std::to_string(r.exit_code));
  } else {
    refusal = probe_refusal(parse_probe(r.out), layout);
  }
  if (!refusal) return std::nullopt;
  // The same masked text goes to the log and to the caller.
  std::string text = log.redact(*refusal);
  log.step("Refusing to deploy: " + text);
  return text;
}

// ---- Service user and folders -------------------------------------------------------------------

Command ensure_user_command(const std::string& user, const std::string& home) {
  // useradd runs only when id does not find the user, so a repeated deploy leaves an existing
  // account as it is.
  return any({Command{"id", "-u", user, ">/dev/null", "2>&1"},
              Command{"useradd", "--system", "--home", Word::path(home), "--shell", "/usr/sbin/nologin", user}});
}

Command make_folders_command(const RemoteLayout& l) {
  // With -p, folders that already exist are no error, so the command can be repeated on each
  // deploy.
  return Command{"mkdir",           "-p",           Word::path(l.root), Word::path(l.root + "/server"),
                 Word::path(l.web), "/var/backups", Word::path(l.data), Word::path(l.storage)};
}

Command own_persist_command(const RemoteLayout& l) {
  return Command{"chown", "-R", l.user + ":" + l.user, Word::path(l.persist)};
}

Command own_data_command(const RemoteLayout& l) {
  return Command{"chown", "-R", l.user + ":" + l.user, Word::path(l.data)};
}

// The steps build on each other: chown needs the user name to be known and the folder to exist.
// The first failure returns its masked error and skips the rest.
std::optional<std::string> ensure_service_user_and_folders(remote::Session& ssh, StepLog& log, const RemoteLayout& l) {
  log.step("Ensuring dedicated service user exists...");
  if (auto err = run_required(ssh, log, "Service user setup", ensure_user_command(l.user, l.root).render())) return err;
  log.step("Ensuring remote directories exist...");
  // Run directly rather than through run_required(), as the logged prefix and the fallback text
  // are worded differently here.
  remote::CommandResult r = ssh.run(make_folders_command(l), {.sudo = true});
  if (r.exit_code != 0) {
    std::string err =
        log.redact(command_error_text(r, "Failed to create directories (exit " + std::to_string(r.exit_code) + ")."));
    log.step("Directory creation failed: " + err);
    return err;
  }
  return run_required(ssh, log, "Persistent directory ownership", own_persist_command(l).render());
}

// ---- Web server ---------------------------------------------------------------------------------

WebServer choose_web_server(remote::Session& ssh, StepLog& log, const std::optional<std::string>& configured) {
  // Case and outer spaces do not matter, so " Caddy " selects caddy. An unset, empty or unknown
  // name falls through to detection.
  std::string name = str::lower(str::trim(configured.value_or("")));
  if (name == "caddy" || name == "nginx") {
    log.step("Web server type set by connection config: " + name + ".");
    return name == "caddy" ? WebServer::kCaddy : WebServer::kNginx;
  }
  // is-active exits with 0 only for a running unit. Only caddy is asked about; any other exit code
  // selects nginx as the default.
  remote::CommandResult r = ssh.run(Command{"systemctl", "is-active", "caddy"}, {.sudo = true});
  if (r.exit_code == 0) {
    log.step("Auto-detected web server: caddy.");
    return WebServer::kCaddy;
  }
  log.step("Auto-detected web server: nginx.");
  return WebServer::kNginx;
}

// ---- The job's remote folder --------------------------------------------------------------------

Command make_job_folder_command() { return Command{"mktemp", "-d", "/tmp/tessaryn-job.XXXXXXXXXX"}; }

Command remove_job_folder_command(const std::string& folder) { return Command{"rm", "-rf", "--", Word::path(folder)}; }

RemoteJobFolder::RemoteJobFolder(remote::Session& ssh) : RemoteJobFolder(ssh, std::nullopt) {}

// Either the folder exists and path_ names it, or the constructor throws and there is nothing for
// the destructor to remove.
RemoteJobFolder::RemoteJobFolder(remote::Session& ssh, std::optional<std::string> sudo_password)
    : ssh_(ssh), sudo_password_(std::move(sudo_password)) {
  remote::CommandResult r = ssh_.run(make_job_folder_command());
  std::string path = str::trim(r.out);
  // This answer later becomes the argument of rm -rf, so it must be a single line with the
  // expected prefix. Extra lines, such as a login message printed before the path, make the
  // constructor throw instead of being taken as part of the path.
  if (r.exit_code != 0 || !str::starts_with(path, "/tmp/tessaryn-job.") || path.find('\n') != std::string::npos) {
    throw std::runtime_error("Could not create the job's temporary folder on the server: " +
                             command_error_text(r, "exit " + std::to_string(r.exit_code)));
  }
  path_ = path;
}

// remove() catches standard exceptions and logs them, since an exception leaving a destructor
// would end the program.
RemoteJobFolder::~RemoteJobFolder() { remove(); }

void RemoteJobFolder::remove() {
  if (removed_ || path_.empty()) return;
  // Set before the attempt, so an explicit remove() followed by the destructor runs the command
  // once, even when the first attempt failed.
  removed_ = true;
  try {
    // The login user's own files go without sudo (a user without sudo rights, or root, leaves nothing
    // behind); files a root step wrote there need sudo, with the password it asks for.
    remote::CommandResult r = ssh_.run(remove_job_folder_command(path_));
    // For root a second try through sudo would gain nothing, so it is left out.
    if (r.exit_code != 0 && !str::iequals(ssh_.credentials().username, "root"))
      r = ssh_.run(remove_job_folder_command(path_), {.sudo = true, .sudo_password = sudo_password_});
    if (r.exit_code != 0) {
      log::get("zom.deploy")->warn("Could not remove the job folder {} on the server (exit {})", path_, r.exit_code);
    }
  } catch (const std::exception& e) {
    log::get("zom.deploy")->warn("Could not remove the job folder {} on the server: {}", path_, e.what());
  }
}

// ---- Archives extracted as root -----------------------------------------------------------------

Command take_upload_command(const std::string& file) {
  // Has to run before the archive check, which refuses a file not owned by uid 0. Ownership
  // changes first because the previous owner could otherwise still set the mode back.
  return remote::chain(
      {Command{"chown", "0:0", "--", Word::path(file)}, Command{"chmod", "0600", "--", Word::path(file)}});
}

namespace {

// Reads the members from two listings (type, name; one line each) and checks each one; prints every
// folder a member lands in, once.
constexpr char kMemberCheck[] =
    "'"
    "BEGIN { n = split(ENVIRON[\"ROOTS\"], R, \"\\n\"); d = ENVIRON[\"DEST\"]; if (d == \"/\") d = \"\" } "
    "NR % 2 == 1 { t = $0; next } "
    "{ name = $0; if (name == \"\") next; "
    "if (index(name, \"\\\\\")) { print \"member with unusual characters: \" name; exit 1 } "
    "if (t != \"-\" && t != \"d\" && t != \"l\") { print \"member \" name \" is a hard link, device or pipe\"; exit "
    "1 "
    "} "
    "sub(/^\\/+/, \"\", name); while (substr(name, 1, 2) == \"./\") name = substr(name, 3); "
    "sub(/\\/+$/, \"\", name); "
    "if (name == \"\" || name == \".\") { if (d == \"\" || t != \"d\") { print \"member \" $0 \" would "
    "change the destination itself\"; exit 1 } next } "
    "k = split(name, C, \"/\"); "
    "for (i = 1; i <= k; i++) if (C[i] == \"..\" || C[i] == \".\" || C[i] == \"\") { print \"member \" $0 \" has "
    "an empty, . or .. component\"; exit 1 } "
    "p = d \"/\" name; ok = 0; "
    "for (j = 1; j <= n; j++) { r = R[j]; if (r == \"/\" || p == r || substr(p, 1, length(r) + 1) == r \"/\") ok = 1 "
    "} "
    "if (!ok) { print \"member \" $0 \" lands outside the expected folders\"; exit 1 } "
    "for (l in L) if (substr(p, 1, length(l) + 1) == l \"/\") { print \"member \" $0 \" lies below the link \" l; "
    "exit 1 } "
    "if (t == \"l\") L[p] = 1; "
    "q = p; sub(/\\/[^\\/]*$/, \"\", q); if (q == \"\") q = \"/\"; "
    "if (!(q in P)) { P[q] = 1; print q } }"
    "'";

// "$(printf '%s\n' "$<var>" | wc -l)"
Word line_count(const Word& variable) {
  // printf puts back the final line break that $(...) removes, so the last line is counted too. An
  // empty variable counts as 1; both listings of an empty archive therefore still match.
  return Word::output_of(remote::pipe({Command{"printf", "'%s\\n'", variable}, Command{"wc", "-l"}}));
}

// Calls the shell function that the script in archive_checks() defines at its start, so it works
// only after that definition. The function prints the reason and exits with 1.
Command fail(const Word& why) { return Command{"fail", why}; }

}  // namespace

// Builds a script that first checks the archive file itself, then pairs each member's type with
// its name for kMemberCheck. With dest /opt/app and allowed /opt/app/server, ./server/main becomes
// /opt/app/server/main and passes, while web/index.html is refused. Only plain files, folders and
// symbolic links pass, and none may lie below a link listed earlier. On success $parents holds the
// folders written to, here /opt/app/server; on failure it holds the reason, which fail() prints.
Command archive_checks(const std::string& archive, const std::string& dest, const std::vector<std::string>& allowed,
                       bool check_parents) {
  // kMemberCheck splits ROOTS at line breaks, hence one root per line. An empty list allows no
  // root, so every member except an entry for the destination itself is refused.
  std::string roots;
  for (const auto& a : allowed) {
    std::string r = normalize_remote_path(a);
    if (!roots.empty()) roots += "\n";
    roots += r;
  }
  // The destination and roots reach awk through the environment, where backslashes stay literal,
  // unlike with -v. The names are listed without a pipe so that tar's own exit status is seen; in
  // the types pipeline, cut's status would hide it. The <(...) parts need a shell with process
  // substitution, such as bash.
  std::string d = normalize_remote_path(dest);
  // Two listings of the same members, one line each (names escaped, so a line break in a name cannot
  // split a member): the first character of the long listing is the member's type.
  Command checks = sequence({
      assign("a", Word::path(archive)),
      Command{"fail() { echo \"Archive check failed: $1\"; exit 1; }"},
      any({chain({bracket({"-f", "\"$a\""}), bracket({"!", "-L", "\"$a\""})}), fail("\"$a is not a regular file\"")}),
      any({bracket({Word::output_of(Command{"stat", "-c", "%u", "--", "\"$a\""}), "=", "0"}),
           fail("\"$a is not owned by root\"")}),
      any({chain({assign("types",
                         Word::substitution(remote::pipe(
                             {Command{"tar", "--quoting-style=escape", "-tvzf", "\"$a\""}, Command{"cut", "-c1"}}))),
                  assign("names", Word::substitution(Command{"tar", "--quoting-style=escape", "-tzf", "\"$a\""}))}),
           fail("\"$a cannot be read ($(tar -tzf \"$a\" 2>&1 >/dev/null | tail -n 1))\"")}),
      any({bracket({line_count("\"$types\""), "=", line_count("\"$names\"")}), fail("\"$a lists unevenly\"")}),
      any({assign("parents",
                  Word::substitution(remote::pipe({
                      Command{"paste", "-d", "'\\n'", "<(printf '%s\\n' \"$types\")", "<(printf '%s\\n' \"$names\")"},
                      Command{Word::joined({"DEST=", Word(d)}), Word::joined({"ROOTS=", Word(roots)}), "awk",
                              kMemberCheck},
                  }))),
           fail("\"$parents\"")}),
  });
  // The member check sees only names, not links already on the server. Here readlink -m resolves
  // each parent folder, accepting parts that do not exist yet. If /opt/app/web is a link to
  // /srv/web, the two lists differ and the script stops with "/opt/app/web resolves to /srv/web".
  if (check_parents) {
    Command report = sequence({
        assign("bad",
               Word::substitution(remote::pipe({
                   Command{"paste", "-d", "'|'", "<(printf '%s\\n' \"$parents\")", "<(printf '%s\\n' \"$resolved\")"},
                   Command{"awk", "-F'|'", "'$1 != $2 { print $1 \" resolves to \" $2; exit }'"},
               }))),
        fail("\"$bad\""),
    });
    // An archive holding only the destination's own entry leaves $parents empty, and then there is
    // nothing to resolve.
    checks = sequence({
        checks,
        if_then(bracket({"-n", "\"$parents\""}),
                sequence({assign("resolved", Word::substitution(remote::pipe(
                                                 {Command{"printf", "'%s\\n'", "\"$parents\""},
                                                  Command{"xargs", "-d", "'\\n'", "readlink", "-m", "--"}}))),
                          if_then(bracket({"\"$resolved\"", "!=", "\"$parents\""}), report)})),
    });
  }
  // Each failed check has already left through exit 1, so reaching this point means success; true
  // gives the zero status that a following chained command depends on.
  return sequence({checks, Command{"true"}});
}

Command check_archive_command(const std::string& archive, const std::string& dest,
                              const std::vector<std::string>& allowed, bool check_parents) {
  // Kept one script: chained with other commands it goes on lines of its own, as it always has.
  return Command::script(archive_checks(archive, dest, allowed, check_parents).render());
}

Command checked_extract_command(const std::string& archive, const std::string& dest,
                                const std::vector<std::string>& allowed, bool keep_owners) {
  // tar runs only if the check before it succeeds. When root extracts, tar restores the owners
  // recorded in the archive by default; --no-same-owner gives the files to the extracting user
  // instead.
  Command extract{"tar", "-xzf", Word::path(archive), "-C", Word::path(dest)};
  if (!keep_owners) extract.add("--no-same-owner");
  return remote::chain({check_archive_command(archive, dest, allowed, true), extract});
}

// ---- Backups ------------------------------------------------------------------------------------

Command claim_file_command(const std::string& stem, const std::string& ext) {
  // Reserves an unused name by creating an empty file and prints it. Under set -C the redirection
  // fails if the file exists, so testing and creating are one step and two runs cannot claim the
  // same name; the subshell keeps that option local. For stem /b/app and ext .tgz it tries
  // /b/app.tgz, /b/app-1.tgz and so on to /b/app-999.tgz, then exits with 1 and prints no name.
  // The umask makes the file readable by its owner only and stays in force for later commands in
  // the same shell.
  return sequence({
      Command{"umask", "077"},
      assign("b", Word::path(stem + ext)),
      Command{"n=1"},
      remote::while_do(
          Command{"!", "( set -C; : > \"$b\" )", "2>/dev/null"},
          sequence({any({bracket({"\"$n\"", "-lt", "1000"}), Command{"exit", "1"}}),
                    assign("b", Word::joined({Word::path(stem), "-$n", Word(ext)})), Command{"n=$((n + 1))"}})),
      Command{"printf", "'%s\\n'", "\"$b\""},
  });
}

}  // namespace zom::deploy_kit
