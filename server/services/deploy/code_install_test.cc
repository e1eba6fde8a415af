// Command texts of the framework engine (code install, migrations, health checks) and its pure helpers,
// as text; the scripts whose behaviour matters more than their text also run in the local bash.
#include "services/deploy/code_install.h"

#include <gtest/gtest.h>

#include "base/paths.h"
#include "services/deploy/frontend_build.h"
#include "services/deploy/health_poll.h"
#include "services/deploy/migrations.h"
#include "services/remote/local_bash_testing.h"
#include "support/testing.h"
#include "support/text_pins.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;

// Gives the plain layout, whose values need no escaping. The expected texts show what is derived
// from it: the trailing "/" of the root is dropped ("/opt/shop/server/zom"), and the data, log and
// configuration folders are named after "shop" (/var/lib/shop/data, /var/log/shop, /etc/shop). No
// service user is set, so the www-data in those texts is the default.
deploy_kit::RemoteLayout shop() {
  deploy_kit::DeployOptions o;
  o.remote_app_root = "/opt/shop/";
  o.web_root = "/var/www/shop";
  o.service_name = "zom-shop";
  o.zom_port = 8020;
  return deploy_kit::make_layout(o);
}

// Flattens each item to "<kind> <name>", so one vector comparison checks kind, cleaned name and
// order together. The `text` field, which keeps the item as it was listed, is not compared.
std::vector<std::string> texts(const std::vector<PreserveItem>& items) {
  std::vector<std::string> out;
  for (const auto& i : items) {
    out.push_back(std::string(i.kind == PreserveItem::Kind::kFolder    ? "folder "
                              : i.kind == PreserveItem::Kind::kPattern ? "pattern "
                                                                       : "file ") +
                  i.name);
  }
  return out;
}

// The order of the list is part of the contract: listed items come first in their own order, then
// the defaults that are still lacking.
TEST(FrameworkEngineTextTest, PreserveListsAndPatterns) {
  using V = std::vector<std::string>;
  // Without an option the defaults stand alone. The -wal and -shm patterns must not appear outside
  // remote-build mode.
  EXPECT_EQ(texts(preserve_list(std::nullopt, false)), (V{"folder storage", "pattern *.db"}));
  // " uploads/" is trimmed and "media//" loses both slashes. The kind follows from the text: a
  // trailing "/" makes a folder, a "*" a pattern, anything else here a file. "*.db" is already
  // listed, so only storage is added at the end.
  EXPECT_EQ(texts(preserve_list(V{" uploads/", "media//", "", "*.db", "settings.json"}, false)),
            (V{"folder uploads", "folder media", "pattern *.db", "file settings.json", "folder storage"}));
  // An empty list behaves like no list at all: the defaults are still added. Remote-build mode
  // also keeps SQLite's side files, because a -wal file can hold committed rows that are not yet
  // in the .db file.
  EXPECT_EQ(texts(preserve_list(V{}, true)),
            (V{"folder storage", "pattern *.db", "pattern *.db-wal", "pattern *.db-shm"}));

  // Each "*" stays outside the quotes so that the shell still expands it, while the text around it
  // is quoted. A leading "*" gets no empty quotes before it.
  EXPECT_EQ(quote_pattern("*.db"), "*'.db'");
  // The pattern is cut at every "*": "a b" and "c" are quoted on their own, giving 'a b'*'c'*. The
  // space therefore cannot split the pattern into two words.
  EXPECT_EQ(quote_pattern("a b*c*"), "'a b'*'c'*");
  // A single quote cannot stand inside single quotes, so the string is closed, an escaped quote is
  // added and the string is opened again.
  EXPECT_EQ(quote_pattern("it's"), "'it'\\''s'");
}

