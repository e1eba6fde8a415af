/*
 * Puts new backend and frontend code on a server while keeping the app's own files, and can put
 * the old state back. The upper part builds shell scripts as Command values without running them;
 * the lower part runs them over run.ssh and turns exit codes into logged error texts. install_code
 * drives the order: upload, stop the service, full backup, code snapshot, then swap_backend or
 * remote_build_backend and the web root. EngineRun carries the shared state, such as the stamp,
 * the upload paths and the full backup that restore_full_backup later reads. Functions answering
 * an optional string return none on success and the error text on failure.
 */
#include "services/deploy/code_install.h"

#include <ctime>

#include "base/strings.h"
#include "services/archive/folder_archive.h"
#include "services/deploy/health_poll.h"
#include "services/deploy/migrations.h"
#include "services/deploy/versions.h"
#include "services/deploy_kit/rollback_commands.h"
#include "services/remote/commands/files.h"
#include "services/remote/commands/units.h"

namespace zom::deploy {

namespace fs = std::filesystem;
using deploy_kit::RemoteLayout;
using remote::any;
using remote::assign;
using remote::bracket;
using remote::chain;
using remote::Command;
using remote::for_in;
using remote::group;
using remote::if_then;
using remote::or_true;
using remote::sequence;
using remote::subshell;
using remote::Word;

namespace {

// A path named relative to "/" (for tar -C /).
std::string rel(const std::string& path) {
  // tar -C / then stores and finds members without a leading slash, so "/opt/app" becomes
  // "opt/app". A path made only of slashes ends up empty.
  std::string p = deploy_kit::normalize_remote_path(path);
  while (!p.empty() && p.front() == '/') p.erase(0, 1);
  return p;
}

// A name that fits in a file name: every character but [A-Za-z0-9._-] becomes "_".
std::string file_safe(const std::string& text) {
  // Works byte by byte, so "static/uploads" becomes "static_uploads" and a multi-byte UTF-8
  // character becomes several underscores. Different names can give the same result: "a/b" and
  // "a_b" both become "a_b".
  std::string out;
  for (char c : text) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out;
}

// Last part of the web root, naming its folder below /var/backups: "/var/www/site" gives "site".
// The fallback matters because an empty name would make prepare_web_root change the mode of
// /var/backups itself.
std::string web_name(const RemoteLayout& l) {
  std::string w = deploy_kit::normalize_remote_path(l.web);
  auto slash = w.rfind('/');
  std::string name = slash == std::string::npos ? w : w.substr(slash + 1);
  return name.empty() ? "zom_site" : name;
}

// The quoting happens here, so wildcards and shell variables must stay outside and be joined on
// afterwards, as in_folder does.
Word path(const std::string& p) { return Word::path(p); }
// A folder followed by "/" and written text: '/x y'/ or '/x y'/*
Word in_folder(const std::string& folder, const Word& rest) { return Word::joined({path(folder), rest}); }
// Relies on the service user having a group of the same name.
Word owner(const RemoteLayout& l) { return Word(l.user + ":" + l.user); }
// "$(dirname 'path')"
Word dirname_of(const std::string& p) { return Word::output_of(Command{"dirname", path(p)}); }
// Under set -e a failing command ends the script, except where it is a condition or the left side
// of ||. That is why steps that may fail are wrapped in or_true below.
Command set_e() { return Command{"set", "-e"}; }
// New files get no group or other permissions. Scripts that go on to create other things run it
// inside a subshell, so the mask does not leak into the later steps.
Command umask_077() { return Command{"umask", "077"}; }
// { echo 'text'; exit 1; } as the right-hand side of ||
Command fail_with(const Word& message) { return sequence({Command{"echo", message}, Command{"exit", "1"}}); }

// Keeps the old web root in {backup folder}/webroot_<server time>.tgz (root 0600) when it holds
// anything, then empties it.
Command prepare_web_root(const RemoteLayout& l, bool best_effort) {
  // The script must have run claim_definition() first, because claim_call uses the shell function
  // it defines. Both frontend commands put it at their start.
  std::string backups = "/var/backups/" + web_name(l);
  Command take = chain({
      assign("wb", Word::substitution(claim_call(Word::joined({path(backups + "/webroot_"), "\"$wts\""}), ".tgz"))),
      subshell(sequence({umask_077(), Command{"tar", "-czf", "\"$wb\"", "-C", path(l.web), "."}})),
  });
  // The copy has to come before empty_folder, which destroys the old site. ls -A also lists hidden
  // files, so a web root holding only ".htaccess" still counts as filled. With best_effort a
  // failed copy is swallowed and the emptying goes ahead all the same.
  return sequence({
      Command{"mkdir", "-p", path(l.web), path(backups)},
      Command{"chmod", "700", path(backups)},
      if_then(bracket({"-n", Word::output_of(Command{"ls", "-A", path(l.web)})}),
              sequence({Command{"wts=$(date +%F_%H%M%S)"}, best_effort ? or_true(group(take)) : take})),
      remote::commands::empty_folder(l.web),
  });
}

// Logged right after the stop when auto_rollback is off, since no full backup exists then and a
// later failure leaves the service down.
std::string notice_stopped(const std::string& service) {
  return "NOTICE: " + service +
         " is now stopped and auto_rollback is off. If any step below fails, this deploy will halt WITHOUT "
         "restarting the service or reverting — " +
         service + " will stay down until you manually run `systemctl start " + service + "` or trigger a rollback.";
}

// The folders a full backup may put back.
std::vector<std::string> full_backup_folders(const RemoteLayout& l, bool web) {
  // One list serves both for writing the backup in install_code and for checking it in
  // restore_full_backup. The web flag must therefore be the same both times, which is why it is
  // kept in run.backup_has_web.
  std::vector<std::string> folders = {l.zom_dir, l.data};
  if (web) folders.push_back(l.web);
  return folders;
}

// The preserve step: each item out of {zom_dir} into `preserve`. With a time stamp (upload mode), a
// folder is backed up first to its own /var/backups/zom_<name>_{ts}.tgz and only moved when it is a
// folder; without (remote-build mode), anything of that name is moved.
Command preserve_items(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve,
                       const std::optional<std::string>& ts) {
  // Patterns have no usable folder name, so each gets a numbered one: the first is pattern_0, the
  // next pattern_1. restore_items counts the same way, so both must be given the same items in the
  // same order.
  Command parts;
  int pattern = 0;
  for (const auto& item : items) {
    std::string src = l.zom_dir + "/" + item.name;
    std::string dst = preserve + "/" + item.name;
    Command part;
    switch (item.kind) {
      case PreserveItem::Kind::kFolder: {
        // A name may have several parts: "static/uploads" needs "static" to exist below the
        // preserve folder before mv can rename into it.
        Command move =
            sequence({Command{"mkdir", "-p", dirname_of(dst)}, or_true(Command{"mv", path(src), path(dst)})});
        // Remote-build mode takes no separate archive of the folder and moves whatever bears the
        // name, be it a folder or a file.
        if (!ts) {
          part = if_then(bracket({"-e", path(src)}), move);
          break;
        }
        // For "static/uploads" and stamp T the stem is /var/backups/zom_static_uploads_T. The
        // subshell confines the umask to tar, so the mkdir of the move that follows keeps its
        // normal modes.
        Command backup = chain({
            assign("b", Word::substitution(
                            claim_call(path("/var/backups/zom_" + file_safe(item.name) + "_" + *ts), ".tgz"))),
            subshell(sequence({umask_077(), Command{"tar", "-czf", "\"$b\"", "-C", path(l.zom_dir), Word(item.name)}})),
        });
        // tar has to read the folder before mv takes it away. A failed archive does not hold up
        // the move, because the moved folder is what the deploy puts back.
        part = if_then(bracket({"-d", path(src)}), sequence({or_true(group(backup)), move}));
        break;
      }
      // Matches are copied, not moved, so the originals stay until the code folder is removed.
      // When nothing matches, the shell leaves the pattern as literal text and the -f test skips
      // it. A matching link to a file passes -f, and cp then copies the content it points to.
      case PreserveItem::Kind::kPattern: {
        std::string dir = preserve + "/pattern_" + std::to_string(pattern++);
        part = sequence({
            Command{"mkdir", "-p", path(dir)},
            for_in("f", {Word::joined({path(l.zom_dir + "/"), Word::pattern(item.name)})},
                   if_then(bracket({"-f", "\"$f\""}), or_true(Command{"cp", "-p", "\"$f\"", in_folder(dir, "/")}))),
        });
        break;
      }
      // Only a regular file, or a link to one, is taken; cp -p keeps its mode, owner and times.
      case PreserveItem::Kind::kFile:
        part = if_then(bracket({"-f", path(src)}), sequence({Command{"mkdir", "-p", dirname_of(dst)},
                                                             or_true(Command{"cp", "-p", path(src), path(dst)})}));
        break;
    }
    parts = sequence({parts, part});
  }
  return sequence({set_e(), parts});
}

// Puts the preserved items back, then removes `preserve`. Upload mode installs files with fixed
// modes (database patterns into {data}); remote-build mode copies them as they were.
Command restore_items(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve,
                      bool remote_build) {
  // Numbered like the folders in preserve_items; a separate order or a filtered list here would
  // put files back under the wrong rule.
  Command parts;
  int pattern = 0;
  for (const auto& item : items) {
    std::string kept = preserve + "/" + item.name;
    std::string back = l.zom_dir + "/" + item.name;
    Command part;
    switch (item.kind) {
      case PreserveItem::Kind::kFolder:
        // The -L test catches a relative link that no longer resolves from inside the preserve
        // folder; -e alone would call it missing and lose it. The rm comes first because mv onto
        // an existing folder, or a link to one, would place the item inside it, giving
        // storage/storage. On a link, rm -rf removes just the link.
        part = if_then(any({bracket({"-e", path(kept)}), bracket({"-L", path(kept)})}),
                       sequence({Command{"rm", "-rf", path(back)}, Command{"mkdir", "-p", dirname_of(back)},
                                 Command{"mv", path(kept), path(back)}}));
        break;
      case PreserveItem::Kind::kPattern: {
        std::string dir = preserve + "/pattern_" + std::to_string(pattern++);
        // Any pattern text containing ".db" counts, so in upload mode "*.db" and "*.db-wal" both
        // go to {data}, while "*.txt" returns to the code folder.
        bool into_data = !remote_build && item.name.find(".db") != std::string::npos;
        // install creates the file with the given mode and as the user running it, root here, so
        // the ownership has to be set afterwards. cp -p keeps the old owner and mode, so
        // remote-build mode needs no such step for these files.
        Command install =
            remote_build ? Command{"cp", "-p", "\"$f\"", in_folder(l.zom_dir, "/")}
                         : Command{"install", "-m", "640", "\"$f\"", in_folder(into_data ? l.data : l.zom_dir, "/")};
        part = if_then(bracket({"-d", path(dir)}),
                       sequence({for_in("f", {in_folder(dir, "/*")},
                                        sequence({any({bracket({"-f", "\"$f\""}), Command{"continue"}}), install})),
                                 Command{"rm", "-rf", path(dir)}}));
        break;
      }
      case PreserveItem::Kind::kFile: {
        // Upload mode gives a single file mode 0644 whatever it had before; remote-build mode
        // leaves the mode alone.
        Command copy = remote_build ? Command{"cp", "-p"} : Command{"install", "-m", "644"};
        copy.add({path(kept), path(back)});
        part = if_then(bracket({"-e", path(kept)}), sequence({Command{"mkdir", "-p", dirname_of(back)}, copy}));
        break;
      }
    }
    parts = sequence({parts, part});
  }
  // Removing the preserve folder must stay last. When a step before it ends the script, the kept
  // files are still there, and restore_failed tells the user where.
  return sequence({set_e(), parts, Command{"rm", "-rf", path(preserve)}});
}

}  // namespace

// Entries are trimmed, blanks and exact repeats dropped, and the defaults appended behind the
// caller's own. In upload mode {" uploads/ ", "storage/", ""} gives uploads/, storage/ and *.db.
// The defaults cannot be switched off, not even by an empty option.
std::vector<PreserveItem> preserve_list(const std::optional<std::vector<std::string>>& option, bool remote_build) {
  std::vector<std::string> texts;
  if (option) {
    for (const auto& raw : *option) {
      std::string t = str::trim(raw);
      if (!t.empty() && std::find(texts.begin(), texts.end(), t) == texts.end()) texts.push_back(t);
    }
  }
  std::vector<std::string> defaults = {"storage/", "*.db"};
  // SQLite may still hold committed changes in the -wal file beside a database, so these travel
  // with the *.db files when they are copied as they are.
  if (remote_build) {
    defaults.push_back("*.db-wal");
    defaults.push_back("*.db-shm");
  }
  for (const auto& d : defaults) {
    if (std::find(texts.begin(), texts.end(), d) == texts.end()) texts.push_back(d);
  }
  std::vector<PreserveItem> items;
  for (const auto& t : texts) {
    PreserveItem item{PreserveItem::Kind::kFile, t, t};
    if (t.back() == '/') {
      item.kind = PreserveItem::Kind::kFolder;
      item.name = t;
      while (!item.name.empty() && item.name.back() == '/') item.name.pop_back();
      // An entry such as "/" has no name left. Kept, it would stand for the code folder itself,
      // and the preserve step would try to move all of it.
      if (item.name.empty()) continue;
    } else if (t.find('*') != std::string::npos) {
      item.kind = PreserveItem::Kind::kPattern;
    }
    items.push_back(item);
  }
  return items;
}

Command stop_service_command(const std::string& service) {
  // A failed stop is ignored so that a server on which the service is not installed yet can still
  // be deployed to.
  return remote::commands::unit_action_ignoring_failure("stop", service);
}

// The script collects the folders that exist in its positional parameters, which keeps names with
// spaces whole. If /opt/a is missing and /opt/b exists, tar gets just "opt/b". The first "set --"
// clears whatever parameters the shell started with.
Command backup_folders_command(const std::string& archive, const std::vector<std::string>& folders) {
  Command collect = sequence({set_e(), umask_077(), Command{"set", "--"}});
  for (const auto& f : folders) {
    collect = sequence({collect, if_then(bracket({"-e", path(f)}), Command{"set", "--", "\"$@\"", Word(rel(f))})});
  }
  // GNU tar refuses to create an archive from no names at all, so with nothing to save it reads an
  // empty list from /dev/null and writes a valid archive without members. The chmod is needed as
  // well as the umask, because tar writing over an already claimed file keeps that file's mode.
  // The closing test makes a zero-byte result count as failure.
  return sequence({
      collect,
      if_then(bracket({"$#", "-gt", "0"}), Command{"tar", "-czf", path(archive), "-C", "/", "\"$@\""},
              Command{"tar", "-czf", path(archive), "-T", "/dev/null"}),
      Command{"chmod", "600", path(archive)},
      Command{"test", "-s", path(archive)},
  });
}

// Owner and mode are set again on each run, also for a folder that already exists.
// service_dirs_command leaves this folder out of its chown so that it stays with root.
Command snapshot_folder_command(const RemoteLayout& l) {
  std::string dir = l.root + "/.tessaryn-rollbacks";
  return chain({Command{"mkdir", "-p", path(dir)}, Command{"chown", "root:root", path(dir)},
                Command{"chmod", "700", path(dir)}});
}

// ls -t lists the newest first and tail -n +6 starts at the sixth line, so five snapshots stay: of
// seven, the two oldest are removed. xargs -r runs no rm when nothing is left over, and splitting
// at newlines keeps paths with spaces whole.
Command prune_snapshots_command(const RemoteLayout& l) {
  return or_true(remote::pipe({
      Command{"ls", "-1t", in_folder(l.root + "/.tessaryn-rollbacks/", "tessaryn-code-*.tar.gz"), "2>/dev/null"},
      Command{"tail", "-n", "+6"},
      Command{"xargs", "-r", "-d", "'\\n'", "rm", "-f", "2>/dev/null"},
  }));
}

// mktemp gives each deploy a new folder with mode 0700, so files kept back by an earlier failed
// deploy are not mixed with this one's.
Command make_preserve_folder_command() { return Command{"mktemp", "-d", "/var/backups/zom_preserve.XXXXXXXXXX"}; }

Command preserve_command(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve,
                         const std::string& ts) {
  // The stamp makes preserve_items archive each folder through claim_call, hence the definition in
  // front; remote_preserve_command passes no stamp and needs none.
  return sequence({claim_definition(), preserve_items(items, l, preserve, ts)});
}

// Copes with several archive shapes. If unpacking already yields {zom_dir}, nothing moves. An
// archive with server/zom on top lands in server/server/zom and is moved up, with the leftover
// folder removed. Otherwise the first folder named zom at most three levels down is taken, as for
// myapp/zom.
Command extract_backend_command(const RemoteLayout& l, const std::string& archive) {
  std::string server = l.root + "/server";
  std::string nested = l.root + "/server/server/zom";
  Command find_zom = sequence({
      assign("found", Word::substitution(Command{"find", path(server), "-mindepth", "1", "-maxdepth", "3", "-type", "d",
                                                 "-name", "zom", "-print", "-quit"})),
      if_then(bracket({"-n", "\"$found\""}), Command{"mv", "\"$found\"", path(l.zom_dir)}),
  });
  // The old code folder goes first so that files dropped from the new version do not linger, which
  // means preserve_command must have run before. --no-same-owner gives the files to root instead
  // of the user ids recorded in the archive. The last test turns an archive without a zom folder
  // into a failure with a readable message.
  return sequence({
      set_e(),
      Command{"rm", "-rf", path(l.zom_dir)},
      Command{"tar", "-xzf", path(archive), "--no-same-owner", "-C", path(server)},
      if_then(bracket({"!", "-d", path(l.zom_dir)}), if_then(bracket({"-d", path(nested)}),
                                                             sequence({Command{"mv", path(nested), path(l.zom_dir)},
                                                                       Command{"rm", "-rf", path(server + "/server")}}),
                                                             find_zom)),
      any({bracket({"-d", path(l.zom_dir)}), fail_with("'The archive holds no zom folder.'")}),
  });
}

// The folders are emptied before unpacking, so files the failed deploy added disappear instead of
// mixing with the old ones. From that point the archive is the copy to rely on, and it must have
// been checked beforehand. Members are relative to "/", as rel() wrote them, and tar run as root
// restores their owners.
Command unpack_full_backup_command(const RemoteLayout& l, const std::string& full_backup, bool web) {
  Command parts = sequence({set_e(), Command{"rm", "-rf", path(l.zom_dir)}, Command{"mkdir", "-p", path(l.data)},
                            remote::commands::empty_folder(l.data)});
  if (web) parts = sequence({parts, Command{"mkdir", "-p", path(l.web)}, remote::commands::empty_folder(l.web)});
  return sequence({parts, Command{"tar", "-xzf", path(full_backup), "-C", "/"}});
}

// A failure hides the list of what did come back. Otherwise three entries a, b, c read "restored
// a, b and c" and two read "restored a and b".
std::string FullRestore::summary() const {
  if (failed_step) return "failed at " + *failed_step + ": " + reason;
  if (restored.empty()) return "restored nothing";
  std::string list = restored.front();
  for (size_t i = 1; i < restored.size(); ++i) list += (i + 1 == restored.size() ? " and " : ", ") + restored[i];
  return "restored " + list;
}

// Runs the steps in a fixed order and stops at the first failure: database, archive check, unpack,
// restart, health check. The result then names the failed step, and `restored` keeps what was done
// before it.
FullRestore restore_full_backup(EngineRun& run) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  FullRestore out;
  // Fills `out` by reference and returns a copy, so a caller can return it at once or, as the
  // unpack step does, extend the reason first.
  auto failed = [&](const std::string& step, const remote::CommandResult& r, const std::string& fallback) {
    out.failed_step = step;
    out.reason = log.redact(str::trim(deploy_kit::command_error_text(r, fallback)));
    log.step("Auto-rollback step FAILED (" + step + "): " + out.reason);
    return out;
  };
  // The database copy is used only if migrations ran in this deploy. It comes before the check for
  // a full backup, so it is put back even when there is no archive to restore the code from.
  if (run.migrations_ran && run.sqlite_backup && run.local.database_engine == "sqlite") {
    log.step("Restoring database backup: " + *run.sqlite_backup);
    remote::CommandResult r = run.ssh.run(restore_database_command(*run.sqlite_backup, l), {.sudo = true});
    if (r.exit_code != 0) return failed("database restore", r, "the database copy could not be put back");
    out.restored.push_back("database (" + *run.sqlite_backup + ")");
  } else if (run.migrations_ran) {
    log.step("Restoring database backup: (no backup: the database did not exist)");
  }
  // install_code sets full_backup only with auto_rollback on and after the archive was written.
  if (!run.full_backup) {
    out.failed_step = "archive check";
    out.reason = "no pre-deploy backup was taken";
    log.step("Auto-rollback step FAILED (archive check): " + out.reason);
    return out;
  }
  const std::string& backup = *run.full_backup;
  log.step("Restoring code backup: " + backup);
  // The check has to precede the unpack, which deletes the present folders before it reads the
  // archive.
  remote::CommandResult check = run.ssh.run(
      deploy_kit::check_archive_command(backup, "/", full_backup_folders(l, run.backup_has_web), true), {.sudo = true});
  if (check.exit_code != 0) return failed("archive check", check, "the backup " + backup + " is not readable");
  remote::CommandResult unpack = run.ssh.run(unpack_full_backup_command(l, backup, run.backup_has_web), {.sudo = true});
  // The folders may be empty or half filled at this point, so the reason carries the archive's
  // path for a restore by hand.
  if (unpack.exit_code != 0) {
    failed("unpack", unpack, "exit code " + std::to_string(unpack.exit_code));
    out.reason += " (the backup stays at " + backup + ")";
    return out;
  }
  out.restored.push_back("backend (" + l.zom_dir + ")");
  out.restored.push_back("data folder (" + l.data + ")");
  if (run.backup_has_web) out.restored.push_back("web root with its VERSION (" + l.web + ")");

