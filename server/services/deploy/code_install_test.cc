// Command texts of the framework engine (code install, migrations, health checks) and its pure helpers,
// as text; the scripts whose behaviour matters more than their text also run in the local bash.
#include "services/deploy/code_install.h"

#include <gtest/gtest.h>

#include "services/deploy/frontend_build.h"
#include "services/deploy/health_poll.h"
#include "services/deploy/migrations.h"
#include "services/remote/local_bash_testing.h"
#include "support/testing.h"

namespace zom::deploy {
namespace {

namespace fs = std::filesystem;

deploy_kit::RemoteLayout shop() {
  deploy_kit::DeployOptions o;
  o.remote_app_root = "/opt/shop/";
  o.web_root = "/var/www/shop";
  o.service_name = "zom-shop";
  o.zom_port = 8020;
  return deploy_kit::make_layout(o);
}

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

TEST(FrameworkEngineTextTest, PreserveListsAndPatterns) {
  using V = std::vector<std::string>;
  EXPECT_EQ(texts(preserve_list(std::nullopt, false)), (V{"folder storage", "pattern *.db"}));
  EXPECT_EQ(texts(preserve_list(V{" uploads/", "media//", "", "*.db", "settings.json"}, false)),
            (V{"folder uploads", "folder media", "pattern *.db", "file settings.json", "folder storage"}));
  EXPECT_EQ(texts(preserve_list(V{}, true)),
            (V{"folder storage", "pattern *.db", "pattern *.db-wal", "pattern *.db-shm"}));

  EXPECT_EQ(quote_pattern("*.db"), "*'.db'");
  EXPECT_EQ(quote_pattern("a b*c*"), "'a b'*'c'*");
  EXPECT_EQ(quote_pattern("it's"), "'it'\\''s'");
}

TEST(FrameworkEngineTextTest, CommandTexts) {
  deploy_kit::RemoteLayout l = shop();
  struct Case {
    std::string got, want;
  };
  for (const Case& c : std::vector<Case>{
           {stop_service_command("zom-shop"), "systemctl stop 'zom-shop' 2>/dev/null || true"},
           {sqlite_checkpoint_command({"'/var/lib/shop/data/'*'.db'", "'/opt/shop/server/zom/'*'.db'"}),
            "for db in '/var/lib/shop/data/'*'.db' '/opt/shop/server/zom/'*'.db'; do   [ -f \"$db\" ] || continue;   "
            "sqlite3 \"$db\" \"PRAGMA wal_checkpoint(TRUNCATE);\" >/dev/null 2>&1 || true; done"},
           {backup_folders_command("/var/backups/b.tgz", {l.zom_dir, l.data}),
            "set -e; umask 077; set --; if [ -e '/opt/shop/server/zom' ]; then set -- \"$@\" 'opt/shop/server/zom'; "
            "fi; if [ -e '/var/lib/shop/data' ]; then set -- \"$@\" 'var/lib/shop/data'; fi; if [ $# -gt 0 ]; then "
            "tar -czf '/var/backups/b.tgz' -C / \"$@\"; else tar -czf '/var/backups/b.tgz' -T /dev/null; fi; chmod "
            "600 '/var/backups/b.tgz'; test -s '/var/backups/b.tgz'"},
           {snapshot_folder_command(l),
            "mkdir -p '/opt/shop/.tessaryn-rollbacks' && chown root:root '/opt/shop/.tessaryn-rollbacks' && chmod 700 "
            "'/opt/shop/.tessaryn-rollbacks'"},
           {prune_snapshots_command(l),
            "ls -1t '/opt/shop/.tessaryn-rollbacks/'tessaryn-code-*.tar.gz 2>/dev/null | tail -n +6 | xargs -r -d "
            "'\\n' rm -f 2>/dev/null || true"},
           {extract_backend_command(l, "/tmp/j/zom_bundle.tar.gz"),
            "set -e; rm -rf '/opt/shop/server/zom'; tar -xzf '/tmp/j/zom_bundle.tar.gz' --no-same-owner -C "
            "'/opt/shop/server'; if [ ! -d '/opt/shop/server/zom' ]; then if [ -d '/opt/shop/server/server/zom' ]; "
            "then mv '/opt/shop/server/server/zom' '/opt/shop/server/zom'; rm -rf '/opt/shop/server/server'; else "
            "found=$(find '/opt/shop/server' -mindepth 1 -maxdepth 3 -type d -name zom -print -quit); if [ -n "
            "\"$found\" ]; then mv \"$found\" '/opt/shop/server/zom'; fi; fi; fi; [ -d '/opt/shop/server/zom' ] || { "
            "echo 'The archive holds no zom folder.'; exit 1; }"},
           {clean_slate_command(l),
            "mkdir -p '/var/lib/shop/data'; if [ -z \"$(ls -A '/var/lib/shop/data' 2>/dev/null)\" ]; then cp -a "
            "'/opt/shop/server/zom/data/.' '/var/lib/shop/data'/ 2>/dev/null || true; fi; rm -rf "
            "'/opt/shop/server/zom/data'; ln -sfn '/var/lib/shop/data' '/opt/shop/server/zom/data'; chown -h "
            "'www-data:www-data' '/opt/shop/server/zom/data'; chown -R 'www-data:www-data' '/var/lib/shop/data'"},
           {venv_command(l), "cd '/opt/shop/server/zom' && bash scripts/setup_venv.sh"},
           {service_dirs_command(l),
            "mkdir -p '/var/log/shop' '/etc/shop'; find '/opt/shop' -path '/opt/shop/.tessaryn-rollbacks' -prune -o "
            "-exec chown -h 'www-data:www-data' {} +; chown -R 'www-data:www-data' '/var/log/shop'; chmod 755 "
            "'/opt/shop'"},
           {restore_database_command("/var/backups/shop_zom.db.pre_migrate_1", l),
            "if [ -f '/var/backups/shop_zom.db.pre_migrate_1' ]; then cp -p '/var/backups/shop_zom.db.pre_migrate_1' "
            "'/var/lib/shop/data/zom.db'; chown 'www-data:www-data' '/var/lib/shop/data/zom.db'; chmod 640 "
            "'/var/lib/shop/data/zom.db'; fi"},
           {open_files_command("zom-shop"),
            "_pid=$(systemctl show -p MainPID --value 'zom-shop'); if [ \"${_pid:-0}\" -gt 0 ]; then for _fd in "
            "/proc/$_pid/fd/*; do readlink -f \"$_fd\" 2>/dev/null; done; fi"},
           {local_health_command(8020).render(), "curl -sf --max-time 10 'http://127.0.0.1:8020/health'"},
           {service_status_command("zom-shop").render(), "systemctl status 'zom-shop' --no-pager -l"},
           {service_journal_command("zom-shop").render(), "journalctl -u 'zom-shop' -n 25 --no-pager --no-hostname"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }

  // Each preserved folder gets its own backup; patterns and files go to folders of their own.
  std::string preserve =
      preserve_command(preserve_list(std::vector<std::string>{"uploads/", "media/", "settings.json"}, false), l,
                       "/var/backups/zom_preserve.X", "20260101_000000");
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
    EXPECT_NE(preserve.find(part), std::string::npos) << part << "\n" << preserve;
  }
  std::string restore =
      restore_command(preserve_list(std::vector<std::string>{"uploads/"}, false), l, "/var/backups/zom_preserve.X");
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

TEST(FrameworkEngineTextTest, MigrationOutputAndBusinessVariables) {
  deploy_kit::DeployOptions o;
  o.env_vars = std::map<std::string, std::string>{
      {" ORDERS_DB_URI ", "x"}, {"DATABASE_URL", "y"}, {"FIXTURE_TOKEN", "z"}, {"MY_DB_URI_OLD", "w"}};
  EXPECT_EQ(expected_business_vars(o), (std::vector<std::string>{"DATABASE_URL", "ORDERS_DB_URI"}));

  for (const auto& [text, noop] : std::vector<std::pair<std::string, bool>>{
           {"No ORDERS_DB_URI set", true},
           {"migrate> no  orders_db_uri   SET, nothing to do", true},
           {"SQLite mode,   no schema migrations needed", true},
           {"No DATABASE_URL set", false},
           {"Applied 3 migrations to ORDERS_DB_URI", false},
       }) {
    EXPECT_EQ(reports_noop_mode(text), noop) << text;
  }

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
  l.db_path = (tmp / "data" / "zom.db").string();
  fs::create_directories(tmp / "zom" / ".venv" / "bin");
  fs::create_directories(tmp / "etc");
  fs::create_directories(tmp / "data");
  fs::create_directories(tmp / "backups");
  fs::create_symlink("/usr/bin/python3", tmp / "zom" / ".venv" / "bin" / "python3");
  testing_support::write_file(tmp / "etc" / "zom.env", "TOKEN='it'\\''s'\n");
  testing_support::write_file(tmp / "data" / "zom.db", "db");
  testing_support::write_file(tmp / "zom" / "migrate_001.py",
                              "import os, sys\nif len(sys.argv) > 1: sys.exit(2)\nprint('one', os.environ['TOKEN'])\n");
  testing_support::write_file(tmp / "zom" / "migrate_002.py", "import sys\nprint('two', sys.argv[1:])\n");
  std::string stem = (tmp / "backups" / "shop_zom.db.pre_migrate_1").string();
  std::string script = "bash -c " + q(migration_script(l, stem, (tmp / "backups" / "biz").string()));

  auto r = remote::local_bash::run_bash(script, tmp.path());
  ASSERT_EQ(r.status, 0) << r.output;
  std::string env_file = (tmp / "etc" / "zom.env").string();
  EXPECT_EQ(r.output, "Migration environment loaded from " + env_file + "\nZOM auth DB (SQLite): " + l.db_path +
                          "\nSQLite backup created: " + stem + "\nApp business DB: no URI env var detected\n" +
                          "Running app migration script: migrate_001.py\nRetrying migrate_001.py without SQLite path "
                          "argument\none it's\nRunning app migration script: migrate_002.py\ntwo ['" +
                          l.db_path + "']\nApp migration scripts complete\n");
  EXPECT_EQ(testing_support::read_file(stem), "db");
  EXPECT_EQ(fs::status(stem).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A second run keeps the first backup and takes the next name; a script that fails twice ends it.
  testing_support::write_file(tmp / "zom" / "migrate_003.py", "import sys\nprint('bad')\nsys.exit(3)\n");
  r = remote::local_bash::run_bash(script, tmp.path());
  EXPECT_EQ(r.status, 3) << r.output;
  EXPECT_NE(r.output.find("SQLite backup created: " + stem + "-1\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Retrying migrate_003.py without SQLite path argument\nbad\n"), std::string::npos);
  EXPECT_EQ(r.output.find("App migration scripts complete"), std::string::npos);
}

TEST(FrameworkEngineTextTest, FrontendBuildVariables) {
  for (const auto& [domain, url] : std::vector<std::pair<std::string, std::string>>{
           {" shop.test ", "https://shop.test"},
           {"HTTP://Shop.test/", "HTTP://Shop.test"},
           {"https://x.test//", "https://x.test"},
           {"", "http://localhost:8000"},
       }) {
    EXPECT_EQ(frontend_api_url(domain), url) << domain;
  }
  deploy_kit::DeployOptions o;
  o.domain = "shop.test";
  auto vars = frontend_build_variables(o, "/shop");
  EXPECT_EQ(vars, (std::map<std::string, std::string>{{"VITE_API_URL", "https://shop.test"},
                                                      {"VITE_ZOM_API_URL", "https://shop.test"},
                                                      {"VITE_ZOM_ROUTE_PREFIX", "/shop"}}))
      << "no key from the configuration ever reaches the bundle";
  o.public_api_key = " pk-public ";
  EXPECT_EQ(frontend_build_variables(o, "/shop").at("VITE_ZOM_PUBLIC_API_KEY"), "pk-public");
}

}  // namespace
}  // namespace zom::deploy