// Pins the exact shell text, so a change of a single space fails here. In the clean-slate text the
// uploaded data is copied only when the persistent folder is empty; later deploys keep what is
// there. After that {zom_dir}/data is removed and becomes a link to the persistent folder, which
// is why the copy has to come first. `chown -h` changes the link itself and not its target.
TEST(FrameworkEngineTextTest, CommandTexts) {
  deploy_kit::RemoteLayout l = shop();
  struct Case {
    std::string got, want;
  };
  // The backup collects the folders that exist as positional parameters, without their leading
  // "/", so that `tar -C /` finds them and an extraction at "/" puts them back. With none left,
  // `-T /dev/null` still writes a valid archive, whose gzip bytes satisfy `test -s`. `umask 077`
  // comes before tar, so the file is private from its first byte. Pruning lists newest first and
  // `tail -n +6` starts at the sixth line: of seven snapshots the two oldest are deleted.
  for (const Case& c : std::vector<Case>{
           {stop_service_command("zom-shop").render(), "systemctl stop 'zom-shop' 2>/dev/null || true"},
           {sqlite_checkpoint_command({"'/var/lib/shop/data/'*'.db'", "'/opt/shop/server/zom/'*'.db'"}).render(),
            "for db in '/var/lib/shop/data/'*'.db' '/opt/shop/server/zom/'*'.db'; do   [ -f \"$db\" ] || continue;   "
            "sqlite3 \"$db\" \"PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null 2>&1 || true; done"},
           {backup_folders_command("/var/backups/b.tgz", {l.zom_dir, l.data}).render(),
            "set -e; umask 077; set --; if [ -e '/opt/shop/server/zom' ]; then set -- \"$@\" 'opt/shop/server/zom'; "
            "fi; if [ -e '/var/lib/shop/data' ]; then set -- \"$@\" 'var/lib/shop/data'; fi; if [ $# -gt 0 ]; then "
            "tar -czf '/var/backups/b.tgz' -C / \"$@\"; else tar -czf '/var/backups/b.tgz' -T /dev/null; fi; chmod "
            "600 '/var/backups/b.tgz'; test -s '/var/backups/b.tgz'"},
           {snapshot_folder_command(l).render(),
            "mkdir -p '/opt/shop/.tessaryn-rollbacks' && chown root:root '/opt/shop/.tessaryn-rollbacks' && chmod 700 "
            "'/opt/shop/.tessaryn-rollbacks'"},
           {prune_snapshots_command(l).render(),
            "ls -1t '/opt/shop/.tessaryn-rollbacks/'tessaryn-code-*.tar.gz 2>/dev/null | tail -n +6 | xargs -r -d "
            "'\\n' rm -f 2>/dev/null || true"},
           {extract_backend_command(l, "/tmp/j/zom_bundle.tar.gz").render(),
            "set -e; rm -rf '/opt/shop/server/zom'; tar -xzf '/tmp/j/zom_bundle.tar.gz' --no-same-owner -C "
            "'/opt/shop/server'; if [ ! -d '/opt/shop/server/zom' ]; then if [ -d '/opt/shop/server/server/zom' ]; "
            "then mv '/opt/shop/server/server/zom' '/opt/shop/server/zom'; rm -rf '/opt/shop/server/server'; else "
            "found=$(find '/opt/shop/server' -mindepth 1 -maxdepth 3 -type d -name zom -print -quit); if [ -n "
            "\"$found\" ]; then mv \"$found\" '/opt/shop/server/zom'; fi; fi; fi; [ -d '/opt/shop/server/zom' ] || { "
            "echo 'The archive holds no zom folder.'; exit 1; }"},
           {clean_slate_command(l).render(),
            "mkdir -p '/var/lib/shop/data'; if [ -z \"$(ls -A '/var/lib/shop/data' 2>/dev/null)\" ]; then cp -a "
            "'/opt/shop/server/zom/data/.' '/var/lib/shop/data'/ 2>/dev/null || true; fi; rm -rf "
            "'/opt/shop/server/zom/data'; ln -sfn '/var/lib/shop/data' '/opt/shop/server/zom/data'; chown -h "
            "'www-data:www-data' '/opt/shop/server/zom/data'; chown -R 'www-data:www-data' '/var/lib/shop/data'"},
           {venv_command(l).render(), "cd '/opt/shop/server/zom' && bash scripts/setup_venv.sh"},
           {service_dirs_command(l).render(),
            "mkdir -p '/var/log/shop' '/etc/shop'; find '/opt/shop' -path '/opt/shop/.tessaryn-rollbacks' -prune -o "
            "-exec chown -h 'www-data:www-data' {} +; chown -R 'www-data:www-data' '/var/log/shop'; chmod 755 "
            "'/opt/shop'"},
           {restore_database_command("/var/backups/shop_zom.db.pre_migrate_1", l).render(),
            "if [ -f '/var/backups/shop_zom.db.pre_migrate_1' ]; then cp -p '/var/backups/shop_zom.db.pre_migrate_1' "
            "'/var/lib/shop/data/zom.db'; chown 'www-data:www-data' '/var/lib/shop/data/zom.db'; chmod 640 "
            "'/var/lib/shop/data/zom.db'; fi"},
           {open_files_command("zom-shop").render(),
            "_pid=$(systemctl show -p MainPID --value 'zom-shop'); if [ \"${_pid:-0}\" -gt 0 ]; then for _fd in "
            "/proc/$_pid/fd/*; do readlink -f \"$_fd\" 2>/dev/null; done; fi"},
           {local_health_command(8020).render(), "curl -sf --max-time 10 'http://127.0.0.1:8020/health'"},
           {service_status_command("zom-shop").render(), "systemctl status 'zom-shop' --no-pager -l"},
           {service_journal_command("zom-shop").render(), "journalctl -u 'zom-shop' -n 25 --no-pager --no-hostname"},
       }) {
    // In the service_dirs text, `-prune` stops find at the rollback folder, so the change of owner
    // leaves the snapshots with root. A plain `chown -R` on the root folder would hand them to the
    // service user.
    EXPECT_EQ(c.got, c.want);
  }

  // Each preserved folder gets its own backup; patterns and files go to folders of their own.
  std::string preserve =
      preserve_command(preserve_list(std::vector<std::string>{"uploads/", "media/", "settings.json"}, false), l,
                       "/var/backups/zom_preserve.X", "20260101_000000")
          .render();
  // Only the telling fragments are looked for, not the whole script. A folder is moved, while a
  // file or a pattern match is copied with `cp -p`, which keeps mode and times. "*.db" is the
  // fifth item of this list, yet its folder is pattern_0: the number counts patterns, not items.
  for (const std::string& part : {
           std::string("claim '/var/backups/zom_uploads_20260101_000000' .tgz"),
           std::string("claim '/var/backups/zom_media_20260101_000000' .tgz"),
           std::string("claim '/var/backups/zom_storage_20260101_000000' .tgz"),
           std::string("mv '/opt/shop/server/zom/uploads' '/var/backups/zom_preserve.X/uploads' || true"),
           std::string("for f in '/opt/shop/server/zom/'*'.db'; do if [ -f \"$f\" ]; then cp -p \"$f\" "
                       "'/var/backups/zom_preserve.X/pattern_0'/ || true; fi; done"),
           std::string(
               "cp -p '/opt/shop/server/zom/settings.json' '/var/backups/zom_preserve.X/settings.json' || true"),
       }) {
    // The whole command is printed on a failure, since a missing fragment alone does not show what
    // was built instead.
    EXPECT_NE(preserve.find(part), std::string::npos) << part << "\n" << preserve;
  }
  // The list holds uploads and the defaults storage and *.db, so the text has two folder blocks
  // and one pattern block.
  std::string restore =
      restore_command(preserve_list(std::vector<std::string>{"uploads/"}, false), l, "/var/backups/zom_preserve.X")
          .render();
  // The uploaded folder is removed before the `mv`, because moving onto an existing folder would
  // nest it as uploads/uploads. `-L` next to `-e` also catches a link whose target is gone.
  // Pattern files go to the persistent data folder with mode 640, not back to {zom_dir}. `set -e`
  // ends the script at a failed step before the last `rm -rf`, and so the preserve folder stays.
  EXPECT_EQ(restore,
            "set -e; if [ -e '/var/backups/zom_preserve.X/uploads' ] || [ -L '/var/backups/zom_preserve.X/uploads' ]; "
            "then rm -rf '/opt/shop/server/zom/uploads'; mkdir -p \"$(dirname '/opt/shop/server/zom/uploads')\"; mv "
            "'/var/backups/zom_preserve.X/uploads' '/opt/shop/server/zom/uploads'; fi; if [ -e "
            "'/var/backups/zom_preserve.X/storage' ] || [ -L '/var/backups/zom_preserve.X/storage' ]; then rm -rf "
            "'/opt/shop/server/zom/storage'; mkdir -p \"$(dirname '/opt/shop/server/zom/storage')\"; mv "
            "'/var/backups/zom_preserve.X/storage' '/opt/shop/server/zom/storage'; fi; if [ -d "
            "'/var/backups/zom_preserve.X/pattern_0' ]; then for f in '/var/backups/zom_preserve.X/pattern_0'/*; do [ "
            "-f \"$f\" ] || continue; install -m 640 \"$f\" '/var/lib/shop/data'/; done; rm -rf "
            "'/var/backups/zom_preserve.X/pattern_0'; fi; rm -rf '/var/backups/zom_preserve.X'");
}