  log.step("Restarting service " + l.service + " with previous state...");
  // For many unit types systemctl reports success as soon as the process is started, before the
  // app can answer. That is why is-active and then the health address are asked as well.
  remote::CommandResult restart = run.ssh.run(Command{"systemctl", "restart", Word(l.service)}, {.sudo = true});
  if (restart.exit_code != 0) return failed("service restart", restart, "systemctl restart " + l.service + " failed");
  remote::CommandResult active = run.ssh.run(Command{"systemctl", "is-active", "--quiet", Word(l.service)});
  if (active.exit_code != 0)
    return failed("service restart", active, "service " + l.service + " is not active after the restart");
  if (!poll_remote_health(run, local_health_command(l.port))) {
    out.failed_step = "health check of the restored service";
    out.reason = "http://127.0.0.1:" + std::to_string(l.port) + "/health did not answer";
    log.step("Auto-rollback step FAILED (" + *out.failed_step + "): " + out.reason);
    return out;
  }
  log.step("Restored service " + l.service + " passed its health check.");
  return out;
}

// Used when the new code ships a data/ folder. The shipped content only seeds {data} while that is
// empty, so existing user data wins, and then a link replaces the shipped folder. {data} must lie
// outside {zom_dir}/data, because that path is removed. chown -h changes the link itself, not its
// target.
Command clean_slate_command(const RemoteLayout& l) {
  std::string link = l.zom_dir + "/data";
  return sequence({
      Command{"mkdir", "-p", path(l.data)},
      if_then(bracket({"-z", Word::output_of(Command{"ls", "-A", path(l.data), "2>/dev/null"})}),
              or_true(Command{"cp", "-a", path(l.zom_dir + "/data/."), in_folder(l.data, "/"), "2>/dev/null"})),
      Command{"rm", "-rf", path(link)},
      Command{"ln", "-sfn", path(l.data), path(link)},
      Command{"chown", "-h", owner(l), path(link)},
      Command{"chown", "-R", owner(l), path(l.data)},
  });
}

