#include "services/deploy/migrations.h"

#include <algorithm>
#include <regex>
#include <set>

#include "base/strings.h"

namespace zom::deploy {

std::string sqlite_checkpoint_command(const std::vector<std::string>& patterns) {
  return "for db in " + str::join(patterns, " ") +
         "; do   [ -f \"$db\" ] || continue;   sqlite3 \"$db\" \"PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null 2>&1 "
         "|| true; done";
}

std::vector<std::string> expected_business_vars(const deploy_kit::DeployOptions& options) {
  static const std::set<std::string> kNames = {"DB_URI",       "MYSQL_URI",    "MYSQL_URL",
                                               "DATABASE_URL", "POSTGRES_URI", "POSTGRES_URL"};
  std::set<std::string> out;
  if (options.env_vars) {
    for (const auto& [key, value] : *options.env_vars) {
      std::string k = str::trim(key);
      if (str::ends_with(k, "_DB_URI") || kNames.count(k)) out.insert(k);
    }
  }
  return {out.begin(), out.end()};
}

bool reports_noop_mode(const std::string& output) {
  static const std::regex kNoop(R"(No\s+[A-Z0-9_]*DB_URI\s+set|SQLite mode,\s*no schema migrations needed)",
                                std::regex::icase);
  return std::regex_search(output, kNoop);
}

std::string migration_script(const deploy_kit::RemoteLayout& l, const std::string& backup_stem,
                             const std::string& business_stem) {
  std::string env_file = l.etc + "/zom.env";
  std::string s = "set -euo pipefail\n";
  s += claim_function();
  s += "cd " + q(l.zom_dir) + "\n";
  s += "env_file=" + q(env_file) + "\n";
  s += "if [ -f \"$env_file\" ]; then set -a; . \"$env_file\"; set +a; "
       "echo \"Migration environment loaded from $env_file\"; "
       "else echo \"WARNING: migration env file not found: $env_file\"; fi\n";
  s += "db=" + q(l.db_path) + "\n";
  s += "echo \"ZOM auth DB (SQLite): $db\"\n";
  s += "if [ -f \"$db\" ]; then bk=$(claim " + q(backup_stem) +
       " '') && cp --preserve=timestamps \"$db\" \"$bk\" && chown root:root \"$bk\" && chmod 600 \"$bk\" && "
       "echo \"SQLite backup created: $bk\"; "
       "else echo \"SQLite backup skipped: DB does not exist yet\"; fi\n";
  // The business database: the first of the usual names, else any exported *_DB_URI.
  s += "var=''; uri=''\n";
  s += "for v in DATABASE_URL DB_URI POSTGRES_URL POSTGRES_URI MYSQL_URL MYSQL_URI "
       "$(compgen -e | grep '_DB_URI$' | sort || true); do "
       "if [ -n \"${!v:-}\" ]; then var=$v; uri=${!v}; break; fi; done\n";
  s += "case \"$uri\" in\n";
  s += "  postgresql*|postgres:*)\n";
  s += "    echo \"App business DB: Postgres via $var\"\n";
  s += "    if command -v pg_dump >/dev/null 2>&1; then\n";
  s += "      tcp=${uri/@localhost:/@127.0.0.1:}; tcp=${tcp/@localhost/@127.0.0.1}\n";
  s += "      [ \"$tcp\" = \"$uri\" ] || echo \"Postgres backup using TCP (127.0.0.1) to avoid peer-auth as root\"\n";
  // The password travels in PGPASSWORD (decoded), the address without it on the command line.
  s += "      pw=$(printf '%s' \"$tcp\" | sed -n 's#^[^:/]*://[^:@/]*:\\([^@/]*\\)@.*#\\1#p')\n";
  s += "      plain=$(printf '%s' \"$tcp\" | sed 's#^\\([^:/]*\\)+[^:/]*://#\\1://#; "
       "s#^\\([^:/]*://[^:@/]*\\):[^@/]*@#\\1@#')\n";
  s += "      dump=$(claim " + q(business_stem) + " .sql) || dump=''\n";
  s += "      if [ -n \"$dump\" ] && PGPASSWORD=\"$(printf '%b' \"${pw//%/\\\\x}\")\" pg_dump --no-password "
       "--dbname=\"$plain\" -f \"$dump\" >/dev/null 2>&1; then echo \"Postgres backup created: $dump\"; "
       "else echo \"WARNING: Postgres backup failed\"; fi\n";
  s += "    else echo \"WARNING: pg_dump not found; Postgres backup skipped\"; fi ;;\n";
  s += "  mysql*)\n";
  s += "    echo \"App business DB: MySQL via $var\"\n";
  s += "    echo \"WARNING: MySQL business DB backup is not yet automated for URI env vars\" ;;\n";
  s += "  *) echo \"App business DB: no URI env var detected\" ;;\n";
  s += "esac\n";
  s += "py=.venv/bin/python3\n";
  s += "if [ ! -x \"$py\" ]; then echo \"ERROR: .venv/bin/python3 not found or not executable\"; exit 1; fi\n";
  s += "shopt -s nullglob; scripts=(migrate_*.py); shopt -u nullglob\n";
  s +=
      "if [ ${#scripts[@]} -eq 0 ]; then echo \"No migrate_*.py scripts found; skipping app migrations\"; exit 0; fi\n";
  s += "for f in \"${scripts[@]}\"; do\n";
  s += "  echo \"Running app migration script: $f\"\n";
  s += "  if ! \"$py\" \"$f\" \"$db\"; then\n";
  s += "    echo \"Retrying $f without SQLite path argument\"\n";
  s += "    \"$py\" \"$f\"\n";
  s += "  fi\n";
  s += "done\n";
  s += "echo \"App migration scripts complete\"\n";
  return s;
}

std::optional<std::string> run_post_env_migrations(EngineRun& run) {
  const auto& l = run.layout;
  std::string m = local_stamp();
  std::string backup_stem = "/var/backups/" + l.slug + "_" + l.db_filename + ".pre_migrate_" + m;
  std::string business_stem = "/var/backups/" + l.slug + "_business_db.pre_migrate_" + m;
  std::vector<std::string> expected = expected_business_vars(run.options);
  run.migrations_ran = true;

  run.log.step("Running database migrations after env install (ZOM auth DB: " + l.db_path + ")...");
  std::string command = "bash -lc " + q(migration_script(l, backup_stem, business_stem));
  remote::CommandResult r = run.ssh.run(command, {.sudo = true});
  // Whatever happened, the data folder goes back to the service user (the scripts ran as root).
  run.ssh.run("chown -R " + q(l.user + ":" + l.user) + " " + q(l.data), {.sudo = true});

  std::string output;
  for (const std::string* part : {&r.out, &r.err}) {
    if (part->empty()) continue;
    if (!output.empty()) output += "\n";
    output += *part;
  }
  output = str::trim(output);
  for (const auto& line : str::split(output, '\n')) {
    std::string t = str::trim(line);
    if (t.empty()) continue;
    static const std::string kBackup = "SQLite backup created: ";
    if (str::starts_with(t, kBackup)) run.sqlite_backup = t.substr(kBackup.size());
    run.log.step("migrate> " + t);
  }
  if (r.exit_code != 0) {
    std::string error =
        output.empty() ? "Migration failed (exit " + std::to_string(r.exit_code) + ")." : run.log.redact(output);
    run.log.step("Migration failed: " + error);
    run.log.step("Pre-migration SQLite backup is available at: " + run.sqlite_backup.value_or(backup_stem));
    return error;
  }
  if (!expected.empty() && reports_noop_mode(output)) {
    std::string error =
        "Migration script reported SQLite/no-op mode even though business DB env vars are configured: " +
        str::join(expected, ", ");
    run.log.step("Migration failed: " + error);
    return error;
  }
  run.log.step("Migrations completed.");
  return std::nullopt;
}

std::string open_files_command(const std::string& service) {
  return "_pid=$(systemctl show -p MainPID --value " + q(service) +
         "); if [ \"${_pid:-0}\" -gt 0 ]; then for _fd in /proc/$_pid/fd/*; do readlink -f \"$_fd\" 2>/dev/null; "
         "done; fi";
}

std::vector<std::string> open_sqlite_files(const std::string& output) {
  std::set<std::string> files;
  for (const auto& line : str::split(output, '\n')) {
    std::string t = str::trim(line);
    if (t.empty()) continue;
    if (t.find(".db") != std::string::npos || t.find(".sqlite") != std::string::npos) files.insert(t);
  }
  return {files.begin(), files.end()};
}

void check_open_sqlite_files(EngineRun& run, const std::optional<std::string>& expected) {
  remote::CommandResult r = run.ssh.run(open_files_command(run.layout.service), {.sudo = true});
  std::vector<std::string> files = open_sqlite_files(r.out);
  if (files.empty()) {
    run.log.step("WARNING: could not identify SQLite file handles for the running service.");
    return;
  }
  run.log.step("SQLite open handles:");
  for (const auto& f : files) run.log.step("  sqlite> " + f);
  if (!expected) return;
  bool found = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
    return f == *expected || str::starts_with(f, *expected + "-");
  });
  if (!found) {
    run.log.step("WARNING: running process does not show the expected persistent SQLite path: " + *expected);
  }
}

std::string restore_database_command(const std::string& backup, const deploy_kit::RemoteLayout& l) {
  return "if [ -f " + q(backup) + " ]; then cp -p " + q(backup) + " " + q(l.db_path) + "; chown " +
         q(l.user + ":" + l.user) + " " + q(l.db_path) + "; chmod 640 " + q(l.db_path) + "; fi";
}

}  // namespace zom::deploy