// Every command of the phase as it is sent, on a layout whose paths and service name need quoting: a
// long text is pinned by its SHA-256.
TEST(FrameworkEngineTextTest, CommandsAsSentWithValuesThatNeedQuoting) {
  // The root and the service name differ on purpose: the expected texts take /var/lib, /etc and
  // /var/log names from the last part of the root ("my shop's"), while systemctl gets "zom-it's".
  // With the plain layout the two could not be told apart so clearly.
  deploy_kit::DeployOptions o;
  o.remote_app_root = "/opt/my shop's";
  // Unlike the root, the web root keeps its trailing "/", as the expected text '/srv/it'\''s web/'
  // shows.
  o.web_root = "/srv/it's web/";
  o.service_name = "zom-it's";
  o.zom_port = 8020;
  deploy_kit::RemoteLayout l = deploy_kit::make_layout(o);
  // Covers folders, a file and patterns, with a space or a quote in some of each. With the default
  // *.db the list holds three patterns, so the scripts must keep several pattern folders apart.
  std::vector<PreserveItem> items =
      preserve_list(std::vector<std::string>{"uploads/", "my files/", "it's.json", "*.sqlite", "a b*c"}, false);
  // Remote-build mode adds the -wal and -shm patterns to the defaults, so its scripts handle four
  // patterns here: a b*c, *.db, *.db-wal and *.db-shm.
  std::vector<PreserveItem> remote_items =
      preserve_list(std::vector<std::string>{"uploads/", "it's.json", "a b*c"}, true);
  struct Case {
    // Names the entry in a failure; two differing hashes would not tell which command changed.
    const char* name;
    std::string got, want;
  };
  // The unpack empties the data folder through `find -mindepth 1 -maxdepth 1`, which removes its
  // direct children and leaves the folder itself in place. The variant without the web root must
  // not touch that folder: the backup would have nothing to refill it with. In the extract text
  // the nested server/server/zom is tried before the wider search, and the last test turns an
  // archive without a zom folder into exit status 1 instead of an empty install.
  for (const Case& c : std::vector<Case>{
           {"stop", stop_service_command(l.service).render(), "systemctl stop 'zom-it'\\''s' 2>/dev/null || true"},
           {"backup", backup_folders_command("/var/backups/b 1.tgz", {l.zom_dir, l.data}).render(),
            "set -e; umask 077; set --; if [ -e '/opt/my shop'\\''s/server/zom' ]; then set -- \"$@\" 'opt/my shop'"
            "\\''s/server/zom'; fi; if [ -e '/var/lib/my shop'\\''s/data' ]; then set -- \"$@\" 'var/lib/my shop'\\''"
            "s/data'; fi; if [ $# -gt 0 ]; then tar -czf '/var/backups/b 1.tgz' -C / \"$@\"; else tar -czf '/var/back"
            "ups/b 1.tgz' -T /dev/null; fi; chmod 600 '/var/backups/b 1.tgz'; test -s '/var/backups/b 1.tgz'"},
           {"backup_none", backup_folders_command("/var/backups/b.tgz", {}).render(),
            "set -e; umask 077; set --; if [ $# -gt 0 ]; then tar -czf '/var/backups/b.tgz' -C / \"$@\"; else tar -cz"
            "f '/var/backups/b.tgz' -T /dev/null; fi; chmod 600 '/var/backups/b.tgz'; test -s '/var/backups/b.tgz'"},
           {"snapshot_folder", snapshot_folder_command(l).render(),
            "mkdir -p '/opt/my shop'\\''s/.tessaryn-rollbacks' && chown root:root '/opt/my shop'\\''s/.tessaryn-rollb"
            "acks' && chmod 700 '/opt/my shop'\\''s/.tessaryn-rollbacks'"},
           {"prune", prune_snapshots_command(l).render(),
            "ls -1t '/opt/my shop'\\''s/.tessaryn-rollbacks/'tessaryn-code-*.tar.gz 2>/dev/null | tail -n +6 | xargs "
            "-r -d '\\n' rm -f 2>/dev/null || true"},
           {"make_preserve", make_preserve_folder_command().render(), "mktemp -d /var/backups/zom_preserve.XXXXXXXXXX"},
           {"preserve", preserve_command(items, l, "/var/backups/zom_preserve.X", "20260101_000000").render(),
            "sha256:936d6f514947a65c405a76ad099afca9ebecb596345f6cef14bb4973b00b8033"},
           {"extract", extract_backend_command(l, "/tmp/j/zom bundle.tar.gz").render(),
            "set -e; rm -rf '/opt/my shop'\\''s/server/zom'; tar -xzf '/tmp/j/zom bundle.tar.gz' --no-same-owner -C '"
            "/opt/my shop'\\''s/server'; if [ ! -d '/opt/my shop'\\''s/server/zom' ]; then if [ -d '/opt/my shop'\\''"
            "s/server/server/zom' ]; then mv '/opt/my shop'\\''s/server/server/zom' '/opt/my shop'\\''s/server/zom'; "
            "rm -rf '/opt/my shop'\\''s/server/server'; else found=$(find '/opt/my shop'\\''s/server' -mindepth 1 -ma"
            "xdepth 3 -type d -name zom -print -quit); if [ -n \"$found\" ]; then mv \"$found\" '/opt/my shop'\\''s/s"
            "erver/zom'; fi; fi; fi; [ -d '/opt/my shop'\\''s/server/zom' ] || { echo 'The archive holds no zom folde"
            "r.'; exit 1; }"},
           {"unpack_full_backup",
            unpack_full_backup_command(l, "/var/backups/zom_rollback_backup_1.tgz", false).render(),
            "set -e; rm -rf '/opt/my shop'\\''s/server/zom'; "
            "mkdir -p '/var/lib/my shop'\\''s/data'; find '/var/lib/my shop'\\''s/data' -mindepth 1 -maxdepth 1 -exec "
            "rm -rf -- {} +; "
            "tar -xzf '/var/backups/zom_rollback_backup_1.tgz' -C /"},
           {"unpack_full_backup_web",
            unpack_full_backup_command(l, "/var/backups/zom_rollback_backup_1.tgz", true).render(),
            "set -e; rm -rf '/opt/my shop'\\''s/server/zom'; "
            "mkdir -p '/var/lib/my shop'\\''s/data'; find '/var/lib/my shop'\\''s/data' -mindepth 1 -maxdepth 1 -exec "
            "rm -rf -- {} +; "
            "mkdir -p '/srv/it'\\''s web/'; find '/srv/it'\\''s web/' "
            "-mindepth 1 -maxdepth 1 -exec rm -rf -- {} +; tar -xzf '/var/backups/zom_rollback_backup_1.tgz' -C /"},
           {"has_data", has_data_folder_command(l).render(), "test -d '/opt/my shop'\\''s/server/zom/data'"},
           {"clean_slate", clean_slate_command(l).render(),
            "mkdir -p '/var/lib/my shop'\\''s/data'; if [ -z \"$(ls -A '/var/lib/my shop'\\''s/data' 2>/dev/null)\" ]"
            "; then cp -a '/opt/my shop'\\''s/server/zom/data/.' '/var/lib/my shop'\\''s/data'/ 2>/dev/null || true; "
            "fi; rm -rf '/opt/my shop'\\''s/server/zom/data'; ln -sfn '/var/lib/my shop'\\''s/data' '/opt/my shop'\\'"
            "'s/server/zom/data'; chown -h 'www-data:www-data' '/opt/my shop'\\''s/server/zom/data'; chown -R 'www-da"
            "ta:www-data' '/var/lib/my shop'\\''s/data'"},
           {"legacy", legacy_layout_command(l).render(),
            "sha256:15184ef10924dde516f64df109e67767638fd6a7a46ea5c685f8f84198e46daf"},
           {"restore", restore_command(items, l, "/var/backups/zom_preserve.X").render(),
            "sha256:4f6b6d77f0ca645838af79a90ff1dd5e4a964c0064a26201e4df8cd9b3c9b5ac"},
           {"venv", venv_command(l).render(), "cd '/opt/my shop'\\''s/server/zom' && bash scripts/setup_venv.sh"},
           {"service_dirs", service_dirs_command(l).render(),
            "mkdir -p '/var/log/my shop'\\''s' '/etc/my shop'\\''s'; find '/opt/my shop'\\''s' -path '/opt/my shop'"
            "\\''s/.tessaryn-rollbacks' -prune -o -exec chown -h 'www-data:www-data' {} +; chown -R 'www-data:www-dat"
            "a' '/var/log/my shop'\\''s'; chmod 755 '/opt/my shop'\\''s'"},
           {"web_modes", web_modes_command("/var/www/my shop's").render(),
            "chmod 755 '/var/www/my shop'\\''s'; find '/var/www/my shop'\\''s' -mindepth 1 -type d -exec chmod 755 {} "
            "+; "
            "find '/var/www/my shop'\\''s' -mindepth 1 -type f -exec chmod 644 {} +"},
           {"frontend", frontend_deploy_command(l, "/tmp/j/frontend_dist.tar.gz", "/tmp/tessaryn-job.ab").render(),
            "sha256:2c726433889a65c266e21a8e8bae1707e62f6cddb5cbe377f0f2e7d7c09e81e1"},
           {"core_overlay", core_overlay_command(l, "/tmp/tessaryn-job.ab/zom_core_1.tar.gz").render(),
            "sha256:492685f63830abdd1eedaa89e3217722c277969eb3b3f5c257a65174b36c0514"},
           {"remote_frontend", remote_frontend_command(l, "/home/git/my app").render(),
            "sha256:eb07a5d54e69716026e4ce36179b80699dd2593a5055f6a98c88cbed4148c95c"},
           {"remote_preserve", remote_preserve_command(remote_items, l, "/var/backups/zom_preserve.X").render(),
            "sha256:7513d5ac6b555dae479b2dd48c338e20a6703b0494a1d76f8a15c7fe1c8d2310"},
           {"remote_copy", copy_project_backend_command(l, "/home/git/my app").render(),
            "set -e; rm -rf '/opt/my shop'\\''s/server/zom'; cp -r '/home/git/my app/server/zom' '/opt/my shop'\\''s/"
            "server/zom'"},
           {"remote_traverse", open_project_folders_command("/home/git/my app").render(),
            "chmod o+rx '/home/git/my app' '/home/git/my app/server' 2>/dev/null || true"},
           {"remote_venv", remote_venv_command(l).render(),
            "cd '/opt/my shop'\\''s/server/zom' && if [ -f scripts/setup_venv.sh ]; then bash scripts/setup_venv.sh; "
            "else python3 -m venv .venv && .venv/bin/pip install --upgrade pip -q && .venv/bin/pip install -r require"
            "ments.txt -q; fi"},
           {"remote_restore", remote_restore_command(remote_items, l, "/var/backups/zom_preserve.X").render(),
            "sha256:91fdfe5f6c9faa2eec16a3912c57e8d42dfaf000fe684810c9323881b12714f9"},
           {"checkpoint", sqlite_checkpoint_command({database_files(l.data), database_files(l.zom_dir)}).render(),
            "for db in '/var/lib/my shop'\\''s/data/'*'.db' '/opt/my shop'\\''s/server/zom/'*'.db'; do   [ -f \"$db\""
            " ] || continue;   sqlite3 \"$db\" \"PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null 2>&1 || true; done"},
           {"checkpoint_remote",
            sqlite_checkpoint_command({database_files(l.zom_dir), database_files(l.zom_dir + "/storage")}).render(),
            "for db in '/opt/my shop'\\''s/server/zom/'*'.db' '/opt/my shop'\\''s/server/zom/storage/'*'.db'; do   [ "
            "-f \"$db\" ] || continue;   sqlite3 \"$db\" \"PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null 2>&1 || true"
            "; done"},
           {"open_files", open_files_command(l.service).render(),
            "_pid=$(systemctl show -p MainPID --value 'zom-it'\\''s'); if [ \"${_pid:-0}\" -gt 0 ]; then for _fd in /"
            "proc/$_pid/fd/*; do readlink -f \"$_fd\" 2>/dev/null; done; fi"},
           {"restore_db", restore_database_command("/var/backups/it's.db", l).render(),
            "if [ -f '/var/backups/it'\\''s.db' ]; then cp -p '/var/backups/it'\\''s.db' '/var/lib/my shop'\\''s/data"
            "/zom.db'; chown 'www-data:www-data' '/var/lib/my shop'\\''s/data/zom.db'; chmod 640 '/var/lib/my shop'"
            "\\''s/data/zom.db'; fi"},
           {"own_data", deploy_kit::own_data_command(l).render(),
            "chown -R 'www-data:www-data' '/var/lib/my shop'\\''s/data'"},
           {"migration script",
            migration_script(l, "/var/backups/" + l.slug + "_zom.db.pre_migrate_1",
                             "/var/backups/" + l.slug + "_business_db.pre_migrate_1",
                             deploy_kit::templates_dir(Paths::resolve().backend_root)),
            "sha256:c7c29a13c1c01979a1680c62788dba41cf7fe951894731085a5fea40b6b6525d"},
       }) {
    // `want` is either the full text or "sha256:" and a hash. A deliberate change to a long
    // command needs its hash renewed here, together with a look at the new text, as the hash shows
    // nothing of what changed.
    testing_support::expect_text(c.name, c.got, c.want);
  }
  // The checked steps put the archive check in a subshell.
  EXPECT_EQ(
      core_overlay_command(l, "/tmp/a.tgz")
          .render()
          .rfind("( " + deploy_kit::archive_checks("/tmp/a.tgz", l.zom_dir, {l.zom_dir + "/core"}, false).render() +
                     " ) && ",
                 0),
      0u);
  // The whole script becomes one argument of a login shell, so its own quotes are escaped once
  // more: echo 'x' turns into 'echo '\''x'\'''. The outer shell undoes this layer and the inner
  // bash sees echo 'x' again.
  EXPECT_EQ(migration_command("echo 'x'").render(), "bash -lc 'echo '\\''x'\\'''");
}