// Used when the new code has no data/ folder. A database shipped in the code folder is dropped if
// {data} already has one and otherwise moved there as the first; a link in the code folder then
// leads to it. A shipped storage folder is handled likewise: it seeds {storage} if that is empty
// and becomes a link.
Command legacy_layout_command(const RemoteLayout& l) {
  std::string in_code = l.zom_dir + "/" + l.db_filename;
  std::string in_data = l.data + "/" + l.db_filename;
  std::string code_storage = l.zom_dir + "/storage";
  return sequence({
      if_then(bracket({"-e", path(in_code)}),
              if_then(bracket({"-e", path(in_data)}), Command{"rm", "-f", path(in_code)},
                      Command{"mv", path(in_code), path(in_data)})),
      if_then(bracket({"-e", path(in_data)}), sequence({Command{"ln", "-sfn", path(in_data), path(in_code)},
                                                        Command{"chown", "-h", owner(l), path(in_code)}})),
      Command{"chown", "-R", owner(l), path(l.data)},
      if_then(bracket({"-d", path(code_storage)}),
              sequence({
                  Command{"mkdir", "-p", path(l.storage)},
                  if_then(bracket({"-z", Word::output_of(Command{"ls", "-A", path(l.storage), "2>/dev/null"})}),
                          or_true(Command{"cp", "-a", path(l.zom_dir + "/storage/."), in_folder(l.storage, "/"),
                                          "2>/dev/null"})),
                  Command{"rm", "-rf", path(code_storage)},
                  Command{"ln", "-sfn", path(l.storage), path(code_storage)},
                  Command{"chown", "-h", owner(l), path(code_storage)},
                  Command{"chown", "-R", owner(l), path(l.storage)},
              })),
  });
}

