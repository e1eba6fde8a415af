// The shared deploy steps: command texts as text, and the archive check and name claim run by the local
// bash against real archives (GNU tar, as on a target).
#include "services/deploy_kit/steps.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "services/remote/local_bash_testing.h"
#include "support/testing.h"
#include "support/text_pins.h"

namespace zom::deploy_kit {
namespace {

namespace fs = std::filesystem;
using remote::local_bash::run_bash;
using testing_support::run_shell;
using testing_support::TempDir;

// Sets only the roots, the service name and the port; the service user www-data and the folders
// /var/lib/shop and /var/log/shop in the expected texts below come out of make_layout. A change to
// how it derives them therefore fails the text tests here too.
RemoteLayout shop_layout() {
  DeployOptions o;
  o.remote_app_root = "/opt/shop";
  o.web_root = "/var/www/shop";
  o.service_name = "zom-shop";
  o.zom_port = 8020;
  return make_layout(o);
}

TEST(DeployStepsTest, CommandTexts) {
  RemoteLayout l = shop_layout();
  struct Case {
    std::string got, want;
  };
  // Compares whole strings, so a change of quoting or spacing counts as a change of the command.
  // The archive path with a space shows that arguments stay one shell word. The probe's text ends
  // in "exit 0": a path that does not exist shows as a line left out, not as a failed status.
  for (const Case& c : std::vector<Case>{
           {disk_use_command().render(), "df -P / | tail -1 | awk '{print $5}'"},
           {ensure_user_command("www-data", "/opt/shop").render(),
            "id -u 'www-data' >/dev/null 2>&1 || useradd --system --home '/opt/shop' --shell /usr/sbin/nologin "
            "'www-data'"},
           {make_folders_command(l).render(),
            "mkdir -p '/opt/shop' '/opt/shop/server' '/var/www/shop' /var/backups '/var/lib/shop/data' "
            "'/var/lib/shop/storage'"},
           {own_persist_command(l).render(), "chown -R 'www-data:www-data' '/var/lib/shop'"},
           {make_job_folder_command().render(), "mktemp -d /tmp/tessaryn-job.XXXXXXXXXX"},
           {remove_job_folder_command("/tmp/tessaryn-job.ab").render(), "rm -rf -- '/tmp/tessaryn-job.ab'"},
           {take_upload_command("/tmp/j/a b.tgz").render(),
            "chown 0:0 -- '/tmp/j/a b.tgz' && chmod 0600 -- '/tmp/j/a b.tgz'"},
           {probe_command(l).render(),
            "for f in '/lib/systemd/system/zom-shop.service' '/usr/lib/systemd/system/zom-shop.service'; do if [ -e "
            "\"$f\" ]; then echo \"packaged_unit=$f\"; break; fi; done; if [ -e '/var/lib/shop' ]; then echo "
            "\"persist_owner=$(stat -c %U -- '/var/lib/shop')\"; fi; if [ -e '/var/log/shop' ]; then echo "
            "\"logs_owner=$(stat -c %U -- '/var/log/shop')\"; fi; exit 0"},
       }) {
    EXPECT_EQ(c.got, c.want);
  }
}

// The commands built of words render the text deploys have always sent; the archive check, long, is
// pinned by its SHA-256.
TEST(DeployStepsTest, CommandsAsSent) {
  RemoteLayout l = shop_layout();
  struct Case {
    const char* name;
    std::string got, want;
  };
  // The claim creates the file under `set -C`, where `>` fails on an existing file, so testing a
  // name and taking it are one step; the subshell keeps that option out of the rest of the script.
  // If the plain name is taken, -1 is tried and n becomes 2; if -999 is taken, n is 1000 and the
  // script exits 1 instead of looping forever. The quote in it's must come out as '\'' both times
  // the stem is written.
  for (const Case& c : std::vector<Case>{
           {"claim", claim_file_command("/var/backups/it's_1", ".tgz").render(),
            "umask 077; b='/var/backups/it'\\''s_1.tgz'; n=1; while ! ( set -C; : > \"$b\" ) 2>/dev/null; do [ \"$n\""
            " -lt 1000 ] || exit 1; b='/var/backups/it'\\''s_1'-$n'.tgz'; n=$((n + 1)); done; printf '%s\\n' \"$b\""},
           {"own data", own_data_command(l).render(), "chown -R 'www-data:www-data' '/var/lib/shop/data'"},
           {"archive check with parents",
            check_archive_command("/tmp/j/a b.tgz", l.root, {l.root, l.web + "/"}, true).render(),
            "sha256:89d96543bd76092a4785630b92475ed0642aa49944e101157361fd40ad816220"},
           {"archive check", check_archive_command("/tmp/j/a b.tgz", "/", {l.zom_dir}, false).render(),
            "sha256:edfeec461a9ae56b3c041174f12782a2d25d7748590ecd5c07ac45b8f469a322"},
       }) {
    testing_support::expect_text(c.name, c.got, c.want);
  }
  // The check is one script: chained, it stands on lines of its own; in a subshell it is the same list.
  std::string check = check_archive_command("/tmp/j/a.tgz", l.root, {l.root}, true).render();
  EXPECT_EQ(check, archive_checks("/tmp/j/a.tgz", l.root, {l.root}, true).render());
  // The braces make && depend on the whole check. Without them it would bind only to the last
  // command of the ; list.
  EXPECT_EQ(checked_extract_command("/tmp/j/a.tgz", l.root, {l.root}, false).render(),
            "{\n" + check + "\n} && tar -xzf '/tmp/j/a.tgz' -C '/opt/shop' --no-same-owner");
}

TEST(DeployStepsTest, DiskUseAndProbeAnswers) {
  struct Disk {
    std::string out;
    std::optional<int> use;
  };
  // A leading space and a carriage return are tolerated. A heading such as "Use%", a lone dash or
  // a four-digit number gives no value, which is different from 0 % in use.
  for (const Disk& d : std::vector<Disk>{{"87%\n", 87},
                                         {" 5%", 5},
                                         {"100%\r\n", 100},
                                         {"", std::nullopt},
                                         {"Use%", std::nullopt},
                                         {"-%", std::nullopt},
                                         {"1234%", std::nullopt}}) {
    EXPECT_EQ(parse_disk_use(d.out), d.use) << d.out;
  }

  RemoteLayout l = shop_layout();
  struct Probe {
    std::string out;
    std::optional<std::string> refusal;
  };
  // Empty output is a target where none of the probed paths exist, so it passes. The \r\n case
  // matters because a carriage return left on the value would make www-data differ from the
  // service user and refuse a good target. In the last case {persist} is fine and {logs} alone
  // causes the refusal.
  for (const Probe& p : std::vector<Probe>{
           {"", std::nullopt},
           {"persist_owner=www-data\r\nlogs_owner=www-data\r\n", std::nullopt},
           {"packaged_unit=/lib/systemd/system/zom-shop.service\n",
            "service_name zom-shop belongs to the packaged unit /lib/systemd/system/zom-shop.service; choose another "
            "service name."},
           {"persist_owner=root\n",
            "remote_app_root: /var/lib/shop is owned by root, not by the service user www-data; refusing to take it "
            "over."},
           {"persist_owner=www-data\nlogs_owner=syslog\n",
            "remote_app_root: /var/log/shop is owned by syslog, not by the service user www-data; refusing to take it "
            "over."},
       }) {
    EXPECT_EQ(probe_refusal(parse_probe(p.out), l), p.refusal) << p.out;
  }
}

// Archives made with Python's tarfile, which writes any member type and name.
void make_tar(const fs::path& out, const std::string& members_python) {
  // The quoted 'EOF' keeps the shell from expanding anything in the script. members_python is
  // pasted in as Python source, so its lines must start at column zero. Only regular files carry
  // data; links, folders and devices get size 0.
  auto r = run_shell(
      "/usr/bin/python3 - " + remote::shell_quote(out.string()) +
      " <<'EOF'\n"
      "import io, sys, tarfile\n"
      "t = tarfile.open(sys.argv[1], 'w:gz')\n"
      "def add(name, kind=tarfile.REGTYPE, link='', data=b'x'):\n"
      "    i = tarfile.TarInfo(name); i.type = kind; i.linkname = link; i.mode = 0o755 if kind == tarfile.DIRTYPE "
      "else 0o644\n"
      "    i.size = len(data) if kind == tarfile.REGTYPE else 0\n"
      "    t.addfile(i, io.BytesIO(data) if kind == tarfile.REGTYPE else None)\n" +
      members_python + "\nt.close()\nEOF");
  // A fatal assertion in a helper returns from the helper only, so the calling test goes on after
  // a failure here.
  ASSERT_EQ(r.status, 0) << r.out;
}

TEST(DeployStepsTest, ArchiveCheckBeforeExtractingAsRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the check wants a root-owned archive";
  TempDir tmp;
  fs::path dest = tmp / "root";
  fs::create_directories(dest / "opt" / "shop" / "server");
  fs::create_directories(dest / "var" / "lib" / "shop");
  fs::create_directories(tmp / "elsewhere");
  // This link exists on disk, not in an archive, and its own path is in the allowed list. A member
  // below it passes the comparison of names, and only resolving its parent folder can refuse it.
  fs::create_symlink(tmp / "elsewhere", dest / "var" / "lib" / "linked");
  std::string d = dest.string();
  // The allowed folders are absolute and include the destination, because a member is judged by
  // where it lands: opt/shop/server/zom/main.py becomes {d}/opt/shop/server/zom/main.py.
  std::vector<std::string> allowed = {d + "/opt/shop/server/zom", d + "/var/lib/shop/data", d + "/var/lib/linked"};

  // The database is added by its real path, not through the data link beside main.py; the case
  // "below its own link" goes through that link and is refused.
  const std::string good =
      "add('opt/shop/server/zom', tarfile.DIRTYPE)\n"
      "add('opt/shop/server/zom/main.py')\n"
      "add('opt/shop/server/zom/data', tarfile.SYMTYPE, '/var/lib/shop/data')\n"
      "add('var/lib/shop/data', tarfile.DIRTYPE)\n"
      "add('var/lib/shop/data/zom db.sqlite')\n";
  struct Case {
    std::string name;
    std::string members;
    std::string failure;  // empty: passes
  };
  // Each failure is a fragment of the expected message. The name zombie starts with the allowed
  // zom, so a plain prefix comparison would let it through; comparing whole components does not.
  for (const Case& c : std::vector<Case>{
           {"good", good, ""},
           {"outside", good + "add('etc/cron.d/x')\n", "member etc/cron.d/x lands outside the expected folders"},
           {"a sibling by prefix", "add('opt/shop/server/zombie')\n",
            "member opt/shop/server/zombie lands outside the expected folders"},
           {"dot-dot", "add('opt/shop/server/zom/../../../../etc/x')\n", "has an empty, . or .. component"},
           {"hard link", good + "add('opt/shop/server/zom/h', tarfile.LNKTYPE, 'opt/shop/server/zom/main.py')\n",
            "member opt/shop/server/zom/h is a hard link, device or pipe"},
           {"device", "add('opt/shop/server/zom/null', tarfile.CHRTYPE)\n", "is a hard link, device or pipe"},
           {"fifo", "add('opt/shop/server/zom/p', tarfile.FIFOTYPE)\n", "is a hard link, device or pipe"},
           {"below its own link", good + "add('opt/shop/server/zom/data/evil')\n",
            "lies below the link " + d + "/opt/shop/server/zom/data"},
           {"dot-slash names", "add('./opt/shop/server/zom', tarfile.DIRTYPE)\nadd('./opt/shop/server/zom/b.py')\n",
            ""},
           {"the destination folder", "add('./', tarfile.DIRTYPE)\n", ""},
           {"no members", "", ""},
           {"a linked parent on disk", "add('var/lib/linked/x')\n",
            d + "/var/lib/linked resolves to " + (tmp / "elsewhere").string()},
       }) {
    // The case name becomes the file name, and the steps after the loop reopen "good", "the
    // destination folder" and "a linked parent on disk" by it, so renaming a case means changing
    // them too. The spaces also try the quoting of the archive path.
    fs::path a = tmp / (c.name + ".tgz");
    make_tar(a, c.members);
    auto r = run_bash(check_archive_command(a.string(), d, allowed, true).render(), tmp.path());
    if (c.failure.empty()) {
      EXPECT_EQ(r.status, 0) << c.name << ": " << r.output;
    } else {
      EXPECT_NE(r.status, 0) << c.name;
      EXPECT_NE(r.output.find("Archive check failed: "), std::string::npos) << c.name << ": " << r.output;
      // The reason is compared as well as the status, so an archive refused for some other reason
      // does not count as a pass.
      EXPECT_NE(r.output.find(c.failure), std::string::npos) << c.name << ": " << r.output;
    }
  }

  // A folder entry for the destination itself passes unless the destination is "/" (tar would give "/"
  // the archived folder's owner and mode).
  auto slash = run_bash(
      check_archive_command((tmp / "the destination folder.tgz").string(), "/", {"/opt/x"}, true).render(), tmp.path());
  EXPECT_NE(slash.output.find("member ./ would change the destination itself"), std::string::npos) << slash.output;

  // Without the parent check a linked parent passes (uploads extracted into a folder of their own).
  fs::path linked = tmp / "a linked parent on disk.tgz";
  // The same archive and folders were refused in the loop; only the last argument differs, which
  // ties that refusal to the parent check.
  EXPECT_EQ(run_bash(check_archive_command(linked.string(), d, allowed, false).render(), tmp.path()).status, 0);

  // The file itself: a link, someone else's file, a truncated archive.
  fs::path a = tmp / "good.tgz";
  // The link points at the good archive, so being a link is the only ground for refusal.
  fs::create_symlink(a, tmp / "link.tgz");
  auto r = run_bash(check_archive_command((tmp / "link.tgz").string(), d, allowed, true).render(), tmp.path());
  EXPECT_NE(r.output.find("link.tgz is not a regular file"), std::string::npos) << r.output;
  fs::copy_file(a, tmp / "theirs.tgz");
  // The content is still the good archive; only the owner changes. An owner other than root could
  // rewrite the file between the check and the extraction.
  ASSERT_EQ(::chown((tmp / "theirs.tgz").c_str(), 65534, 65534), 0);
  r = run_bash(check_archive_command((tmp / "theirs.tgz").string(), d, allowed, true).render(), tmp.path());
  EXPECT_NE(r.output.find("theirs.tgz is not owned by root"), std::string::npos) << r.output;
  // The first 60 bytes still begin like a gzip file, so the damage shows only when the archive is
  // read through.
  ASSERT_EQ(run_shell("head -c 60 '" + a.string() + "' > '" + (tmp / "cut.tgz").string() + "'").status, 0);
  r = run_bash(check_archive_command((tmp / "cut.tgz").string(), d, allowed, true).render(), tmp.path());
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("cut.tgz cannot be read"), std::string::npos) << r.output;