// Remote-build mode in the local bash, with item names that need quoting: what the preserve step
// moves out comes back after the code folder was replaced, and the preserve folder goes.
TEST(FrameworkEngineTextTest, PreservedItemsComeBackAfterTheCodeIsReplaced) {
  testing_support::TempDir tmp;
  // Only the two folders set below are filled in; the other fields of the layout keep their
  // initial values.
  deploy_kit::RemoteLayout l;
  // The folder name holds a command substitution. Wherever a script left this path unquoted or in
  // double quotes, bash would run `touch pwned` in the working folder, and the last check of this
  // test would find the file.
  l.zom_dir = (tmp / "zom $(touch pwned)").string();
  l.data = (tmp / "data").string();
  // Takes the place of the mktemp folder of a real deploy. It has to exist before the preserve
  // command runs, hence the create_directories further down.
  std::string keep = (tmp / "keep").string();
  // A nested folder, to show that a folder item travels with everything below it.
  fs::create_directories(fs::path(l.zom_dir) / "my files" / "deep");
  fs::create_directories(fs::path(l.zom_dir) / "storage");
  testing_support::write_file(fs::path(l.zom_dir) / "my files" / "deep" / "a.txt", "a");
  testing_support::write_file(fs::path(l.zom_dir) / "storage" / "s.bin", "s");
  testing_support::write_file(fs::path(l.zom_dir) / "it's.json", "{}");
  // Matches the pattern "a b*c": "a b" is the fixed start, "-x-" falls to the star and "c" is the
  // end.
  testing_support::write_file(fs::path(l.zom_dir) / "a b-x-c", "pattern");
  // Not listed below by name; the default pattern *.db has to pick it up.
  testing_support::write_file(fs::path(l.zom_dir) / "zom.db", "rows");
  // Matches no item, so it must not survive the replacement; its text tells the old copy from the
  // new one.
  testing_support::write_file(fs::path(l.zom_dir) / "code.py", "old code");
  fs::create_directories(keep);
  // "missing/" names a folder that was never made, and no -wal or -shm file exists either. Both
  // commands must still end with status 0, since an item may be absent on a real server.
  std::vector<PreserveItem> items =
      preserve_list(std::vector<std::string>{"my files/", "it's.json", "a b*c", "missing/"}, true);

  // Runs in the temporary folder, so a stray relative path would land there and not in the source
  // tree.
  auto r = remote::local_bash::run_bash(remote_preserve_command(items, l, keep).render(), tmp.path());
  // ASSERT and not EXPECT: the next step deletes the code folder, and the later checks mean
  // nothing if the items were not taken out before.
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_FALSE(fs::exists(fs::path(l.zom_dir) / "my files")) << "folders are moved out";
  // The code is replaced by a new copy.
  fs::remove_all(l.zom_dir);
  fs::create_directories(l.zom_dir);
  testing_support::write_file(fs::path(l.zom_dir) / "code.py", "new code");
  // Gets the same items and the same folder as the preserve command, because the two scripts have
  // to agree on where each item lies in between.
  r = remote::local_bash::run_bash(remote_restore_command(items, l, keep).render(), tmp.path());
  ASSERT_EQ(r.status, 0) << r.output;

  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "my files" / "deep" / "a.txt"), "a");
  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "storage" / "s.bin"), "s");
  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "it's.json"), "{}");
  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "a b-x-c"), "pattern");
  // In this mode a database returns to {zom_dir} itself, whereas restore_command installs pattern
  // files into the persistent data folder.
  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "zom.db"), "rows");
  // The restore adds the preserved items to the new code and leaves the new files alone.
  EXPECT_EQ(testing_support::read_file(fs::path(l.zom_dir) / "code.py"), "new code");
  // The folder may go only after everything was copied back; the content checks above show that
  // this happened.
  EXPECT_FALSE(fs::exists(keep));
  EXPECT_FALSE(fs::exists(tmp / "pwned"));
}