Command restore_command(const std::vector<PreserveItem>& items, const RemoteLayout& l, const std::string& preserve) {
  return restore_items(items, l, preserve, false);
}

Command venv_command(const RemoteLayout& l) {
  // The script's path is relative, so chain makes sure it does not run from another folder when
  // the cd fails.
  return chain({Command{"cd", path(l.zom_dir)}, Command{"bash", "scripts/setup_venv.sh"}});
}

// find passes over the snapshot folder by -prune and gives everything else below {root} to the
// service user. With -h a link changes owner but its target does not, so {data} reached through a
// link is not touched by this. Mode 755 on {root} lets other users pass through it.
Command service_dirs_command(const RemoteLayout& l) {
  return sequence({
      Command{"mkdir", "-p", path(l.logs), path(l.etc)},
      Command{"find", path(l.root), "-path", path(l.root + "/.tessaryn-rollbacks"), "-prune", "-o", "-exec", "chown",
              "-h", owner(l), "{}", "+"},
      Command{"chown", "-R", owner(l), path(l.logs)},
      Command{"chmod", "755", path(l.root)},
  });
}

// What a web root ships is read by the web server's own user: folders 0755, files 0644, whatever
// modes the build or the archive gave them.
Command web_modes_command(const std::string& web) {
  // Separate passes are needed because folders need the execute bit to be entered and files should
  // not get it. -type d and -type f both leave links out, so no chmod follows one to a target
  // outside the web root.
  return sequence({
      Command{"chmod", "755", path(web)},
      Command{"find", path(web), "-mindepth", "1", "-type", "d", "-exec", "chmod", "755", "{}", "+"},
      Command{"find", path(web), "-mindepth", "1", "-type", "f", "-exec", "chmod", "644", "{}", "+"},
  });
}

