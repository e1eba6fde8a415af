/*
 * Builds the shell commands and the script that tend a deployed app's databases, and runs the
 * migration part of a deploy over the run's SSH session. run_post_env_migrations is the centre: it
 * renders the script, runs it as root, gives the data folder back to the service user and only
 * then judges exit code and output. What it learns goes into the shared EngineRun, as the
 * migrations_ran flag and the SQLite backup path. The open-file check only logs, and the restore
 * command is just built here, for its caller to run.
 */
#include "services/deploy/migrations.h"

#include <algorithm>
#include <regex>
#include <set>

#include "base/strings.h"
#include "services/deploy_kit/site.h"

namespace zom::deploy {

using remote::Command;
using remote::Word;

// The folder stays quoted while the star does not, so a space in the path is taken literally and
// the remote shell still expands the file names.
remote::Word database_files(const std::string& folder) {
  return Word::joined({Word::path(folder + "/"), Word::pattern("*.db")});
}

Command sqlite_checkpoint_command(const std::vector<remote::Word>& patterns) {
  // The two blanks before `[` and `sqlite3` are part of the text deploys have always sent.
  return remote::for_in(
      "db", patterns,
      remote::sequence({remote::any({Command{"  [", "-f", "\"$db\"", "]"}, Command{"continue"}}),
                        remote::or_true(Command{"  sqlite3", "\"$db\"", "\"PRAGMA wal_checkpoint(TRUNCATE);\"",
                                                ">/dev/null", "2>&1"})}));
}

// Only names count, so a variable with an empty value is still expected. ORDERS_DB_URI matches by
// its ending and plain DB_URI by the list; the match is case-sensitive. The set sorts the names
// and merges keys that differ only in outer blanks.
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
  // The name part may be empty, so "No DB_URI set" matches as well as "No ORDERS_DB_URI set".
  static const std::regex kNoop(R"(No\s+[A-Z0-9_]*DB_URI\s+set|SQLite mode,\s*no schema migrations needed)",
                                std::regex::icase);
  return std::regex_search(output, kNoop);
}

std::string migration_script(const deploy_kit::RemoteLayout& l, const std::string& backup_stem,
                             const std::string& business_stem, const std::filesystem::path& templates) {
  // Values are quoted for the shell because they land in bash text; claim_function goes in as it
  // is.
  auto quoted = [](const std::string& value) { return Word::path(value).render(); };
  return deploy_kit::render_template(deploy_kit::load_template(kMigrationTemplate, templates),
                                     {
                                         {"claim_function", claim_function()},
                                         {"zom_dir", quoted(l.zom_dir)},
                                         {"env_file", quoted(l.etc + "/zom.env")},
                                         {"db_path", quoted(l.db_path)},
                                         {"backup_stem", quoted(backup_stem)},
                                         {"business_stem", quoted(business_stem)},
                                     });
}

Command migration_command(const std::string& script) { return Command{"bash", "-lc", script}; }

std::optional<std::string> run_post_env_migrations(EngineRun& run) {
  const auto& l = run.layout;
  // One stamp serves both names, so the two backups of a run can be matched.
  std::string m = local_stamp();
  std::string backup_stem = "/var/backups/" + l.slug + "_" + l.db_filename + ".pre_migrate_" + m;
  std::string business_stem = "/var/backups/" + l.slug + "_business_db.pre_migrate_" + m;
  std::vector<std::string> expected = expected_business_vars(run.options);
  // Set before the script starts, so a run that fails halfway still counts as having touched the
  // database.
  run.migrations_ran = true;

  run.log.step("Running database migrations after env install (ZOM auth DB: " + l.db_path + ")...");
  std::string script = migration_script(
      l, backup_stem, business_stem,
      run.params.templates.value_or(deploy_kit::templates_dir(run.params.env, run.params.folders.backend_root)));
  remote::CommandResult r = run.ssh.run(migration_command(script), {.sudo = true});
  // Whatever happened, the data folder goes back to the service user (the scripts ran as root).
  run.ssh.run(deploy_kit::own_data_command(l), {.sudo = true});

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
    // The script may have added a suffix to a taken name, so the path it prints replaces the
    // planned stem. If several such lines appear, the last one wins.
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
  // Exit code 0 is not enough: with ORDERS_DB_URI configured, an output of "No ORDERS_DB_URI set"
  // means that database was not migrated, and the deploy gets an error.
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

// systemd reports MainPID 0 for a service that is not running, and an empty answer is read as 0
// too; both skip the loop and give no output.
Command open_files_command(const std::string& service) {
  return remote::sequence({
      remote::assign("_pid", Word::substitution(Command{"systemctl", "show", "-p", "MainPID", "--value", service})),
      remote::if_then(
          remote::bracket({"\"${_pid:-0}\"", "-gt", "0"}),
          remote::for_in("_fd", {"/proc/$_pid/fd/*"}, Command{"readlink", "-f", "\"$_fd\"", "2>/dev/null"})),
  });
}

// The match may lie anywhere in the path, so side files such as app.db-wal are kept. A file open
// on several descriptors is listed once.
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
  // The hyphen matters: app.db-wal counts as app.db being open, while app.db2 does not.
  bool found = std::any_of(files.begin(), files.end(), [&](const std::string& f) {
    return f == *expected || str::starts_with(f, *expected + "-");
  });
  if (!found) {
    run.log.step("WARNING: running process does not show the expected persistent SQLite path: " + *expected);
  }
}

// Without a backup file the database is left alone. Owner and mode are set after the copy because
// cp -p, run as root, carries over those of the backup, which the service user could not open.
Command restore_database_command(const std::string& backup, const deploy_kit::RemoteLayout& l) {
  Word db = Word::path(l.db_path);
  return remote::if_then(remote::bracket({"-f", Word::path(backup)}),
                         remote::sequence({Command{"cp", "-p", Word::path(backup), db},
                                           Command{"chown", l.user + ":" + l.user, db}, Command{"chmod", "640", db}}));
}

}  // namespace zom::deploy