TEST(FrameworkEngineTextTest, MigrationOutputAndBusinessVariables) {
  deploy_kit::DeployOptions o;
  // The four names cover a padded match, a plain match, an unrelated name and one that holds
  // DB_URI without ending in it.
  o.env_vars = std::map<std::string, std::string>{
      {" ORDERS_DB_URI ", "x"}, {"DATABASE_URL", "y"}, {"FIXTURE_TOKEN", "z"}, {"MY_DB_URI_OLD", "w"}};
  // Names come back trimmed and sorted. In the map " ORDERS_DB_URI " stands first because of its
  // leading space, yet the result starts with DATABASE_URL. MY_DB_URI_OLD is left out, as DB_URI
  // in the middle of a name is not enough.
  EXPECT_EQ(expected_business_vars(o), (std::vector<std::string>{"DATABASE_URL", "ORDERS_DB_URI"}));

  // Letter case, runs of spaces and surrounding text do not matter for a match. "No DATABASE_URL
  // set" does not count although it has the same form, and the mere mention of ORDERS_DB_URI in a
  // line about applied migrations does not count either.
  for (const auto& [text, noop] : std::vector<std::pair<std::string, bool>>{
           {"No ORDERS_DB_URI set", true},
           {"migrate> no  orders_db_uri   SET, nothing to do", true},
           {"SQLite mode,   no schema migrations needed", true},
           {"No DATABASE_URL set", false},
           {"Applied 3 migrations to ORDERS_DB_URI", false},
       }) {
    EXPECT_EQ(reports_noop_mode(text), noop) << text;
  }

  // The input has the form that open_files_command prints: one resolved path for each descriptor,
  // with repeats when a file is open twice. Of the five paths here /dev/null is dropped and the
  // second zom.db merged, which leaves three in sorted order. Both "\r\n" and "\n" end a line, the
  // empty line is skipped, and the -wal file counts as a database file.
  std::vector<std::string> files = open_sqlite_files(
      "/var/lib/shop/data/zom.db\r\n/dev/null\n/var/lib/shop/data/zom.db-wal\n\n/var/lib/shop/data/zom.db\n"
      "/srv/x.sqlite3\n");
  EXPECT_EQ(files,
            (std::vector<std::string>{"/srv/x.sqlite3", "/var/lib/shop/data/zom.db", "/var/lib/shop/data/zom.db-wal"}));
}