// Unpacks into the job folder and looks for dist before prepare_web_root empties the live site, so
// an unusable archive leaves the old site standing. Copying "dist/." brings the content, hidden
// files included, without a dist level in the web root.
Command frontend_deploy_command(const RemoteLayout& l, const std::string& archive, const std::string& job_dir) {
  std::string unpacked = job_dir + "/frontend";
  return sequence({
      claim_definition(),
      set_e(),
      Command{"rm", "-rf", path(unpacked)},
      Command{"mkdir", "-m", "700", path(unpacked)},
      Command{"tar", "-xzf", path(archive), "--no-same-owner", "-C", path(unpacked)},
      any({Command{"test", "-d", path(unpacked + "/dist")}, fail_with("'The frontend archive holds no dist folder.'")}),
      prepare_web_root(l, false),
      Command{"cp", "-a", path(unpacked + "/dist/."), in_folder(l.web, "/")},
      web_modes_command(l.web),
  });
}

// The dist folder was built on the host, and cp -a carries over the owner it had there, hence the
// chown to the web server's user. Here the backup of the old site is best effort, so a full backup
// disk does not by itself stop the frontend.
Command remote_frontend_command(const RemoteLayout& l, const std::string& project) {
  std::string dist = project + "/dist";
  return sequence({
      claim_definition(),
      set_e(),
      any({Command{"test", "-d", path(dist)}, fail_with(Word::joined({"\"No dist folder at \"", path(dist)}))}),
      prepare_web_root(l, true),
      Command{"cp", "-a", path(project + "/dist/."), in_folder(l.web, "/")},
      Command{"chown", "-R", "www-data:www-data", path(l.web)},
      web_modes_command(l.web),
  });
}

// Asked after the new code is in place, so it is the shipped code that chooses the persistence
// layout.
Command has_data_folder_command(const RemoteLayout& l) { return Command{"test", "-d", path(l.zom_dir + "/data")}; }

Command remote_preserve_command(const std::vector<PreserveItem>& items, const RemoteLayout& l,
                                const std::string& preserve) {
  return preserve_items(items, l, preserve, std::nullopt);
}

Command copy_project_backend_command(const RemoteLayout& l, const std::string& project) {
  // The target has to be gone before the copy, since cp -r into an existing folder would create
  // zom inside it. The project's server/zom must therefore be a different folder from {zom_dir}.
  return sequence({set_e(), Command{"rm", "-rf", path(l.zom_dir)},
                   Command{"cp", "-r", path(project + "/server/zom"), path(l.zom_dir)}});
}

Command open_project_folders_command(const std::string& project) {
  // Only these two folders are opened, not what lies below them, and a failure is ignored.
  return or_true(Command{"chmod", "o+rx", path(project), path(project + "/server"), "2>/dev/null"});
}