  // The good one is extracted, owners kept or not.
  r = run_bash(checked_extract_command(a.string(), d, allowed, false).render(), tmp.path());
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(fs::exists(dest / "var/lib/shop/data/zom db.sqlite"));
  // Reads the link itself without following it, so /var/lib/shop/data need not exist on the
  // machine running the test.
  EXPECT_EQ(fs::read_symlink(dest / "opt/shop/server/zom/data"), "/var/lib/shop/data");
}

TEST(DeployStepsTest, ClaimedNamesAreNeverReused) {
  TempDir tmp;
  // One stem for all the calls, as when several backups start within the same second.
  std::string stem = (tmp / "zom_rollback_backup_20260101_000000").string();
  std::string script = claim_file_command(stem, ".tgz").render();
  std::vector<std::string> got;
  // Each run creates the file it prints, and that is what makes the next run move on to another
  // suffix.
  for (int i = 0; i < 3; ++i) got.push_back(remote::local_bash::bash_output(script));
  EXPECT_EQ(got, (std::vector<std::string>{stem + ".tgz\n", stem + "-1.tgz\n", stem + "-2.tgz\n"}));
  // Masking with perms::all and comparing for equality also catches extra bits for group or
  // others, which the script's umask 077 must keep off.
  EXPECT_EQ(fs::status(stem + "-1.tgz").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace zom::deploy_kit