// The migration script in the local bash against a framework folder of its own: the backup, the retry
// without the path argument, the failing script's exit status.
TEST(FrameworkEngineTextTest, MigrationScriptRunsTheScriptsInOrder) {
  testing_support::TempDir tmp;
  deploy_kit::RemoteLayout l;
  l.zom_dir = (tmp / "zom").string();
  l.etc = (tmp / "etc").string();
  // The database lies outside the framework folder, as in the persistent layout, so the scripts
  // can reach it only through the path they are given.
  l.db_path = (tmp / "data" / "zom.db").string();
  fs::create_directories(tmp / "zom" / ".venv" / "bin");
  fs::create_directories(tmp / "etc");
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "backups");
  // A link to the system's python3 stands in for a real virtual environment, so the test needs no
  // package install but does need /usr/bin/python3.
  fs::create_symlink("/usr/bin/python3", tmp / "zom" / ".venv" / "bin" / "python3");
  // The value is written with shell quoting. The script must undo it, so that Python sees it's;
  // the line "one it's" in the expected output shows that it does.
  testing_support::write_file(tmp / "etc" / "zom.env", "TOKEN='it'\\''s'\n");
  testing_support::write_file(tmp / "data" / "zom.db", "db");
  // Exits with 2 when it gets any argument, which forces the retry without the path. It prints
  // only on that second try, so "one" appears once.
  testing_support::write_file(tmp / "zom" / "migrate_001.py",
                              "import os, sys\nif len(sys.argv) > 1: sys.exit(2)\nprint('one', os.environ['TOKEN'])\n");
  // Accepts the path and prints its arguments, which shows that the retry of the first script does
  // not change how the next one is called.
  testing_support::write_file(tmp / "zom" / "migrate_002.py", "import sys\nprint('two', sys.argv[1:])\n");
  // The wanted name of the backup; the script may add a suffix when the name is taken.
  std::string stem = (tmp / "backups" / "shop_zom.db.pre_migrate_1").string();
  // q() makes the whole script a single argument of `bash -c`, so its own quotes and line breaks
  // arrive unchanged.
  std::string script = "bash -c " + q(migration_script(l, stem, (tmp / "backups" / "biz").string(),
                                                       deploy_kit::templates_dir(Paths::resolve().backend_root)));

  auto r = remote::local_bash::run_bash(script, tmp.path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::string env_file = (tmp / "etc" / "zom.env").string();
  // The full output is compared, which fixes the order as well: environment, backup, then the
  // scripts by number. The backup must come before the first script, as it is the copy a rollback
  // goes back to.
  EXPECT_EQ(r.output, "Migration environment loaded from " + env_file + "\nZOM auth DB (SQLite): " + l.db_path +
                          "\nSQLite backup created: " + stem + "\nApp business DB: no URI env var detected\n" +
                          "Running app migration script: migrate_001.py\nRetrying migrate_001.py without SQLite path "
                          "argument\none it's\nRunning app migration script: migrate_002.py\ntwo ['" +
                          l.db_path + "']\nApp migration scripts complete\n");
  EXPECT_EQ(testing_support::read_file(stem), "db");
  // Exactly 0600: the copy holds the same data as the database, so neither group nor others may
  // read it.
  EXPECT_EQ(fs::status(stem).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second run keeps the first backup and takes the next name; a script that fails twice ends it.
  testing_support::write_file(tmp / "zom" / "migrate_003.py", "import sys\nprint('bad')\nsys.exit(3)\n");
  // The script text is the same, so it asks for the same backup name again and has to step aside
  // to "-1". Overwriting the first copy would lose the state from before the first run.
  r = remote::local_bash::run_bash(script, tmp.path());
  // The status is that of the failing migration (3), not a general 1, so the caller can report
  // what the script returned.
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("SQLite backup created: " + stem + "-1\n"), std::string::npos) << r.output;
  // "bad" right after the retry line shows that the second try ran as well before the script gave
  // up.
  EXPECT_NE(r.output.find("Retrying migrate_003.py without SQLite path argument\nbad\n"), std::string::npos);
  // The closing line must be absent, or a broken migration would read as a finished one.
  EXPECT_EQ(r.output.find("App migration scripts complete"), std::string::npos);
}