// The project's own setup script wins. Without one a .venv is created in the code folder and
// filled from requirements.txt; as a chain, the first failing step gives the exit code. The
// relative paths depend on the cd.
Command remote_venv_command(const RemoteLayout& l) {
  return chain({
      Command{"cd", path(l.zom_dir)},
      if_then(bracket({"-f", "scripts/setup_venv.sh"}), Command{"bash", "scripts/setup_venv.sh"},
              chain({Command{"python3", "-m", "venv", ".venv"},
                     Command{".venv/bin/pip", "install", "--upgrade", "pip", "-q"},
                     Command{".venv/bin/pip", "install", "-r", "requirements.txt", "-q"}})),
  });
}

Command remote_restore_command(const std::vector<PreserveItem>& items, const RemoteLayout& l,
                               const std::string& preserve) {
  return restore_items(items, l, preserve, true);
}

// The subshell keeps whatever the checks set or exit to themselves; only their status decides
// whether the chain goes on. Members are accepted for {zom_dir}/core, and --skip-old-files leaves
// each file the project already has as it is.
Command core_overlay_command(const RemoteLayout& l, const std::string& archive) {
  return chain({
      subshell(deploy_kit::archive_checks(archive, l.zom_dir, {l.zom_dir + "/core"}, false)),
      Command{"tar", "-xzf", path(archive), "--skip-old-files", "--no-same-owner", "-C", path(l.zom_dir)},
      Command{"rm", "-f", path(archive)},
  });
}

// ---- The phase ----------------------------------------------------------------------------------

namespace {

// Logs the redacted text with the prefix but returns it without. The result is never empty; it is
// optional only so that callers can return it directly as their own failure, and it makes .value()
// valid where the text is needed.
std::optional<std::string> fail_step(EngineRun& run, const remote::CommandResult& r, const std::string& prefix,
                                     const std::string& fallback) {
  std::string err = run.log.redact(deploy_kit::command_error_text(r, fallback));
  run.log.step(prefix + err);
  return err;
}

// Ends the fallback texts, as in "Failed to setup virtualenv (exit 2)."
std::string exit_text(const remote::CommandResult& r) { return "(exit " + std::to_string(r.exit_code) + ")."; }

// The app's own files did not come back: the deploy fails, and says where they are kept.
std::optional<std::string> restore_failed(EngineRun& run, const remote::CommandResult& r, const std::string& preserve) {
  std::string err = fail_step(run, r, "Restoring preserved files/directories failed: ",
                              "Restoring preserved files/directories failed " + exit_text(r))
                        .value();
  run.log.step("Preserved files/directories are kept at " + preserve + ".");
  return "Restoring preserved files/directories failed: " + err;
}

// Makes the folder the preserved paths wait in during the code swap and answers its path; none, the step
// failed and *error its text, when it cannot be made.
std::optional<std::string> make_preserve_folder(EngineRun& run, std::optional<std::string>* error) {
  remote::CommandResult made = run.ssh.run(make_preserve_folder_command(), {.sudo = true});
  std::string folder = str::trim(made.out);
  // Exit code 0 is not enough: other text in the output would become the path. This path is later
  // removed with rm -rf as root, so anything without the expected prefix is refused.
  if (made.exit_code == 0 && str::starts_with(folder, "/var/backups/zom_preserve.")) return folder;
  *error =
      fail_step(run, made, "Preserve folder setup failed: ", "Failed to create the preserve folder " + exit_text(made));
  return std::nullopt;
}

// Claims a new root-only file and answers its path.
std::optional<std::string> claim(EngineRun& run, const std::string& stem, const std::string& ext,
                                 const std::string& label, std::string* error) {
  remote::CommandResult r = run.ssh.run(deploy_kit::claim_file_command(stem, ext), {.sudo = true});
  std::string path = str::trim(r.out);
  // The answer must begin with the requested stem and be a single line, so extra output from the
  // remote shell is not mistaken for a file name that root then writes to.
  if (r.exit_code == 0 && str::starts_with(path, stem) && path.find('\n') == std::string::npos) return path;
  *error = run.log.redact(deploy_kit::command_error_text(r, label + " failed " + exit_text(r)));
  run.log.step(label + " failed: " + *error);
  return std::nullopt;
}

// The file arrives with mode 0600 and is then handed to root. Failure is thrown, not returned: it
// leaves install_code as an exception, while apply_core_overlay catches it and carries on.
void upload(EngineRun& run, const fs::path& local, const std::string& remote_path) {
  run.ssh.put_file(local.string(), remote_path, {.mode = 0600});
  if (auto err = deploy_kit::run_required(run.ssh, run.log, "Upload handover",
                                          deploy_kit::take_upload_command(remote_path).render())) {
    throw remote::SshError("Could not hand the upload " + remote_path + " over to root: " + *err);
  }
}

// After a failed extraction: the full backup back (with auto_rollback), then the deploy ends.
std::string extraction_failed(EngineRun& run, const std::string& error) {
  // Returns a text in every case, because the deploy has failed even when the rollback works. A
  // failed rollback adds its summary, so the caller sees both errors.
  run.log.step("Extraction failed: " + error);
  if (run.options.auto_rollback && run.full_backup) {
    run.log.step("Rollback enabled: Reverting to pre-deploy state due to extraction failure...");
    FullRestore r = restore_full_backup(run);
    if (!r.ok()) {
      run.log.step("Rollback FAILED: " + r.summary() + ".");
      return error + " Auto-rollback " + r.summary() + ".";
    }
    run.log.step("Rollback complete: " + r.summary() + ".");
  }
  return error;
}

// Needs backend_upload and ts to be set and the service stopped, which install_code has done. The
// order matters: the kept files leave the code folder before it is replaced and return only after
// the layout step.
std::optional<std::string> swap_backend(EngineRun& run) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  const std::string& archive = *run.backend_upload;

  // The upload is checked before anything of the old code moves.
  remote::CommandResult check = run.ssh.run(
      deploy_kit::check_archive_command(archive, l.root + "/server", {l.root + "/server"}, false), {.sudo = true});
  // Nothing has moved yet, but the service is already stopped. Going through extraction_failed
  // also restarts it when a rollback is possible.
  if (check.exit_code != 0) {
    return extraction_failed(run, log.redact(deploy_kit::command_error_text(
                                      check, "Failed to extract backend archive " + exit_text(check))));
  }