TEST(FrameworkEngineTextTest, FrontendBuildVariables) {
  struct Case {
    std::string domain, scheme, url;
  };
  for (const auto& c : std::vector<Case>{
           {" shop.test ", "https", "https://shop.test"},
           {" shop.test ", "http", "http://shop.test"},  // the deploy writes an HTTP-only site
           {"HTTP://Shop.test/", "https", "HTTP://Shop.test"},
           {"https://x.test//", "http", "https://x.test"},  // a domain given with its scheme keeps it
           {"", "https", "http://localhost:8000"},
       }) {
    EXPECT_EQ(frontend_api_url(c.domain, c.scheme), c.url) << c.domain << " " << c.scheme;
  }
  deploy_kit::DeployOptions o;
  o.domain = "shop.test";
  auto vars = frontend_build_variables(o, "/shop");
  // The whole map is compared, so an additional variable fails the test as well. As long as no
  // public key is set, there is no entry for it, not even an empty one.
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"VITE_API_URL", "https://shop.test"},
                                                      {"VITE_ZOM_API_URL", "https://shop.test"},
                                                      {"VITE_ZOM_ROUTE_PREFIX", "/shop"}}))
      << "no key from the configuration ever reaches the bundle";
  // Only this option adds the key entry. Its value is trimmed, so the spaces do not end up in the
  // bundle.
  o.public_api_key = " pk-public ";
  EXPECT_EQ(frontend_build_variables(o, "/shop").at("VITE_ZOM_PUBLIC_API_KEY"), "pk-public");
  // The third argument is the scheme. The calls above leave it out and get https, so a caller that
  // sets up a site without TLS has to pass "http" itself.
  EXPECT_EQ(frontend_build_variables(o, "/shop", "http").at("VITE_ZOM_API_URL"), "http://shop.test");
}

}  // namespace
}  // namespace zom::deploy