  // This one list is used for both preserving and restoring, which keeps the pattern_N folders
  // matched.
  std::vector<PreserveItem> items = preserve_list(run.options.preserve_paths, false);
  std::optional<std::string> failure;
  std::optional<std::string> made = make_preserve_folder(run, &failure);
  if (!made) return failure;
  const std::string preserve = *made;
  std::vector<std::string> texts;
  for (const auto& item : items) texts.push_back(item.text);
  log.step("Backing up and preserving existing files/directories: " + str::join(texts, ", ") + "...");
  run.ssh.run(preserve_command(items, l, preserve, run.ts), {.sudo = true});

  log.step("Extracting ZOM archive on remote host (code only; user data preserved)...");
  remote::CommandResult r = run.ssh.run(extract_backend_command(l, archive), {.sudo = true});
  if (r.exit_code != 0) {
    std::string err = extraction_failed(
        run, log.redact(deploy_kit::command_error_text(r, "Failed to extract backend archive " + exit_text(r))));
    // The rollback works from the full backup and does not touch the preserve folder, so what was
    // moved there is still available.
    log.step("Preserved files/directories are kept at " + preserve + ".");
    return err;
  }

  // Has to follow the extraction, since only then is it known which core files the project lacks.
  apply_core_overlay(run);

  if (run.ssh.run(has_data_folder_command(l), {.sudo = true}).exit_code == 0) {
    log.step("Detected 'data/' directory structure; using Clean Slate persistence.");
    run.ssh.run(clean_slate_command(l), {.sudo = true});
  } else {
    log.step("No 'data/' directory detected; falling back to legacy persistence.");
    run.ssh.run(legacy_layout_command(l), {.sudo = true});
  }

  log.step("Restoring preserved files/directories...");
  // Runs after the layout step so that kept items win over what the archive shipped. An app.db
  // kept from the old code folder, for example, replaces one that legacy_layout_command has just
  // moved into {data}.
  remote::CommandResult restored = run.ssh.run(restore_command(items, l, preserve), {.sudo = true});
  if (restored.exit_code != 0) return restore_failed(run, restored, preserve);
  run.ssh.run(deploy_kit::own_data_command(l), {.sudo = true});

  log.step("Installing virtual environment and dependencies...");
  r = run.ssh.run(venv_command(l), {.sudo = true});
  if (r.exit_code != 0)
    return fail_step(run, r, "Virtualenv setup failed: ", "Failed to setup virtualenv " + exit_text(r));

  log.step("Ensuring service directories and permissions...");
  // Comes last because the steps before it ran as root, and the files they made below {root} still
  // have to go to the service user.
  run.ssh.run(service_dirs_command(l), {.sudo = true});
  return std::nullopt;
}

// Same outline as swap_backend, but the code comes from a project folder on the host, so there is
// no archive to check. The virtual environment is built before the kept files return.
std::optional<std::string> remote_build_backend(EngineRun& run) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  std::string ts = local_stamp();
  log.step("Remote build: deploying backend by copying files directly on the host...");
  log.step("Stopping " + l.service + " before code swap...");
  // install_code stops the service early only for an uploaded backend, so in this mode it is still
  // running until here.
  run.ssh.run(stop_service_command(l.service), {.sudo = true});
  if (!run.options.auto_rollback) log.step(notice_stopped(l.service));
  // Done after the stop, when the service no longer writes, and before the database files are
  // copied.
  run.ssh.run(sqlite_checkpoint_command({database_files(l.zom_dir), database_files(l.zom_dir + "/storage")}),
              {.sudo = true});

  std::vector<PreserveItem> items = preserve_list(run.options.preserve_paths, true);
  std::optional<std::string> failure;
  std::optional<std::string> made = make_preserve_folder(run, &failure);
  if (!made) return failure;
  const std::string preserve = *made;
  run.ssh.run(remote_preserve_command(items, l, preserve), {.sudo = true});

  remote::CommandResult r = run.ssh.run(copy_project_backend_command(l, run.project), {.sudo = true});
  if (r.exit_code != 0) {
    std::string err =
        fail_step(run, r, "Remote backend deploy failed: ", "Remote backend copy failed " + exit_text(r)).value();
    log.step("Preserved files/directories are kept at " + preserve + ".");
    return err;
  }
  log.step("Remote build: backend files copied successfully.");
  run.ssh.run(open_project_folders_command(run.project), {.sudo = true});
  log.step("Remote build: fixed directory traversal permissions for service user.");

  log.step("Remote build: creating/updating Python venv and installing requirements...");
  r = run.ssh.run(remote_venv_command(l), {.sudo = true});
  if (r.exit_code != 0) return fail_step(run, r, "Virtualenv setup failed: ", "venv setup failed " + exit_text(r));
  log.step("Remote build: Python venv ready.");

  remote::CommandResult restored = run.ssh.run(remote_restore_command(items, l, preserve), {.sudo = true});
  if (restored.exit_code != 0) return restore_failed(run, restored, preserve);
  // Set only once the kept files are back, so an earlier return leaves it false.
  run.backend_copied = true;
  return std::nullopt;
}

}  // namespace

// The overlay is optional: any standard exception, from a missing core folder to a failed upload,
// becomes a warning and the deploy goes on with the core the project brought.
void apply_core_overlay(EngineRun& run) {
  try {
    // A path in the run's parameters takes precedence over the configured folder. Both the core
    // folder and its version file must be there.
    fs::path root = run.params.golden_core.value_or(run.params.folders.golden_core);
    if (!fs::is_directory(root / "core") || !fs::is_regular_file(root / "ZOM_VERSION.json")) {
      throw std::runtime_error("no framework core with ZOM_VERSION.json at " + root.string());
    }
    LocalTempDir tmp(run.params.folders.temp, "zom_core_");
    fs::path local = tmp.path() / "zom_core.tar.gz";
    archive::FolderArchiveOptions o;
    // The archive's top folder must be "core": it is unpacked in {zom_dir}, and
    // core_overlay_command admits {zom_dir}/core.
    o.top_name = "core";
    o.exclude.names = {"__pycache__"};
    o.exclude.suffixes = {".pyc"};
    archive::write_folder_archive(root / "core", local, o);
    std::string remote_path = run.job->file("zom_core_" + std::to_string(std::time(nullptr)) + ".tar.gz");
    upload(run, local, remote_path);
    run.ssh.run(core_overlay_command(run.layout, remote_path), {.sudo = true});
    run.log.step("ZOM core overlay applied (fill-missing only — project code preserved).");
  } catch (const std::exception& e) {
    run.log.step("Warning: ZOM core overlay skipped (" + run.log.redact(e.what()) + "); using project-bundled core.");
  }
}

// Saves the web root and code folder as they are before the swap. {data} is not part of it; where
// {zom_dir}/data is a link, tar stores the link alone. Any failure here ends the deploy while the
// old code is still in place.
std::optional<std::string> take_code_snapshot(remote::Session& ssh, deploy_kit::StepLog& log, const RemoteLayout& l) {
  log.step("Creating project rollback snapshot...");
  if (auto err = deploy_kit::run_required(ssh, log, "Rollback snapshot directory setup",
                                          snapshot_folder_command(l).render())) {
    return err;
  }
  // The name says which version the snapshot holds: the one the server runs now (a rollback sets it too).
  std::optional<std::string> running = read_server_version(ssh, l.root);
  // The version must be read before the swap, or the snapshot would bear the number of the code
  // that replaces it.
  std::string stem = deploy_kit::snapshot_stem(l.root, utc_stamp(), running);
  remote::CommandResult claimed = ssh.run(deploy_kit::claim_file_command(stem, ".tar.gz"), {.sudo = true});
  std::string snapshot = str::trim(claimed.out);
  if (claimed.exit_code != 0 || !str::starts_with(snapshot, stem) || snapshot.find('\n') != std::string::npos) {
    std::string error =
        log.redact(deploy_kit::command_error_text(claimed, "Rollback snapshot failed " + exit_text(claimed)));
    log.step("Rollback snapshot failed: " + error);
    return error;
  }
  return deploy_kit::run_required(ssh, log, "Rollback snapshot",
                                  backup_folders_command(snapshot, {l.web, l.zom_dir}).render());
}

// Errors end the phase at once with their text. Uploads come first, while the old service still
// runs, and both backups are finished before any code is replaced. On success the service has not
// been started again by this function.
std::optional<std::string> install_code(EngineRun& run, const LocalArchives& archives) {
  const RemoteLayout& l = run.layout;
  deploy_kit::StepLog& log = run.log;
  const deploy_kit::DeployOptions& o = run.options;

  if (archives.backend) {
    log.step("Uploading ZOM archive to remote host...");
    std::string remote_path = run.job->file("zom_bundle.tar.gz");
    upload(run, *archives.backend, remote_path);
    run.backend_upload = remote_path;
  }
  if (archives.frontend) {
    log.step("Uploading frontend archive to remote host...");
    std::string remote_path = run.job->file("frontend_dist.tar.gz");
    upload(run, *archives.frontend, remote_path);
    run.frontend_upload = remote_path;
  }
  // Taken once, so the full backup and the per-folder archives made by swap_backend share one
  // stamp.
  run.ts = local_stamp();

  // Stopping before the backup keeps the service from changing the data folder while tar reads it.
  if (run.backend_upload) {
    log.step("Stopping " + l.service + " before preserving data...");
    run.ssh.run(stop_service_command(l.service), {.sudo = true});
    if (!o.auto_rollback) log.step(notice_stopped(l.service));
    run.ssh.run(sqlite_checkpoint_command({database_files(l.data), database_files(l.zom_dir)}), {.sudo = true});
  }

  std::string error;
  if (o.auto_rollback) {
    auto path = claim(run, "/var/backups/zom_rollback_backup_" + run.ts, ".tgz", "Auto-rollback backup", &error);
    if (!path) return error;
    log.step("Auto-rollback enabled. Creating full pre-deploy state backup: " + *path + "...");
    // The web root goes into it when this deploy replaces it (its VERSION with it).
    const bool web = run.frontend_upload || (run.remote_build && o.deploy_frontend);
    if (auto err = deploy_kit::run_required(run.ssh, log, "Auto-rollback backup",
                                            backup_folders_command(*path, full_backup_folders(l, web)).render())) {
      return err;
    }
    // Recorded only after the archive was written successfully, so a half-written file is not
    // offered to restore_full_backup.
    run.full_backup = *path;
    run.backup_has_web = web;
  }

  if (auto err = take_code_snapshot(run.ssh, log, l)) return err;
  // Runs after the new snapshot exists, so that one counts among the five that stay.
  run.ssh.run(prune_snapshots_command(l), {.sudo = true});

  // The uploaded backend goes before the frontend: if it fails, the old site has not been touched.
  if (run.backend_upload) {
    if (auto err = swap_backend(run)) return err;
  }

  if (run.frontend_upload) {
    log.step("Deploying frontend to web root (" + l.web + ")...");
    std::string unpacked = run.job->file("frontend");
    remote::CommandResult check = run.ssh.run(
        deploy_kit::check_archive_command(*run.frontend_upload, unpacked, {unpacked + "/dist"}, false), {.sudo = true});
    // The old site is still complete here, so a rejected archive needs no repair.
    if (check.exit_code != 0) {
      return fail_step(run, check, "Frontend deploy failed: ", "Failed to deploy frontend " + exit_text(check));
    }
    Command command = frontend_deploy_command(l, *run.frontend_upload, run.job->path());
    remote::CommandResult r = run.ssh.run(command, {.sudo = true});
    if (r.exit_code != 0)
      return fail_step(run, r, "Frontend deploy failed: ", "Failed to deploy frontend " + exit_text(r));
  } else if (run.remote_build && o.deploy_frontend) {
    log.step("Remote build: copying built dist/ to web root (" + l.web + ")...");
    remote::CommandResult r = run.ssh.run(remote_frontend_command(l, run.project), {.sudo = true});
    if (r.exit_code != 0) {
      return fail_step(run, r, "Remote frontend deploy failed: ", "Failed to deploy remote frontend " + exit_text(r));
    }
    log.step("Remote build: frontend deployed to web root successfully.");
  }

  // An uploaded backend takes precedence over the copy on the host, so the code folder is not
  // swapped twice in one run.
  if (run.remote_build && o.deploy_backend && !run.backend_upload) {
    if (auto err = remote_build_backend(run)) return err;
  }
  return std::nullopt;
}

}  // namespace zom::deploy
